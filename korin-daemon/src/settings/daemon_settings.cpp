/*
 * Turns option names into enum values and back through the header's tables, in which an entry's
 * position is the enum's number. The polish choice takes one more step, a switch to the library's
 * own enum.
 */
#include "settings/daemon_settings.hpp"

namespace korin::daemon {

namespace {

// Entry i becomes enumerator i, so a table must list its names in the enum's order, without gaps.
// The match is exact and case-sensitive: "system" at index 2 gives System, "System" gives none.
template <typename Enum, size_t N>
std::optional<Enum> from_name(const std::array<ChoiceValue, N>& values, std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (values[i].name == name) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

}  // namespace

std::optional<PolishBackendArg> polish_backend_from_name(std::string_view name) {
  return from_name<PolishBackendArg>(kPolishBackendValues, name);
}

polish::BackendKind to_backend_kind(PolishBackendArg arg) {
  switch (arg) {
    case PolishBackendArg::Auto:
      return polish::BackendKind::Auto;
    case PolishBackendArg::Bundled:
      return polish::BackendKind::Bundled;
    case PolishBackendArg::System:
      return polish::BackendKind::System;
    case PolishBackendArg::Remote:
      return polish::BackendKind::Remote;
    case PolishBackendArg::Embedded:
      return polish::BackendKind::Embedded;
  }
  // Reached only by a value outside the enumerators.
  return polish::BackendKind::Embedded;
}

std::optional<ActivationMode> activation_mode_from_name(std::string_view name) {
  return from_name<ActivationMode>(kActivationModeValues, name);
}

std::string_view value_name(ActivationMode mode) { return kActivationModeValues[static_cast<size_t>(mode)].name; }

}  // namespace korin::daemon
