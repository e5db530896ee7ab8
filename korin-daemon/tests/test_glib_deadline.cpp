#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "recovery/glib_deadline.hpp"

namespace korin::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A call that answers when the test says so: a task on the caller's default context.
struct PendingCall {
  GTask* task = nullptr;
  GCancellable* cancellable = nullptr;

  DeadlineLoop::Start start() {
    return [this](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      cancellable = c;
      task = g_task_new(nullptr, c, cb, data);
    };
  }
  ~PendingCall() {
    if (task) g_object_unref(task);
  }
};

TEST(DeadlineLoop, AnAnswerFromAnotherThreadIsTheCallsResult) {
  DeadlineLoop loop(60s);
  PendingCall call;
  std::jthread answer;
  auto result = loop.await([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    call.start()(c, cb, data);
    // As a bus reply comes: from another thread, delivered on the caller's context.
    answer = std::jthread([task = call.task] { g_task_return_int(task, 42); });
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(g_task_propagate_int(G_TASK(result->get()), nullptr), 42);
  EXPECT_FALSE(loop.expired());

  // One that answers before its start returns.
  auto at_once = loop.await([](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    GTask* task = g_task_new(nullptr, c, cb, data);
    g_task_return_int(task, 7);
    g_object_unref(task);
  });
  ASSERT_TRUE(at_once);
  EXPECT_EQ(g_task_propagate_int(G_TASK(at_once->get()), nullptr), 7);
}

TEST(DeadlineLoop, ACallThatNeverAnswersEndsAtTheDeadlineAndIsCancelled) {
  DeadlineLoop loop(100ms);
  PendingCall silent;
  const auto began = Clock::now();
  EXPECT_FALSE(loop.await(silent.start()));
  const auto took = Clock::now() - began;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 5s);  // the bound and the grace, on a loaded machine
  EXPECT_TRUE(loop.expired());
  EXPECT_TRUE(g_cancellable_is_cancelled(silent.cancellable));

  // The bound is spent: a later call is not even started.
  bool started = false;
  EXPECT_FALSE(loop.await([&](GCancellable*, GAsyncReadyCallback, gpointer) { started = true; }));
  EXPECT_FALSE(started);
}

TEST(DeadlineLoop, ACancelledCallThatWindsDownIsStillATimeOut) {
  DeadlineLoop loop(50ms);
  PendingCall call;
  auto result = loop.await([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    call.start()(c, cb, data);
    g_cancellable_connect(c, G_CALLBACK(+[](GCancellable*, gpointer task) { g_task_return_int(G_TASK(task), 1); }),
                          call.task, nullptr);
  });
  EXPECT_FALSE(result);
  EXPECT_TRUE(g_task_get_completed(call.task));  // it answered within the grace, and was released
}

TEST(DeadlineLoop, AnAnswerAfterTheLoopIsGoneTouchesNothingFreed) {
  PendingCall late;
  GMainContext* context = nullptr;
  {
    DeadlineLoop loop(20ms);
    EXPECT_FALSE(loop.await(late.start()));
    context = g_main_context_ref(g_task_get_context(late.task));
  }
  // Whoever runs the abandoned context later (nothing in the daemon does) finds a callback
  // whose slot is still alive.
  g_task_return_int(late.task, 1);
  while (!g_task_get_completed(late.task)) g_main_context_iteration(context, TRUE);
  g_main_context_unref(context);
}

}  // namespace
}  // namespace korin::daemon
