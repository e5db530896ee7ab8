// What must happen however the process ends, although most ends run no destructor: the
// daemon's exit (exit_process) and the termination signals.
#pragma once

#include <functional>

namespace korin {

// Adds a hook that runs, once, when the process ends by exit_process or a termination signal.
// Hooks run in the order they were added, on the thread that ends the process.
void before_exit(std::function<void()> hook);

// Runs the hooks; only the first call in the process does, later ones return at once (a hook
// that itself ends up ending the process must not run again).
void run_before_exit();

// Ends the process now with `code`: the hooks run, then standard output is flushed under its
// lock and no static destructor runs, so threads that still live never see torn-down globals.
[[noreturn]] void exit_process(int code);

// SIGINT, SIGTERM and SIGHUP go to a thread of their own (korin-signals), which runs the hooks
// and then ends the process by the signal's own default action, as if no handler were there.
// To be called before any other thread starts: the signals stay blocked in every thread
// started after, and children start with none blocked.
void take_termination_signals();

}  // namespace korin
