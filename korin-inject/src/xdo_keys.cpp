#include "xdo_keys.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "korin/core/log.hpp"
#include "korin/core/thread.hpp"
#include "korin/inject/injector.hpp"
#include "korin/inject/keyboard_exit.hpp"
#include "korin/inject/x_errors.hpp"
#include "spare_keycodes.hpp"
#include "text_keysyms.hpp"
#include "x_keyboard.hpp"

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
// How late an application may read a key event sent on a spare keycode and still read it
// right. It looks the event up in the mapping as it is when it gets round to it, so a keycode of
// ours changes meaning (bound to another character, or given back to the user) only this long
// after the last event sent on it. An application that spends 100 ms on each key reads a text
// of 100 keys typed at full pace within it. A text that needs more characters the layout lacks
// than there are spare keycodes is typed more slowly: each keycode takes a new character at most
// once in this time.
constexpr auto kLateReader = 8s;
// With every spare keycode bound by another injector, one is looked for this often, for at most
// this long: the other gives its keycodes back once it has not used them for kLateReader, and
// before its own typing it may have waited as long for keycodes of its own (a gone injector's,
// taken over as if just used).
constexpr auto kOthersPoll = 200ms;
constexpr auto kWaitForOthers = 3 * kLateReader;
// A session's last delivery gives the user's hands this long to leave the hotkey's modifiers
// (they mostly have by then: the transcription takes longer), looking this often.
constexpr auto kLetGoWait = 500ms;
constexpr auto kLetGoPoll = 10ms;
// How often a modifier pressed again for the user is looked at while the worker is idle: once
// the user lets go, XTest's own copy of the key must go too.
constexpr auto kPutBackPoll = 50ms;

struct XdoDeleter {
  void operator()(xdo_t* xdo) const { xdo_free(xdo); }
};

struct KeyChoice {
  KeyCode code;
  unsigned int modifiers;                   // 0 or ShiftMask
  std::optional<SpareKeycodes::Slot> slot;  // set when the key is one of our bindings
};

// Where a US keyboard has a letter, by XKB key name: the key that an application reading
// shortcuts by the key's position (as Chromium does) takes for that letter.
std::optional<std::string> us_key_name(KeysymValue keysym) {
  static constexpr std::pair<std::string_view, std::string_view> kRows[] = {
      {"AD", "qwertyuiop"}, {"AC", "asdfghjkl"}, {"AB", "zxcvbnm"}};
  if (keysym < 'a' || keysym > 'z') return std::nullopt;
  for (const auto& [row, letters] : kRows) {
    if (const auto at = letters.find(static_cast<char>(keysym)); at != std::string_view::npos) {
      return fmt::format("{}{:02}", row, at + 1);
    }
  }
  return std::nullopt;
}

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

class XdoKeys;

// The synthesizers of the process, for a process end that runs no destructor. Every use of a
// synthesizer's keyboard holds `mutex`; the end takes it and keeps it, so no key goes out after.
struct ExitGuard {
  std::timed_mutex mutex;
  std::vector<XdoKeys*> keys;
};

ExitGuard& exit_guard() {
  static auto* guard = new ExitGuard;  // used until _exit
  return *guard;
}

class XdoKeys final : public KeySynthesizer {
 public:
  XdoKeys(std::unique_ptr<xdo_t, XdoDeleter> xdo, std::shared_ptr<KeyLedger> ledger)
      : xdo_(std::move(xdo)), ledger_(std::move(ledger)), spares_(kLateReader, kLateReader) {
    Display* display = xdo_->xdpy;
    quiet_errors_on(display);
    owner_ = create_owner_window(display);
    std::lock_guard hold(exit_guard().mutex);
    // What an injector that is gone left behind: its bindings are ours, its keys repeat again.
    transact([&](const KeyboardNote&) { spares_.sync(read_core_map(display)); });
    exit_guard().keys.push_back(this);
  }

  // Leaves no key of ours held down, the user's auto-repeat as it was and, once no application
  // can still be reading them, no binding of ours in the mapping.
  ~XdoKeys() override {
    {
      std::lock_guard hold(exit_guard().mutex);
      std::erase(exit_guard().keys, this);
      let_go_of_everything();
    }
    if (const auto due = spares_.release_due()) {
      std::this_thread::sleep_until(*due);
      tidy();
    }
    forget_display(xdo_->xdpy);
  }

  // For a process end that runs no destructor, and the destructor: nothing of ours stays
  // pressed, the user's modifiers included, and every key repeats as the user had it.
  // The caller holds the exit guard.
  void let_go_of_everything() {
    for (auto& [name, key] : held_) send(key, false);
    held_.clear();
    if (prepared_) finish_keyboard();
    give_back_lent();
    aside_.reset();
    const KeySet down = keys_down(xdo_->xdpy);
    for (unsigned code = 0; code < 256; ++code) {
      if (put_back_.test(code)) send_modifier(code, false, /*recorded=*/down.test(code));
    }
    put_back_.reset();
    restore_repeat();
    XSync(xdo_->xdpy, False);
  }

  // Locks set aside (what arrives must not depend on them), the layout read once, and every
  // character the layout lacks bound before the first key goes out.
  void prepare(std::string_view text) override {
    std::lock_guard hold(exit_guard().mutex);
    prepare_keyboard(text);
  }

  // As for a text of the one letter; but where the active group lacks it, an application that
  // reads shortcuts by the key's position must find it on the key a US keyboard has it on, and
  // one that reads them by keysym must read it there: that key is lent the letter (nothing else
  // of it changes) until end_shortcut(). The user's own presses of it meanwhile give the letter.
  void prepare_shortcut(std::string_view key) override {
    std::lock_guard hold(exit_guard().mutex);
    prepare_keyboard(key, /*shortcut=*/true);
  }

  void end_shortcut() override {
    std::lock_guard hold(exit_guard().mutex);
    give_back_lent();
  }

  void finish() override {
    std::lock_guard hold(exit_guard().mutex);
    finish_keyboard();
  }

  // Modifiers held when keys are about to go out, the hotkey's as a rule, are let go of: they
  // would make other characters of the typed keys and another chord of Control+V.
  void set_modifiers_aside(bool wait) override {
    std::lock_guard hold(exit_guard().mutex);
    Display* display = xdo_->xdpy;
    let_go_of_put_backs_released();
    KeySet held = keys_down(display) & modifier_keys(display);
    if (held.none()) return;
    if (wait) {
      log::debug("inject", "waiting for held modifiers to come up", {{"keys", held.count()}});
      const auto deadline = Clock::now() + kLetGoWait;
      while (held.any() && Clock::now() < deadline) {
        std::this_thread::sleep_for(kLetGoPoll);
        held &= keys_down(display);
      }
      if (held.none()) return;
    }
    aside_ |= held & keys_down_on_keyboards(display);
    for (unsigned code = 0; code < 256; ++code) {
      if (!held.test(code)) continue;
      put_back_.reset(code);
      send_modifier(code, false, /*recorded=*/true, /*for_user=*/aside_.test(code));
    }
    XSync(display, False);
  }

  void restore_modifiers() override {
    std::lock_guard hold(exit_guard().mutex);
    restore_aside();
  }

  // Characters go by keysym, never through a multibyte decoding in the process locale.
  FacilityStatus type_text(std::string_view text) override {
    std::lock_guard hold(exit_guard().mutex);
    const bool own = !prepared_;
    if (own) prepare_keyboard(text);
    FacilityStatus status;
    for (const KeysymValue keysym : keysyms_of(text)) {
      const auto key = choose(keysym, /*held_counts_as_missing=*/true);
      if (!key || !tap(*key)) {
        status = fail("xdo could not type the text");
        break;
      }
      if (auto left = remaining_.find(keysym); left != remaining_.end() && --left->second == 0) remaining_.erase(left);
    }
    if (own) finish_keyboard();
    return status;
  }

  // A key the server shows down already (the user's Control at a session's start) is left as
  // it is: our press would be dropped, and our release would then take it from the user's hand.
  FacilityStatus press(std::string_view key) override {
    return with_keyboard([&]() -> FacilityStatus {
      const std::string owned(key);
      const auto choice = choose_named(owned);
      if (choice && keys_down(xdo_->xdpy).test(choice->code)) {
        left_down_.insert(owned);
        return {};
      }
      if (!choice || !press_key(*choice)) return fail(fmt::format("xdo could not press {}", key));
      held_.insert_or_assign(owned, *choice);
      return {};
    });
  }

  FacilityStatus release(std::string_view key) override {
    return with_keyboard([&]() -> FacilityStatus {
      const std::string owned(key);
      if (left_down_.erase(owned) > 0) return {};
      auto choice = held_.contains(owned) ? std::optional(held_.at(owned)) : choose_named(owned);
      if (!choice || !send(*choice, false)) return fail(fmt::format("xdo could not release {}", key));
      held_.erase(owned);
      return {};
    });
  }

  FacilityStatus click(std::string_view key) override {
    return with_keyboard([&]() -> FacilityStatus {
      const auto choice = choose_named(std::string(key));
      if (!choice || !tap(*choice)) return fail(fmt::format("xdo could not click {}", key));
      return {};
    });
  }

  void on_wait(WaitNotice notice) override { wait_notice_ = std::move(notice); }

  std::optional<Clock::time_point> tidy_due() const override {
    auto due = spares_.release_due();
    if (put_back_.any()) {
      const auto look = last_put_back_look_ + kPutBackPoll;
      due = due ? std::min(*due, look) : look;
    }
    return due;
  }

  void tidy() override {
    std::lock_guard hold(exit_guard().mutex);
    if (prepared_) return;
    let_go_of_put_backs_released();
    const auto due = spares_.release_due();
    if (!due || *due > Clock::now()) return;
    // Only keycodes that still hold what we bound: whatever else changed them stays.
    transact([&](const KeyboardNote&) {
      spares_.sync(read_core_map(xdo_->xdpy));
      write_bindings(xdo_->xdpy, spares_.release_all());
    });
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

  void prepare_keyboard(std::string_view text, bool shortcut = false) {
    if (prepared_) finish_keyboard();
    give_back_lent();  // a shortcut's, left out: nothing typed may depend on it
    Display* display = xdo_->xdpy;
    XkbStateRec state{};
    XkbGetState(display, XkbUseCoreKbd, &state);
    saved_locks_ = state.locked_mods;
    if (saved_locks_ != 0) XkbLockModifiers(display, XkbUseCoreKbd, saved_locks_, 0);
    prepared_ = true;

    // Chosen and bound with the server held, so that no other injector takes the same keycodes;
    // and every key the text needs kept from repeating before the first goes down.
    transact([&](const KeyboardNote& note) {
      read_keyboard();
      const auto keysyms = keysyms_of(text);
      if (shortcut && keysyms.size() == 1) plan_lend_for(keysyms[0]);
      std::vector<KeysymValue> missing;
      for (const KeysymValue keysym : keysyms) {
        ++remaining_[keysym];
        if (keysym != 0 && remaining_[keysym] == 1 && !lent_for(keysym) && !spares_.find(keysym) &&
            !layout_key(keysym)) {
          missing.push_back(keysym);
        }
      }
      write_bindings(display, spares_.bind_ahead(missing, Clock::now()));
      KeySet keys;
      for (const KeysymValue keysym : keysyms) {
        if (lent_for(keysym)) {
          keys.set(lent_->code);
        } else if (const auto slot = spares_.find(keysym)) {
          keys.set(slot->code);
        } else if (const auto key = layout_key(keysym)) {
          keys.set(key->code);
        }
      }
      keep_from_repeating(note, keys);
    });
  }

  bool lent_for(KeysymValue keysym) const { return lent_ && lent_->lent == keysym; }

  // Within a transaction: the key a US keyboard has the letter on is lent it where the active
  // group lacks it, once the note says so (a kill after that leaves it to the next injector).
  void plan_lend_for(KeysymValue keysym) {
    if (keysym == 0 || layout_key(keysym)) return;
    const auto name = us_key_name(keysym);
    const auto code = name ? key_named(xdo_->xdpy, *name) : std::nullopt;
    // Lent by another injector: its to give back.
    if (!code || *code >= 256 || lent_by_others_.test(*code)) return;
    lent_ = plan_lend(xdo_->xdpy, *code, group_, keysym);
    lend_pending_ = lent_.has_value();
  }

  // The lent key goes back, where it still holds what we lent it: a new layout since is the
  // user's. The note forgets it only after.
  void give_back_lent() {
    if (!lent_) return;
    transact([&](const KeyboardNote&) {
      give_back(*lent_);
      lent_.reset();
    });
  }

  void give_back(const LentKey& key) {
    if (first_level(xdo_->xdpy, key.code, key.group) == key.lent) {
      set_first_level(xdo_->xdpy, key.code, key.group, key.original);
    }
  }

  void finish_keyboard() {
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
    restore_repeat();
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

  // Runs `body` with the server grabbed and the note of the display's injectors read: no other
  // injector chooses, binds or turns off a key in between. What a gone injector left is taken
  // over first. The note is written after, and the auto-repeat changes around it in the order
  // that leaves the note true whenever we stop: turned on before the note forgets a key, off
  // only once it says so.
  template <typename F>
  void transact(F body) {
    Display* display = xdo_->xdpy;
    XGrabServer(display);
    const auto read = read_note(display);
    const KeyboardNote note(read, owner_, live_owners(display), !noted_);
    noted_ = true;
    for (const auto& binding : note.orphaned_bindings()) spares_.adopt(binding, Clock::now());
    for (const unsigned code : note.repeat_to_restore()) turn_on_.set(code);
    for (const auto& key : note.orphaned_lent()) give_back(key);
    bound_by_others_ = note.bound_by_others();
    lent_by_others_ = note.lent_by_others();
    body(note);
    for (unsigned code = 0; code < 256; ++code) {
      if (turn_on_.test(code)) set_auto_repeat(display, code, true);
    }
    // Unchanged, it is not written: every client that watches the root window would hear of it.
    const auto lent = lent_ ? std::span(&*lent_, 1) : std::span<const LentKey>();
    if (auto entries = note.with_ours(spares_.bindings(), repeat_off_, lent); entries != read) {
      write_note(display, entries);
    }
    for (unsigned code = 0; code < 256; ++code) {
      if (turn_off_.test(code)) set_auto_repeat(display, code, false);
    }
    if (lend_pending_) set_first_level(display, lent_->code, lent_->group, lent_->lent);
    lend_pending_ = false;
    turn_on_.reset();
    turn_off_.reset();
    XUngrabServer(display);
    XSync(display, False);
  }

  // A key the server would repeat while it is down (a stall of the server between its press and
  // its release fills the gap with repeats) is turned off for as long as we type. A key another
  // injector keeps off was on for the user: we keep it off too, until we are done with it.
  void keep_from_repeating(const KeyboardNote& note, const KeySet& keys) {
    const KeySet todo = keys & ~repeat_off_ & ~repeat_left_;
    if (todo.none()) return;
    const KeySet repeating = auto_repeating(xdo_->xdpy);
    for (unsigned code = 0; code < 256; ++code) {
      if (!todo.test(code)) continue;
      if (note.repeat_off_by_others(code)) {
        repeat_off_.set(code);
      } else if (turn_on_.test(code)) {
        // A gone injector's, still off: ours to keep off now, and to turn on once we are done.
        turn_on_.reset(code);
        repeat_off_.set(code);
      } else if (repeating.test(code)) {
        repeat_off_.set(code);
        turn_off_.set(code);
      } else {
        repeat_left_.set(code);  // the user's own setting: off
      }
    }
  }

  // Ours go back on unless another injector still keeps them off.
  void restore_repeat() {
    repeat_left_.reset();
    if (repeat_off_.none()) return;
    transact([&](const KeyboardNote& note) {
      for (unsigned code = 0; code < 256; ++code) {
        if (repeat_off_.test(code) && !note.repeat_off_by_others(code)) turn_on_.set(code);
      }
      repeat_off_.reset();
    });
  }

  // The modifiers set aside go down again where the user still holds them. Once we have let go
  // of a key, the server shows it up whoever still holds it, and a release the user makes
  // meanwhile is dropped unseen: a key pressed again by mistake would stay down for good. A
  // keyboard of the user's own keeps a key state the server reports; a key held through XTest,
  // our own device (xdotool, a remote desktop), leaves no trace of a release, and the key
  // stays up.
  void restore_aside() {
    if (aside_.none()) return;
    Display* display = xdo_->xdpy;
    const KeySet on_keyboards = keys_down_on_keyboards(display);
    const KeySet again = aside_ & on_keyboards & ~keys_down(display);
    for (unsigned code = 0; code < 256; ++code) {
      if (!again.test(code)) continue;
      send_modifier(code, true, /*recorded=*/true, /*for_user=*/true);
      put_back_.set(code);
    }
    // The others the hands left meanwhile, a release the server dropped: the listener hears of
    // it here or never.
    for (unsigned code = 0; code < 256; ++code) {
      if (ledger_ && aside_.test(code) && !on_keyboards.test(code)) ledger_->user_let_go(static_cast<KeyCode>(code));
    }
    aside_.reset();
    last_put_back_look_ = Clock::now();
    XSync(xdo_->xdpy, False);
    restore_grabs();  // lifted for the presses
  }

  // A modifier pressed again for the user that the server shows up: the user has let go, and
  // only XTest's own copy of the key is left, which would swallow the next press of it. Its
  // release changes nothing the server shows, so nothing records it.
  void let_go_of_put_backs_released() {
    if (put_back_.none()) return;
    last_put_back_look_ = Clock::now();
    const KeySet up = put_back_ & ~keys_down(xdo_->xdpy);
    for (unsigned code = 0; code < 256; ++code) {
      if (!up.test(code)) continue;
      send_modifier(code, false, /*recorded=*/false);
      put_back_.reset(code);
    }
    if (up.any()) XSync(xdo_->xdpy, False);
  }

  // A key or a Control+V outside a prepared text reads the keyboard for itself.
  template <typename F>
  FacilityStatus with_keyboard(F body) {
    std::lock_guard hold(exit_guard().mutex);
    if (prepared_) return body();
    transact([&](const KeyboardNote&) { read_keyboard(); });
    auto result = body();
    restore_grabs();
    desc_.reset();
    layout_keys_.clear();
    if (held_.empty()) restore_repeat();
    return result;
  }

  // A key of the current layout that gives exactly `keysym` in the active group, read the way
  // a client translates a key event, so a lower/upper pair never stands in for the keysym.
  // Our own bindings are not the layout's, nor those of another injector.
  std::optional<KeyChoice> layout_key(KeysymValue keysym) {
    if (const auto cached = layout_keys_.find(keysym); cached != layout_keys_.end()) return cached->second;
    std::optional<KeyChoice> found;
    if (desc_ && keysym != 0) {
      for (const unsigned int modifiers : {0U, static_cast<unsigned int>(ShiftMask)}) {
        for (int code = desc_->min_key_code; code <= desc_->max_key_code && !found; ++code) {
          unsigned int consumed = 0;
          KeySym got = NoSymbol;
          const auto key = static_cast<KeyCode>(code);
          if (!spares_.holds(key) && !bound_by_others_.test(key) && !lent_by_others_.test(key) &&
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
  // until a guarded keycode may change. For a character, `held_counts_as_missing`: a layout key
  // the user holds down (a chord's Space while a phrase is typed) is passed over, since the
  // server would drop our press of it and our release would take it from the user's hand.
  std::optional<KeyChoice> choose(KeysymValue keysym, bool held_counts_as_missing = false) {
    if (keysym == 0) return std::nullopt;
    const auto as_choice = [](SpareKeycodes::Slot slot) {
      return KeyChoice{static_cast<KeyCode>(slot.code), slot.level == 1 ? ShiftMask : 0U, slot};
    };
    if (lent_for(keysym)) return KeyChoice{static_cast<KeyCode>(lent_->code), 0U, std::nullopt};
    if (const auto slot = spares_.find(keysym)) return as_choice(*slot);
    if (const auto key = layout_key(keysym);
        key && !(held_counts_as_missing && keys_down(xdo_->xdpy).test(key->code))) {
      return key;
    }
    const auto needed_later = [this](KeysymValue k) { return remaining_.contains(k); };
    const auto give_up = Clock::now() + kWaitForOthers;
    for (;;) {
      SpareKeycodes::Acquired got;
      transact([&](const KeyboardNote& note) {
        // Keycodes that were free may have gone to another injector since.
        spares_.sync(read_core_map(xdo_->xdpy));
        got = spares_.acquire(keysym, Clock::now(), needed_later);
        if (got.change) write_bindings(xdo_->xdpy, {*got.change});
        if (got.slot) keep_from_repeating(note, KeySet().set(got.slot->code));
      });
      if (got.slot) return as_choice(*got.slot);
      // Every spare keycode with another injector: it gives them back once it is done.
      if (!got.retry_at && bound_by_others_.any() && Clock::now() < give_up) got.retry_at = Clock::now() + kOthersPoll;
      if (!got.retry_at) return std::nullopt;
      if (wait_notice_) wait_notice_(*got.retry_at - Clock::now());
      std::this_thread::sleep_until(*got.retry_at);
    }
  }

  std::optional<KeyChoice> choose_named(const std::string& name) { return choose(XStringToKeysym(name.c_str())); }

  // Press and release, with the key's modifiers held around it.
  bool tap(const KeyChoice& key) { return press_key(key) && send(key, false); }

  // A press of ours never repeats, whatever keeps the server from its release.
  bool press_key(const KeyChoice& key) {
    if (!repeat_off_.test(key.code) && !repeat_left_.test(key.code)) {
      transact([&](const KeyboardNote& note) { keep_from_repeating(note, KeySet().set(key.code)); });
    }
    return send(key, true);
  }

  // A modifier key by itself, for the user: let go of, or pressed again. `for_user`: set aside
  // for our keys, or put back after them.
  bool send_modifier(unsigned code, bool press, bool recorded = true, bool for_user = false) {
    return send_key(static_cast<KeyCode>(code), press, kKeyDelayMicros, recorded, for_user);
  }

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
  // pressed (our presses would activate it and never reach the focused window). Not `recorded`:
  // a release the server drops (XTest's copy of a key it shows up already), which no one records.
  bool send_key(KeyCode code, bool press, useconds_t delay, bool recorded = true, bool for_user = false) {
    const auto edge = press ? KeyLedger::Edge::Press : KeyLedger::Edge::Release;
    const bool noted = ledger_ && recorded;
    if (ledger_ && press) ledger_->lift_grabs(std::span(&code, 1));
    if (noted) ledger_->note_sent(code, edge, for_user);
    charcodemap_t key{};
    key.code = code;
    key.group = static_cast<int>(group_);
    // No modifier mask: xdo would press and release modifier keys of its own choosing around it.
    const bool sent = xdo_send_keysequence_window_list_do(xdo_.get(), CURRENTWINDOW, &key, 1, press ? True : False,
                                                          nullptr, delay) == XDO_SUCCESS;
    if (!sent && noted) ledger_->withdraw(code, edge);
    return sent;
  }

  // The grabs lifted for our presses come back once a text or a lone key is done.
  void restore_grabs() {
    if (ledger_) ledger_->restore_grabs();
  }

  std::unique_ptr<xdo_t, XdoDeleter> xdo_;
  std::shared_ptr<KeyLedger> ledger_;  // may be null
  SpareKeycodes spares_;
  XkbDescOwner desc_;
  unsigned group_ = 0;
  std::map<KeysymValue, std::optional<KeyChoice>> layout_keys_;
  std::map<KeysymValue, int> remaining_;  // characters of the prepared text still to type
  unsigned saved_locks_ = 0;
  bool prepared_ = false;
  std::map<std::string, KeyChoice> held_;
  std::set<std::string> left_down_;  // pressed while already down: not ours to release

  OwnerId owner_ = 0;          // names us in the note of the display's injectors
  bool noted_ = false;         // we have written the note at least once
  KeySet bound_by_others_;     // keycodes live other injectors have bound
  KeySet repeat_off_;          // keys whose auto-repeat we keep off (the user had it on)
  KeySet repeat_left_;         // keys the user had not repeating: left alone
  KeySet turn_on_, turn_off_;  // auto-repeat changes of the transaction under way
  KeySet aside_;               // the user's keyboard modifiers let go of for the keys under way
  KeySet put_back_;            // modifiers we pressed again for the user
  Clock::time_point last_put_back_look_{};

  WaitNotice wait_notice_;  // told of each wait for a spare keycode

  std::optional<LentKey> lent_;  // the key lent to a shortcut's letter, while it is
  bool lend_pending_ = false;    // ...to be lent once the note of the transaction under way says so
  KeySet lent_by_others_;        // keys live other injectors have lent
};

}  // namespace

void give_keyboard_back_before_exit(std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  ExitGuard& guard = exit_guard();
  // Kept locked: the process ends next, and no key may go out before it does.
  if (!guard.mutex.try_lock_until(deadline)) return;
  if (guard.keys.empty()) return;
  // On a thread of its own: the server may be held by another client, and the end must come.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread back;
  try {
    back = spawn_thread("korin-keys-back", [keys = guard.keys, done] {
      for (XdoKeys* k : keys) k->let_go_of_everything();
      done->set_value();
    });
  } catch (const std::system_error&) {
    return;
  }
  back.detach();
  finished.wait_until(deadline);
}

Result<std::unique_ptr<KeySynthesizer>> open_xdo_keys(std::shared_ptr<KeyLedger> ledger) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    return fail("xdo init: DISPLAY is not set");
  }
  std::unique_ptr<xdo_t, XdoDeleter> xdo(xdo_new(nullptr));
  if (!xdo) {
    return fail(fmt::format("xdo init: cannot open X display \"{}\"", display));
  }
  set_close_on_exec(ConnectionNumber(xdo->xdpy));  // kept from the programs the daemon starts
  return std::make_unique<XdoKeys>(std::move(xdo), std::move(ledger));
}

}  // namespace korin::inject
