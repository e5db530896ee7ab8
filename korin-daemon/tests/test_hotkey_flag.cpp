// Resolving --key / --enhanced-key: bindings, fallbacks to f8, and their warnings.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/hotkey_flag.hpp"
#include "korin/core/log.hpp"
#include "korin/testing/capture_stdout.hpp"

namespace korin::daemon {
namespace {

HotkeySpec single(LegacyKey key) { return HotkeySpec::single(key); }
// The modifiers are listed in canonical order, Ctrl before Shift, whatever order the input used.
HotkeySpec chord(std::string canonical, std::vector<Modifier> mods, ListenerKeyName key) {
  return HotkeySpec::chord(Chord{std::move(canonical), std::move(mods), ListenerKey::named(key)});
}

// An empty fallback means the input was bound as asked. What detail holds depends on the fallback:
// the canonical name for Unbindable and BareKey, the error message for Invalid, and nothing when
// there is none.
struct Case {
  std::string input;
  HotkeySpec spec;
  std::optional<HotkeyFallback> fallback;
  std::string detail;
};

TEST(HotkeyFlag, ResolutionTable) {
  using M = Modifier;
  using L = ListenerKeyName;
  const auto F8 = single(LegacyKey::F8);
  // Case and outer blanks don't matter, and a modifier on its own binds the right-hand key.
  // "shift+ctrl+a" is reordered to Ctrl+Shift+A, and "return" and "delete" become Enter and
  // Backspace. "ctrl+f13" parses but can't be bound, while "f13" alone is already turned down as a
  // bare key; both end at F8.
  const std::vector<Case> cases = {
      {"f8", F8, std::nullopt, ""},
      {"F8", F8, std::nullopt, ""},
      {"  f8 ", F8, std::nullopt, ""},
      {"F12", single(LegacyKey::F12), std::nullopt, ""},
      {"Caps-Lock", single(LegacyKey::CapsLock), std::nullopt, ""},
      {"shift", single(LegacyKey::RightShift), std::nullopt, ""},
      {"ctrl", single(LegacyKey::RightControl), std::nullopt, ""},
      {"alt", single(LegacyKey::RightAlt), std::nullopt, ""},
      {"super", single(LegacyKey::RightMeta), std::nullopt, ""},
      {"ctrl+shift+space", chord("Ctrl+Shift+Space", {M::Ctrl, M::Shift}, L::Space), std::nullopt, ""},
      {"shift+ctrl+a", chord("Ctrl+Shift+A", {M::Ctrl, M::Shift}, L::KeyA), std::nullopt, ""},
      {"cmd+f5", chord("Cmd+F5", {M::Cmd}, L::F5), std::nullopt, ""},
      {"alt+7", chord("Alt+7", {M::Alt}, L::Num7), std::nullopt, ""},
      {"ctrl+return", chord("Ctrl+Enter", {M::Ctrl}, L::Return), std::nullopt, ""},
      {"ctrl+delete", chord("Ctrl+Backspace", {M::Ctrl}, L::Backspace), std::nullopt, ""},
      {"ctrl+pgdn", chord("Ctrl+PageDown", {M::Ctrl}, L::PageDown), std::nullopt, ""},
      {"ctrl+f13", F8, HotkeyFallback::Unbindable, "Ctrl+F13"},
      {"a", F8, HotkeyFallback::BareKey, "A"},
      {"space", F8, HotkeyFallback::BareKey, "Space"},
      {"f13", F8, HotkeyFallback::BareKey, "F13"},
      {"ctrl+shift", F8, HotkeyFallback::Invalid,
       "Hotkey needs a key — `ctrl+shift` only has modifiers without a main key."},
      {"", F8, HotkeyFallback::Invalid, "Hotkey is empty — press a key combination to set one."},
      {"ctrl+Hyper", F8, HotkeyFallback::Invalid, "Unknown modifier `Hyper` in hotkey — use Cmd, Ctrl, Alt, or Shift."},
  };
  for (const auto& c : cases) {
    HotkeyResolution r = resolve_hotkey(c.input);
    // The spec is compared even for rejected input, so each fallback is also checked to give F8.
    EXPECT_EQ(r.spec, c.spec) << c.input << " gave " << fmt_hotkey_spec(r.spec);
    EXPECT_EQ(r.fallback, c.fallback) << c.input;
    EXPECT_EQ(r.detail, c.detail) << c.input;
  }
}

// Standard output written while `body` runs, with warnings switched on.
template <typename F>
std::string captured_stdout(F&& body) {
  // The filter is changed inside the capture and set to "off" afterwards; the filter that was in
  // force before is not put back.
  return testing_support::capture_stdout([&] {
    log::set_filter("warn");
    body();
    log::set_filter("off");
  });
}

// Four flags are resolved but only three warn: "f9" is bound as given and prints nothing.
TEST(HotkeyFlag, WarnsOnceNamingTheFlag) {
  std::string out = captured_stdout([] {
    EXPECT_EQ(resolve_hotkey_flag("f9", "--key"), single(LegacyKey::F9));
    EXPECT_EQ(resolve_hotkey_flag(" a ", "--key"), single(LegacyKey::F8));
    EXPECT_EQ(resolve_hotkey_flag("ctrl++a", "--enhanced-key"), single(LegacyKey::F8));
    EXPECT_EQ(resolve_hotkey_flag("cmd+f24", "--enhanced-key"), single(LegacyKey::F8));
  });
  std::vector<std::string> lines;
  std::stringstream stream(out);
  // Drops the text up to and including the first space, the part of a log line that the
  // expectations leave out. The expected lines begin with a blank because a second space follows
  // it. A line without a space is kept whole, since npos + 1 wraps to 0.
  for (std::string line; std::getline(stream, line);) lines.push_back(line.substr(line.find(' ') + 1));
  ASSERT_EQ(lines.size(), 3u) << out;
  // The input is echoed untrimmed, so " a " leaves two spaces before "canonical".
  EXPECT_EQ(lines[0],
            " WARN daemon.hotkey: hotkey is a bare key with no modifier; binding it globally would hijack that key "
            "system-wide. Falling back to default — pick a single function key, a bare modifier, or a modifier+key "
            "chord. flag=--key input= a  canonical=A fallback=f8");
  // Input that doesn't parse has no canonical form, so this warning carries an error field in its
  // place.
  EXPECT_EQ(lines[1],
            " WARN daemon.hotkey: invalid hotkey; falling back to default flag=--enhanced-key input=ctrl++a "
            "error=Hotkey needs a key — `ctrl++a` only has modifiers without a main key. fallback=f8");
  EXPECT_EQ(lines[2],
            " WARN daemon.hotkey: hotkey could not be bound by the runtime listener; falling back to default "
            "flag=--enhanced-key input=cmd+f24 canonical=Cmd+F24 fallback=f8");
}

}  // namespace
}  // namespace korin::daemon
