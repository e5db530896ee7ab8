/*
 * Converts polish outcomes to and from wire names; enum values index the name table, and matching
 * is exact.
 */
#include "korin/core/transcript.hpp"

namespace korin {

std::string_view wire_name(PolishOutcome outcome) { return kPolishOutcomeNames[static_cast<std::size_t>(outcome)]; }

std::optional<PolishOutcome> polish_outcome_from_wire(std::string_view text) {
  for (std::size_t i = 0; i < kPolishOutcomeNames.size(); ++i) {
    if (kPolishOutcomeNames[i] == text) return static_cast<PolishOutcome>(i);
  }
  return std::nullopt;
}

}  // namespace korin
