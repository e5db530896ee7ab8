// The polish and translate interface of a dictation run, and where a run gets one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korin/core/error.hpp"
#include "korin/core/pipeline_error.hpp"
#include "korin/core/transcript.hpp"
#include "korin/polish/polisher.hpp"
#include "pipeline/stage_budget.hpp"
#include "runtime/runtime.hpp"

namespace korin::daemon {

using Polisher = polish::Polisher;
using SharedPolisher = polish::SharedPolisher;

// A polisher with the label that progress lines show (the model name or model id).
struct LabeledPolisher {
  SharedPolisher polisher;
  std::string label;
};

// A polisher, or the initialisation error text the run prints in its "init failed" lines.
using PolisherInit = Result<LabeledPolisher>;

// Builds the chat client of one run. The default builds the HTTP chat client; tests install
// their own (an empty builder restores the default).
using ChatPolisherBuilder =
    std::function<PolisherInit(std::string_view endpoint, std::string_view model, std::string_view system_prompt,
                               std::chrono::milliseconds timeout)>;
void set_chat_polisher_builder(ChatPolisherBuilder builder);

PolisherInit build_polisher(std::string_view endpoint, std::string_view model, std::string_view system_prompt,
                            std::chrono::milliseconds timeout);

// The texts of a missing warm polisher: a dictation run's, and the phrase worker's.
inline constexpr std::string_view kNoWarmPolisherForRun =
    "embedded polish backend was selected but no warmed polisher is available";
inline constexpr std::string_view kNoWarmPolisherForPhrases =
    "embedded polish backend selected but no warmed polisher is available";

// A second reference to the warm embedded polisher, or `absent` as the error of its absence.
PolisherInit require_warm_polisher(const std::optional<LabeledPolisher>& warm,
                                   std::string_view absent = kNoWarmPolisherForRun);

// The two calls a polisher answers, each raced against its own stage budget.
enum class PolisherCall : std::uint8_t { Translate, Polish };

using PolisherOutcome = StageOutcome<PipelineResult<PolishedTranscript>>;

// Makes `call` with `input` on the runtime's pool for blocking work under `budget`, as the stage
// "translate" or "polish". A call over budget is told it is abandoned and ends on its own.
PolisherOutcome race_polisher_call(Runtime& runtime, const SharedPolisher& polisher, PolisherCall call,
                                   Transcript input, std::chrono::milliseconds budget);

}  // namespace korin::daemon
