// The spans of server time in which each of our contents was the selection, so that a request
// is answered with what was ours at the time it names (the owner's rule of the X conventions):
// a window that asks late, with the time of its paste key, still gets what it pasted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace korin::inject {

template <typename Content>
class SelectionHistory {
 public:
  // A request's time of CurrentTime: whatever is ours now.
  static constexpr std::uint32_t kCurrentTime = 0;
  // How many of our past contents stay answerable, and for how long after they ended (ms).
  static constexpr std::size_t kKept = 8;
  static constexpr std::uint32_t kKeptFor = 10'000;

  // We own the selection from `start` on, with `content`; what we owned before ends there.
  void begin(std::uint32_t start, Content content) {
    end(start);
    spans_.push_back(Span{start, std::nullopt, std::move(content)});
    while (spans_.size() > kKept ||
           (spans_.size() > 1 && spans_.front().end && !not_before(*spans_.front().end + kKeptFor, start))) {
      spans_.pop_front();
    }
  }

  // Another client took the selection at `at` (or our own next content did).
  void end(std::uint32_t at) {
    if (!spans_.empty() && !spans_.back().end && not_before(at, spans_.back().start)) spans_.back().end = at;
  }

  // What a request stamped `time` gets; null when nothing was ours then.
  const Content* at(std::uint32_t time) const {
    if (time == kCurrentTime) return current();
    for (auto span = spans_.rbegin(); span != spans_.rend(); ++span) {
      if (!not_before(time, span->start)) continue;
      if (span->end && not_before(time, *span->end)) return nullptr;
      return &span->content;
    }
    return nullptr;
  }

  // What is ours now; null when another client owns the selection.
  const Content* current() const {
    if (spans_.empty() || spans_.back().end) return nullptr;
    return &spans_.back().content;
  }

 private:
  struct Span {
    std::uint32_t start;
    std::optional<std::uint32_t> end;
    Content content;
  };

  // Server time is milliseconds in 32 bits, wrapping after 49 days.
  static bool not_before(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) >= 0; }

  std::deque<Span> spans_;
};

}  // namespace korin::inject
