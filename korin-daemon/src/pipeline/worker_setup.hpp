// What the dictation worker thread is given at start-up, and what its streaming sessions read
// of it.
#pragma once

#include <memory>
#include <optional>

#include "korin/inject/injector.hpp"
#include "pipeline/capture_device.hpp"
#include "pipeline/recovery_ladder.hpp"
#include "pipeline/run_polisher.hpp"
#include "recovery/spool_file.hpp"
#include "runtime/runtime.hpp"
#include "settings/dictation_settings.hpp"
#include "state/ipc_context.hpp"

namespace korin::daemon {

// Everything the worker thread receives, moved into it: the settings, and the channels,
// devices and engines its sessions and runs share.
struct DictationWorkerSetup {
  DictationSettings settings;
  Runtime* runtime = nullptr;          // lives as long as the daemon
  WorkerCommandSender command_sender;  // kept so each session's level meter can send AutoStop
  WorkerCommandReceiver commands;
  RecoveryRetryReceiver retries;
  std::optional<LabeledPolisher> warm_polisher;  // labelled with the embedded model id
  SharedIpcContext context;
  SharedTranscriber engine;
  std::shared_ptr<inject::Injector> injector;  // null with --print-only or no injector
  std::optional<RecoveryStore> recovery;       // --recovery-spool with a loaded key
  std::shared_ptr<CaptureDevice> capture = system_capture_device();
};

}  // namespace korin::daemon
