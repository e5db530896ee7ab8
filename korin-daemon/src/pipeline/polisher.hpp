// The polish and translate interface of a dictation run, and where a run gets one.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korin/core/pipeline_error.hpp"
#include "korin/core/records.hpp"

namespace korin::daemon {

// Both calls block their caller until the back-end answers; a caller with a budget runs them
// on the blocking pool and stops waiting.
class Polisher {
 public:
  virtual ~Polisher() = default;
  virtual PipelineResult<PolishedTranscript> polish(const Transcript& transcript) = 0;
  virtual PipelineResult<PolishedTranscript> translate(const Transcript& transcript) = 0;
};

using SharedPolisher = std::shared_ptr<Polisher>;

// A polisher with the label that progress lines show (the model name or model id).
struct LabeledPolisher {
  SharedPolisher polisher;
  std::string label;
};

// A polisher, or the initialisation error text the run prints in its "init failed" lines.
using PolisherInit = std::expected<LabeledPolisher, std::string>;

// Builds the chat client of one run. The default builder has no chat client to build and
// answers with an initialisation error; the chat back-end installs the real one.
using ChatPolisherBuilder = std::function<PolisherInit(std::string_view endpoint, std::string_view model,
                                                       std::string_view system_prompt,
                                                       std::chrono::milliseconds timeout)>;
void set_chat_polisher_builder(ChatPolisherBuilder builder);

PolisherInit build_polisher(std::string_view endpoint, std::string_view model, std::string_view system_prompt,
                            std::chrono::milliseconds timeout);

// A second reference to the warm embedded polisher, or the error of its absence.
PolisherInit require_warm_polisher(const std::optional<LabeledPolisher>& warm);

}  // namespace korin::daemon
