// The one-pass conversion of the speech test must give exactly what the two conversion steps
// give, including the four- and eight-sample paths and non-finite samples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "korin/audio/convert.hpp"
#include "korin/audio/speech_gate.hpp"
#include "mono16k.hpp"

namespace korin::audio {
namespace {

using namespace std::chrono_literals;

std::vector<float> mixed_signal(std::size_t n, unsigned seed) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    v[i] = static_cast<float>((seed >> 8) & 0xFFFF) / 16384.0f - 2.0f;  // beyond [-1, 1] too
  }
  // Non-finite and signed-zero samples at positions that the vector paths read as right-hand
  // neighbours, as left-hand ones and as unused third frames.
  const float specials[] = {inf, -inf, std::nanf(""), -0.0f, 1e30f};
  for (std::size_t k = 0; k < std::size(specials) && n > 0; ++k) v[(37 * k + 11) % n] = specials[k];
  return v;
}

// Bit for bit, signed zeros included; NaN payloads carry no meaning.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return false;
  }
  return true;
}

struct Collect {
  std::vector<float>* out;
  void operator()(std::size_t i, float x) {
    EXPECT_EQ(i, out->size());
    out->push_back(x);
  }
};

struct CollectEight : Collect {
  void eight(std::size_t i, detail::F4 a, detail::F4 b) {
    for (int k = 0; k < 4; ++k) (*this)(i + static_cast<std::size_t>(k), a[k]);
    for (int k = 0; k < 4; ++k) (*this)(i + 4 + static_cast<std::size_t>(k), b[k]);
  }
};

TEST(OnePassConversion, EqualsDownmixThenResampleBitForBit) {
  struct Layout {
    std::uint32_t rate;
    std::uint16_t channels;
  } layouts[] = {{48000, 2}, {48000, 1}, {48000, 3}, {44100, 2}, {32000, 2}, {16000, 2},
                 {16000, 1}, {8000, 1},  {22050, 0}, {96000, 2}, {11025, 2}};
  // Lengths around the eight-sample blocks of 48 kHz stereo (24 frames each, 23 needed).
  const std::size_t lengths[] = {0, 1, 2, 5, 45, 46, 47, 48, 50, 94, 96, 14400, 14401};
  for (const auto& l : layouts) {
    for (std::size_t n : lengths) {
      const auto in = mixed_signal(n, static_cast<unsigned>(n + l.rate));
      const auto want = to_mono_16k(in, l.rate, l.channels);
      std::vector<float> scalar, eights;
      detail::for_each_16k(in.data(), in.size(), l.channels, l.rate, Collect{&scalar});
      detail::for_each_16k(in.data(), in.size(), l.channels, l.rate, CollectEight{{&eights}});
      EXPECT_TRUE(same_bits(scalar, want)) << l.rate << "/" << l.channels << " n " << n;
      EXPECT_TRUE(same_bits(eights, want)) << l.rate << "/" << l.channels << " n " << n;
    }
  }
}

// The speech test's own work lists hold the conversion of the newest window and its detector
// samples, whatever path produced them.
TEST(OnePassConversion, SpeechTestWorksOnTheExactWindow) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::uint32_t ms;
  } cases[] = {{48000, 2, 150}, {48000, 2, 10}, {44100, 1, 150}, {16000, 1, 150}, {48000, 6, 150}};
  for (const auto& c : cases) {
    auto buffer = make_shared_samples();
    buffer->samples = mixed_signal(static_cast<std::size_t>(c.rate) * c.channels / 2, c.rate + c.ms);
    auto gate = speech_gate_over(buffer, c.rate, c.channels, 5s);
    ASSERT_TRUE(gate.has_value());
    auto vad = Vad::create();
    ASSERT_TRUE(vad.has_value());
    speech_in_tail(*gate, *vad, c.ms);

    const std::size_t window = c.channels * (static_cast<std::size_t>(c.ms) * c.rate / 1000);
    const std::vector<float> tail(buffer->samples.end() - static_cast<std::ptrdiff_t>(window), buffer->samples.end());
    const auto want = to_mono_16k(tail, c.rate, c.channels);
    const auto& d = gate->scratch->data;
    EXPECT_TRUE(same_bits(d.pcm16k, want)) << c.rate << "/" << c.channels << " " << c.ms << " ms";
    ASSERT_EQ(d.pcm_i16.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(d.pcm_i16[i], to_vad_sample(want[i])) << i << ": " << want[i];
  }
}

}  // namespace
}  // namespace korin::audio
