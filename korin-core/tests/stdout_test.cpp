#include "korin/core/stdout.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korin/core/log.hpp"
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
      // A line that begins with a backslash gets one more, so that the escape can be undone; so
      // does a last carriage return, which the line's end would turn into "\r\n".
      {"a\n\\[evt] x", "a\n\\\\[evt] x"},
      {"a\n\\x", "a\n\\\\x"},
      {"a\r", "a\r\\"},
      // Nothing else changes.
      {"a\n [evt] x", "a\n [evt] x"},
      {"a\n[Evt] x", "a\n[Evt] x"},
      {"a\nfinal: x", "a\nfinal: x"},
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

// The line breaks of Python's str.splitlines(), "\r\n" counted as one.
constexpr std::string_view kReaderBreaks[] = {"\r\n", "\n",   "\r",       "\v",           "\f",          "\x1c",
                                              "\x1d", "\x1e", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"};

// A reader of the daemon's standard output that knows the starts and splits where
// str.splitlines() does: a line that begins with a backslash continues the text before it, that
// backslash removed; one that begins with a start is a line of the daemon's own; any other
// continues the text as it is. Gives each line of the daemon's own with its continuations,
// joined by their own breaks.
std::vector<std::string> read_back(std::string_view output) {
  std::vector<std::string> lines;
  std::string_view pending_break;  // what ended the physical line before
  while (!output.empty()) {
    std::size_t at = output.size(), length = 0;
    for (std::size_t i = 0; i < output.size() && length == 0; ++i) {
      for (std::string_view brk : kReaderBreaks) {
        if (output.substr(i).starts_with(brk)) {
          at = i;
          length = brk.size();
          break;
        }
      }
    }
    std::string_view physical = output.substr(0, at);
    if (lines.empty() || (!physical.starts_with('\\') && begins_own_line(physical))) {
      lines.emplace_back(physical);
    } else {
      if (physical.starts_with('\\')) physical.remove_prefix(1);
      lines.back().append(pending_break).append(physical);
    }
    pending_break = output.substr(at, length);
    output.remove_prefix(at + length);
  }
  return lines;
}

// Whatever a text inside a line holds, a reader that knows how the daemon's own lines begin
// gets that text back exactly and sees no line of the daemon's own that it did not write.
TEST(StandardOutput, AReaderThatKnowsTheStartsGetsEveryTextBackExactly) {
  std::vector<std::string> starts(kProtocolPrefixes.begin(), kProtocolPrefixes.end());
  starts.insert(starts.end(), kOwnLineStarts.begin(), kOwnLineStarts.end());
  starts.push_back(log::format_line(log::Level::Info, "korin_daemon", "forged", {}, false));
  starts.emplace_back(kUnknownTime);
  std::vector<std::string> continuations;
  for (const std::string& start : starts) {
    continuations.push_back(start + " x");
    continuations.push_back("\\" + start + " x");  // a backslash before a start
  }
  for (std::string_view other : {"2026-01-02 a date", "\\", "\\\\", "\\ x", "plain", " [evt] x", "", "✗ x"}) {
    continuations.emplace_back(other);
  }
  std::vector<std::string> texts;
  for (std::string_view brk : kReaderBreaks) {
    for (const std::string& next : continuations) {
      texts.push_back(fmt::format("first{}{}{}last", brk, next, brk));
      texts.push_back(fmt::format("\\first{}{}", brk, next));  // and as the text's end
    }
  }
  // A transcript line and a status line carrying an error text, each followed by a line the
  // text must not be read into.
  std::vector<std::string> written;
  for (const std::string& text : texts) {
    written.push_back(std::string(prefix(LineTag::Final)) + " " + text);
    written.push_back("⚠  polish failed (" + text + ") — falling back to raw");
    written.emplace_back("[evt] pipeline-settled");
  }
  const std::string output = testing_support::capture_stdout([&] {
    for (const std::string& text : written) line(text);
  });
  const std::vector<std::string> read = read_back(output);
  ASSERT_EQ(read.size(), written.size());
  for (std::size_t i = 0; i < read.size(); ++i) EXPECT_EQ(read[i], written[i]) << i;
}

}  // namespace
}  // namespace korin::out
