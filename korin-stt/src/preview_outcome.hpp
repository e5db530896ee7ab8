// How a preview pass and the reset of the preview state that follows it are reported.
#pragma once

#include <fmt/format.h>

#include <utility>

#include "korin/core/log.hpp"
#include "korin/core/pipeline_error.hpp"
#include "korin/core/transcript.hpp"
#include "pass_steps.hpp"

namespace korin::stt {

// `reset` replaces the preview state; it runs after the pass whatever the pass gave.
template <typename Reset>
PipelineResult<Transcript> settle_preview_pass(PipelineResult<Transcript> pass, Reset&& reset) {
  if (pass) {
    if (auto r = reset(); !r) {
      log::warn("stt", fmt::format("partial transcribe succeeded but whisper state reset failed: {}",
                                   r.error().text()));
    }
    return pass;
  }
  if (is_cancellation(pass.error())) {
    if (auto r = reset(); !r) {
      log::warn("stt", fmt::format("partial transcribe was cancelled but whisper state reset failed: {}",
                                   r.error().text()));
    }
    return pass;
  }
  log::warn("stt", fmt::format("partial transcribe failed; resetting whisper state before next pass: {}",
                               pass.error().text()));
  if (auto r = reset(); !r) return std::unexpected(std::move(r.error()));
  return pass;
}

}  // namespace korin::stt
