// The pass thread count derived from the CPUs this process may run on.
#pragma once

#include <cstdint>
#include <optional>

#include "korin/core/cpus.hpp"

namespace korin::stt {

// min(P, 8), or 4 when P is unknown.
std::uint32_t default_thread_count(std::optional<unsigned> parallelism);

}  // namespace korin::stt
