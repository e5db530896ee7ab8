// WAV output of a recording: RIFF/WAVE, 16-bit PCM, mono, 16 kHz.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "korin/core/error.hpp"
#include "korin/core/sample_rate.hpp"

namespace korin::daemon {

inline constexpr uint32_t kWavSampleRate = kSttSampleRate;
inline constexpr size_t kWavHeaderBytes = 44;

// One f32 sample as the file stores it: clamped to [-1, 1], scaled by 32767, truncated
// toward zero. NaN becomes 0, so no float-to-int conversion ever sees a value out of range.
int16_t wav_sample_from_float(float sample);

// Writes `samples` (16 kHz mono) to `path`, creating missing parent directories and
// truncating an existing file. On failure a partly written file stays on disk.
Status write_wav(const std::filesystem::path& path, std::span<const float> samples);

}  // namespace korin::daemon
