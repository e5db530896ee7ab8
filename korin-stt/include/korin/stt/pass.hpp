// A transcription pass's own terms: the mode it runs in, the flag that cancels it, and the
// error that a cancelled pass ends with.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "korin/core/cancel_flag.hpp"
#include "korin/core/pipeline_error.hpp"

namespace korin::stt {

// Set once by whoever cancels; the engine only reads it. A null flag cannot be cancelled.
using CancelFlag = korin::CancelFlag;
inline CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

enum class TranscribeMode : std::uint8_t { Final = 0, Preview = 1, Phrase = 2 };

// "final", "preview", "phrase".
constexpr std::string_view mode_name(TranscribeMode mode) {
  switch (mode) {
    case TranscribeMode::Final:
      return "final";
    case TranscribeMode::Preview:
      return "preview";
    case TranscribeMode::Phrase:
      return "phrase";
  }
  return "final";
}

// The stage of a cancelled pass's error, by which a caller tells a cancellation from a failure.
inline constexpr std::string_view kCancelledStage = "cancelled";
inline bool is_cancellation(const PipelineError& error) {
  return error.kind == PipelineErrorKind::Stt && error.stage == kCancelledStage;
}

}  // namespace korin::stt
