// The first transcription pass as a blocking task, and what happens when it fails: a retry
// on a reset state, a pass on a freshly loaded engine, a pass in 20-second chunks on
// another one, then the final failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korin/core/error.hpp"
#include "korin/core/pipeline_error.hpp"
#include "korin/core/sample_rate.hpp"
#include "korin/core/transcript.hpp"
#include "korin/stt/engine.hpp"
#include "runtime/runtime.hpp"
#include "state/run_fence.hpp"

namespace korin::daemon {

using SharedTranscriber = std::shared_ptr<stt::Transcriber>;
// Read-only audio shared with tasks that may outlive the run (a detached recovery step).
using SharedAudio = std::shared_ptr<const std::vector<float>>;

inline constexpr std::size_t kChunkSamples = 20 * kSttSampleRate;  // 20 s

// Chunks of the chunked recovery for `samples` samples: ceil(samples / 320000).
std::size_t chunk_count(std::size_t samples);

// Appends `piece`, trimmed, with one separating space unless `text` is empty or already
// ends in white space. A blank piece changes nothing.
void append_phrase_text(std::string& text, std::string_view piece);

// Caps of the three ladder steps: min(budget, cap).
std::chrono::milliseconds capped_budget(std::chrono::milliseconds budget, std::chrono::seconds cap);

PipelineResult<Transcript> final_pass_task(stt::Transcriber& engine, std::span<const float> samples,
                                           const stt::CancelFlag& cancel);
PipelineResult<Transcript> retry_pass_task(stt::Transcriber& engine, std::span<const float> samples,
                                           const stt::CancelFlag& cancel);
// One pass over everything on a temporary engine loaded from `engine`'s configuration.
Result<Transcript> rebuild_pass_task(const stt::Transcriber& engine, std::span<const float> samples,
                                     const stt::CancelFlag& cancel);
// 20-second chunks on a temporary engine, joined with append_phrase_text.
Result<Transcript> chunked_pass_task(const stt::Transcriber& engine, std::span<const float> samples,
                                     const stt::CancelFlag& cancel);

// Result of one recovery step: the transcript, nothing (already logged), or a panic.
struct NoTranscript {};
using RecoveryStep = std::variant<Transcript, NoTranscript, Error>;

RecoveryStep stt_backend_recovery(Runtime& runtime, std::chrono::milliseconds budget, SharedTranscriber engine,
                                  SharedAudio samples, stt::CancelFlag cancel);
RecoveryStep stt_chunk_recovery(Runtime& runtime, std::chrono::milliseconds budget, SharedTranscriber engine,
                                SharedAudio samples, stt::CancelFlag cancel);

inline constexpr std::string_view kStrategyNormal = "normal";
inline constexpr std::string_view kStrategyBackendRecovered = "backend-recovered";
inline constexpr std::string_view kStrategyChunkRecovered = "chunk-recovered";

struct LadderRecovered {
  Transcript transcript;
  std::string_view strategy;
};
// The run was fenced after the retry: no transcript, no error.
struct LadderAbandoned {};
struct LadderFailed {
  Error error;
  std::optional<std::string_view> outcome;  // "aborted", or none
};
using LadderResult = std::variant<LadderRecovered, LadderAbandoned, LadderFailed>;

struct LadderInput {
  SharedTranscriber engine;
  SharedAudio samples;
  RunFence fence;
  std::chrono::milliseconds budget;  // the run's transcription budget B
  PipelineError first_error;
  std::chrono::steady_clock::time_point first_pass_start;
};

LadderResult run_recovery_ladder(Runtime& runtime, LadderInput input);

}  // namespace korin::daemon
