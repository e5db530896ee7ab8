// The hooks that run however the process ends, and the termination signals' thread.
#include "korin/core/process_exit.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

namespace korin {
namespace {

// Each case ends a process of its own: the test program run again for that case alone.
struct ProcessExit : ::testing::Test {
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void say(const char* text) { (void)!::write(STDERR_FILENO, text, __builtin_strlen(text)); }

TEST_F(ProcessExit, ATerminationSignalRunsTheHooksOnceThenEndsByItsDefaultAction) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(
        {
          take_termination_signals();
          before_exit([] { say("first;"); });
          before_exit([] {
            say("second;");
            run_before_exit();  // a hook that ends up ending the process itself runs nothing again
          });
          ::kill(::getpid(), sig);
          while (true) ::pause();
        },
        ::testing::KilledBySignal(sig), "^first;second;$");
  }
}

TEST_F(ProcessExit, TheDaemonsOwnExitRunsTheHooks) {
  EXPECT_EXIT(
      {
        before_exit([] { say("given back;"); });
        exit_process(3);
      },
      ::testing::ExitedWithCode(3), "^given back;$");
}

}  // namespace
}  // namespace korin
