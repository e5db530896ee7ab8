#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "korin/core/error.hpp"

namespace korin::audio {

// Reserves `limit` elements; an impossible or failed reservation is an error.
template <typename T>
Status reserve_list(std::vector<T>& list, std::uint64_t limit, std::string_view what);

}  // namespace korin::audio
