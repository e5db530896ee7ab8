/*
 * Turns interleaved float samples into 16 kHz mono and copies out the tail of a shared sample
 * buffer. to_mono_16k runs the down-mix and then the resampling through a temporary mono vector;
 * both steps clear the output vector they are given before filling it. raw_since is independent of
 * them and reads a buffer guarded by its own mutex.
 */
#include "korin/audio/convert.hpp"

#include <algorithm>
#include <cmath>

#include "korin/core/sample_rate.hpp"
#include "mono16k.hpp"

namespace korin::audio {

void downmix_to_mono(std::span<const float> samples, std::uint16_t channels, std::vector<float>& out) {
  out.clear();
  if (channels <= 1) {
    out.assign(samples.begin(), samples.end());
    return;
  }
  const std::size_t c = channels;
  // Integer division drops a trailing partial frame: 7 stereo samples give 3 frames.
  const std::size_t frames = samples.size() / c;
  out.resize(frames);  // plain stores instead of push_back let the loops vectorise
  const float* p = samples.data();
  float* o = out.data();
  if (c == 2) {
    for (std::size_t f = 0; f < frames; ++f) o[f] = detail::frame_mean<2>(p + 2 * f, 2);
    return;
  }
  for (std::size_t f = 0; f < frames; ++f) o[f] = detail::frame_mean<0>(p + f * c, c);
}

void resample_to_16k(std::span<const float> mono, std::uint32_t sample_rate, std::vector<float>& out) {
  out.clear();
  if (mono.empty()) return;
  if (sample_rate == kSttSampleRate) {
    out.assign(mono.begin(), mono.end());
    return;
  }
  const std::size_t len = mono.size();
  const double r = static_cast<double>(sample_rate) / kSttSampleRate;
  const std::size_t n = length_at_16k(len, sample_rate);
  out.resize(n);
  float* o = out.data();
  const float* x = mono.data();
  for (std::size_t i = 0; i < n; ++i) {
    // At 44100 Hz r is 2.75625, so output 1 lies at 2.75625: k is 2 and t about 0.756, mixing x[2]
    // and x[3].
    const double p = static_cast<double>(i) * r;
    const auto k = static_cast<std::size_t>(p);
    const std::size_t j = std::min(k + 1, len - 1);
    const auto t = static_cast<float>(p - static_cast<double>(k));
    o[i] = detail::lerp_sample(x[k], x[j], t);
  }
}

std::vector<float> to_mono_16k(std::span<const float> samples, std::uint32_t sample_rate, std::uint16_t channels) {
  std::vector<float> mono;
  downmix_to_mono(samples, channels, mono);
  std::vector<float> out;
  resample_to_16k(mono, sample_rate, out);
  return out;
}

RawSince raw_since(const SharedSamples& buffer, std::uint64_t offset) {
  std::size_t first_len = 0;
  {
    std::lock_guard guard(buffer->mutex);
    first_len = buffer->samples.size();
  }
  RawSince out;
  // Reserving between the two locks keeps this allocation out of the critical section. Samples
  // appended meanwhile are still copied, because the size is read again below.
  if (offset < first_len) out.samples.reserve(first_len - offset);
  std::lock_guard guard(buffer->mutex);
  const auto& s = buffer->samples;
  out.total = s.size();
  // An offset past the end copies nothing, while total still reports the full size.
  const auto from = static_cast<std::size_t>(std::min<std::uint64_t>(offset, s.size()));
  out.samples.insert(out.samples.end(), s.begin() + static_cast<std::ptrdiff_t>(from), s.end());
  return out;
}

}  // namespace korin::audio
