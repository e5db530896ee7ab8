// How many CPUs this process may run on.
#pragma once

#include <optional>
#include <string_view>

namespace korin {

// The scheduler's affinity mask, lowered by the cgroup v2 CPU quota of the process's own
// cgroup; none when unknown.
std::optional<unsigned> available_parallelism();

// The CPU limit of a cgroup v2 "cpu.max" text ("max 100000" or "<quota> <period>"),
// rounded up; none when there is no limit or the text does not parse.
std::optional<unsigned> cgroup_cpu_limit(std::string_view cpu_max);

}  // namespace korin
