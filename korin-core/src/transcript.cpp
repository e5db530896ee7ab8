#include "korin/core/transcript.hpp"

namespace korin {

std::string_view wire_name(PolishOutcome outcome) {
  static constexpr std::string_view kNames[] = {"polished", "fallback-confabulation", "fallback-timeout"};
  return kNames[static_cast<std::size_t>(outcome)];
}

std::optional<PolishOutcome> polish_outcome_from_wire(std::string_view text) {
  for (auto o : {PolishOutcome::Polished, PolishOutcome::FallbackConfabulation, PolishOutcome::FallbackTimeout}) {
    if (wire_name(o) == text) return o;
  }
  return std::nullopt;
}

}  // namespace korin
