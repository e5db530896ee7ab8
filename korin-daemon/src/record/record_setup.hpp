// Starting the embedded polish worker at once, as `record` does.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "korin/core/error.hpp"
#include "pipeline/run_polisher.hpp"

namespace korin::daemon {

Result<SharedPolisher> spawn_embedded_polisher(const std::filesystem::path& model_path, std::string_view system_prompt,
                                               std::chrono::milliseconds timeout, std::int32_t n_gpu_layers);

}  // namespace korin::daemon
