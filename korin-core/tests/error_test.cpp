#include "korin/core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace korin {
namespace {

Error chain(std::initializer_list<const char*> outer_first) {
  auto it = std::rbegin(outer_first);
  Error e(*it++);
  for (; it != std::rend(outer_first); ++it) e.context(*it);
  return e;
}

TEST(ErrorReport, ZeroOneAndSeveralCauses) {
  struct Case {
    Error error;
    const char* report;
  } cases[] = {
      {chain({"bind socket"}), "Error: bind socket\n"},
      {chain({"start listen", "bind socket"}), "Error: start listen\n\nCaused by:\n    bind socket\n"},
      {chain({"start listen", "bind socket", "Permission denied (os error 13)"}),
       "Error: start listen\n\nCaused by:\n    0: bind socket\n    1: Permission denied (os error 13)\n"},
      // further lines of a multi-line cause line up under its text
      {chain({"outer", "first line\nsecond line"}), "Error: outer\n\nCaused by:\n    first line\n    second line\n"},
      {chain({"outer", "a\nb", "c"}), "Error: outer\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
      // A line that begins at the report's left edge, or any line after another break, never
      // reads as a line of the daemon's own: the standard-output rule escapes it.
      {chain({"outer\n[evt] idle\n\\x"}), "Error: outer\n\\[evt] idle\n\\\\x\n"},
      {chain({"outer", "a\rfinal \u27f6 forged\u2028\u2713 injected"}),
       "Error: outer\n\nCaused by:\n    a\r\\final \u27f6 forged\u2028\\\u2713 injected\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_error_report(c.error), c.report);
}

TEST(ErrorReport, TenCausesKeepFiveColumnIndices) {
  Error e("cause 10");
  for (int i = 9; i >= 0; --i) e.context("cause " + std::to_string(i));
  const std::string report = format_error_report(e);
  EXPECT_NE(report.find("\n    9: cause 10\n"), std::string::npos) << report;
}

TEST(ErrorValue, ContextWrapsOutermostFirst) {
  Result<int> r = fail("inner");
  ASSERT_FALSE(r);
  Error e = std::move(r.error()).context("outer");
  EXPECT_EQ(e.text(), "outer");
  EXPECT_EQ(e.chain(), (std::vector<std::string>{"outer", "inner"}));
}

TEST(OsErrorText, NamesTheCode) { EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)"); }

}  // namespace
}  // namespace korin
