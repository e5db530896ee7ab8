#include "reserve.hpp"

#include <fmt/format.h>
#include <sys/sysinfo.h>

#include <new>
#include <stdexcept>

#include "korin/audio/capture.hpp"

namespace korin::audio {

namespace {

// What the kernel could ever hand out; asking for more fails anyway, and checking first keeps
// a hopeless request from reaching the allocator at all.
std::uint64_t memory_ceiling() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return UINT64_MAX;
  return (static_cast<std::uint64_t>(info.totalram) + info.totalswap) * info.mem_unit;
}

}  // namespace

template <typename T>
Status reserve_list(std::vector<T>& list, std::uint64_t limit, std::string_view what) {
  if (limit == 0) return {};
  auto refuse = [&] {
    return fail(fmt::format("cannot reserve {} for {} samples ({:.1} MB); lower --max-seconds", what, limit,
                            static_cast<double>(limit) * sizeof(T) / 1e6));
  };
  if (limit > list.max_size() || limit > memory_ceiling() / sizeof(T)) return refuse();
  try {
    list.reserve(static_cast<std::size_t>(limit));
  } catch (const std::bad_alloc&) {
    return refuse();
  } catch (const std::length_error&) {
    return refuse();
  }
  return {};
}

template Status reserve_list(std::vector<float>&, std::uint64_t, std::string_view);
template Status reserve_list(std::vector<std::int16_t>&, std::uint64_t, std::string_view);

Status reserve_samples(std::vector<float>& list, std::uint64_t limit, std::string_view what) {
  return reserve_list(list, limit, what);
}

}  // namespace korin::audio
