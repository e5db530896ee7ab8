// The parsed command line of korin-daemon: one settings record per subcommand.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korin/polish/backend_kind.hpp"
#include "settings/choice_value.hpp"

namespace korin::daemon {

// The command line's polish back-end choice, in help order.
enum class PolishBackendArg : std::uint8_t { Auto, Bundled, System, Remote, Embedded };

inline constexpr std::array<ChoiceValue, 5> kPolishBackendValues{{
    {"auto", "Spawn Korin's bundled Ollama. Legacy compatibility mode"},
    {"bundled", "Explicitly require Korin's bundled Ollama"},
    {"system", "Use only what's already running; refuse to spawn"},
    {"remote", "Use the configured endpoint as-is (the existing non-local warning still fires)"},
    {"embedded", "Bundled llama.cpp inference, no Ollama at all"},
}};

std::optional<PolishBackendArg> polish_backend_from_name(std::string_view name);
// By name: the two enums number their members differently.
polish::BackendKind to_backend_kind(PolishBackendArg arg);

// How a hotkey drives a capture session; the code is what the dictation worker reads.
enum class ActivationMode : std::uint8_t { HoldToTalk = 0, TapToToggle = 1 };

inline constexpr std::array<ChoiceValue, 2> kActivationModeValues{{
    {"hold-to-talk", "Press-and-hold to record, release to transcribe + inject"},
    {"tap-to-toggle", "Tap to start recording, tap again to stop"},
}};

std::optional<ActivationMode> activation_mode_from_name(std::string_view name);
// "hold-to-talk" / "tap-to-toggle".
std::string_view value_name(ActivationMode mode);

// The polish options of `record` and `listen`, each field named by its option id.
struct PolishArgs {
  std::string polish_endpoint;
  std::string polish_model;
  std::string polish_template;
  PolishBackendArg polish_backend = PolishBackendArg::Embedded;
  std::string embedded_model_id;
  std::optional<std::filesystem::path> embedded_model_path;
  std::optional<std::int32_t> embedded_n_gpu_layers;
  bool operator==(const PolishArgs&) const = default;
};

// The four per-stage time-out options of `record` and `listen`, in whole seconds as given.
struct StageTimeoutArgs {
  std::uint64_t stt_timeout_secs = 0;
  std::uint64_t translate_timeout_secs = 0;
  std::uint64_t polish_timeout_secs = 0;
  std::uint64_t inject_timeout_secs = 0;
  bool operator==(const StageTimeoutArgs&) const = default;
};

struct RecordArgs {
  std::uint64_t delay = 0;
  std::uint64_t seconds = 0;
  std::string model;
  std::vector<std::string> vocab;
  bool print_only = false;
  std::optional<std::filesystem::path> save_wav;
  bool no_transcribe = false;
  bool no_polish = false;
  PolishArgs polish;
  std::optional<std::string> input_device;
  StageTimeoutArgs stage_timeouts;
  bool operator==(const RecordArgs&) const = default;
};

struct ListenArgs {
  std::string key;
  std::optional<std::string> enhanced_key;
  std::string model;
  std::string language;
  std::vector<std::string> vocab;
  bool translate = false;
  bool print_only = false;
  bool no_polish = false;
  PolishArgs polish;
  std::uint64_t max_seconds = 0;
  std::uint64_t vad_silence_secs = 0;
  ActivationMode activation_mode = ActivationMode::HoldToTalk;
  std::string inject_mode;
  std::optional<std::string> inject_mode_quick;
  std::optional<std::string> inject_mode_enhanced;
  bool stream_phrases = false;
  bool voice_commands = false;
  std::optional<std::string> input_device;
  bool emit_transcripts = false;
  bool recovery_spool = false;
  StageTimeoutArgs stage_timeouts;
  bool operator==(const ListenArgs&) const = default;
};

struct DevicesArgs {
  bool operator==(const DevicesArgs&) const = default;
};

using DaemonCommand = std::variant<RecordArgs, ListenArgs, DevicesArgs>;

// Whole seconds as a duration that deadline arithmetic cannot overflow: any u64 is accepted
// on the command line, but nanosecond clocks end after ~292 years, so budgets cap at 100.
inline constexpr std::chrono::seconds kMaxSecondsBudget{100LL * 365 * 24 * 3600};
constexpr std::chrono::seconds saturating_seconds(std::uint64_t secs) {
  return secs >= static_cast<std::uint64_t>(kMaxSecondsBudget.count()) ? kMaxSecondsBudget : std::chrono::seconds(secs);
}

// The four per-stage budgets of a dictation run.
struct StageTimeouts {
  std::chrono::seconds stt;
  std::chrono::seconds translate;
  std::chrono::seconds polish;
  std::chrono::seconds inject;

  static StageTimeouts from_args(const StageTimeoutArgs& args) {
    return {saturating_seconds(args.stt_timeout_secs), saturating_seconds(args.translate_timeout_secs),
            saturating_seconds(args.polish_timeout_secs), saturating_seconds(args.inject_timeout_secs)};
  }
  bool operator==(const StageTimeouts&) const = default;
};

// The budgets where no option sets one: the options' defaults, and a run's or a fixture
// worker's before its builder gives it the daemon's.
inline constexpr StageTimeouts kDefaultStageTimeouts{std::chrono::seconds(10), std::chrono::seconds(30),
                                                     std::chrono::seconds(15), std::chrono::seconds(2)};

}  // namespace korin::daemon
