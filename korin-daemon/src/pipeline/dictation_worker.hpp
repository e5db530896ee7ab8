// The dictation worker: the one controller of recording. It turns presses, releases and
// auto-stops into recording sessions and hands each finished one to a run that a settle
// task awaits on the runtime.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "korin/inject/inject_mode.hpp"
#include "korin/inject/injector.hpp"
#include "korin/polish/backend_kind.hpp"
#include "pipeline/capture_device.hpp"
#include "pipeline/polisher.hpp"
#include "pipeline/recovery_ladder.hpp"
#include "recovery/spool_file.hpp"
#include "runtime/runtime.hpp"
#include "settings/daemon_settings.hpp"
#include "state/ipc_context.hpp"

namespace korin::daemon {

// Everything the worker thread receives, moved into it.
struct DictationWorkerSetup {
  Runtime* runtime = nullptr;          // lives as long as the daemon
  WorkerCommandSender command_sender;  // kept so each session's level meter can send AutoStop
  WorkerCommandReceiver commands;
  RecoveryRetryReceiver retries;
  std::string polish_endpoint;  // the effective endpoint
  std::string polish_model;
  std::string polish_template;  // already resolved to a known id
  std::string embedded_model_id;
  std::string stt_model;  // the --model value
  std::optional<std::filesystem::path> embedded_model_path;
  std::optional<std::string> input_device;
  std::optional<LabeledPolisher> warm_polisher;  // labelled with the embedded model id
  StageTimeouts stage_timeouts{};
  SharedIpcContext context;
  SharedTranscriber engine;
  std::shared_ptr<inject::Injector> injector;  // null with --print-only or no injector
  std::optional<RecoveryStore> recovery;       // --recovery-spool with a loaded key
  std::uint64_t max_seconds = 0;
  std::uint64_t vad_silence_secs = 0;
  polish::BackendKind polish_backend = polish::BackendKind::Embedded;
  bool translate = false;
  bool voice_commands = false;
  bool emit_transcripts = false;
  bool print_only = false;
  bool stream_phrases = false;
  bool no_polish = false;
  ActivationMode activation_mode = ActivationMode::HoldToTalk;
  inject::InjectMode quick_mode = inject::InjectMode::ClipboardPaste;
  inject::InjectMode enhanced_mode = inject::InjectMode::ClipboardPaste;
  bool accessibility_missing = false;
  bool preview_native = false;
  std::shared_ptr<CaptureDevice> capture = system_capture_device();
};

// The body of thread korin-pipeline; returns when either channel has lost all its senders.
void dictation_worker_main(DictationWorkerSetup setup);

}  // namespace korin::daemon
