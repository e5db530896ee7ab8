/*
 * Checks that native interleaved samples become 16 kHz mono through the downmix, the linear
 * resampler and both combined, and that raw samples can be read piece by piece from an offset.
 * Results are compared with exact float equality, so expected values that need rounding are
 * written out as arithmetic, not as decimals.
 */
#include "korin/audio/convert.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace korin::audio {
namespace {

// Channel counts 0 and 1 both copy the input. With 2 channels the fifth sample has no partner and
// is dropped, which leaves (1 + 2) / 2 and (3 + 5) / 2.
TEST(Downmix, ChannelMeanAndPartialFrames) {
  struct Case {
    std::vector<float> in;
    std::uint16_t channels;
    std::vector<float> want;
  } cases[] = {
      {{1, 2, 3}, 0, {1, 2, 3}},
      {{1, 2, 3}, 1, {1, 2, 3}},
      {{1, 2, 3, 5, 9}, 2, {1.5f, 4}},
      {{1, 2}, 3, {}},
      {{0.1f, 0.2f, 0.3f}, 3, {(0.1f + 0.2f + 0.3f) / 3.0f}},
  };
  for (const auto& c : cases) {
    std::vector<float> out = {42};  // cleared first
    downmix_to_mono(c.in, c.channels, out);
    EXPECT_EQ(out, c.want) << "channels " << c.channels;
  }
}

// At 48 kHz the step is 3 input samples, so six inputs give positions 0 and 3, and a seventh adds
// position 6. At 8 kHz the step is 0.5: position 1.5 has no right-hand neighbour and repeats the
// last sample.
TEST(Resample, LinearInterpolationExamples) {
  const float a = 0.25f, b = -0.75f;
  struct Case {
    std::vector<float> in;
    std::uint32_t rate;
    std::vector<float> want;
  } cases[] = {
      {{}, 48000, {}},
      {{0.5f, 0.25f}, 16000, {0.5f, 0.25f}},
      {{0.3f}, 48000, {0.3f}},
      {{0, 1, 2, 3, 4, 5}, 48000, {0, 3}},
      {{0, 1, 2, 3, 4, 5, 6}, 48000, {0, 3, 6}},
      {{a, b}, 8000, {a, (a + b) / 2, b, b}},
      {{0, 1, 2, 3, 4}, 32000, {0, 2, 4}},
  };
  for (const auto& c : cases) {
    std::vector<float> out = {42};
    resample_to_16k(c.in, c.rate, out);
    EXPECT_EQ(out, c.want) << "rate " << c.rate << " len " << c.in.size();
  }
}

TEST(Resample, FortyFourPointOneKilohertz) {
  std::vector<float> in(44100);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(static_cast<float>(i) * 0.01f);
  std::vector<float> out;
  resample_to_16k(in, 44100, out);
  ASSERT_EQ(out.size(), 16000u);
  // Output 1 sits at 2.75625: three quarters of the way from x[2] to x[3], weights in single precision.
  const float t = static_cast<float>(2.75625 - 2.0);
  EXPECT_EQ(out[1], (1.0f - t) * in[2] + t * in[3]);
  // The last output (15999 · 2.75625 = 44097.24375) still has a right-hand neighbour.
  const float t_last = static_cast<float>(15999 * 2.75625 - 44097.0);
  EXPECT_EQ(out[15999], (1.0f - t_last) * in[44097] + t_last * in[44098]);
}

TEST(ToMono16k, StereoAt48kTakesEveryThirdFrame) {
  std::vector<float> stereo = {0.1f, 0.3f, 0.5f, 0.7f, -0.2f, 0.2f, 0.9f, 0.5f};
  EXPECT_EQ(to_mono_16k(stereo, 48000, 2), (std::vector<float>{(0.1f + 0.3f) / 2.0f, (0.9f + 0.5f) / 2.0f}));
}

TEST(RawSince, ChainsWithoutGapsOrOverlaps) {
  auto buffer = make_shared_samples();
  buffer->samples = {1, 2, 3};
  auto whole = raw_since(buffer, 0);
  EXPECT_EQ(whole.samples, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(whole.total, 3u);
  auto nothing = raw_since(buffer, 10);
  EXPECT_TRUE(nothing.samples.empty());
  EXPECT_EQ(nothing.total, 3u);

  std::vector<float> seen;
  // Each returned total becomes the next offset; step 0 appends nothing and picks up the first
  // three samples.
  std::uint64_t offset = 0;
  for (int step = 0; step < 5; ++step) {
    for (int k = 0; k < step; ++k) buffer->samples.push_back(static_cast<float>(10 * step + k));
    auto part = raw_since(buffer, offset);
    seen.insert(seen.end(), part.samples.begin(), part.samples.end());
    offset = part.total;
  }
  EXPECT_EQ(seen, buffer->samples);
  // The offset is 13 by now (3 + 1 + 2 + 3 + 4), yet the total follows the emptied buffer.
  buffer->samples = {};
  EXPECT_EQ(raw_since(buffer, offset).total, 0u);
}

}  // namespace
}  // namespace korin::audio
