#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "pipeline/dictation_run.hpp"
#include "pipeline/stage_budget.hpp"
#include "runtime/runtime.hpp"

namespace korin::daemon {
namespace {

using namespace std::chrono_literals;

TEST(SttBudget, ScalesWithWholeSecondsOfAudioBetweenFloorAndCap) {
  struct Case {
    std::size_t samples;
    std::chrono::milliseconds floor;
    std::chrono::milliseconds budget;
  } cases[] = {
      {0, 10s, 10s},
      {14'400, 10s, 10s},          // 0.9 s: the floor
      {16'000, 10s, 12s},          // 1 s
      {80'000, 10s, 60s},          // 5 s
      {239'840, 10s, 168s},        // 14.99 s: 14 whole seconds
      {240'000, 10s, 180s},        // 15 s
      {320'000, 10s, 180s},        // 20 s would be 240 s: capped
      {16'000, 200s, 180s},        // a floor above the cap is capped too
      {SIZE_MAX, 0s, 180s},        // no overflow on absurd lengths
      {8'000, 0s, 0s},             // a zero floor and under a second: no budget at all
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stt_budget_for(c.samples, c.floor), c.budget) << c.samples << " samples";
  }
}

TEST(StageBudget, DeadlineSaturatesInsteadOfOverflowing) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(budget_deadline(now, 0ms), now);
  EXPECT_EQ(budget_deadline(now, -5ms), now);
  EXPECT_EQ(budget_deadline(now, 250ms), now + 250ms);
  EXPECT_FALSE(budget_deadline(now, std::chrono::milliseconds::max()).has_value());
}

TEST(StageBudget, ABudgetExtendedByWhatATaskWaitedSaturates) {
  constexpr auto kMax = std::chrono::milliseconds::max();
  const struct {
    std::chrono::milliseconds budget;
    std::chrono::steady_clock::duration extra;
    std::chrono::milliseconds extended;
  } cases[] = {
      {2000ms, 0ms, 2000ms},     // nothing waited
      {2000ms, 1500us, 2002ms},  // a part of a millisecond counts whole
      {2000ms, 8s, 10000ms},     // a spare keycode's guard
      {2000ms, -5ms, 2000ms},    // never less
      {-1ms, 8s, -1ms},          // no budget at all stays so
      {kMax - 1ms, 8s, kMax},    // saturates
      {kMax, 8s, kMax},          // ...from the longest too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extended_budget(c.budget, c.extra), c.extended) << c.budget.count() << " ms";
  }
}

struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

TEST(StageBudget, WorkDoneInTimeGivesItsOutput) {
  Runtime rt(1);
  auto out = with_stage_budget(std::chrono::milliseconds::max(), "test", rt.spawn_blocking([] { return 7; }));
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ(**out, 7);
}

TEST(StageBudget, PanicPassesThroughAsTheTaskOutput) {
  Runtime rt(1);
  auto out = with_stage_budget(10s, "test", rt.spawn_blocking([]() -> int { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().text, "boom");
}

TEST(StageBudget, OverrunDetachesTheTaskWhichRunsOn) {
  Runtime rt(1);
  Gate gate;
  auto finished = std::make_shared<std::promise<void>>();
  auto done = finished->get_future();
  auto out = with_stage_budget(0ms, "test", rt.spawn_blocking([g = gate.opened, finished] {
                                 g.wait();
                                 finished->set_value();
                                 return 1;
                               }));
  EXPECT_FALSE(out.has_value());
  gate.open.set_value();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

// A task that waits by its own choice gets that time on top; one that stalls runs out.
TEST(StageBudget, WhatATaskWaitsByChoiceIsGivenOnTop) {
  Runtime rt(1);
  for (const bool by_choice : {true, false}) {
    SCOPED_TRACE(by_choice ? "waiting by choice" : "stalled");
    Gate gate;
    // Waiting by choice, it has said so (for longer than it takes) by the time the plain
    // budget runs out.
    const std::chrono::steady_clock::duration waited = by_choice ? 10s : 0s;
    auto task = rt.spawn_blocking([g = gate.opened, by_choice] {
      if (by_choice) {
        std::this_thread::sleep_for(300ms);
      } else {
        g.wait();
      }
      return 1;
    });
    const auto out = with_stage_budget(100ms, "test", std::move(task), [waited] { return waited; });
    EXPECT_EQ(out.has_value(), by_choice);
    gate.open.set_value();
  }
}

TEST(StageBudget, BlockingOverrunHandsBackTheRunningTask) {
  Runtime rt(1);
  Gate gate;
  auto result = with_blocking_stage_budget(0ms, "test", rt.spawn_blocking([g = gate.opened] {
                                             g.wait();
                                             return std::string("late");
                                           }));
  ASSERT_FALSE(result.output.has_value());
  ASSERT_TRUE(result.retained.valid());
  gate.open.set_value();
  auto late = take_task_output(result.retained);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(*late, "late");
}

TEST(StageBudget, WorkAlreadyFinishedCountsAsInTimeEvenWithZeroBudget) {
  Runtime rt(1);
  auto task = rt.spawn_blocking([] { return 3; });
  task.wait();
  auto result = with_blocking_stage_budget(0ms, "test", std::move(task));
  ASSERT_TRUE(result.output.has_value());
  EXPECT_EQ(**result.output, 3);
}

}  // namespace
}  // namespace korin::daemon
