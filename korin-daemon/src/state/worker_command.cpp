/*
 * Sends a command to the worker and reports the outcome as telemetry only: when the channel is
 * closed, the caller is not told.
 */
#include "state/worker_command.hpp"

#include "korin/core/telemetry.hpp"

namespace korin::daemon {

void send_worker_command(const WorkerCommandSender& tx, WorkerCommandKind kind, HotkeyKind which) {
  const bool sent = tx.send(WorkerCommand{kind, which});
  emit_action_effect("hotkey-observed", "worker-accepted", sent ? "succeeded" : "failed",
                     sent ? "none" : "worker-channel-closed", {{"hotkey", hotkey_class_value(which)}});
}

}  // namespace korin::daemon
