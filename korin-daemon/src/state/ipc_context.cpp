/*
 * Coordinates the threads that share the context: a kept permit wakes whoever waits for shutdown,
 * and a mutex-guarded slot lets one thread fence a run that another installed. The inject mode is
 * read from the live settings on each call, so a change applies from the next lookup.
 */
#include "state/ipc_context.hpp"

namespace korin::daemon {

void ShutdownNotify::notify_one() {
  {
    std::lock_guard guard(mutex_);
    // Permits do not add up: two notifications before a wait release one wait.
    permit_ = true;
  }
  cv_.notify_one();
}

void ShutdownNotify::wait() {
  std::unique_lock guard(mutex_);
  cv_.wait(guard, [&] { return permit_; });
  permit_ = false;
}

bool ShutdownNotify::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock guard(mutex_);
  if (!cv_.wait_for(guard, timeout, [&] { return permit_; })) return false;
  permit_ = false;
  return true;
}

void install_run_fence(IpcContext& ctx, RunFence fence) {
  // Declared before the guard, so it is destroyed after the unlock.
  std::optional<RunFence> old;  // dropped outside the lock
  std::lock_guard guard(ctx.run_fence_mutex);
  old = std::exchange(ctx.run_fence, std::move(fence));
}

void clear_run_fence(IpcContext& ctx) {
  std::optional<RunFence> old;
  std::lock_guard guard(ctx.run_fence_mutex);
  old = std::exchange(ctx.run_fence, std::nullopt);
}

bool fence_in_flight_run(IpcContext& ctx) {
  std::lock_guard guard(ctx.run_fence_mutex);
  if (!ctx.run_fence) return false;
  ctx.run_fence->fence();
  return true;
}

inject::InjectMode effective_inject_mode(const IpcContext& ctx, HotkeyKind which, inject::InjectMode startup_quick,
                                         inject::InjectMode startup_enhanced) {
  const auto startup = which == HotkeyKind::Enhanced ? startup_enhanced : startup_quick;
  // The lambda returns a copy of the name, so parsing needs no lock.
  auto name = ctx.runtime_config.read([&](const RuntimeConfig& c) {
    return which == HotkeyKind::Enhanced ? c.inject_mode_enhanced : c.inject_mode_quick;
  });
  if (!name) return startup;
  return inject::parse_inject_mode(*name).value_or(startup);
}

}  // namespace korin::daemon
