/*
 * Turns a pipeline error into one line of text, plain or as an Error.
 */
#include "korin/core/pipeline_error.hpp"

#include <fmt/format.h>

#include "korin/core/error.hpp"

namespace korin {

std::string fmt_pipeline_error(const PipelineError& error) {
  // Indexed by error.kind, so the order must match that enum.
  static constexpr std::string_view kNames[] = {"audio", "stt", "polish", "inject"};
  return fmt::format("{} error in `{}`: {}", kNames[static_cast<int>(error.kind)], error.stage, error.message);
}

Error pipeline_error_to_text(const PipelineError& error) { return Error(fmt_pipeline_error(error)); }

}  // namespace korin
