/*
 * Does the clock arithmetic and the texts behind the stage races. budget_deadline turns a budget
 * into the time point a race waits for, and extended_budget lengthens a budget by time the task
 * spent waiting by choice. Sums are checked before they are formed, and negative budgets are
 * reported as 0 ms.
 */
#include "pipeline/stage_budget.hpp"

#include <fmt/format.h>

#include "korin/core/log.hpp"

namespace korin::daemon {

std::optional<std::chrono::steady_clock::time_point> budget_deadline(std::chrono::steady_clock::time_point start,
                                                                     std::chrono::milliseconds budget) {
  using Clock = std::chrono::steady_clock;
  // A zero or negative budget has run out at its start, so only a task that is already finished
  // counts as in time.
  if (budget.count() <= 0) return start;
  // Compared in milliseconds so the sum is never formed when it would overflow.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start);
  // With milliseconds::max() as the budget, the room left on the clock is smaller, so there is no
  // deadline and the race waits until the task ends.
  if (budget >= room) return std::nullopt;
  return start + budget;
}

std::chrono::milliseconds extended_budget(std::chrono::milliseconds budget, std::chrono::steady_clock::duration extra) {
  // Rounded up so that no part of the wait is charged to the stage: 1.2 ms of extra counts as 2
  // ms.
  const auto more = std::chrono::ceil<std::chrono::milliseconds>(extra);
  // A zero budget can still grow, so 0 ms with 2 ms extra gives 2 ms, while a negative one is
  // returned unchanged.
  if (more.count() <= 0 || budget.count() < 0) return budget;
  if (budget > std::chrono::milliseconds::max() - more) return std::chrono::milliseconds::max();
  return budget + more;
}

std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Without this check the cast to unsigned would turn a small negative span into a huge number.
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::string inject_overrun_warning(std::chrono::milliseconds budget, std::size_t typed, std::size_t characters) {
  const auto budget_ms = budget.count() < 0 ? 0 : budget.count();
  if (typed == 0) return fmt::format("⚠  inject exceeded {} ms budget — cancelled (no text appeared)", budget_ms);
  return fmt::format("⚠  inject exceeded {} ms budget — cancelled ({} of {} characters typed)", budget_ms, typed,
                     characters);
}

Error panic_error(std::string context, const TaskPanic& panic) { return Error(panic.text).context(std::move(context)); }

namespace detail {

void log_stage_overrun(std::string_view stage, std::chrono::steady_clock::time_point start,
                       std::chrono::milliseconds budget, bool retained) {
  const auto elapsed_ms = millis_since(start);
  const auto budget_ms = static_cast<std::uint64_t>(budget.count() < 0 ? 0 : budget.count());
  if (retained) {
    log::warn("daemon.timing", "blocking stage exceeded budget; retaining task ownership",
              {{"stage", stage},
               {"elapsed_ms", elapsed_ms},
               {"budget_ms", budget_ms},
               {"cancelled", true},
               {"retained", true}});
  } else {
    log::warn("daemon.timing", "stage exceeded budget — cancelling",
              {{"stage", stage}, {"elapsed_ms", elapsed_ms}, {"budget_ms", budget_ms}, {"cancelled", true}});
  }
}

}  // namespace detail

}  // namespace korin::daemon
