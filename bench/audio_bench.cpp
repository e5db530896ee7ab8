// Audio hot paths: the speech test of the newest 150 ms against the bare detector on the same
// frames, conversion of 48 kHz stereo to 16 kHz mono, and a 12 s preview window read from
// recordings of growing length (its cost should not grow with them).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <span>
#include <vector>

#include "korin/audio/convert.hpp"
#include "korin/audio/speech_gate.hpp"
#include "paired_ratio.hpp"

namespace {

using namespace korin::audio;

std::vector<float> test_signal(std::size_t n) {
  std::vector<float> v(n);
  unsigned seed = 7;
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    const float noise = static_cast<float>((seed >> 8) & 0xFFFF) / 65536.0f - 0.5f;
    v[i] = 0.3f * std::sin(static_cast<float>(i) * 0.037f) * std::sin(static_cast<float>(i) * 0.0003f) + 0.05f * noise;
  }
  return v;
}

SpeechGate gate_for(std::size_t seconds, std::uint32_t rate, std::uint16_t channels) {
  auto buffer = make_shared_samples();
  buffer->samples = test_signal(seconds * rate * channels);
  auto gate = speech_gate_over(buffer, rate, channels, std::chrono::seconds(seconds));
  if (!gate) std::abort();
  return std::move(*gate);
}

void BM_SpeechInTail150ms(benchmark::State& state) {
  auto gate = gate_for(5, 48000, 2);
  auto vad = Vad::create();
  if (!vad) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(speech_in_tail(gate, *vad, 150));
}
BENCHMARK(BM_SpeechInTail150ms);

// The detector alone on the seven 20 ms frames a 150 ms window holds.
void BM_BareVad150ms(benchmark::State& state) {
  const auto recording = test_signal(5 * 48000 * 2);  // the gate's recording: its newest 14 400 samples
  auto pcm16k = to_mono_16k(std::span(recording).last(14400), 48000, 2);
  std::vector<std::int16_t> frames;
  for (float x : pcm16k) frames.push_back(to_vad_sample(x));
  auto vad = Vad::create();
  if (!vad) std::abort();
  for (auto _ : state) {
    int voiced = 0;
    for (std::size_t f = 0; f + Vad::kFrame <= frames.size(); f += Vad::kFrame)
      voiced += vad->process(std::span<const std::int16_t, Vad::kFrame>(frames.data() + f, Vad::kFrame));
    benchmark::DoNotOptimize(voiced);
  }
}
BENCHMARK(BM_BareVad150ms);

// The two above in alternating pairs: median of the per-pair ratios gate / bare (target 1.2).
void BM_SpeechInTailOverBareVad150ms(benchmark::State& state) {
  auto gate = gate_for(5, 48000, 2);
  const auto recording = test_signal(5 * 48000 * 2);
  auto pcm16k = to_mono_16k(std::span(recording).last(14400), 48000, 2);
  std::vector<std::int16_t> frames;
  for (float x : pcm16k) frames.push_back(to_vad_sample(x));
  auto vad = Vad::create();
  auto bare_vad = Vad::create();
  if (!vad || !bare_vad) std::abort();
  auto ours = [&] { benchmark::DoNotOptimize(speech_in_tail(gate, *vad, 150)); };
  auto bare = [&] {
    int voiced = 0;
    for (std::size_t f = 0; f + Vad::kFrame <= frames.size(); f += Vad::kFrame)
      voiced += bare_vad->process(std::span<const std::int16_t, Vad::kFrame>(frames.data() + f, Vad::kFrame));
    benchmark::DoNotOptimize(voiced);
  };
  korin::bench::PairedRatio r;
  for (auto _ : state) r = korin::bench::paired_ratio(ours, bare, 41, 500);
  state.counters["gate_us"] = r.a_us;
  state.counters["bare_us"] = r.b_us;
  state.counters["ratio_median"] = r.median_ratio;
}
BENCHMARK(BM_SpeechInTailOverBareVad150ms)->Iterations(1)->Unit(benchmark::kMillisecond);

// One second of 48 kHz stereo per iteration; "realtime" is seconds of audio per second.
void BM_ToMono16k48kStereo(benchmark::State& state) {
  auto input = test_signal(48000 * 2);
  for (auto _ : state) benchmark::DoNotOptimize(to_mono_16k(input, 48000, 2));
  state.counters["realtime"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ToMono16k48kStereo);

// The newest 12 s of a recording of range(0) seconds, as the live preview reads it.
void BM_Window16kLast12s(benchmark::State& state) {
  const auto seconds = static_cast<std::size_t>(state.range(0));
  auto gate = gate_for(seconds, 48000, 2);
  const std::uint64_t start = (seconds - 12) * 16000;
  for (auto _ : state) benchmark::DoNotOptimize(window_16k(gate, start, 192000));
}
BENCHMARK(BM_Window16kLast12s)->Arg(30)->Arg(300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
