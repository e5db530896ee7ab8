// Conversion of native interleaved samples to 16 kHz mono, and the incremental raw reader.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "korin/audio/shared_samples.hpp"

namespace korin::audio {

// One sample per whole frame: the channel mean in single precision. Channels 0 and 1 copy
// the input; a trailing partial frame is ignored. `out` is cleared first.
void downmix_to_mono(std::span<const float> samples, std::uint16_t channels, std::vector<float>& out);

// Linear interpolation to 16 kHz without filtering; 16 kHz input is copied. `out` is cleared first.
void resample_to_16k(std::span<const float> mono, std::uint32_t sample_rate, std::vector<float>& out);

std::vector<float> to_mono_16k(std::span<const float> samples, std::uint32_t sample_rate, std::uint16_t channels);

struct RawSince {
  std::vector<float> samples;  // native samples from the offset to `total`
  std::uint64_t total = 0;     // buffer length when they were copied: the next offset
};

// The native samples stored since `offset`; the lock is held only to read the length and to
// copy, never while allocating.
RawSince raw_since(const SharedSamples& buffer, std::uint64_t offset);

}  // namespace korin::audio
