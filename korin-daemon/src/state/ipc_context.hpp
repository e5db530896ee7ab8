// The state shared by the control server, the shutdown task and the dictation worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "korin/core/bound_hotkeys.hpp"
#include "korin/core/channel.hpp"
#include "korin/inject/inject_mode.hpp"
#include "state/run_fence.hpp"
#include "state/runtime_config.hpp"
#include "state/worker_command.hpp"

namespace korin::daemon {

// The id of a recovery spool record: its whole file name, ".krec" included.
using RecoveryRetry = std::string;
using RecoveryRetrySender = Sender<RecoveryRetry>;
using RecoveryRetryReceiver = Receiver<RecoveryRetry>;

// A one-permit notifier: a notification given while nobody waits is kept for the next wait.
class ShutdownNotify {
 public:
  void notify_one();
  void wait();
  // False when the time ran out first.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool permit_ = false;
};

struct IpcContext {
  WorkerCommandSender worker_tx;
  std::optional<RecoveryRetrySender> recovery_tx;   // recovery on and not in fixture mode
  std::optional<std::uint32_t> started_server_pid;  // an Ollama server the daemon started
  std::chrono::steady_clock::time_point start_instant = std::chrono::steady_clock::now();
  std::shared_ptr<ShutdownNotify> shutdown_notify = std::make_shared<ShutdownNotify>();
  PoisonRwLock<RuntimeConfig> runtime_config;

  // The fence of the run in flight, or none. Held only to store, drop or set flags.
  std::mutex run_fence_mutex;
  std::optional<RunFence> run_fence;

  IpcContext(WorkerCommandSender worker, std::optional<RecoveryRetrySender> recovery,
             std::optional<std::uint32_t> server_pid, RuntimeConfig config)
      : worker_tx(std::move(worker)),
        recovery_tx(std::move(recovery)),
        started_server_pid(server_pid),
        runtime_config(std::move(config)) {}
};

using SharedIpcContext = std::shared_ptr<IpcContext>;

// Replaces whatever fence the slot held (without setting its flags).
void install_run_fence(IpcContext& ctx, RunFence fence);
// Empties the slot.
void clear_run_fence(IpcContext& ctx);
// Fences the run in the slot, if any; true when one was there. The fence stays in the slot.
bool fence_in_flight_run(IpcContext& ctx);

// The hotkey's inject mode as configured now; the start-up mode when the live settings are
// poisoned or hold a name that parses to no mode.
inject::InjectMode effective_inject_mode(const IpcContext& ctx, HotkeyKind which, inject::InjectMode startup_quick,
                                         inject::InjectMode startup_enhanced);

}  // namespace korin::daemon
