#include "korin/core/process_exit.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "korin/core/stdout.hpp"
#include "korin/core/thread.hpp"

namespace korin {
namespace {

struct Hooks {
  std::mutex mutex;
  std::vector<std::function<void()>> hooks;
  std::atomic<bool> ran{false};
};

Hooks& hooks() {
  static auto* h = new Hooks;  // used until _exit
  return *h;
}

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

[[noreturn]] void end_by(int sig) {
  run_before_exit();
  // The default action, from this thread, the only one where the signal is not blocked.
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  // A signal whose default is not to end (none of ours) would come back here.
  ::_exit(128 + sig);
}

}  // namespace

void before_exit(std::function<void()> hook) {
  std::lock_guard lock(hooks().mutex);
  hooks().hooks.push_back(std::move(hook));
}

void run_before_exit() {
  if (hooks().ran.exchange(true)) return;
  std::vector<std::function<void()>> todo;
  {
    std::lock_guard lock(hooks().mutex);
    todo = hooks().hooks;
  }
  for (const auto& hook : todo) hook();
}

void exit_process(int code) {
  // Before the lock: a hook may write lines.
  run_before_exit();
  std::lock_guard guard(out::lock());
  std::fflush(stdout);
  std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
  // _exit runs no leak check of its own: this one judges what the live threads and the
  // globals can no longer reach.
  __lsan_do_leak_check();
#endif
  ::_exit(code);
}

void take_termination_signals() {
  const sigset_t set = termination_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  spawn_thread("korin-signals", [set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    end_by(sig);
  }).detach();
}

}  // namespace korin
