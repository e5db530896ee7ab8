// The conversion of interleaved native frames to 16 kHz mono in one pass: each frame is
// averaged where the interpolation reads it, so no intermediate mono list is written. The
// result equals resample_to_16k(downmix_to_mono(...)) bit for bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "korin/core/sample_rate.hpp"

namespace korin::audio::detail {

// The interpolation step every resampling path shares, so they agree bit for bit.
inline float lerp_sample(float a, float b, float t) { return (1.0f - t) * a + t * b; }

// Four lanes of f32; lane-wise arithmetic rounds exactly as the scalar operations do.
using F4 = float __attribute__((vector_size(16)));
using I4 = std::int32_t __attribute__((vector_size(16)));

inline F4 load_f4(const float* p) {
  F4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// 16 kHz samples i … i+3 of 48 kHz stereo (i a multiple of 4) from its frames 3i … 3i+10:
// output m is the mean of frame 3m interpolated towards frame 3m+1 with weight 0, exactly as
// the scalar path computes it, lane by lane.
inline F4 stereo_48k_quad(const float* frame_3i) {
  // Frames 3m and 3m+1 lie side by side: four samples from 6m on.
  const F4 p0 = load_f4(frame_3i), p1 = load_f4(frame_3i + 6), p2 = load_f4(frame_3i + 12), p3 = load_f4(frame_3i + 18);
  // Channel sums of frames 0, 1, 3, 4 and of 6, 7, 9, 10.
  const F4 s01 = __builtin_shufflevector(p0, p1, 0, 2, 4, 6) + __builtin_shufflevector(p0, p1, 1, 3, 5, 7);
  const F4 s23 = __builtin_shufflevector(p2, p3, 0, 2, 4, 6) + __builtin_shufflevector(p2, p3, 1, 3, 5, 7);
  const F4 left = __builtin_shufflevector(s01, s23, 0, 2, 4, 6) / 2.0f;
  const F4 right = __builtin_shufflevector(s01, s23, 1, 3, 5, 7) / 2.0f;
  const float t = 0.0f;
  return (1.0f - t) * left + t * right;
}

// The channel mean of one frame: the samples added in channel order, then divided by the
// count. C is the channel count when known at compile time, else 0 and `c` holds it.
template <std::size_t C>
inline float frame_mean(const float* frame, std::size_t c) {
  if constexpr (C == 1) {
    return frame[0];
  } else if constexpr (C == 2) {
    return (frame[0] + frame[1]) / 2.0f;
  } else {
    float sum = frame[0];
    for (std::size_t k = 1; k < c; ++k) sum += frame[k];
    return sum / static_cast<float>(c);
  }
}

template <std::size_t C, typename Sink>
Sink each_16k_sample(const float* native, std::size_t frames, std::size_t c, std::uint32_t rate, Sink sink) {
  const auto mean = [&](std::size_t f) { return frame_mean<C>(native + f * c, c); };
  const std::size_t n = length_at_16k(frames, rate);
  if (rate == kSttSampleRate) {
    for (std::size_t i = 0; i < n; ++i) sink(i, mean(i));
    return sink;
  }
  const std::size_t last = frames - 1;
  if (rate % kSttSampleRate == 0) {
    // An integer ratio q: every position i·q is exact, so the weight of the right-hand
    // neighbour is 0 (it still takes part, so a non-finite neighbour shows as it does there).
    const std::size_t q = rate / kSttSampleRate;
    std::size_t i = 0;
    if constexpr (C == 2 && requires(F4 x) { sink.eight(i, x, x); }) {
      // Eight at a time while frames 3i … 3i+22 exist.
      if (q == 3)
        for (; 3 * i + 23 <= frames; i += 8)
          sink.eight(i, stereo_48k_quad(native + 2 * 3 * i), stereo_48k_quad(native + 2 * 3 * (i + 4)));
    }
    for (std::size_t k = q * i; i < n; ++i, k += q) sink(i, lerp_sample(mean(k), mean(std::min(k + 1, last)), 0.0f));
    return sink;
  }
  const double r = static_cast<double>(rate) / kSttSampleRate;
  for (std::size_t i = 0; i < n; ++i) {
    const double p = static_cast<double>(i) * r;
    const auto k = static_cast<std::size_t>(p);
    const auto t = static_cast<float>(p - static_cast<double>(k));
    sink(i, lerp_sample(mean(k), mean(std::min(k + 1, last)), t));
  }
  return sink;
}

// Calls sink(i, x) for each 16 kHz mono sample x, in order, of the whole frames of `native`
// (a trailing partial frame is ignored, as down-mixing ignores it), and returns the sink. A sink
// with a member eight(i, F4, F4) takes 48 kHz stereo eight samples at a time (i … i+7).
// The sink is taken and returned by value so that its state can live in registers.
template <typename Sink>
Sink for_each_16k(const float* native, std::size_t length, std::uint16_t channels, std::uint32_t rate, Sink sink) {
  const std::size_t c = std::max<std::uint16_t>(channels, 1);
  const std::size_t frames = length / c;
  if (frames == 0) return sink;
  if (c == 1) return each_16k_sample<1>(native, frames, c, rate, sink);
  if (c == 2) return each_16k_sample<2>(native, frames, c, rate, sink);
  return each_16k_sample<0>(native, frames, c, rate, sink);
}

}  // namespace korin::audio::detail
