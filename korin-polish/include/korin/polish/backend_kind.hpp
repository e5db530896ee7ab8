// Where transcript polishing runs.
#pragma once

#include <cstdint>
#include <string_view>

namespace korin::polish {

// Numeric codes are this enum's own; the command line's choice maps onto it by name.
enum class BackendKind : std::uint8_t { Embedded = 0, Auto = 1, Bundled = 2, System = 3, Remote = 4 };

// "Embedded", "Auto", ...: how progress lines, banners and log fields print the kind.
constexpr std::string_view debug_name(BackendKind kind) {
  switch (kind) {
    case BackendKind::Embedded:
      return "Embedded";
    case BackendKind::Auto:
      return "Auto";
    case BackendKind::Bundled:
      return "Bundled";
    case BackendKind::System:
      return "System";
    case BackendKind::Remote:
      return "Remote";
  }
  return "Embedded";
}

}  // namespace korin::polish
