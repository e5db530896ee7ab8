// Which of the clipboard owner's forms a snapshot keeps, whatever the owner is reached through.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "facilities.hpp"

namespace korin::inject {

enum class FetchFailure {
  Refused,   // the owner cannot give this target
  TimedOut,  // no (complete) answer by the deadline
  TooLarge,  // more bytes than were allowed
};

// The current owner of the selection, one request at a time.
class SelectionSource {
 public:
  virtual ~SelectionSource() = default;
  // The names of the targets it offers.
  virtual std::expected<std::vector<std::string>, FetchFailure> targets() = 0;
  // Its answer for one target; given up beyond `max_bytes`, at the deadline, or when the owner
  // has not answered for a while (the source's own limit, which alone bounds a text).
  virtual std::expected<ClipboardForm, FetchFailure> fetch(const std::string& target, std::size_t max_bytes,
                                                           std::chrono::steady_clock::time_point deadline) = 0;
};

struct SnapshotBounds {
  std::size_t max_bytes = 32u << 20;        // all forms together
  std::chrono::milliseconds max_time{500};  // for all forms beyond the text, from the first request
};

// A form that pastes as text: what a text-only clipboard holds, whose text alone is kept.
bool is_text_target(std::string_view target);

// The text of a UTF8_STRING or STRING (Latin-1) answer; none for any other or an empty one.
std::optional<std::string> text_of(const ClipboardForm& form);

// The owner's text, asked for as a text has always been asked for: UTF-8, else Latin-1; none
// when it gives none.
std::optional<std::string> read_text(SelectionSource& source);

// What the owner's clipboard holds, to be put back: a text-only clipboard as its text, as
// ever; a richer one as every form it offers (less those that only describe or act on the
// selection), unless they exceed the bounds: then as its text alone, and `not_kept` says so.
ClipboardReading take_snapshot(SelectionSource& source, const SnapshotBounds& bounds);

}  // namespace korin::inject
