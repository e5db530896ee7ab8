// The shutdown watchdog ends the process with status 0 and signals a started server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "ipc/shutdown_watchdog.hpp"

using namespace korin::daemon;

namespace {

pid_t spawn_sleeper() {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

}  // namespace

TEST(IpcWatchdogDeathTest, EndsTheProcessWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ipc::shutdown_watchdog(std::nullopt), ::testing::ExitedWithCode(0), "");
}

TEST(IpcWatchdogDeathTest, SignalsTheStartedServerFirst) {
  // "fast": the dying child is forked here, so the sleeper's pid is the one it signals.
  GTEST_FLAG_SET(death_test_style, "fast");
  const pid_t server = spawn_sleeper();
  ASSERT_GT(server, 0);
  EXPECT_EXIT(ipc::shutdown_watchdog(static_cast<std::uint32_t>(server)), ::testing::ExitedWithCode(0), "");
  ::kill(server, SIGKILL);  // no effect when SIGTERM already ended it
  int status = 0;
  ASSERT_EQ(::waitpid(server, &status, 0), server);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST(IpcWatchdogDeathTest, ServerAlreadyGoneStillExitsZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const pid_t server = spawn_sleeper();
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  EXPECT_EXIT(ipc::shutdown_watchdog(static_cast<std::uint32_t>(server)), ::testing::ExitedWithCode(0), "");
}

TEST(IpcWatchdog, NeverSignalsOwnProcessGroup) {
  // kill(0, …) would reach every process of our group; such a pid is ignored.
  ipc::signal_bundled_server(0u);
  ipc::signal_bundled_server(0xFFFFFFFFu);
  SUCCEED();
}
