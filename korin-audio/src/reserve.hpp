#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korin::audio {

// Reserves `limit` elements; an impossible or failed reservation gives an error text.
template <typename T>
std::optional<std::string> reserve_list(std::vector<T>& list, std::uint64_t limit, std::string_view what);

}  // namespace korin::audio
