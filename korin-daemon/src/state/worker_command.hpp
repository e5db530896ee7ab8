// The dictation worker's command message and its channel.
#pragma once

#include <cstdint>

#include "korin/core/bound_hotkeys.hpp"
#include "korin/core/channel.hpp"

namespace korin::daemon {

enum class WorkerCommandKind : std::uint8_t { Press = 0, Release = 1, AutoStop = 2 };

// Two bytes, copied by value.
struct WorkerCommand {
  WorkerCommandKind kind = WorkerCommandKind::Press;
  HotkeyKind which = HotkeyKind::Quick;
  bool operator==(const WorkerCommand&) const = default;
};

using WorkerCommandSender = Sender<WorkerCommand>;
using WorkerCommandReceiver = Receiver<WorkerCommand>;

// Sends one command and writes the "hotkey-observed" action record of the outcome; the
// caller is not told whether the worker was still there.
void send_worker_command(const WorkerCommandSender& tx, WorkerCommandKind kind, HotkeyKind which);

}  // namespace korin::daemon
