/*
 * Exercises the path from a shared sample buffer to a speech decision: the readers that convert
 * parts of the buffer to 16 kHz mono, the energy gate that weighs a voiced verdict against a noise
 * floor, and the conversion to detector samples. A gate keeps a reference to the buffer and its
 * own scratch data, so the tests append to the buffer after building the gate and then inspect the
 * scratch for the floor and the converted window. Format and channel selection for devices is
 * covered at the end.
 */
#include "korin/audio/speech_gate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "korin/audio/convert.hpp"
#include "korin/audio/devices.hpp"

namespace korin::audio {
namespace {

using namespace std::chrono_literals;

// Reserves the larger of the two sizes before copying, so a test that later appends up to that
// capacity does not move the samples.
SharedSamples buffer_of(std::vector<float> samples, std::size_t capacity = 0) {
  auto b = make_shared_samples();
  b->samples.reserve(std::max(capacity, samples.size()));
  b->samples.insert(b->samples.end(), samples.begin(), samples.end());
  return b;
}

// The gate shares the buffer with the caller, so samples added to it afterwards are visible to the
// gate. EXPECT is used because ASSERT only works in functions that return void.
SpeechGate gate_over(const SharedSamples& b, std::uint32_t rate, std::uint16_t channels) {
  auto g = speech_gate_over(b, rate, channels, 30s);
  EXPECT_TRUE(g.has_value());
  return std::move(*g);
}

// A linear congruential generator, so the same seed gives the same samples on every run. The 16
// bits taken from the state map 0 to -amplitude and 32768 to 0, which keeps values in [-amplitude,
// amplitude).
std::vector<float> noise(std::size_t n, float amplitude, unsigned seed = 1) {
  std::vector<float> v(n);
  for (auto& x : v) {
    seed = seed * 1103515245u + 12345u;
    x = amplitude * (static_cast<float>((seed >> 8) & 0xFFFF) / 32768.0f - 1.0f);
  }
  return v;
}

// Spoken words from espeak-ng at the requested rate and channel count, as f32.
std::vector<float> speech(std::uint32_t rate, int channels) {
  // The process id keeps test processes that run at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("korin-speech-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto wav = dir / "s.wav", raw = dir / "s.raw";
  std::string cmd = "espeak-ng -w " + wav.string() + " 'hello there, this is a dictation test of the speech gate'" +
                    " && sox " + wav.string() + " -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
                    " -e floating-point -b 32 -t raw " + raw.string();
  // An empty result tells the caller that a tool is absent or failed; callers assert on the size
  // before using the samples.
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  // The division rounds down, so the copy below never reads past the bytes of the last whole
  // float.
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  std::filesystem::remove_all(dir);
  return out;
}

// A voiced window is speech when its level reaches max(floor, 0.002) times the margin, and it
// leaves the floor alone. An unvoiced window is never speech and moves the floor 5 % of the way to
// its level: 0.01 and 0.03 give 0.011. For a level of -1 the same step gives -0.0405, which is
// clamped to 0.
TEST(EnergyGate, FloorArithmetic) {
  struct Case {
    std::optional<float> floor;
    bool voiced;
    float rms;
    bool want;
    std::optional<float> floor_after;
  } cases[] = {
      {std::nullopt, true, 0.0001f, true, std::nullopt},  // no floor yet: any voiced level is speech
      {0.001f, true, 0.004f, true, 0.001f},               // the 0.002 minimum: threshold 0.004, reached exactly
      {0.001f, true, 0.0039f, false, 0.001f},
      {0.01f, true, 0.02f, true, 0.01f},
      {0.01f, true, 0.0199f, false, 0.01f},
      {0.01f, false, 0.03f, false, 0.01f + (0.03f - 0.01f) * 0.05f},
      {std::nullopt, false, 0.03f, false, 0.03f},
      {0.01f, false, -1.0f, false, 0.0f},  // never below zero
  };
  for (const auto& c : cases) {
    EnergyGate g{c.floor, 2.0f};
    EXPECT_EQ(g.judge(c.voiced, c.rms), c.want) << c.rms;
    EXPECT_EQ(g.noise_floor, c.floor_after) << c.rms;
  }
  // The table repeats the update formula to match it exactly; this checks the result against a
  // plain decimal as well.
  EnergyGate moved{0.01f, 2.0f};
  moved.judge(false, 0.03f);
  EXPECT_NEAR(*moved.noise_floor, 0.011f, 1e-7f);
}

// Only a finite number above zero that fills the whole trimmed text is taken; everything else
// gives 2.0, including 1e60, which a float cannot hold. Literals are split after a hex escape
// because the escape would otherwise swallow the digits that follow it.
TEST(EnergyGate, MarginParsing) {
  struct Case {
    std::optional<std::string_view> text;
    float want;
  } cases[] = {
      {std::nullopt, 2.0f},
      {"3.5", 3.5f},
      {"  3.5\t", 3.5f},
      {"\xE2\x80\x83"
       "1.25\xC2\xA0",
       1.25f},
      {"+4", 4.0f},
      {"1e1", 10.0f},
      {"0", 2.0f},
      {"-1", 2.0f},
      {"abc", 2.0f},
      {"inf", 2.0f},
      {"nan", 2.0f},
      {"", 2.0f},
      {"   ", 2.0f},
      {"3.5x", 2.0f},
      {"\xFF"
       "3",
       2.0f},
      {"1e60", 2.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_snr_margin(c.text), c.want) << (c.text ? *c.text : "<unset>");
  // Not Unicode: overlong forms, a surrogate, a value past U+10FFFF. Each gives the default,
  // and an overlong encoding of a space is not trimmed as one.
  for (std::string_view bytes : {"\xC0\xA0"
                                 "3.5",
                                 "3.5\xC0\xA0",
                                 "\xE0\x80\xA0"
                                 "3",
                                 "\xED\xA0\x80"
                                 "3",
                                 "3\xF4\x90\x80\x80"}) {
    EXPECT_EQ(parse_snr_margin(bytes), 2.0f) << testing::PrintToString(bytes);
  }

  // The variable must be read on each call: a value cached by the first call would break the check
  // after unsetenv.
  setenv("KORIN_VAD_SNR_MARGIN", " 3.5 ", 1);
  EXPECT_EQ(energy_gate_from_env().snr_margin, 3.5f);
  unsetenv("KORIN_VAD_SNR_MARGIN");
  EXPECT_EQ(energy_gate_from_env().snr_margin, 2.0f);
  EXPECT_FALSE(energy_gate_from_env().noise_floor.has_value());
}

// The scale is 32767 and the fraction is cut towards zero, so 0.5 gives 16383.5 and then 16383.
// Values beyond ±1 are clamped first, and NaN becomes 0, since converting either directly to an
// integer is undefined.
TEST(VadSample, DefinedForEveryFloat) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float x;
    std::int16_t want;
  } cases[] = {{0.0f, 0},       {0.5f, 16383}, {-0.5f, -16383}, {1.0f, 32767},      {-1.0f, -32767},    {7.0f, 32767},
               {-7.0f, -32767}, {inf, 32767},  {-inf, -32767},  {std::nanf(""), 0}, {-std::nanf(""), 0}};
  for (const auto& c : cases) EXPECT_EQ(to_vad_sample(c.x), c.want) << c.x;
}

// The readers agree with converting the whole buffer, for every rate, layout and window.
TEST(Readers, WindowsAreSlicesOfTheWholeConversion) {
  struct Layout {
    std::uint32_t rate;
    std::uint16_t channels;
  } layouts[] = {{48000, 2}, {44100, 1}, {44100, 2}, {16000, 1}, {8000, 1}, {32000, 3}, {22050, 2}};
  for (const auto& l : layouts) {
    auto raw = noise(static_cast<std::size_t>(l.rate / 10) * l.channels + 1, 0.5f);  // 100 ms plus a partial frame
    auto b = buffer_of(raw);
    auto g = gate_over(b, l.rate, l.channels);
    const auto whole = to_mono_16k(raw, l.rate, l.channels);
    const std::uint64_t n = whole.size();
    struct Window {
      // Covers the whole range, a single sample, inner slices, a window cut short by the end,
      // starts at and past the end, and a zero length.
      std::uint64_t start, max;
    } windows[] = {{0, UINT64_MAX}, {0, 1}, {1, 7}, {n / 3, n / 2}, {n - 1, 5}, {n, 5}, {n + 9, 5}, {5, 0}};
    for (const auto& w : windows) {
      auto got = window_16k(g, w.start, w.max);
      // The total is the length of the whole conversion, whatever part was asked for.
      EXPECT_EQ(got.total, n);
      const auto s = std::min(w.start, n);
      // Saturates instead of adding, because s + max could wrap: 5 + UINT64_MAX would come out as
      // 4.
      const auto e = std::min(w.max > UINT64_MAX - s ? UINT64_MAX : s + w.max, n);
      std::vector<float> want(whole.begin() + static_cast<std::ptrdiff_t>(s),
                              whole.begin() + static_cast<std::ptrdiff_t>(e));
      EXPECT_EQ(got.samples, want) << l.rate << "/" << l.channels << " start " << w.start << " max " << w.max;
      auto since = samples_since_16k(g, w.start);
      EXPECT_EQ(since.total, n);
      EXPECT_EQ(since.samples, std::vector<float>(whole.begin() + static_cast<std::ptrdiff_t>(s), whole.end()));
    }
  }
}

TEST(Readers, EmptyBuffer) {
  auto b = buffer_of({}, 100);
  auto g = gate_over(b, 48000, 2);
  EXPECT_EQ(window_16k(g, 0, 10).total, 0u);
  EXPECT_TRUE(window_16k(g, 0, 10).samples.empty());
  EXPECT_EQ(samples_since_16k(g, 0).total, 0u);
  auto vad = Vad::create();
  ASSERT_TRUE(vad.has_value());
  EXPECT_FALSE(speech_in_tail(g, *vad, 150));
  // No data is not the same as silence: an empty window must leave the floor unset, while a silent
  // one sets it to 0.
  EXPECT_FALSE(g.scratch->data.energy.noise_floor.has_value());
  // Fewer samples than one frame: nothing to read either.
  b->samples.push_back(0.5f);
  EXPECT_EQ(window_16k(g, 0, 10).total, 0u);
}

TEST(SpeechInTail, SpeechAndSilence) {
  auto vad = Vad::create();
  ASSERT_TRUE(vad.has_value());
  auto words = speech(48000, 2);
  ASSERT_GT(words.size(), 48000u * 2) << "espeak-ng and sox are needed";
  auto b = buffer_of({}, words.size());
  auto g = gate_over(b, 48000, 2);
  int speech_windows = 0;
  // 14 400 samples are 7 200 stereo frames, or 150 ms, so each pass judges just the part it
  // appended. A shorter remainder is left out.
  for (std::size_t pos = 0; pos + 14400 <= words.size(); pos += 14400) {
    b->samples.insert(b->samples.end(), words.begin() + static_cast<std::ptrdiff_t>(pos),
                      words.begin() + static_cast<std::ptrdiff_t>(pos + 14400));
    speech_windows += speech_in_tail(g, *vad, 150) ? 1 : 0;
  }
  EXPECT_GE(speech_windows, 5);

  auto silent = buffer_of(std::vector<float>(48000 * 2, 0.0f));
  auto sg = gate_over(silent, 48000, 2);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(speech_in_tail(sg, *vad, 150));
  EXPECT_EQ(sg.scratch->data.energy.noise_floor, 0.0f);
}

TEST(SpeechInTail, WindowSizesAndFloorUpdates) {
  auto vad = Vad::create();
  ASSERT_TRUE(vad.has_value());
  // 150 ms at 48 kHz stereo: the newest 14 400 native samples, 2 400 at 16 kHz (7 frames).
  auto b = buffer_of(std::vector<float>(14400 + 600, 0.0f));
  auto g = gate_over(b, 48000, 2);
  EXPECT_FALSE(speech_in_tail(g, *vad, 150));
  EXPECT_EQ(g.scratch->data.energy.noise_floor, 0.0f);  // the first unvoiced window sets the floor
  EXPECT_EQ(g.scratch->data.pcm16k.size(), 2400u);

  // 44.1 kHz mono: 6 615 native samples give 2 400 at 16 kHz too.
  auto m = buffer_of(std::vector<float>(10000, 0.0f));
  auto gm = gate_over(m, 44100, 1);
  EXPECT_FALSE(speech_in_tail(gm, *vad, 150));
  EXPECT_EQ(gm.scratch->data.pcm16k.size(), 2400u);

  // Shorter than one 20 ms frame: never speech, but the floor still moves.
  auto words = speech(16000, 1);
  ASSERT_FALSE(words.empty());
  auto s = buffer_of(words);
  auto gs = gate_over(s, 16000, 1);
  // Cutting the buffer just before the loudest sample makes the newest 10 ms likely to be loud. At
  // least 160 samples stay, which is 10 ms at 16 kHz and half a 20 ms frame.
  const std::size_t loud = static_cast<std::size_t>(std::max_element(words.begin(), words.end()) - words.begin());
  s->samples.resize(std::max<std::size_t>(loud, 160));
  EXPECT_FALSE(speech_in_tail(gs, *vad, 10));
  ASSERT_TRUE(gs.scratch->data.energy.noise_floor.has_value());
  EXPECT_GT(*gs.scratch->data.energy.noise_floor, 0.0f);

  // A fork starts without a floor.
  auto fork = fork_speech_gate(g);
  ASSERT_TRUE(fork.has_value());
  EXPECT_FALSE(fork->scratch->data.energy.noise_floor.has_value());
  // The fork has its own scratch with the same reserved size but reads the same buffer, so two
  // gates can follow one recording with separate floors.
  EXPECT_EQ(fork->scratch->data.native.capacity(), g.scratch->data.native.capacity());
  EXPECT_NE(fork->scratch, g.scratch);
  EXPECT_EQ(fork->buffer, g.buffer);
}

TEST(SpeechInTail, NonFiniteWindowLeavesTheFloor) {
  auto vad = Vad::create();
  ASSERT_TRUE(vad.has_value());
  for (float bad : {std::numeric_limits<float>::infinity(), std::nanf("")}) {
    auto b = buffer_of(std::vector<float>(4800, 0.01f));
    auto g = gate_over(b, 16000, 1);
    g.scratch->data.energy.noise_floor = 0.01f;
    // The 150 ms tail covers samples 2400 to 4799, so the bad one lies inside it. Blended into the
    // floor, it would leave a value that no later update could bring back to a finite number.
    b->samples[4000] = bad;
    EXPECT_FALSE(speech_in_tail(g, *vad, 150));
    EXPECT_EQ(g.scratch->data.energy.noise_floor, 0.01f);
  }
}

// The order of the supported list does not matter: F32 wins although I16 comes first. The channel
// count is 2 clamped to the given range, so 1 to 1 gives 1 and 4 to 8 gives 4.
TEST(Formats, ChoiceOrderAndChannelClamp) {
  using F = SampleFormat;
  struct Case {
    std::vector<F> supported;
    std::optional<F> want;
  } cases[] = {
      {{F::I16, F::F32, F::U16}, F::F32}, {{F::U16, F::I16}, F::I16}, {{F::U16, F::I32}, F::U16},
      {{F::I32, F::U8}, F::U8},           {{F::I32}, F::I32},         {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_format(c.supported), c.want);
  EXPECT_EQ(choose_channels(1, 1u << 30), 2);
  EXPECT_EQ(choose_channels(1, 1), 1);
  EXPECT_EQ(choose_channels(4, 8), 4);
  EXPECT_EQ(format_name(F::I32), "I32");
  EXPECT_EQ(format_name(F::F64), "F64");
}

}  // namespace
}  // namespace korin::audio
