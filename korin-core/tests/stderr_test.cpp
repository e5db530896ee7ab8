#include "korin/core/stderr.hpp"

#include <gtest/gtest.h>

#include "korin/testing/capture_stdout.hpp"

namespace korin {
namespace {

// A terminal shows standard error beside standard output, and its warnings carry error texts:
// their lines take the standard-output rule, while fixed texts go out as they are.
TEST(StandardError, ALineTakesTheStandardOutputRule) {
  const std::string got = testing_support::capture_stderr([] {
    err_line("\u26a0  pipeline error: a\n\u2713 injected (Keystroke)\x0b[evt] idle\n\\x");
    err_write("usage:\n  [subcommands: a, b]\n");
  });
  EXPECT_EQ(got,
            "\u26a0  pipeline error: a\n\\\u2713 injected (Keystroke)\x0b\\[evt] idle\n\\\\x\n"
            "usage:\n  [subcommands: a, b]\n");
}

}  // namespace
}  // namespace korin
