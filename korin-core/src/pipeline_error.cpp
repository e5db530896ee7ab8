#include "korin/core/pipeline_error.hpp"

#include <fmt/format.h>

namespace korin {

std::string PipelineError::text() const {
  static constexpr std::string_view kNames[] = {"audio", "stt", "polish", "inject"};
  return fmt::format("{} error in `{}`: {}", kNames[static_cast<int>(kind)], stage, message);
}

}  // namespace korin
