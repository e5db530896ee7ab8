// Starting the embedded polish worker at once, as `record` does; tests may put a stand-in
// spawner in its place.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korin/core/error.hpp"
#include "korin/polish/backend_kind.hpp"
#include "pipeline/polisher.hpp"

namespace korin::daemon {

// Starts the embedded worker at once for `record`; an empty spawner restores the real one.
using EmbeddedPolisherSpawner = std::function<Result<SharedPolisher>(
    const std::filesystem::path& model_path, std::string_view system_prompt, std::chrono::milliseconds timeout,
    std::int32_t n_gpu_layers)>;
void set_embedded_polisher_spawner(EmbeddedPolisherSpawner spawner);


Result<SharedPolisher> spawn_embedded_polisher(const std::filesystem::path& model_path, std::string_view system_prompt,
                                               std::chrono::milliseconds timeout, std::int32_t n_gpu_layers);

}  // namespace korin::daemon
