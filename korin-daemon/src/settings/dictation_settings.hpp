// The dictation worker's settings: resolved once at start-up from the command line and
// never changed afterwards, whatever the worker's sessions and runs do.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "korin/inject/inject_mode.hpp"
#include "korin/polish/backend_kind.hpp"
#include "settings/daemon_settings.hpp"

namespace korin::daemon {

struct DictationSettings {
  std::string polish_endpoint;  // the effective endpoint
  std::string polish_model;
  std::string polish_template;  // already resolved to a known id
  std::string embedded_model_id;
  std::string stt_model;  // the --model value
  std::optional<std::filesystem::path> embedded_model_path;
  std::optional<std::string> input_device;
  StageTimeouts stage_timeouts{};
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
};

}  // namespace korin::daemon
