#include "listener/hotkey_grabs.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "korin/core/log.hpp"
#include "korin/core/process_exit.hpp"
#include "korin/core/thread.hpp"
#include "korin/core/unique_fd.hpp"
#include "korin/inject/repeat_keeper.hpp"
#include "korin/inject/x_errors.hpp"
#include "listener/keymap.hpp"
#include "listener/x_display.hpp"

// X headers last: they define macros (Status, None, Bool) that clash with our names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>

namespace korin::daemon {

namespace {

using namespace std::chrono_literals;

// A lift or a restore waits at most this long for the grab thread; the keys then go out
// regardless.
constexpr auto kLiftWait = 2s;
// The process's end waits at most this long (the server may be held by another client): what is
// left repeats again at the next start of a listener or an injector on the display.
constexpr auto kGiveBackWait = 500ms;

using Grab = std::pair<std::uint8_t, unsigned>;  // key code, modifier state

std::optional<Modifier> modifier_meaning(const ListenerKey& key) {
  using N = ListenerKeyName;
  switch (key.name) {
    case N::MetaLeft:
    case N::MetaRight:
      return Modifier::Cmd;
    case N::ControlLeft:
    case N::ControlRight:
      return Modifier::Ctrl;
    case N::Alt:
    case N::AltGr:
      return Modifier::Alt;
    case N::ShiftLeft:
    case N::ShiftRight:
      return Modifier::Shift;
    default:
      return std::nullopt;
  }
}

ListenerKey grabbed_key(const HotkeyBinding& binding) {
  if (const LegacyKey* single = binding.spec.as_single()) return listener_key_for(*single);
  return binding.spec.as_chord()->main_key;
}

std::span<const Modifier> required_modifiers(const HotkeyBinding& binding) {
  if (const Chord* chord = binding.spec.as_chord()) return chord->modifiers;
  return {};
}

}  // namespace

ModifierBits read_modifier_bits(Display* display, const Keymap& keymap) {
  ModifierBits bits;
  std::unique_ptr<XModifierKeymap, int (*)(XModifierKeymap*)> map(XGetModifierMapping(display), XFreeModifiermap);
  if (!map) return bits;
  for (int row = 0; row < 8; ++row) {
    std::vector<KeyCode> codes;
    for (int i = 0; i < map->max_keypermod; ++i) {
      if (const KeyCode code = map->modifiermap[row * map->max_keypermod + i]; code != 0) codes.push_back(code);
    }
    if (codes.empty()) continue;
    const unsigned bit = 1U << row;
    bits.present |= bit;
    // A bit means what its lowest key code means: a keyboard's own keys come first, the layout's
    // extra ones (a Meta_L beside Alt_L on Mod1) on spare codes after them.
    std::ranges::sort(codes);
    for (const KeyCode code : codes) {
      if (const auto meaning = modifier_meaning(keymap.lookup(code))) {
        bits.of[static_cast<std::size_t>(*meaning)] |= bit;
        break;
      }
    }
  }
  return bits;
}

std::vector<unsigned> grab_masks(std::span<const Modifier> modifiers, const ModifierBits& bits) {
  std::vector<unsigned> masks;
  // Every subset of the present bits, down to the empty one.
  for (unsigned subset = bits.present;; subset = (subset - 1) & bits.present) {
    if (std::ranges::all_of(modifiers,
                            [&](Modifier m) { return (subset & bits.of[static_cast<std::size_t>(m)]) != 0; })) {
      masks.push_back(subset);
    }
    if (subset == 0) break;
  }
  std::ranges::sort(masks);
  return masks;
}

std::string modifier_mask_text(unsigned mask) {
  static constexpr std::array<const char*, 8> kNames{"Shift", "Lock", "Control", "Mod1",
                                                     "Mod2",  "Mod3", "Mod4",    "Mod5"};
  std::string text;
  for (std::size_t bit = 0; bit < kNames.size(); ++bit) {
    if ((mask & (1U << bit)) == 0) continue;
    if (!text.empty()) text += '+';
    text += kNames[bit];
  }
  return text.empty() ? "no modifiers" : text;
}

bool grabbable(const HotkeyBinding& binding) {
  const ListenerKey key = grabbed_key(binding);
  return !is_tracked_modifier(key) && key.name != ListenerKeyName::CapsLock &&
         key.name != ListenerKeyName::ScrollLock && key.name != ListenerKeyName::Unknown;
}

struct HotkeyGrabs::Impl {
  DisplayPtr display;
  std::vector<Window> roots;            // one per screen
  std::vector<HotkeyBinding> bindings;  // those that may be grabbed
  UniqueFd wake;
  int xkb_event_base = -1;
  bool typed_while_held = false;

  // The grab thread's own: the mapping and what it asks for.
  Keymap keymap;
  std::map<Grab, std::vector<std::size_t>> wanted;  // each grab with the bindings it serves
  std::set<Grab> refused;                           // held by another client
  std::vector<unsigned long> refused_serials;       // of grab requests, as their errors come
  std::unique_ptr<inject::RepeatKeeper> repeat;
  bool repeat_checked = false;  // what a gone client left off repeats again

  std::mutex mutex;
  std::condition_variable applied_cv;
  std::set<Grab> held;  // what the server holds for us, or is about to
  std::bitset<256> held_codes;
  std::bitset<256> lifted;
  bool ours_going_out = false;  // from a lift to the restore
  bool giving_back = false;     // the process ends: nothing is kept from repeating
  std::uint64_t requested = 0;  // grab changes asked for...
  std::uint64_t applied = 0;    // ...and made
  bool stopping = false;

  std::thread thread;

  ~Impl() {
    if (display) inject::forget_display(display.get());
  }

  // The wanted grabs after a mapping change; true when they differ from before.
  bool want() {
    Display* d = display.get();
    keymap.load(d);
    const ModifierBits bits = read_modifier_bits(d, keymap);
    int min_code = 0;
    int max_code = 0;
    XDisplayKeycodes(d, &min_code, &max_code);
    std::map<Grab, std::vector<std::size_t>> next;
    for (std::size_t i = 0; i < bindings.size(); ++i) {
      const ListenerKey key = grabbed_key(bindings[i]);
      const auto masks = grab_masks(required_modifiers(bindings[i]), bits);
      for (int code = min_code; code <= max_code; ++code) {
        if (keymap.lookup(static_cast<std::uint32_t>(code)) != key) continue;
        for (const unsigned mask : masks) next[{static_cast<std::uint8_t>(code), mask}].push_back(i);
      }
    }
    if (next == wanted) return false;
    wanted = std::move(next);
    std::erase_if(refused, [&](const Grab& g) { return !wanted.contains(g); });
    return true;
  }

  // The keys kept from repeating: every hotkey while ours go out, the single keys all along
  // where we type while one is held.
  std::bitset<256> unrepeated(bool going_out) const {
    std::bitset<256> keys;
    for (const auto& [grab, users] : wanted) {
      if (going_out || (typed_while_held && std::ranges::any_of(users, [&](std::size_t i) {
                          return bindings[i].spec.as_single() != nullptr;
                        }))) {
        keys.set(grab.first);
      }
    }
    return keys;
  }

  // Brings the server's grabs to what is wanted and not lifted, and the hotkeys' auto-repeat to
  // what the keys under way need; on the grab thread (or before it starts).
  void apply() {
    std::vector<Grab> drop;
    std::vector<Grab> add;
    std::uint64_t generation = 0;
    std::bitset<256> keep_off;
    {
      std::lock_guard lock(mutex);
      generation = requested;
      std::set<Grab> target;
      for (const auto& [grab, users] : wanted) {
        if (!lifted.test(grab.first) && !refused.contains(grab)) target.insert(grab);
      }
      std::ranges::set_difference(held, target, std::back_inserter(drop));
      std::ranges::set_difference(target, held, std::back_inserter(add));
      set_held(std::move(target));
      if (!giving_back) keep_off = unrepeated(ours_going_out);
    }
    if (!repeat_checked || keep_off != repeat->kept_off()) {
      repeat->keep_off(keep_off);
      repeat_checked = true;
    }
    Display* d = display.get();
    for (const auto& [code, mask] : drop) {
      for (const Window root : roots) XUngrabKey(d, code, mask, root);
    }
    std::map<unsigned long, Grab> serials;
    for (const Grab& grab : add) {
      for (const Window root : roots) {
        serials.emplace(NextRequest(d), grab);
        XGrabKey(d, grab.first, grab.second, root, False, GrabModeAsync, GrabModeAsync);
      }
    }
    // A refusal arrives as an error some time after its request: only a round trip shows it.
    XSync(d, False);
    std::set<Grab> newly_refused;
    for (const unsigned long serial : std::exchange(refused_serials, {})) {
      if (const auto it = serials.find(serial); it != serials.end()) newly_refused.insert(it->second);
    }
    for (const auto& [code, mask] : newly_refused) {
      for (const Window root : roots) XUngrabKey(d, code, mask, root);  // those other screens gave
    }
    if (!newly_refused.empty()) XSync(d, False);
    refused.insert(newly_refused.begin(), newly_refused.end());
    warn_refused(newly_refused);
    std::lock_guard lock(mutex);
    if (!newly_refused.empty()) {
      std::set<Grab> kept;
      std::ranges::set_difference(held, newly_refused, std::inserter(kept, kept.end()));
      set_held(std::move(kept));
    }
    applied = std::max(applied, generation);
    applied_cv.notify_all();
  }

  void set_held(std::set<Grab> grabs) {
    held = std::move(grabs);
    held_codes.reset();
    for (const auto& [code, mask] : held) held_codes.set(code);
  }

  // One line per hotkey, naming the modifier states in which the other client's grab takes it:
  // the focused window gets neither its press nor its release then, and RECORD still hears it.
  void warn_refused(const std::set<Grab>& grabs) const {
    std::map<std::size_t, std::set<unsigned>> per_binding;
    for (const Grab& grab : grabs) {
      for (const std::size_t i : wanted.at(grab)) per_binding[i].insert(grab.second);
    }
    for (const auto& [i, masks] : per_binding) {
      std::string listed;
      for (const unsigned mask : masks) listed += (listed.empty() ? "" : ", ") + modifier_mask_text(mask);
      log::warn("daemon.hotkey",
                "another client grabs this hotkey with these modifiers; with them that client receives it, not the "
                "focused window; dictation still starts",
                {{"hotkey", hotkey_label(bindings[i].spec)}, {"modifiers", listed}});
    }
  }

  // Reads every event that has come: an activated grab ends at once, so the keys after it go
  // to the focused window again; a changed mapping may move the grabs.
  void read_events() {
    Display* d = display.get();
    bool remapped = false;
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == KeyPress) {
        XUngrabKeyboard(d, CurrentTime);
        XFlush(d);
      } else {
        remapped = keymap_change(event, xkb_event_base) || remapped;
      }
    }
    // The injector binds spare key codes for characters the layout lacks, often: that moves no
    // hotkey, and then nothing is grabbed again.
    if (remapped && want()) {
      std::lock_guard lock(mutex);
      ++requested;
    }
  }

  void run() {
    Display* d = display.get();
    for (;;) {
      read_events();
      bool due = false;
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        due = applied < requested;
      }
      if (due) {
        apply();
        continue;
      }
      if (XEventsQueued(d, QueuedAfterFlush) > 0) continue;
      std::array<pollfd, 2> fds{pollfd{ConnectionNumber(d), POLLIN, 0}, pollfd{wake.get(), POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
      if ((fds[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto n = ::read(wake.get(), &count, sizeof count);
      }
    }
    // Released where it is cheap; a process that just exits has its grabs dropped by the server.
    for (const auto& [code, mask] : held) {
      for (const Window root : roots) XUngrabKey(d, code, mask, root);
    }
    repeat->keep_off({});
  }

  // Has the grab thread bring the grabs up to date, and waits until it has, at most `wait`.
  void wait_applied(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds wait = kLiftWait) {
    if (stopping) return;
    const std::uint64_t generation = ++requested;
    wake_thread();
    applied_cv.wait_for(lock, wait, [&] { return applied >= generation || stopping; });
  }

  // Before the process ends: every hotkey repeats as the user had it.
  void give_repeat_back() {
    std::unique_lock lock(mutex);
    giving_back = true;
    wait_applied(lock, kGiveBackWait);
  }

  void wake_thread() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake.get(), &one, sizeof one);
  }
};

HotkeyGrabs::HotkeyGrabs(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HotkeyGrabs::~HotkeyGrabs() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->applied_cv.notify_all();
  }
  impl_->wake_thread();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::unique_ptr<HotkeyGrabs> HotkeyGrabs::start(const std::string& display_name, std::vector<HotkeyBinding> bindings,
                                                bool typed_while_held) {
  std::erase_if(bindings, [](const HotkeyBinding& b) { return !grabbable(b); });
  if (bindings.empty()) return nullptr;
  auto impl = std::make_shared<Impl>();
  impl->bindings = std::move(bindings);
  impl->typed_while_held = typed_while_held;
  impl->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  impl->display = open_display(display_name);
  if (!impl->display || !impl->wake) return nullptr;
  Display* d = impl->display.get();
  // A grab another client holds is refused with an error, the one error we look for; the others
  // (a key code gone from the mapping meanwhile) change nothing.
  inject::quiet_errors_on(d, [raw = impl.get()](const inject::XErrorNote& error) {
    if (error.error_code == BadAccess && error.request_code == X_GrabKey) raw->refused_serials.push_back(error.serial);
  });
  for (int screen = 0; screen < ScreenCount(d); ++screen) impl->roots.push_back(RootWindow(d, screen));
  impl->repeat = std::make_unique<inject::RepeatKeeper>(d);
  impl->xkb_event_base = watch_keymap_changes(d);
  impl->want();
  impl->apply();  // in place before the listener reports itself ready
  Impl* raw = impl.get();
  try {
    impl->thread = spawn_thread("korin-grabs", [raw] { raw->run(); });
  } catch (const std::system_error& e) {
    log::warn("daemon.hotkey", "hotkey grabs unavailable; the focused window also receives the hotkeys",
              {{"error", e.what()}});
    impl->repeat->keep_off({});
    return nullptr;
  }
  // However the process ends, the hotkeys repeat again: most ends run no destructor.
  before_exit([weak = std::weak_ptr<Impl>(impl)] {
    if (const auto live = weak.lock()) live->give_repeat_back();
  });
  return std::unique_ptr<HotkeyGrabs>(new HotkeyGrabs(std::move(impl)));
}

void HotkeyGrabs::lift(std::span<const std::uint8_t> codes) {
  std::unique_lock lock(impl_->mutex);
  // The first of our keys waits for the hotkeys to stop repeating.
  bool due = !std::exchange(impl_->ours_going_out, true);
  for (const std::uint8_t code : codes) {
    impl_->lifted.set(code);
    due = due || impl_->held_codes.test(code);
  }
  if (due) impl_->wait_applied(lock);
}

void HotkeyGrabs::restore() {
  std::unique_lock lock(impl_->mutex);
  if (impl_->lifted.none() && !impl_->ours_going_out) return;
  impl_->lifted.reset();
  impl_->ours_going_out = false;
  // Back before the next key of the user's, which could otherwise reach the focused window.
  impl_->wait_applied(lock);
}

}  // namespace korin::daemon
