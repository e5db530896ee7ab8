#include "xdo_keys.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "korin/inject/injector.hpp"
#include "spare_keycodes.hpp"
#include "text_keysyms.hpp"

extern "C" {
#include <xdo.h>
}

#include "korin/core/descriptors.hpp"
#include "korin/core/utf8.hpp"

namespace korin::inject {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kKeyDelayMicros = static_cast<useconds_t>(std::chrono::microseconds(kKeyEventDelay).count());
// How long an application may take to get round to an event and still read it right: a
// keycode bound for a character changes again only this long after its last use...
constexpr auto kReuseGuard = 1s;
// ...and the user's mapping comes back this long after the last use of any.
constexpr auto kReleaseAfter = 3s;

struct XdoDeleter {
  void operator()(xdo_t* xdo) const { xdo_free(xdo); }
};

struct XkbDeleter {
  void operator()(XkbDescPtr desc) const { XkbFreeKeyboard(desc, XkbAllComponentsMask, True); }
};

struct KeyChoice {
  KeyCode code;
  unsigned int modifiers;                   // 0 or ShiftMask
  std::optional<SpareKeycodes::Slot> slot;  // set when the key is one of our bindings
};

CoreMap read_core_map(Display* display) {
  int min_code = 0;
  int max_code = 0;
  XDisplayKeycodes(display, &min_code, &max_code);
  int per_code = 0;
  KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
  CoreMap core{static_cast<unsigned>(min_code), per_code, {}};
  if (map != nullptr) {
    core.keysyms.assign(map, map + static_cast<std::ptrdiff_t>(max_code - min_code + 1) * per_code);
    XFree(map);
  }
  return core;
}

// Where the bindings of the moment are noted on the server, so that an injector that starts
// after one that ended without giving them back (killed, or the daemon's direct exit) can.
constexpr const char* kBindingsProperty = "_KORIN_BOUND_KEYCODES";

std::vector<SpareKeycodes::Binding> noted_bindings(Display* display) {
  const Atom property = XInternAtom(display, kBindingsProperty, False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<SpareKeycodes::Binding> out;
  if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 4096, False, XA_INTEGER, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr && type == XA_INTEGER && format == 32) {
    const auto* values = reinterpret_cast<const long*>(data);  // format 32 comes as long
    constexpr std::size_t kStride = 1 + SpareKeycodes::kLevels;
    for (std::size_t i = 0; i + kStride <= count; i += kStride) {
      SpareKeycodes::Binding binding{static_cast<unsigned>(values[i]), {}};
      for (std::size_t level = 0; level < SpareKeycodes::kLevels; ++level) {
        binding.keysyms[level] = static_cast<KeysymValue>(values[i + 1 + level]);
      }
      out.push_back(binding);
    }
  }
  if (data != nullptr) XFree(data);
  return out;
}

void note_bindings(Display* display, const std::vector<SpareKeycodes::Binding>& bindings) {
  const Atom property = XInternAtom(display, kBindingsProperty, False);
  if (bindings.empty()) {
    XDeleteProperty(display, DefaultRootWindow(display), property);
    return;
  }
  std::vector<long> values;
  for (const auto& binding : bindings) {
    values.push_back(static_cast<long>(binding.code));
    for (const KeysymValue keysym : binding.keysyms) values.push_back(static_cast<long>(keysym));
  }
  XChangeProperty(display, DefaultRootWindow(display), property, XA_INTEGER, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
}

// Keycodes in runs of neighbours, one mapping request per run.
void write_bindings(Display* display, std::vector<SpareKeycodes::Binding> bindings) {
  std::ranges::sort(bindings, {}, &SpareKeycodes::Binding::code);
  for (std::size_t first = 0; first < bindings.size();) {
    std::size_t end = first + 1;
    while (end < bindings.size() && bindings[end].code == bindings[end - 1].code + 1) ++end;
    std::vector<KeySym> syms;
    for (std::size_t i = first; i < end; ++i)
      syms.insert(syms.end(), bindings[i].keysyms.begin(), bindings[i].keysyms.end());
    XChangeKeyboardMapping(display, static_cast<int>(bindings[first].code), SpareKeycodes::kLevels, syms.data(),
                           static_cast<int>(end - first));
    first = end;
  }
}

class XdoKeys final : public KeySynthesizer {
 public:
  XdoKeys(std::unique_ptr<xdo_t, XdoDeleter> xdo, std::shared_ptr<KeyLedger> ledger)
      : xdo_(std::move(xdo)), ledger_(std::move(ledger)), spares_(kReuseGuard, kReleaseAfter) {
    for (const auto& binding : noted_bindings(xdo_->xdpy)) spares_.adopt(binding, Clock::now());
    spares_.sync(read_core_map(xdo_->xdpy));
    note_bindings(xdo_->xdpy, spares_.bindings());
    XSync(xdo_->xdpy, False);
  }

  // Leaves no key of ours held down and, once no application can still be reading them, no
  // binding of ours in the mapping.
  ~XdoKeys() override {
    for (auto& [name, key] : held_) send(key, false);
    if (prepared_) finish();
    if (const auto due = spares_.release_due()) {
      std::this_thread::sleep_until(*due);
      tidy();
    }
  }

  // Locks set aside (what arrives must not depend on them), the layout read once, and every
  // character the layout lacks bound before the first key goes out.
  void prepare(std::string_view text) override {
    if (prepared_) finish();
    Display* display = xdo_->xdpy;
    XkbStateRec state{};
    XkbGetState(display, XkbUseCoreKbd, &state);
    saved_locks_ = state.locked_mods;
    if (saved_locks_ != 0) XkbLockModifiers(display, XkbUseCoreKbd, saved_locks_, 0);
    read_keyboard();
    prepared_ = true;

    std::vector<KeysymValue> missing;
    for (const KeysymValue keysym : keysyms_of(text)) {
      ++remaining_[keysym];
      if (keysym != 0 && remaining_[keysym] == 1 && !spares_.find(keysym) && !layout_key(keysym)) {
        missing.push_back(keysym);
      }
    }
    write(spares_.bind_ahead(missing, Clock::now()));
  }

  void finish() override {
    if (!prepared_) return;
    Display* display = xdo_->xdpy;
    if (saved_locks_ != 0) XkbLockModifiers(display, XkbUseCoreKbd, saved_locks_, saved_locks_);
    XSync(display, False);
    restore_grabs();
    saved_locks_ = 0;
    prepared_ = false;
    desc_.reset();
    layout_keys_.clear();
    remaining_.clear();
  }

  // Characters go by keysym, never through a multibyte decoding in the process locale.
  FacilityStatus type_text(std::string_view text) override {
    const bool own = !prepared_;
    if (own) prepare(text);
    FacilityStatus status;
    for (const KeysymValue keysym : keysyms_of(text)) {
      const auto key = choose(keysym);
      if (!key || !tap(*key)) {
        status = std::unexpected("xdo could not type the text");
        break;
      }
      if (auto left = remaining_.find(keysym); left != remaining_.end() && --left->second == 0) remaining_.erase(left);
    }
    if (own) finish();
    return status;
  }

  FacilityStatus press(std::string_view key) override {
    return with_keyboard([&]() -> FacilityStatus {
      const std::string owned(key);
      const auto choice = choose_named(owned);
      if (!choice || !send(*choice, true)) return std::unexpected(fmt::format("xdo could not press {}", key));
      held_.insert_or_assign(owned, *choice);
      return {};
    });
  }

  FacilityStatus release(std::string_view key) override {
    return with_keyboard([&]() -> FacilityStatus {
      const std::string owned(key);
      auto choice = held_.contains(owned) ? std::optional(held_.at(owned)) : choose_named(owned);
      if (!choice || !send(*choice, false)) return std::unexpected(fmt::format("xdo could not release {}", key));
      held_.erase(owned);
      return {};
    });
  }

  FacilityStatus click(std::string_view key) override {
    return with_keyboard([&]() -> FacilityStatus {
      const auto choice = choose_named(std::string(key));
      if (!choice || !tap(*choice)) return std::unexpected(fmt::format("xdo could not click {}", key));
      return {};
    });
  }

  std::optional<Clock::time_point> tidy_due() const override { return spares_.release_due(); }

  void tidy() override {
    if (prepared_) return;
    // Only keycodes that still hold what we bound: whatever else changed them stays.
    spares_.sync(read_core_map(xdo_->xdpy));
    write(spares_.release_all());
  }

 private:
  static std::vector<KeysymValue> keysyms_of(std::string_view text) {
    std::vector<KeysymValue> out;
    for (std::size_t at = 0; at < text.size();) {
      char32_t cp = 0;
      const std::size_t len = decode_utf8_at(text, at, cp);
      if (len == 0) {
        out.push_back(0);  // no keysym: typing it fails
        break;
      }
      out.push_back(keysym_for_code_point(cp));
      at += len;
    }
    return out;
  }

  void read_keyboard() {
    Display* display = xdo_->xdpy;
    desc_.reset(XkbGetMap(display, XkbAllClientInfoMask, XkbUseCoreKbd));
    XkbStateRec state{};
    XkbGetState(display, XkbUseCoreKbd, &state);
    group_ = state.group;
    layout_keys_.clear();
    spares_.sync(read_core_map(display));
  }

  // The keycodes that change, and the note of what is ours now.
  void write(std::vector<SpareKeycodes::Binding> changes) {
    Display* display = xdo_->xdpy;
    if (!changes.empty()) {
      write_bindings(display, std::move(changes));
      note_bindings(display, spares_.bindings());
    }
    XSync(display, False);
  }

  // A key or a Control+V outside a prepared text reads the keyboard for itself.
  template <typename F>
  FacilityStatus with_keyboard(F body) {
    if (prepared_) return body();
    read_keyboard();
    auto result = body();
    restore_grabs();
    desc_.reset();
    layout_keys_.clear();
    return result;
  }

  // A key of the current layout that gives exactly `keysym` in the active group, read the way
  // a client translates a key event, so a lower/upper pair never stands in for the keysym.
  // Our own bindings are not the layout's.
  std::optional<KeyChoice> layout_key(KeysymValue keysym) {
    if (const auto cached = layout_keys_.find(keysym); cached != layout_keys_.end()) return cached->second;
    std::optional<KeyChoice> found;
    if (desc_ && keysym != 0) {
      for (const unsigned int modifiers : {0U, static_cast<unsigned int>(ShiftMask)}) {
        for (int code = desc_->min_key_code; code <= desc_->max_key_code && !found; ++code) {
          unsigned int consumed = 0;
          KeySym got = NoSymbol;
          const auto key = static_cast<KeyCode>(code);
          if (!spares_.holds(key) &&
              XkbTranslateKeyCode(desc_.get(), key, XkbBuildCoreState(modifiers, group_), &consumed, &got) &&
              got == keysym) {
            found = KeyChoice{key, modifiers, std::nullopt};
          }
        }
        if (found) break;
      }
    }
    layout_keys_.emplace(keysym, found);
    return found;
  }

  // The layout's key, or a binding of ours: an existing one, a new one, or one that waits
  // until a guarded keycode may change.
  std::optional<KeyChoice> choose(KeysymValue keysym) {
    if (keysym == 0) return std::nullopt;
    const auto as_choice = [](SpareKeycodes::Slot slot) {
      return KeyChoice{static_cast<KeyCode>(slot.code), slot.level == 1 ? ShiftMask : 0U, slot};
    };
    if (const auto slot = spares_.find(keysym)) return as_choice(*slot);
    if (const auto key = layout_key(keysym)) return key;
    const auto needed_later = [this](KeysymValue k) { return remaining_.contains(k); };
    for (;;) {
      auto got = spares_.acquire(keysym, Clock::now(), needed_later);
      if (got.change) write({*got.change});
      if (got.slot) return as_choice(*got.slot);
      if (!got.retry_at) return std::nullopt;
      std::this_thread::sleep_until(*got.retry_at);
    }
  }

  std::optional<KeyChoice> choose_named(const std::string& name) { return choose(XStringToKeysym(name.c_str())); }

  // Press and release, with the key's modifiers held around it.
  bool tap(const KeyChoice& key) { return send(key, true) && send(key, false); }

  // Shift, where the key needs it, goes down before the key and up after it, with no pause of
  // its own: the pace is the key's.
  bool send(const KeyChoice& choice, bool press) {
    const KeyCode shift = choice.modifiers != 0 ? shift_key() : 0;
    bool sent = !(press && shift != 0) || send_key(shift, true, 0);
    sent = sent && send_key(choice.code, press, kKeyDelayMicros);
    if (!press && shift != 0) sent = send_key(shift, false, 0) && sent;
    if (choice.slot) spares_.used(*choice.slot, Clock::now());
    return sent;
  }

  // The first key the modifier mapping has for Shift, as xdo itself would take.
  KeyCode shift_key() const {
    KeyCode code = 0;
    if (XModifierKeymap* modifiers = XGetModifierMapping(xdo_->xdpy)) {
      for (int i = 0; i < modifiers->max_keypermod && code == 0; ++i) {
        code = modifiers->modifiermap[ShiftMapIndex * modifiers->max_keypermod + i];
      }
      XFreeModifiermap(modifiers);
    }
    return code;
  }

  // Every key event we synthesize goes out here and only here: the ledger hears of it first, so
  // that the hotkey listener takes it for ours, and a grab on the key is lifted before it is
  // pressed (our presses would activate it and never reach the focused window).
  bool send_key(KeyCode code, bool press, useconds_t delay) {
    const auto edge = press ? KeyLedger::Edge::Press : KeyLedger::Edge::Release;
    if (ledger_) {
      if (press) ledger_->lift_grabs(std::span(&code, 1));
      ledger_->note_sent(code, edge);
    }
    charcodemap_t key{};
    key.code = code;
    key.group = static_cast<int>(group_);
    // No modifier mask: xdo would press and release modifier keys of its own choosing around it.
    const bool sent = xdo_send_keysequence_window_list_do(xdo_.get(), CURRENTWINDOW, &key, 1, press ? True : False,
                                                          nullptr, delay) == XDO_SUCCESS;
    if (!sent && ledger_) ledger_->withdraw(code, edge);
    return sent;
  }

  // The grabs lifted for our presses come back once a text or a lone key is done.
  void restore_grabs() {
    if (ledger_) ledger_->restore_grabs();
  }

  std::unique_ptr<xdo_t, XdoDeleter> xdo_;
  std::shared_ptr<KeyLedger> ledger_;  // may be null
  SpareKeycodes spares_;
  std::unique_ptr<XkbDescRec, XkbDeleter> desc_;
  unsigned group_ = 0;
  std::map<KeysymValue, std::optional<KeyChoice>> layout_keys_;
  std::map<KeysymValue, int> remaining_;  // characters of the prepared text still to type
  unsigned saved_locks_ = 0;
  bool prepared_ = false;
  std::map<std::string, KeyChoice> held_;
};

}  // namespace

std::expected<std::unique_ptr<KeySynthesizer>, std::string> open_xdo_keys(std::shared_ptr<KeyLedger> ledger) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    return std::unexpected("xdo init: DISPLAY is not set");
  }
  std::unique_ptr<xdo_t, XdoDeleter> xdo(xdo_new(nullptr));
  if (!xdo) {
    return std::unexpected(fmt::format("xdo init: cannot open X display \"{}\"", display));
  }
  set_close_on_exec(ConnectionNumber(xdo->xdpy));  // kept from the programs the daemon starts
  return std::make_unique<XdoKeys>(std::move(xdo), std::move(ledger));
}

}  // namespace korin::inject
