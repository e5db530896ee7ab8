/*
 * Caps the CPU count at 8 threads; zero counts as unknown and gives 4.
 */
#include "parallelism.hpp"

#include <algorithm>

namespace korin::stt {

std::uint32_t default_thread_count(std::optional<unsigned> parallelism) {
  if (!parallelism || *parallelism == 0) return 4;
  return std::min<std::uint32_t>(*parallelism, 8);
}

}  // namespace korin::stt
