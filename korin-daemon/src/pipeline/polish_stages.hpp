// Translation and polishing of a run's transcript; neither can fail the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "korin/core/transcript.hpp"
#include "pipeline/dictation_run.hpp"

namespace korin::daemon {

struct PolishStageResult {
  std::string final_text;
  std::string pre_polish_text;  // trimmed text handed to polishing
  std::string polish_label = "skipped";
  std::optional<std::uint64_t> polish_ms;
};

PolishStageResult run_polish_stages(Runtime& runtime, const DictationRun& run, Transcript transcript);

}  // namespace korin::daemon
