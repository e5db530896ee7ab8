/*
 * Checks that blocking jobs run side by side and hand their value or exception to a future, and
 * that work posted to the I/O context gets run.
 */
#include "korin/core/thread.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

using namespace korin::daemon;

TEST(Runtime, BlockingJobsRunConcurrentlyEvenWhenOneHangs) {
  Runtime rt(2);
  std::promise<void> release;
  auto hung = rt.spawn_blocking([f = release.get_future().share()] { f.wait(); return 1; });
  // The second job must not queue behind the first.
  auto quick = rt.spawn_blocking([] { return 2; });
  // The bounded wait turns a queued second job into a failure instead of a hang.
  ASSERT_EQ(quick.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(quick.get(), 2);
  // Must come before the get below, which would otherwise wait forever.
  release.set_value();
  EXPECT_EQ(hung.get(), 1);
}

TEST(Runtime, ExceptionReachesTheFuture) {
  Runtime rt(1);
  auto f = rt.spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
  try {
    f.get();
    FAIL();
  } catch (...) {
    EXPECT_EQ(korin::exception_text(std::current_exception()), "boom");
  }
}

TEST(Runtime, IoContextRunsPostedWork) {
  Runtime rt(2);
  std::promise<int> p;
  asio::post(rt.io(), [&] { p.set_value(7); });
  EXPECT_EQ(p.get_future().get(), 7);
}
