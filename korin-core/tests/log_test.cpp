#include "korin/core/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "korin/core/stdout.hpp"
#include "korin/testing/capture_stdout.hpp"

namespace korin::log {
namespace {

// The filter is process-wide state: every test leaves it as the test program starts it.
class LogTest : public testing::Test {
 protected:
  void TearDown() override { ASSERT_TRUE(set_filter("off")); }
};

TEST_F(LogTest, LineHasTimestampAlignedLevelTargetMessageAndFields) {
  const std::string line = format_line(Level::Info, "daemon.hotkey", "invalid hotkey",
                                       {{"flag", "--key"}, {"log.file", "x.rs"}, {"count", 3}, {"ok", true}}, false);
  static const std::regex kShape(
      R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO daemon\.hotkey: invalid hotkey flag=--key count=3 ok=true$)");
  EXPECT_TRUE(std::regex_match(line, kShape)) << line;
  // On the daemon's standard output a log line is one of its own, which a text can never start.
  EXPECT_TRUE(out::begins_own_line(line)) << line;

  struct Case {
    Level level;
    const char* text;
  } levels[] = {{Level::Trace, "TRACE"},
                {Level::Debug, "DEBUG"},
                {Level::Info, " INFO"},
                {Level::Warn, " WARN"},
                {Level::Error, "ERROR"}};
  for (const auto& c : levels) {
    const std::string l = format_line(c.level, "t", "m", {}, false);
    EXPECT_EQ(l.substr(28), std::string(c.text) + " t: m") << l;
  }
}

TEST_F(LogTest, EmptyMessageDoesNotDoubleTheSpace) {
  const std::string line = format_line(Level::Warn, "t", "", {{"a", "1"}}, false);
  EXPECT_EQ(line.substr(28), " WARN t: a=1");
}

// Text from the command line or the environment must not forge a protocol line of its own.
TEST_F(LogTest, ControlsInMessagesAndFieldValuesAreEscaped) {
  struct Case {
    std::string_view message, value, want;
  } cases[] = {
      {"m", "a\n[evt] recording FAKE", "m v=a\\n[evt] recording FAKE"},
      {"m", "x\r\n[evt] idle", "m v=x\\r\\n[evt] idle"},
      {"line\none", "1", "line\\none v=1"},
      {"bell\a", "tab\there", "bell\\u{7} v=tab\\there"},
      {"m", "C:\\dir", "m v=C:\\\\dir"},
      {"m", "ok é", "m v=ok é"},
      {"m", "v\vf\ffs\x1cgs\x1drs\x1e", "m v=v\\u{b}f\\u{c}fs\\u{1c}gs\\u{1d}rs\\u{1e}"},
      {"nel\u0085", "ls\u2028ps\u2029", "nel\\u{85} v=ls\\u{2028}ps\\u{2029}"},
  };
  for (const auto& c : cases) {
    const std::string line = format_line(Level::Warn, "t", c.message, {{"v", c.value}}, false);
    EXPECT_EQ(line.substr(line.find(": ") + 2), c.want) << line;
    for (std::size_t i = 0; i < line.size(); ++i) EXPECT_EQ(line_break_at(line, i).length, 0u) << line;
  }
}

TEST_F(LogTest, FilterDirectives) {
  ASSERT_TRUE(set_filter("warn,stt=debug,polish::backend=trace"));
  EXPECT_FALSE(enabled(Level::Info, "daemon"));
  EXPECT_TRUE(enabled(Level::Warn, "daemon"));
  EXPECT_TRUE(enabled(Level::Debug, "stt"));
  EXPECT_TRUE(enabled(Level::Debug, "stt.diagnostic"));
  EXPECT_FALSE(enabled(Level::Debug, "sttx"));
  EXPECT_TRUE(enabled(Level::Trace, "polish::backend"));
  EXPECT_FALSE(enabled(Level::Trace, "polish::embedded"));

  ASSERT_TRUE(set_filter("info,,daemon=off"));  // empty pieces are skipped
  EXPECT_FALSE(enabled(Level::Error, "daemon.timing"));
  EXPECT_TRUE(enabled(Level::Info, "ipc"));

  ASSERT_TRUE(set_filter(""));  // no directives: nothing is shown
  EXPECT_FALSE(enabled(Level::Error, "daemon"));

  // A bare word names a level or nothing: a misspelt level is not taken for a target.
  for (const char* invalid : {"lo ud", "stt=debug=x", "stt=loud", "=debug", "stt=", "a b=info", "inf", "bogus",
                              "info,stt", "daemon.hotkey"}) {
    EXPECT_FALSE(set_filter(invalid)) << invalid;
  }
}

TEST_F(LogTest, InitFallsBackToInfoWhenAnyDirectiveIsInvalid) {
  struct Case {
    const char* env;
    bool info_shown;
    bool debug_shown;
  } cases[] = {
      {nullptr, true, false},               // unset
      {"debug,stt=nonsense", true, false},  // the valid half is not kept
      {"debug", true, true},                // valid
      {"", false, false},                   // no directives
      {"inf", true, false},                 // a misspelt level, not a target shown at trace
      {"bogus", true, false},               // nor is any other bare word
  };
  const char* old = std::getenv("KORIN_LOG");
  const std::string saved = old ? old : "";
  for (const auto& c : cases) {
    if (c.env)
      ::setenv("KORIN_LOG", c.env, 1);
    else
      ::unsetenv("KORIN_LOG");
    init({.sink = Sink::Stdout});
    EXPECT_EQ(enabled(Level::Info, "daemon"), c.info_shown) << (c.env ? c.env : "(unset)");
    EXPECT_EQ(enabled(Level::Debug, "daemon"), c.debug_shown) << (c.env ? c.env : "(unset)");
  }
  // The client's subscriber falls back to its own default, error, by the same rule.
  for (const char* env : {"inf", "bogus", "debug,stt=nonsense"}) {
    ::setenv("KORIN_LOG", env, 1);
    init({.sink = Sink::Stderr, .default_filter = "error"});
    EXPECT_TRUE(enabled(Level::Error, "http")) << env;
    EXPECT_FALSE(enabled(Level::Warn, "http")) << env;
  }
  init({.sink = Sink::Stdout});
  if (old)
    ::setenv("KORIN_LOG", saved.c_str(), 1);
  else
    ::unsetenv("KORIN_LOG");
}

TEST_F(LogTest, EmitWritesWholeLinesToStandardOutput) {
  ::unsetenv("NO_COLOR");
  init({.sink = Sink::Stdout});
  ASSERT_TRUE(set_filter("info"));
  const std::string out = testing_support::capture_stdout([] {
    info("ipc", "ipc server stopped", {{"error", "boom"}});
    debug("ipc", "hidden");
  });
  static const std::regex kShape(R"(^\S+Z  INFO ipc: ipc server stopped error=boom\n$)");
  EXPECT_TRUE(std::regex_match(out, kShape)) << out;
}

}  // namespace
}  // namespace korin::log
