// Which of an owner's forms a snapshot keeps, and the spans a request's time is answered by.
#include "clipboard_snapshot.hpp"

#include <gtest/gtest.h>

#include <map>

#include "selection_history.hpp"

namespace korin::inject {
namespace {

using Clock = std::chrono::steady_clock;
using Forms = std::vector<ClipboardForm>;

// Takes the format last, unlike the field order of ClipboardForm, so that plain 8-bit forms can
// leave it out; only forms with 32-bit items pass it.
ClipboardForm form(std::string target, std::string type, std::string data, int format = 8) {
  return {std::move(target), std::move(type), format, std::move(data)};
}

// An owner that answers from a table; it notes each request, and whether it came with a deadline.
struct TableSource final : SelectionSource {
  std::expected<std::vector<std::string>, FetchFailure> listed;
  std::map<std::string, std::expected<ClipboardForm, FetchFailure>> answers;
  // Requests in the order they came, with "TARGETS" for the list itself. A test can thus check
  // what was asked first and what was never asked at all.
  std::vector<std::string> asked;

  std::expected<std::vector<std::string>, FetchFailure> targets() override {
    asked.emplace_back("TARGETS");
    return listed;
  }
  std::expected<ClipboardForm, FetchFailure> fetch(const std::string& target, std::size_t max_bytes,
                                                   Clock::time_point deadline) override {
    // A deadline of time_point::max() counts as none. The deadline is only noted, never waited
    // for: a slow owner is played by a TimedOut entry in the table.
    asked.push_back(target + (deadline == Clock::time_point::max() ? "" : " (timed)"));
    auto it = answers.find(target);
    // A target that was listed but has no entry is refused, as application/x-gone is below.
    if (it == answers.end()) return std::unexpected(FetchFailure::Refused);
    // A stored failure skips the size check and is returned as it stands. Data of exactly
    // max_bytes still passes.
    if (it->second && it->second->data.size() > max_bytes) return std::unexpected(FetchFailure::TooLarge);
    return it->second;
  }
};

// The sizes matter against the 64-byte bound used below: 15 bytes here, 9 for kUtf8 (its é takes
// two), 30 for kPng and 8 for kCells. All four together make 62 and just fit.
const ClipboardForm kHtml = form("text/html", "text/html", "<b>hi</b> there");
const ClipboardForm kUtf8 = form("UTF8_STRING", "UTF8_STRING", "hi thére");
const ClipboardForm kPng = form("image/png", "image/png", std::string(30, 'p'));
// The one form whose type differs from its target and whose items are not 8 bits wide.
const ClipboardForm kCells = form("application/x-cells", "CARDINAL", std::string(8, '\1'), 32);

struct SnapshotCase {
  const char* name;
  std::expected<std::vector<std::string>, FetchFailure> listed;
  std::map<std::string, std::expected<ClipboardForm, FetchFailure>> answers;
  // Empty when there is nothing to put back. That does not imply a message in not_kept: an owner
  // that times out on its target list or its text leaves both empty.
  std::optional<ClipboardSnapshot> kept;
  std::string not_kept;
  std::vector<std::string> asked;
};

TEST(ClipboardSnapshot, KeepsEveryFormWithinTheBoundsAndTheTextBeyondThem) {
  const auto timed_out = std::unexpected(FetchFailure::TimedOut);
  // The html, text and png make 54 bytes, and the bmp, with another 30, breaks the bound at 84.
  // The message still names the html and png, which had arrived, because past a bound all forms
  // but the text are given up.
  const std::string too_large =
      "clipboard content not kept for after the paste: text/html, image/png, image/bmp (more than 64 bytes in all); "
      "only its text comes back";
  // Rules the cases pin down together: the text is asked for first, yet the kept forms follow the
  // owner's list, so kUtf8 stands after kHtml. A target listed twice is fetched once, and entries
  // such as TIMESTAMP, MULTIPLE or DELETE are never fetched. A refused form is left out without a
  // message, while a timeout on a form other than the text drops all but the text. If the text
  // itself times out, no other form is asked for.
  const SnapshotCase cases[] = {
      {"a text-only owner gives its text, as ever",
       std::vector<std::string>{"TIMESTAMP", "TARGETS", "UTF8_STRING", "STRING", "TEXT", "COMPOUND_TEXT",
                                "text/plain;charset=utf-8", "text/plain"},
       {{"UTF8_STRING", kUtf8}},
       ClipboardSnapshot::of_text("hi thére"),
       "",
       {"TARGETS", "UTF8_STRING"}},
      {"an owner without a target list is asked for its text, in Latin-1 after UTF-8",
       std::unexpected(FetchFailure::Refused),
       {{"STRING", form("STRING", "STRING", "caf\xe9")}},
       ClipboardSnapshot::of_text("café"),
       "",
       {"TARGETS", "UTF8_STRING", "STRING"}},
      {"an owner that does not answer gives nothing",
       std::unexpected(FetchFailure::TimedOut),
       {{"UTF8_STRING", kUtf8}},
       std::nullopt,
       "",
       {"TARGETS"}},
      {"a rich owner gives every form, in its own order, its text first and without deadline",
       std::vector<std::string>{"TIMESTAMP", "TARGETS", "MULTIPLE", "text/html", "DELETE", "UTF8_STRING",
                                "SAVE_TARGETS", "INSERT_SELECTION", "INSERT_PROPERTY", "image/png", "text/html",
                                "application/x-gone", "application/x-cells"},
       {{"text/html", kHtml}, {"UTF8_STRING", kUtf8}, {"image/png", kPng}, {"application/x-cells", kCells}},
       ClipboardSnapshot{{}, {kHtml, kUtf8, kPng, kCells}},
       "",
       {"TARGETS", "UTF8_STRING", "text/html (timed)", "image/png (timed)", "application/x-gone (timed)",
        "application/x-cells (timed)"}},
      {"an image alone is kept",
       std::vector<std::string>{"TARGETS", "image/png"},
       {{"image/png", kPng}},
       ClipboardSnapshot{{}, {kPng}},
       "",
       {"TARGETS", "image/png (timed)"}},
      {"beyond the size bound only the text is kept, and that is said",
       std::vector<std::string>{"TARGETS", "text/html", "UTF8_STRING", "image/png", "image/bmp"},
       {{"text/html", kHtml}, {"UTF8_STRING", kUtf8}, {"image/png", kPng}, {"image/bmp", kPng}},
       ClipboardSnapshot::of_text("hi thére"),
       too_large,
       {"TARGETS", "UTF8_STRING", "text/html (timed)", "image/png (timed)", "image/bmp (timed)"}},
      {"beyond the time bound as well",
       std::vector<std::string>{"TARGETS", "UTF8_STRING", "text/html"},
       {{"UTF8_STRING", kUtf8}, {"text/html", timed_out}},
       ClipboardSnapshot::of_text("hi thére"),
       "clipboard content not kept for after the paste: text/html (the owner took longer than 500 ms); only its "
       "text comes back",
       {"TARGETS", "UTF8_STRING", "text/html (timed)"}},
      {"an image beyond the bounds leaves nothing to put back",
       std::vector<std::string>{"TARGETS", "image/png"},
       {{"image/png", form("image/png", "image/png", std::string(65, 'p'))}},
       std::nullopt,
       "clipboard content not kept for after the paste: image/png (more than 64 bytes in all); nothing comes back",
       {"TARGETS", "image/png (timed)"}},
      {"a rich owner that does not give its text gives nothing",
       std::vector<std::string>{"TARGETS", "UTF8_STRING", "text/html"},
       {{"UTF8_STRING", timed_out}, {"text/html", kHtml}},
       std::nullopt,
       "",
       {"TARGETS", "UTF8_STRING"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new source for each case, so that `asked` starts empty.
    TableSource source;
    source.listed = c.listed;
    source.answers = c.answers;
    // The 64 and the 500 ms reappear in the expected messages, so changing a bound here means
    // changing those texts too.
    const auto reading = take_snapshot(source, SnapshotBounds{64, std::chrono::milliseconds(500)});
    EXPECT_EQ(reading.kept, c.kept);
    EXPECT_EQ(reading.not_kept, c.not_kept);
    EXPECT_EQ(source.asked, c.asked);
  }
}

TEST(ClipboardSnapshot, TextOfAForm) {
  EXPECT_EQ(text_of(kUtf8), "hi thére");
  // Three Latin-1 bytes become five in UTF-8, since each é grows to two.
  EXPECT_EQ(text_of(form("STRING", "STRING", "\xe9t\xe9")), "été");
  // Empty text counts as no text, not as an empty string.
  EXPECT_EQ(text_of(form("UTF8_STRING", "UTF8_STRING", "")), std::nullopt);
  EXPECT_EQ(text_of(kHtml), std::nullopt);
  // The right target and type are not enough: text must also come in 8-bit items.
  EXPECT_EQ(text_of(form("UTF8_STRING", "UTF8_STRING", "abcd", 32)), std::nullopt);
}

TEST(SelectionHistory, AnswersARequestWithWhatWasOursAtItsTime) {
  SelectionHistory<char> history;
  constexpr std::uint32_t kNow = SelectionHistory<char>::kCurrentTime;
  // With no span begun, even a request for the current time finds nothing.
  EXPECT_EQ(history.at(kNow), nullptr);
  history.begin(100, 'a');
  history.begin(200, 'b');
  // Beginning 'b' at 200 closed the span of 'a', which therefore covers 100 up to but not
  // including 200.
  EXPECT_EQ(*history.at(150), 'a');
  EXPECT_EQ(*history.at(200), 'b');
  // The newest span stays open until something ends it, so any later time falls in it.
  EXPECT_EQ(*history.at(5000), 'b');
  EXPECT_EQ(*history.at(kNow), 'b');
  EXPECT_EQ(history.at(99), nullptr);  // before anything was ours

  history.end(50);  // a clear older than our ownership: of an ownership replaced already
  EXPECT_EQ(*history.at(kNow), 'b');
  history.end(300);  // another client took it
  EXPECT_EQ(history.at(kNow), nullptr);
  // The end is exclusive: 299 still gets 'b', 300 gets nothing.
  EXPECT_EQ(history.at(300), nullptr);
  EXPECT_EQ(*history.at(299), 'b');
  history.begin(400, 'c');
  EXPECT_EQ(history.at(350), nullptr);  // the other client's span
  EXPECT_EQ(*history.at(400), 'c');
}

TEST(SelectionHistory, ServerTimeWrapsAndOldSpansGo) {
  SelectionHistory<int> history;
  // The next span begins at 0x10, which is 0x110 after this start once the 32-bit time has
  // wrapped. A plain comparison would take 0x10 as the earlier of the two and find nothing at
  // 0xFFFFFFF0.
  history.begin(0xFFFF'FF00u, 1);
  history.begin(0x10, 2);
  EXPECT_EQ(*history.at(0xFFFF'FFF0u), 1);
  EXPECT_EQ(*history.at(0x20), 2);

  // Spans that ended long before the newest are dropped, and so are all beyond the newest few.
  history.begin(0x10 + SelectionHistory<int>::kKeptFor + 1, 3);
  // The span of 1 ended at 0x10, kKeptFor + 1 before the newest start, and so just past the limit.
  EXPECT_EQ(history.at(0xFFFF'FFF0u), nullptr);
  EXPECT_EQ(*history.at(0x20), 2);  // it ended only now
  std::uint32_t at = 100'000;
  // Starts run from 100010 with value 10 to 100200 with value 29, and `at` is left at the last
  // start.
  for (int i = 0; i < 20; ++i) history.begin(at += 10, 10 + i);
  // The oldest span still kept. Were kKept 8, it would start at 100200 - 70 = 100130 and hold 30 -
  // 8 = 22.
  EXPECT_EQ(*history.at(at - 10 * (SelectionHistory<int>::kKept - 1)), 10 + 20 - SelectionHistory<int>::kKept);
  // One span further back is gone because of the count.
  EXPECT_EQ(history.at(at - 10 * SelectionHistory<int>::kKept), nullptr);
}

}  // namespace
}  // namespace korin::inject
