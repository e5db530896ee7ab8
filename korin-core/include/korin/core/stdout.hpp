// The daemon's standard output: one writer, one lock, whole lines, flushed at once.
#pragma once

#include <mutex>
#include <string_view>

namespace korin::out {

// Writes `text` (one or more whole lines, line ends included) in one locked write.
void write(std::string_view text);
// Writes `line` followed by "\n" in one locked write.
void line(std::string_view line);
// The lock every standard-output writer holds while it writes.
std::mutex& lock();

// The OS error number of the first write (or stdio flush) to standard output that failed,
// 0 when none did. A closed pipe is not counted: SIGPIPE ends the process, and with it
// ignored the reader has gone and lost nothing it wanted.
int write_error();

// Ends the process now with `code`: standard output is flushed under its lock and no
// static destructor runs, so threads that still live never see torn-down globals.
[[noreturn]] void exit_process(int code);

}  // namespace korin::out
