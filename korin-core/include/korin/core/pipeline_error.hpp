// The error value of every component on a dictation's road.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace korin {

// korin/core/error.hpp; not included here, as X11's headers, which some users include
// first, define a macro named like its Status.
class Error;

enum class PipelineErrorKind : std::uint8_t { Audio = 0, Stt = 1, Polish = 2, Inject = 3 };

struct PipelineError {
  PipelineErrorKind kind;
  std::string_view stage;  // a literal of the component, never allocated
  std::string message;

  static PipelineError audio(std::string_view stage, std::string message) { return {PipelineErrorKind::Audio, stage, std::move(message)}; }
  static PipelineError stt(std::string_view stage, std::string message) { return {PipelineErrorKind::Stt, stage, std::move(message)}; }
  static PipelineError polish(std::string_view stage, std::string message) { return {PipelineErrorKind::Polish, stage, std::move(message)}; }
  static PipelineError inject(std::string_view stage, std::string message) { return {PipelineErrorKind::Inject, stage, std::move(message)}; }
};

// "audio error in `stage`: message" and the like.
std::string fmt_pipeline_error(const PipelineError& error);

// The plain error value of a pipeline error: its display text as the only message.
Error pipeline_error_to_text(const PipelineError& error);

template <typename T>
using PipelineResult = std::expected<T, PipelineError>;

}  // namespace korin
