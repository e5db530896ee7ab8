// The embedded worker's GPU offload setting from the environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korin::polish {

inline constexpr std::string_view kEmbeddedGpuLayersEnv = "KORIN_EMBEDDED_N_GPU_LAYERS";

// Layers to offload from KORIN_EMBEDDED_N_GPU_LAYERS; 0 (CPU only) when it is unset or unusable.
// A value that is set but not a signed 32-bit integer is warned about.
std::int32_t embedded_gpu_layers_from_env();

// The same rule on a given raw value (none: the variable is unset).
std::int32_t embedded_gpu_layers_from_value(std::optional<std::string_view> raw);

}  // namespace korin::polish
