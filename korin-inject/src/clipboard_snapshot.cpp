#include "clipboard_snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "korin/core/utf8.hpp"

namespace korin::inject {
namespace {

using Clock = std::chrono::steady_clock;

// Targets that describe the selection or act on it: asking for them keeps nothing (or, for
// DELETE and the INSERT ones, changes the owner's data).
constexpr std::array<std::string_view, 7> kNeverKept{"TARGETS",          "TIMESTAMP",       "MULTIPLE",    "DELETE",
                                                     "INSERT_SELECTION", "INSERT_PROPERTY", "SAVE_TARGETS"};

constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
constexpr auto kNoDeadline = Clock::time_point::max();

// The text alone.
ClipboardReading text_reading(SelectionSource& source) {
  auto text = read_text(source);
  if (!text) return {};
  return {ClipboardSnapshot::of_text(std::move(*text)), {}};
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

}  // namespace

std::optional<std::string> read_text(SelectionSource& source) {
  auto form = source.fetch("UTF8_STRING", kUnbounded, kNoDeadline);
  if (!form && form.error() == FetchFailure::Refused) form = source.fetch("STRING", kUnbounded, kNoDeadline);
  if (!form) return std::nullopt;
  return text_of(*form);
}

bool is_text_target(std::string_view target) {
  return target == "UTF8_STRING" || target == "STRING" || target == "TEXT" || target == "COMPOUND_TEXT" ||
         target == "text/plain" || target.starts_with("text/plain;");
}

std::optional<std::string> text_of(const ClipboardForm& form) {
  if (form.format != 8 || form.data.empty()) return std::nullopt;
  if (form.type == "UTF8_STRING") return form.data;
  if (form.type == "STRING") return latin1_to_utf8(form.data);
  return std::nullopt;
}

ClipboardReading take_snapshot(SelectionSource& source, const SnapshotBounds& bounds) {
  const auto start = Clock::now();
  auto listed = source.targets();
  if (!listed) {
    // An owner without a target list is asked for its text as before; one that does not
    // answer at all would not answer that either.
    return listed.error() == FetchFailure::Refused ? text_reading(source) : ClipboardReading{};
  }
  std::vector<std::string> offered;
  for (auto& name : *listed) {
    if (std::ranges::find(kNeverKept, name) != kNeverKept.end()) continue;
    if (std::ranges::find(offered, name) != offered.end()) continue;
    offered.push_back(std::move(name));
  }
  if (std::ranges::all_of(offered, is_text_target)) return text_reading(source);

  // The text goes first, so that it is at hand whatever the bounds leave out.
  std::vector<std::string> order = offered;
  for (std::string_view text_target : {"STRING", "UTF8_STRING"}) {
    if (auto at = std::ranges::find(order, text_target); at != order.end()) std::rotate(order.begin(), at, at + 1);
  }
  const auto given_up = start + bounds.max_time;
  std::vector<ClipboardForm> forms;
  std::optional<std::string> text;
  std::size_t bytes = 0;
  std::string beyond;
  for (const auto& target : order) {
    const bool is_text = !text && (target == "UTF8_STRING" || target == "STRING");
    const auto now = Clock::now();
    if (!is_text && now >= given_up) {
      beyond = fmt::format("the owner took longer than {} ms", bounds.max_time.count());
      break;
    }
    const std::size_t room = is_text ? kUnbounded : bounds.max_bytes - std::min(bytes, bounds.max_bytes);
    auto form = source.fetch(target, room, is_text ? kNoDeadline : given_up);
    if (!form && form.error() == FetchFailure::Refused) continue;  // listed, but not given after all
    if (!form && is_text) return {};  // an owner that does not give its text gives nothing in time
    if (!form) {
      beyond = form.error() == FetchFailure::TooLarge
                   ? fmt::format("more than {} bytes in all", bounds.max_bytes)
                   : fmt::format("the owner took longer than {} ms", bounds.max_time.count());
      break;
    }
    if (is_text) text = text_of(*form);
    bytes += form->data.size();
    forms.push_back(std::move(*form));
  }
  if (beyond.empty() && bytes > bounds.max_bytes) beyond = fmt::format("more than {} bytes in all", bounds.max_bytes);
  if (beyond.empty()) {
    // The owner's order, which tells a paste what it prefers.
    std::ranges::sort(forms, {},
                      [&](const ClipboardForm& f) { return std::ranges::find(offered, f.target) - offered.begin(); });
    return {ClipboardSnapshot{{}, std::move(forms)}, {}};
  }
  std::vector<std::string> lost;
  for (const auto& target : offered) {
    if (!is_text_target(target)) lost.push_back(target);
  }
  ClipboardReading reading;
  reading.not_kept = fmt::format("clipboard content not kept for after the paste: {} ({}); {}", joined(lost), beyond,
                                 text ? "only its text comes back" : "nothing comes back");
  if (text) reading.kept = ClipboardSnapshot::of_text(std::move(*text));
  return reading;
}

}  // namespace korin::inject
