// The hotkey grabs: which modifier states they cover, and against a real X server, that a
// focused window never receives the hotkey's press while they are held.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "korin/inject/repeat_keeper.hpp"
#include "listener/hotkey_grabs.hpp"
#include "test_listener_xvfb.hpp"

// X headers last: they define macros (None, Bool) that clash with GoogleTest's names.
#include <X11/Xlib.h>
#include <X11/keysym.h>

using namespace korin;
using namespace korin::daemon;
using korin::listener_testing::XvfbServer;

namespace {

// The X server's default keyboard: Shift, Lock, Control, Mod1 (Alt, with Meta_L on a spare
// code), Mod2 (Num Lock), Mod4 (Super), Mod5 (AltGr); nothing on Mod3.
constexpr unsigned kShift = ShiftMask, kLock = LockMask, kControl = ControlMask, kMod1 = Mod1Mask, kMod2 = Mod2Mask,
                   kMod4 = Mod4Mask, kMod5 = Mod5Mask;
ModifierBits default_keyboard() {
  ModifierBits bits;
  bits.present = kShift | kLock | kControl | kMod1 | kMod2 | kMod4 | kMod5;
  bits.of = {kMod4, kControl, kMod1 | kMod5, kShift};  // Cmd, Ctrl, Alt, Shift
  return bits;
}

HotkeySpec chord(std::string canonical, std::vector<Modifier> mods, const char* main) {
  return HotkeySpec::chord(Chord{std::move(canonical), std::move(mods), *listener_key_from_name(main)});
}

}  // namespace

TEST(ListenerGrabs, MasksAreTheStatesTheBindingFiresIn) {
  const ModifierBits bits = default_keyboard();
  const struct {
    const char* name;
    std::vector<Modifier> modifiers;
    std::size_t count;
    std::vector<unsigned> some;     // among them
    std::vector<unsigned> none_of;  // not among them
  } cases[] = {
      {"single key: whatever is down", {}, 128, {0, kLock, kMod2 | kLock, kMod1 | kMod4 | kControl}, {Mod3Mask}},
      {"ctrl+shift: both, anything besides",
       {Modifier::Ctrl, Modifier::Shift},
       32,
       {kControl | kShift, kControl | kShift | kLock | kMod2, kControl | kShift | kMod1},
       {kControl, kShift, kControl | kMod2, 0}},
      {"alt: Alt or AltGr", {Modifier::Alt}, 96, {kMod1, kMod5, kMod1 | kMod5, kMod5 | kLock}, {0, kMod4, kControl}},
      {"cmd: Super, not the Alt that shares Meta_L's bit", {Modifier::Cmd}, 64, {kMod4, kMod4 | kMod1}, {kMod1, 0}},
  };
  for (const auto& c : cases) {
    const auto masks = grab_masks(c.modifiers, bits);
    EXPECT_EQ(masks.size(), c.count) << c.name;
    for (unsigned m : c.some) EXPECT_NE(std::ranges::find(masks, m), masks.end()) << c.name << " lacks " << m;
    for (unsigned m : c.none_of) EXPECT_EQ(std::ranges::find(masks, m), masks.end()) << c.name << " has " << m;
  }
  // A keyboard with no modifier keys at all: one state, none held.
  EXPECT_EQ(grab_masks({}, ModifierBits{}), std::vector<unsigned>{0});
  EXPECT_EQ(grab_masks(std::vector{Modifier::Shift}, ModifierBits{}), std::vector<unsigned>{});
}

TEST(ListenerGrabs, ModifierAndLockKeysAreOnlyObserved) {
  const struct {
    HotkeySpec spec;
    bool grabbed;
  } cases[] = {
      {HotkeySpec::single(LegacyKey::F8), true},
      {HotkeySpec::single(LegacyKey::F1), true},
      {chord("Ctrl+Shift+Space", {Modifier::Ctrl, Modifier::Shift}, "Space"), true},
      {chord("Shift+A", {Modifier::Shift}, "KeyA"), true},
      {HotkeySpec::single(LegacyKey::RightShift), false},
      {HotkeySpec::single(LegacyKey::RightControl), false},
      {HotkeySpec::single(LegacyKey::RightAlt), false},
      {HotkeySpec::single(LegacyKey::RightMeta), false},
      {HotkeySpec::single(LegacyKey::CapsLock), false},
      {HotkeySpec::single(LegacyKey::ScrollLock), false},
  };
  for (const auto& c : cases) EXPECT_EQ(grabbable({HotkeyKind::Quick, c.spec}), c.grabbed) << hotkey_label(c.spec);
}

TEST(ListenerGrabs, MaskNames) {
  EXPECT_EQ(modifier_mask_text(0), "no modifiers");
  EXPECT_EQ(modifier_mask_text(kMod1), "Mod1");
  EXPECT_EQ(modifier_mask_text(kShift | kLock | kMod2 | kMod5), "Shift+Lock+Mod2+Mod5");
}

namespace {

// A window of the test's own with the keyboard focus, on one screen of the server.
class FocusWindow {
 public:
  FocusWindow(const std::string& display_name, int screen) : display_(XOpenDisplay(display_name.c_str())) {
    if (display_ == nullptr) return;
    window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, 100, 100, 0, 0, 0);
    XSelectInput(display_, window_, KeyPressMask | StructureNotifyMask);
    XMapWindow(display_, window_);
    while (next_event() && event_.type != MapNotify) {
    }
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  ~FocusWindow() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  FocusWindow(const FocusWindow&) = delete;
  FocusWindow& operator=(const FocusWindow&) = delete;

  bool ok() const { return window_ != 0; }
  KeyCode code(KeySym keysym) const { return XKeysymToKeycode(display_, keysym); }

  // The key codes pressed in this window up to a press of `marker`, which a test sends last;
  // none when it never came.
  std::optional<std::vector<KeyCode>> presses_until(KeyCode marker) {
    std::vector<KeyCode> got;
    while (next_event()) {
      if (event_.type != KeyPress) continue;
      const auto code = static_cast<KeyCode>(event_.xkey.keycode);
      if (code == marker) return got;
      got.push_back(code);
    }
    return std::nullopt;
  }

 private:
  bool next_event() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (XPending(display_) == 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{ConnectionNumber(display_), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    }
    XNextEvent(display_, &event_);
    return true;
  }

  Display* display_;
  Window window_ = 0;
  XEvent event_{};
};

class GrabsOnXvfb : public ::testing::Test {
 protected:
  void start_server(std::vector<std::string> extra = {}) {
    if (::system("command -v Xvfb >/dev/null && command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no Xvfb/xdotool";
    server_ = std::make_unique<XvfbServer>(std::move(extra));
    ASSERT_TRUE(server_->ok());
    ASSERT_EQ(server_->run("xset r off"), 0);
  }
  std::unique_ptr<XvfbServer> server_;
};

const std::vector<HotkeyBinding> kF8{{HotkeyKind::Quick, HotkeySpec::single(LegacyKey::F8)}};

}  // namespace

TEST_F(GrabsOnXvfb, KeepTheHotkeyFromTheFocusedWindowOnEveryScreen) {
  start_server({"-screen", "1", "320x240x24"});
  for (int screen : {0, 1}) {
    FocusWindow window(server_->display(), screen);
    ASSERT_TRUE(window.ok());
    const KeyCode f8 = window.code(XK_F8);
    const KeyCode b = window.code(XK_b);
    {
      auto grabs = HotkeyGrabs::start(server_->display(), kF8);
      ASSERT_TRUE(grabs);
      ASSERT_EQ(server_->run("xdotool key F8 key Num_Lock key F8 key Num_Lock key b"), 0);
      EXPECT_EQ(window.presses_until(b), (std::vector<KeyCode>{window.code(XK_Num_Lock), window.code(XK_Num_Lock)}))
          << "screen " << screen;
    }
    // Gone with the grabs: the window gets the key again.
    ASSERT_EQ(server_->run("xdotool key F8 key b"), 0);
    EXPECT_EQ(window.presses_until(b), std::vector<KeyCode>{f8}) << "screen " << screen;
  }
}

TEST_F(GrabsOnXvfb, ModifierBitsMeanWhatTheirKeysMean) {
  start_server();
  Display* display = XOpenDisplay(server_->display().c_str());
  ASSERT_NE(display, nullptr);
  Keymap keymap;
  ASSERT_TRUE(keymap.load(display));
  const ModifierBits bits = read_modifier_bits(display, keymap);
  XCloseDisplay(display);
  const ModifierBits expected = default_keyboard();
  EXPECT_EQ(bits.present, expected.present);
  EXPECT_EQ(bits.of, expected.of);
}

TEST_F(GrabsOnXvfb, LiftedKeysReachTheWindowUntilRestored) {
  start_server();
  FocusWindow window(server_->display(), 0);
  ASSERT_TRUE(window.ok());
  const KeyCode f8 = window.code(XK_F8);
  const KeyCode b = window.code(XK_b);
  auto grabs = HotkeyGrabs::start(server_->display(), kF8);
  ASSERT_TRUE(grabs);
  const std::array<std::uint8_t, 1> codes{f8};
  grabs->lift(codes);
  ASSERT_EQ(server_->run("xdotool key F8 key b"), 0);
  EXPECT_EQ(window.presses_until(b), std::vector<KeyCode>{f8});
  grabs->restore();
  ASSERT_EQ(server_->run("xdotool key F8 key b"), 0);
  EXPECT_EQ(window.presses_until(b), std::vector<KeyCode>{});
}

TEST_F(GrabsOnXvfb, FollowTheKeyWhenTheMappingMovesIt) {
  start_server();
  FocusWindow window(server_->display(), 0);
  ASSERT_TRUE(window.ok());
  const KeyCode b = window.code(XK_b);
  auto grabs = HotkeyGrabs::start(server_->display(), {{HotkeyKind::Quick, HotkeySpec::single(LegacyKey::F9)}});
  ASSERT_TRUE(grabs);
  // F9 moves onto F8's key code (74), and F12 onto F9's old one (75).
  ASSERT_EQ(server_->run("xmodmap -e 'keycode 75 = F12' -e 'keycode 74 = F9'"), 0);
  // The grab thread follows the mapping a moment later: F9 is pressed until the window no
  // longer gets it.
  bool kept = false;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !kept && std::chrono::steady_clock::now() < until;) {
    ASSERT_EQ(server_->run("xdotool key F9 key b"), 0);
    const auto got = window.presses_until(b);
    ASSERT_TRUE(got);
    kept = got->empty();
  }
  EXPECT_TRUE(kept);
  ASSERT_EQ(server_->run("xdotool key F12 key b"), 0);
  EXPECT_EQ(window.presses_until(b), std::vector<KeyCode>{75});
}

namespace {

// The server's per-key auto-repeat setting of `code`, through a connection of its own.
bool repeats(const XvfbServer& server, KeyCode code) {
  Display* display = XOpenDisplay(server.display().c_str());
  if (display == nullptr) return false;
  XKeyboardState state{};
  XGetKeyboardControl(display, &state);
  XCloseDisplay(display);
  return ((static_cast<unsigned char>(state.auto_repeats[code / 8]) >> (code % 8)) & 1U) != 0;
}

}  // namespace

// A repeat of a grabbed key activates its grab again, and keys of ours that reach the server
// before the grab is ended would go to the grab: so no hotkey repeats while ours go out, and
// a single key none at all where we type while it is held. The server decides at a key's press
// whether it repeats, so a key pressed while the setting is on repeats until its release.
TEST_F(GrabsOnXvfb, HotkeysRepeatOnlyWhereTheirGrabTakesNoKeyOfOurs) {
  start_server();
  FocusWindow window(server_->display(), 0);
  ASSERT_TRUE(window.ok());
  const KeyCode f8 = window.code(XK_F8);
  const KeyCode space = window.code(XK_space);
  const std::array<std::uint8_t, 1> ours{window.code(XK_b)};
  const std::vector<HotkeyBinding> chord{
      {HotkeyKind::Quick, ::chord("Ctrl+Shift+Space", {Modifier::Ctrl, Modifier::Shift}, "Space")}};
  const struct {
    const char* name;
    std::vector<HotkeyBinding> bindings;
    bool typed_while_held;
    KeyCode key;
    std::array<bool, 4> repeating;  // started, ours going out, done, grabs gone
  } cases[] = {
      {"single key", kF8, false, f8, {true, false, true, true}},
      {"single key, typed while held", kF8, true, f8, {false, false, false, true}},
      // Without the chord's modifiers the key is the user's own.
      {"chord's main key, typed while held", chord, true, space, {true, false, true, true}},
  };
  for (const auto& c : cases) {
    {
      auto grabs = HotkeyGrabs::start(server_->display(), c.bindings, c.typed_while_held);
      ASSERT_TRUE(grabs) << c.name;
      EXPECT_EQ(repeats(*server_, c.key), c.repeating[0]) << c.name << ": started";
      grabs->lift(ours);
      EXPECT_EQ(repeats(*server_, c.key), c.repeating[1]) << c.name << ": ours going out";
      grabs->restore();
      EXPECT_EQ(repeats(*server_, c.key), c.repeating[2]) << c.name << ": done";
    }
    EXPECT_EQ(repeats(*server_, c.key), c.repeating[3]) << c.name << ": gone";
  }
  // A key the user keeps from repeating is left so.
  ASSERT_EQ(server_->run("xset -r " + std::to_string(f8)), 0);
  {
    auto grabs = HotkeyGrabs::start(server_->display(), kF8, true);
    ASSERT_TRUE(grabs);
    grabs->lift(ours);
    grabs->restore();
  }
  EXPECT_FALSE(repeats(*server_, f8));
}

// A daemon killed while it kept a hotkey from repeating leaves its note on the root window:
// the next listener turns the key on again.
TEST_F(GrabsOnXvfb, WhatAGoneListenerKeptFromRepeatingRepeatsAgain) {
  start_server();
  Display* gone = XOpenDisplay(server_->display().c_str());
  ASSERT_NE(gone, nullptr);
  const KeyCode f8 = XKeysymToKeycode(gone, XK_F8);
  inject::RepeatKeeper(gone).keep_off(std::bitset<256>().set(f8));
  XCloseDisplay(gone);
  ASSERT_FALSE(repeats(*server_, f8));
  auto grabs = HotkeyGrabs::start(server_->display(), kF8);
  ASSERT_TRUE(grabs);
  EXPECT_TRUE(repeats(*server_, f8));
}
