#include "settings/daemon_settings.hpp"

#include <fmt/format.h>

#include "korin/core/text.hpp"

namespace korin::daemon {

namespace {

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
  return polish::BackendKind::Embedded;
}

std::optional<ActivationMode> activation_mode_from_name(std::string_view name) {
  return from_name<ActivationMode>(kActivationModeValues, name);
}

std::string_view value_name(ActivationMode mode) { return kActivationModeValues[static_cast<size_t>(mode)].name; }

std::expected<bool, std::string> parse_boolish(std::string_view raw) {
  if (!korin::is_valid_utf8(raw)) return std::unexpected("invalid UTF-8 was detected in one or more arguments");
  std::string word = ascii_lower(trim_unicode_space(raw));
  if (word.empty() || word == "0" || word == "false" || word == "no" || word == "off") return false;
  if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
  return std::unexpected(fmt::format("expected a boolean (1/0, true/false, yes/no, on/off); got {}", word));
}

}  // namespace korin::daemon
