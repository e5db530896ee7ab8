// What speech recognition and polishing hand on: transcripts and the polish outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
    return {samples / 16000u, static_cast<std::uint32_t>((samples % 16000u) * 62500u)};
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

// "polished", "fallback-confabulation", "fallback-timeout": the wire values.
std::string_view wire_name(PolishOutcome outcome);
std::optional<PolishOutcome> polish_outcome_from_wire(std::string_view text);

struct PolishedTranscript {
  Transcript raw;
  std::string polished;
  PolishOutcome outcome = PolishOutcome::Polished;
  bool operator==(const PolishedTranscript&) const = default;
};

}  // namespace korin
