// How many CPUs this process may run on, and the pass thread count derived from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korin::stt {

// The scheduler's affinity mask, lowered by a cgroup v2 CPU quota; none when unknown.
std::optional<unsigned> available_parallelism();

// The CPU limit of a cgroup v2 "cpu.max" text ("max 100000" or "<quota> <period>"),
// rounded up; none when there is no limit or the text does not parse.
std::optional<unsigned> cgroup_cpu_limit(std::string_view cpu_max);

// min(P, 8), or 4 when P is unknown.
std::uint32_t default_thread_count(std::optional<unsigned> parallelism);

}  // namespace korin::stt
