// Racing a stage against its time budget. A stage is a task on the blocking pool, seen
// through its future; on overrun the caller either lets the task run on detached
// (with_stage_budget) or gets the future back to decide (with_blocking_stage_budget).
#pragma once

#include <chrono>
#include <exception>
#include <expected>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "korin/core/error.hpp"
#include "korin/core/pipeline_error.hpp"
#include "korin/core/thread.hpp"
#include "runtime/runtime.hpp"

namespace korin::daemon {

// An exception escaped the task: the stage "panicked".
struct TaskPanic {
  std::string text;
};

template <typename T>
using TaskOutput = std::expected<T, TaskPanic>;

// Waits for the task and gives its value or its panic.
template <typename T>
TaskOutput<T> take_task_output(std::future<T>& task) {
  try {
    if constexpr (std::is_void_v<T>) {
      task.get();
      return {};
    } else {
      return task.get();
    }
  } catch (...) {
    return std::unexpected(TaskPanic{exception_text(std::current_exception())});
  }
}

template <typename T>
TaskOutput<T> take_task_output(std::future<T>&& task) {
  return take_task_output(task);
}

struct StageOverrun {};

// The point at which a budget started at `start` runs out; none when it never does.
std::optional<std::chrono::steady_clock::time_point> budget_deadline(std::chrono::steady_clock::time_point start,
                                                                     std::chrono::milliseconds budget);

// The budget with `extra` on top, at most the longest one; a budget that never runs out stays so.
std::chrono::milliseconds extended_budget(std::chrono::milliseconds budget, std::chrono::steady_clock::duration extra);

namespace detail {
void log_stage_overrun(std::string_view stage, std::chrono::steady_clock::time_point start,
                       std::chrono::milliseconds budget, bool retained);

// True when the task finished within the budget. A task already finished when the budget
// runs out counts as in time.
template <typename T>
bool finished_within(std::future<T>& task, std::chrono::steady_clock::time_point start,
                     std::chrono::milliseconds budget) {
  auto deadline = budget_deadline(start, budget);
  if (!deadline) {
    task.wait();
    return true;
  }
  return task.wait_until(*deadline) == std::future_status::ready;
}
}  // namespace detail

// The task's output, or StageOverrun after logging it; an overrunning task is detached
// (its future is dropped) and runs on until it ends by itself.
template <typename T>
std::expected<TaskOutput<T>, StageOverrun> with_stage_budget(std::chrono::milliseconds budget, std::string_view stage,
                                                             std::future<T> task) {
  const auto start = std::chrono::steady_clock::now();
  if (detail::finished_within(task, start, budget)) return take_task_output(task);
  detail::log_stage_overrun(stage, start, budget, false);
  return std::unexpected(StageOverrun{});
}

// As with_stage_budget, for a task that also waits by its own choice (a typing's pace): the
// budget runs out only once it has passed on top of what `waited()` gives by then.
template <typename T, typename Waited>
std::expected<TaskOutput<T>, StageOverrun> with_stage_budget(std::chrono::milliseconds budget, std::string_view stage,
                                                             std::future<T> task, Waited waited) {
  const auto start = std::chrono::steady_clock::now();
  for (auto allowed = budget;;) {
    if (detail::finished_within(task, start, allowed)) return take_task_output(task);
    const auto more = extended_budget(budget, waited());
    if (more <= allowed) break;
    allowed = more;
  }
  detail::log_stage_overrun(stage, start, extended_budget(budget, waited()), false);
  return std::unexpected(StageOverrun{});
}

template <typename T>
struct BlockingStageResult {
  std::optional<TaskOutput<T>> output;  // none: overrun
  std::future<T> retained;              // the still running task after an overrun
};

// As with_stage_budget, but an overrunning task's future is handed back to the caller.
template <typename T>
BlockingStageResult<T> with_blocking_stage_budget(std::chrono::milliseconds budget, std::string_view stage,
                                                  std::future<T> task) {
  const auto start = std::chrono::steady_clock::now();
  if (detail::finished_within(task, start, budget)) return {take_task_output(task), {}};
  detail::log_stage_overrun(stage, start, budget, true);
  return {std::nullopt, std::move(task)};
}

// How a stage whose task returns std::expected<T, E> ended, flat: done with its value,
// failed with its own error, panicked, or over budget.
template <typename T>
struct StageDone {
  T value;
};
template <>
struct StageDone<void> {};
template <typename E>
struct StageFailed {
  E error;
};
template <typename R>
using StageOutcome =
    std::variant<StageDone<typename R::value_type>, StageFailed<typename R::error_type>, TaskPanic, StageOverrun>;

namespace detail {
template <typename R>
StageOutcome<R> flatten_task_output(TaskOutput<R>&& output) {
  if (!output) return std::move(output.error());
  if (!*output) return StageFailed<typename R::error_type>{std::move(output->error())};
  if constexpr (std::is_void_v<typename R::value_type>) {
    return StageDone<void>{};
  } else {
    return StageDone<typename R::value_type>{std::move(**output)};
  }
}
}  // namespace detail

template <typename R>
StageOutcome<R> stage_outcome(std::expected<TaskOutput<R>, StageOverrun>&& raced) {
  if (!raced) return StageOverrun{};
  return detail::flatten_task_output(std::move(*raced));
}

// The retained future stays with `raced`, for the caller to wait on after an overrun.
template <typename R>
StageOutcome<R> stage_outcome(BlockingStageResult<R>& raced) {
  if (!raced.output) return StageOverrun{};
  return detail::flatten_task_output(std::move(*raced.output));
}

// The error a panicked stage ends its run with: the panic's text under `context`.
Error panic_error(std::string context, const TaskPanic& panic);

// The text a stage that failed or panicked reports; none when it is done or over budget.
template <typename T, typename E>
std::optional<std::string> stage_failure_text(
    const std::variant<StageDone<T>, StageFailed<E>, TaskPanic, StageOverrun>& outcome) {
  if (const auto* panic = std::get_if<TaskPanic>(&outcome)) return panic->text;
  if (const auto* failed = std::get_if<StageFailed<E>>(&outcome)) return failed->error.text();
  return std::nullopt;
}

// Whole milliseconds since `start`, 0 when the clock reads earlier.
std::uint64_t millis_since(std::chrono::steady_clock::time_point start);

// The warning of an injection that ran out of its budget when `typed` of the text's
// `characters` had been typed (0 for a paste).
std::string inject_overrun_warning(std::chrono::milliseconds budget, std::size_t typed, std::size_t characters);

}  // namespace korin::daemon
