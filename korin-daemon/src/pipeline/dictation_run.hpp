// One dictation run: transcribe the audio of a finished recording under its budget,
// optionally translate and polish it, rewrite spoken punctuation, and inject the result.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korin/core/bound_hotkeys.hpp"
#include "korin/core/error.hpp"
#include "korin/core/pipeline_error.hpp"
#include "korin/inject/inject_mode.hpp"
#include "korin/inject/injector.hpp"
#include "pipeline/recovery_ladder.hpp"
#include "pipeline/run_polisher.hpp"
#include "runtime/runtime.hpp"
#include "settings/daemon_settings.hpp"
#include "settings/dictation_settings.hpp"
#include "state/run_fence.hpp"

namespace korin::daemon {

// Where a run's polishing happens, as its telemetry names it.
enum class PolishProvider : std::uint8_t { Local, Remote };

// "local" / "remote".
std::string_view polish_provider_name(PolishProvider provider);

// A run's own data; what every run of a worker shares is read through `settings`.
struct DictationRun {
  std::shared_ptr<const DictationSettings> settings;  // never null
  std::vector<float> samples;                         // 16 kHz mono
  SharedTranscriber engine;
  RunFence fence;
  std::shared_ptr<inject::Injector> injector;  // null: text goes to the transcript lines only
  inject::InjectMode inject_mode = inject::InjectMode::ClipboardPaste;
  HotkeyKind hotkey = HotkeyKind::Quick;
  bool polish = false;
  std::optional<LabeledPolisher> warm_polisher;                      // used with the embedded back-end
  std::chrono::milliseconds stt_timeout{kDefaultStageTimeouts.stt};  // a floor, scaled with the audio
  std::chrono::milliseconds translate_timeout{kDefaultStageTimeouts.translate};
  std::chrono::milliseconds polish_timeout{kDefaultStageTimeouts.polish};
  std::chrono::milliseconds inject_timeout{kDefaultStageTimeouts.inject};
  PolishProvider polish_provider = PolishProvider::Local;
};

// Success says whether the run went through to its end (text injected, or delivered through
// the transcript lines without an injector); failure carries the text the caller prints.
using RunResult = Result<bool>;

// min(max(floor, 12 s per whole second of audio), 180 s).
std::chrono::milliseconds stt_budget_for(std::size_t samples, std::chrono::milliseconds floor);

// Runs on the calling thread, which must be a pool thread or any thread other than the
// runtime's event loop: it blocks on its stages' futures.
RunResult run_dictation_pipeline(Runtime& runtime, DictationRun run);

}  // namespace korin::daemon
