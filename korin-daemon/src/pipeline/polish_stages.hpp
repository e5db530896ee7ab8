// Translation and polishing of a run's transcript; neither can fail the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korin/core/transcript.hpp"
#include "pipeline/run_polisher.hpp"
#include "runtime/runtime.hpp"
#include "settings/dictation_settings.hpp"

namespace korin::daemon {

// How a run's polishing ended.
enum class PolishResult : std::uint8_t { Skipped, Success, Failure, Fallback, FallbackTimeout, FallbackConfabulation };

// Its name in the polish telemetry record: "skipped", "success", "failure", "fallback",
// "fallback-timeout", "fallback-confabulation".
std::string_view telemetry_name(PolishResult result);
// The completion record's coarser form: "success", "skipped", else "fallback".
std::string_view completion_name(PolishResult result);

// What the stages read of their run.
struct PolishStageInput {
  const DictationSettings& settings;
  bool polish = false;  // the run's hotkey polishes
  const std::optional<LabeledPolisher>& warm_polisher;
  std::chrono::milliseconds translate_timeout;
  std::chrono::milliseconds polish_timeout;
};

struct PolishStageResult {
  std::string final_text;
  std::string pre_polish_text;  // trimmed text handed to polishing
  PolishResult polish = PolishResult::Skipped;
  std::optional<std::uint64_t> polish_ms;
};

PolishStageResult run_polish_stages(Runtime& runtime, const PolishStageInput& run, Transcript transcript);

}  // namespace korin::daemon
