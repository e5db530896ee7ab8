// `korin-daemon devices`: the default input device and every capture device with the
// configuration a capture would open it with.
#pragma once

#include <functional>
#include <string_view>

#include "korin/core/error.hpp"

namespace korin::daemon {

// Writes the listing to standard output.
Status print_devices();

// The same listing, one call of `line` per output line (without its line end).
Status write_device_listing(const std::function<void(std::string_view)>& line);

}  // namespace korin::daemon
