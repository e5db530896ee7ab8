/*
 * Exercises spawn_thread and exception_text: the name the system sees, where an exception that
 * leaves the body ends up, and which bodies are accepted. The spawning tests join at once, so the
 * locals their lambdas capture by reference outlive the thread and can be read afterwards without
 * a lock.
 */
#include "korin/core/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace korin {
namespace {

std::string os_thread_name() {
  // Linux thread names take up to 16 bytes with the terminator, and pthread_getname_np refuses a
  // smaller buffer.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

struct NameCase {
  std::string name;
  std::string os_name;
};

class SpawnThreadNames : public testing::TestWithParam<NameCase> {};

TEST_P(SpawnThreadNames, TheOsKeepsTheFirstFifteenBytes) {
  std::string seen;
  spawn_thread(GetParam().name, [&] { seen = os_thread_name(); }).join();
  EXPECT_EQ(seen, GetParam().os_name);
}

// "korin-audio-capt" is 16 bytes, one over the limit, and loses its last letter. Cases are named
// by index because gtest does not allow hyphens in parameter names.
INSTANTIATE_TEST_SUITE_P(Names, SpawnThreadNames,
                         testing::Values(NameCase{"korin-inject", "korin-inject"},
                                         NameCase{"korin-audio-capt", "korin-audio-cap"},
                                         NameCase{"korin-recovery-writer", "korin-recovery-"}),
                         [](const testing::TestParamInfo<NameCase>& info) { return std::to_string(info.index); });

struct Seen {
  std::string name;
  std::string text;
  int calls = 0;
};

TEST(SpawnThread, AnEscapingExceptionGoesToTheHandlerWithTheFullName) {
  Seen seen;
  auto handler = [&](std::string_view name, std::exception_ptr error) {
    ++seen.calls;
    // The name arrives as a view, so it is copied into a string that lasts beyond the handler
    // call.
    seen.name = name;
    seen.text = exception_text(error);
  };
  // At 19 bytes the name is longer than the system keeps, which shows that the handler gets the
  // argument itself and not the shortened thread name.
  spawn_thread(
      "korin-level-emitter", [] { throw std::runtime_error("meter broke"); }, handler)
      .join();
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.name, "korin-level-emitter");
  EXPECT_EQ(seen.text, "meter broke");
}

TEST(SpawnThread, ABodyThatReturnsNeverCallsTheHandler) {
  int calls = 0;
  bool ran = false;
  spawn_thread(
      "korin-test", [&] { ran = true; }, [&](std::string_view, std::exception_ptr) { ++calls; })
      .join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(calls, 0);
}

TEST(SpawnThread, TheDefaultHandlerAndAThrowingHandlerContainTheException) {
  // Either would end the process through std::terminate if the exception got out.
  spawn_thread("korin-test", [] { throw 42; }).join();
  spawn_thread(
      "korin-test", [] { throw std::logic_error("first"); },
      [](std::string_view, std::exception_ptr) { throw std::runtime_error("second"); })
      .join();
  // Reaching this line is the actual check.
  SUCCEED();
}

TEST(SpawnThread, TakesAMoveOnlyBody) {
  auto value = std::make_unique<int>(7);
  int seen = 0;
  // The captured unique_ptr makes the closure move-only, so this stops compiling if spawn_thread
  // ever stores its body in something that needs a copy, such as std::function.
  spawn_thread("korin-test", [value = std::move(value), &seen] { seen = *value; }).join();
  EXPECT_EQ(seen, 7);
}

TEST(ExceptionText, NamesAStdExceptionAndCallsOthersUnknown) {
  EXPECT_EQ(exception_text(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
  EXPECT_EQ(exception_text(std::make_exception_ptr(42)), "unknown panic");
  // A null exception_ptr holds nothing to rethrow, yet must give the same text as a type outside
  // std::exception.
  EXPECT_EQ(exception_text(nullptr), "unknown panic");
}

}  // namespace
}  // namespace korin
