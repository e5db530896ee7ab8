// What both ends of the control socket hold each other to.
#pragma once

#include <cstddef>

namespace korin::protocol {

// The longest line, request or reply, that either end reads (its "\n" not counted): past it
// the reader gives up, so its memory never grows with what the other end sends.
inline constexpr std::size_t kMaxLine = 1 << 20;

}  // namespace korin::protocol
