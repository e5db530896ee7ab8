/*
 * Works out how many CPUs this process may use. The affinity mask of the calling thread gives the
 * upper bound, and the CPU quota in the process's own cgroup v2 directory can only lower it. A
 * missing or unreadable quota file reads as an empty line, which counts as no limit.
 */
#include "korin/core/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <string>

namespace korin {

namespace {

// The whole text must be digits: an empty string, a trailing character or a value beyond 64 bits
// gives nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The process's own cgroup v2 directory ("0::/user.slice/..." in /proc/self/cgroup).
std::string own_cgroup_dir() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("0::")) return "/sys/fs/cgroup" + line.substr(3);
  }
  return "/sys/fs/cgroup";
}

}  // namespace

// Takes "quota period" and rounds the quotient up: "150000 100000" gives (150000 + 99999) / 100000
// = 2. An unlimited "max 100000" fails in parse_u64 and so gives nullopt.
std::optional<unsigned> cgroup_cpu_limit(std::string_view cpu_max) {
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view period_text = cpu_max.substr(space + 1);
  while (!period_text.empty() && (period_text.back() == '\n' || period_text.back() == ' '))
    period_text.remove_suffix(1);
  const auto quota = parse_u64(cpu_max.substr(0, space));
  const auto period = parse_u64(period_text);
  if (!quota || !period || *period == 0) return std::nullopt;
  // A quota below one period still counts as one CPU, and the cap of 2^20 keeps the cast to
  // unsigned in range.
  const std::uint64_t cpus = std::max<std::uint64_t>(1, (*quota + *period - 1) / *period);
  return static_cast<unsigned>(std::min<std::uint64_t>(cpus, 1u << 20));
}

std::optional<unsigned> available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  const int count = CPU_COUNT(&set);
  if (count <= 0) return std::nullopt;
  unsigned cpus = static_cast<unsigned>(count);
  if (auto limit = cgroup_cpu_limit(read_first_line(own_cgroup_dir() + "/cpu.max"))) cpus = std::min(cpus, *limit);
  return cpus;
}

}  // namespace korin
