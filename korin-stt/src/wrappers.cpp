// The phrase and partial passes: built on any Transcriber's pass and reset.
#include <fmt/format.h>

#include "korin/core/log.hpp"
#include "korin/stt/engine.hpp"
#include "pass_steps.hpp"
#include "preview_outcome.hpp"

namespace korin::stt {

// Gives a failed phrase one second attempt on a renewed state; the caller gets the second result,
// whatever it is.
PipelineResult<Transcript> transcribe_phrase(Transcriber& engine, std::span<const float> samples,
                                             const CancelFlag& cancel) {
  auto first = engine.transcribe(samples, cancel, TranscribeMode::Phrase);
  // A cancelled pass is not retried, since the retry would be given the same flag.
  if (first || is_cancellation(first.error())) return first;
  log::debug("stt", fmt::format("phrase transcribe failed on first attempt, resetting state and retrying: {}",
                                first.error().text()));
  // When the reset fails there is no retry, and its error replaces the first one, which is then
  // found only in the debug log.
  if (auto reset = engine.reset_state_locked(TranscribeMode::Phrase); !reset) {
    return std::unexpected(std::move(reset.error()));
  }
  auto second = engine.transcribe(samples, cancel, TranscribeMode::Phrase);
  if (second) {
    log::debug("stt", "phrase transcribe recovered after state reset");
  } else {
    log::warn("stt",
              fmt::format("phrase transcribe retry failed after state reset: {}", second.error().text()));
  }
  return second;
}

// The pass runs first, as an argument, and the reset is handed over as a callable to run
// afterwards. There is no retry here.
PipelineResult<Transcript> transcribe_partial(Transcriber& engine, std::span<const float> samples,
                                              const CancelFlag& cancel) {
  // Each reset takes the lock on its own: another pass may run in between.
  return settle_preview_pass(engine.transcribe(samples, cancel, TranscribeMode::Preview),
                             [&] { return engine.reset_state_locked(TranscribeMode::Preview); });
}

}  // namespace korin::stt
