// The bound on how long a requested shutdown takes, and the exit both shutdown paths share.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace korin::daemon::ipc {

inline constexpr std::chrono::milliseconds kWatchdogDelay{200};
// How long an exit waits for `shutdown` replies still being written to their clients.
inline constexpr std::chrono::milliseconds kReplyGrace{1000};

// With a pid: logs and sends it SIGTERM, ignoring the result. Without one: nothing.
void signal_bundled_server(std::optional<std::uint32_t> pid);

// Sleeps 200 ms, signals the started server, then ends the process with status 0 (no
// clean-up: the socket and pid files stay).
[[noreturn]] void shutdown_watchdog(std::optional<std::uint32_t> pid);
// Runs shutdown_watchdog on a detached thread of its own.
void start_shutdown_watchdog(std::optional<std::uint32_t> pid);

// A `shutdown` reply being written holds the exit back until it is flushed (bounded by
// kReplyGrace), so the client always learns that its request was taken.
void hold_shutdown_reply();
void release_shutdown_reply();
bool shutdown_replies_pending();
// Waits until no shutdown reply is pending or `bound` has passed.
void wait_for_shutdown_replies(std::chrono::milliseconds bound = kReplyGrace);
// The one way out for both shutdown paths: wait for pending replies, then flush standard
// output under its lock and _exit(0).
[[noreturn]] void exit_after_shutdown_replies();

}  // namespace korin::daemon::ipc
