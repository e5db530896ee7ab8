// Every path that turns native frames into 16 kHz samples must agree on how many there are:
// the stop of a capture, the speech test, the phrase reader and the preview window read the
// same recording and exchange positions in it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "korin/audio/convert.hpp"
#include "korin/audio/speech_gate.hpp"
#include "korin/core/sample_rate.hpp"
#include "mono16k.hpp"

namespace korin::audio {
namespace {

using namespace std::chrono_literals;

struct LengthCase {
  std::uint32_t rate;
  std::size_t frames;
  std::size_t want;  // ⌈frames / (rate / 16000)⌉ with the ratio in double precision
};

// Exact ratios, ratios with no finite binary form, and 3 s at 8008 Hz, where the double
// ratio gives one sample more than exact arithmetic would (48 000): the conversions keep it.
constexpr LengthCase kLengths[] = {
    {16000, 0, 0},       {16000, 1, 1},       {16000, 16000, 16000}, {48000, 0, 0},
    {48000, 1, 1},       {48000, 2, 1},       {48000, 3, 1},         {48000, 4, 2},
    {48000, 48000, 16000}, {44100, 1, 1},     {44100, 441, 160},     {44100, 442, 161},
    {44100, 44100, 16000}, {22050, 3, 3},     {8000, 1, 2},          {8000, 2, 4},
    {11025, 11025, 16000}, {96000, 7, 2},     {384000, 25, 2},       {8008, 24024, 48001},
};

struct Counter {
  std::size_t* n;
  void operator()(std::size_t, float) { ++*n; }
};

TEST(Length16k, EveryConversionPathAgrees) {
  for (const auto& c : kLengths) {
    for (std::uint16_t channels : {1, 2, 3}) {
      SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.frames << " frames, " << channels << " ch");
      // A trailing partial frame counts for nothing on any path.
      std::vector<float> native(c.frames * channels + (channels > 1 ? 1 : 0), 0.25f);

      EXPECT_EQ(length_at_16k(c.frames, c.rate), c.want);
      EXPECT_EQ(to_mono_16k(native, c.rate, channels).size(), c.want);
      std::vector<float> mono(c.frames, 0.25f), out;
      resample_to_16k(mono, c.rate, out);
      EXPECT_EQ(out.size(), c.want);
      std::size_t sunk = 0;
      detail::for_each_16k(native.data(), native.size(), channels, c.rate, Counter{&sunk});
      EXPECT_EQ(sunk, c.want);

      auto buffer = make_shared_samples();
      buffer->samples = native;
      auto gate = speech_gate_over(buffer, c.rate, channels, 30s);
      ASSERT_TRUE(gate.has_value());
      EXPECT_EQ(window_16k(*gate, 0, 0).total, c.want);
      EXPECT_EQ(window_16k(*gate, 0, UINT64_MAX).samples.size(), c.want);
      EXPECT_EQ(samples_since_16k(*gate, 0).total, c.want);
    }
  }
}

}  // namespace
}  // namespace korin::audio
