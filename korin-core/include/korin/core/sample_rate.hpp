// The one rate every transcription, speech test and recovery retry works at: 16 kHz mono,
// whatever rate the device records at. It is the speech model's own, which the engine checks
// where it meets the model's library.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace korin {

inline constexpr std::uint32_t kSttSampleRate = 16'000;
// 16 kHz samples per millisecond, for durations shown in whole milliseconds.
inline constexpr std::uint32_t kSttSamplesPerMs = kSttSampleRate / 1000;

// The 16 kHz length of `frames` native frames at `rate` Hz: ⌈frames / r⌉ with the ratio
// r = rate / 16000 in double precision (which a few rates round one sample up), and the
// frame count itself at 16 kHz. Every conversion path computes its length with this.
inline std::size_t length_at_16k(std::size_t frames, std::uint32_t rate) {
  if (frames == 0) return 0;
  if (rate == kSttSampleRate) return frames;
  const double r = static_cast<double>(rate) / static_cast<double>(kSttSampleRate);
  return static_cast<std::size_t>(std::ceil(static_cast<double>(frames) / r));
}

}  // namespace korin
