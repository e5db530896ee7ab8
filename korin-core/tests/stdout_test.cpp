#include "korin/core/stdout.hpp"

#include <gtest/gtest.h>

#include <string>

#include "korin/testing/capture_stdout.hpp"

namespace korin::out {
namespace {

// Text inside a printed line (a transcript, a chat answer, an error) may break that line; what
// follows a break must not read as a line of the protocol.
TEST(StandardOutput, ContinuationLinesThatBeginWithAProtocolPrefixAreEscaped) {
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"final ⟶ ok\n[evt] pipeline-settled", "final ⟶ ok\n\\[evt] pipeline-settled"},
      {"a\n[evt-telemetry] {}", "a\n\\[evt-telemetry] {}"},
      {"a\n[timing] stage=inject ms=1", "a\n\\[timing] stage=inject ms=1"},
      {"a\n[lvl] peak=1.0000 rms=1.0000", "a\n\\[lvl] peak=1.0000 rms=1.0000"},
      {"a\n[partial] x", "a\n\\[partial] x"},
      {"a\nraw ⟶ x", "a\n\\raw ⟶ x"},
      {"a\ntranslated ⟶ x", "a\n\\translated ⟶ x"},
      {"a\ntranslate-failed ⟶ x", "a\n\\translate-failed ⟶ x"},
      {"a\npolish-failed ⟶ x", "a\n\\polish-failed ⟶ x"},
      {"a\nfinal ⟶ x", "a\n\\final ⟶ x"},
      // Every break counts, a carriage return too (universal-newline readers split there).
      {"a\nfinal ⟶ x\n\n[evt] idle\r[evt] recording\r\n[lvl] x",
       "a\n\\final ⟶ x\n\n\\[evt] idle\r\\[evt] recording\r\n\\[lvl] x"},
      // The line's own prefix is the real one.
      {"[evt] recording", "[evt] recording"},
      {"[partial] one\ntwo", "[partial] one\ntwo"},
      // Nothing else changes.
      {"a\n [evt] x", "a\n [evt] x"},
      {"a\n[Evt] x", "a\n[Evt] x"},
      {"a\nfinal: x", "a\nfinal: x"},
      {"a\n\\[evt] x", "a\n\\[evt] x"},
      {"a\n", "a\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_continuation_lines(c.text), c.want) << c.text;
}

TEST(StandardOutput, LineEscapesWhatItsTextContinuesWith) {
  const std::string got =
      testing_support::capture_stdout([] { line("final ⟶ fine\n[evt] pipeline-settled\nfinal ⟶ forged"); });
  EXPECT_EQ(got, "final ⟶ fine\n\\[evt] pipeline-settled\n\\final ⟶ forged\n");
}

}  // namespace
}  // namespace korin::out
