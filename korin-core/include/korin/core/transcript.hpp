// What speech recognition and polishing hand on: transcripts and the polish outcome.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korin/core/sample_rate.hpp"

namespace korin {

// Whole seconds plus nanoseconds within the second, as carried on the wire.
struct TranscriptDuration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  static TranscriptDuration from_nanos(std::uint64_t total) {
    return {total / 1'000'000'000u, static_cast<std::uint32_t>(total % 1'000'000'000u)};
  }
  // Length of `samples` samples at 16 kHz.
  static TranscriptDuration from_samples_16k(std::uint64_t samples) {
    return {samples / kSttSampleRate,
            static_cast<std::uint32_t>((samples % kSttSampleRate) * (1'000'000'000u / kSttSampleRate))};
  }
  std::uint64_t as_millis() const { return secs * 1000u + nanos / 1'000'000u; }
  bool operator==(const TranscriptDuration&) const = default;
};

struct Transcript {
  std::string text;
  std::optional<std::string> language;  // the configured language; none when auto
  TranscriptDuration duration;
  bool operator==(const Transcript&) const = default;
};

enum class PolishOutcome : std::uint8_t { Polished = 0, FallbackConfabulation = 1, FallbackTimeout = 2 };

// The wire values, in the order of the enumeration.
inline constexpr std::array<std::string_view, 3> kPolishOutcomeNames = {"polished", "fallback-confabulation",
                                                                        "fallback-timeout"};

std::string_view wire_name(PolishOutcome outcome);
std::optional<PolishOutcome> polish_outcome_from_wire(std::string_view text);

struct PolishedTranscript {
  Transcript raw;
  std::string polished;
  PolishOutcome outcome = PolishOutcome::Polished;
  bool operator==(const PolishedTranscript&) const = default;
};

}  // namespace korin
