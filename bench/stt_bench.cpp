// The engine's own cost around a Whisper pass: a final pass through SttEngine against
// whisper_full_with_state alone, same model (synthetic, real tiny dimensions), same audio,
// same parameters and threads, timed alternately in one process. Also the model load.
#include <benchmark/benchmark.h>
#include <whisper.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include "../tests/fixtures/whisper_model.hpp"
#include "korin/core/log.hpp"
#include "korin/stt/engine.hpp"

namespace {

using namespace korin;
using Clock = std::chrono::steady_clock;

// KORIN_BENCH_THREADS overrides the thread count of both sides (default 4).
const std::uint32_t kThreads = [] {
  const char* v = std::getenv("KORIN_BENCH_THREADS");
  return v != nullptr && std::atoi(v) > 0 ? static_cast<std::uint32_t>(std::atoi(v)) : 4u;
}();

std::vector<float> audio(int seconds) {
  std::vector<float> out(static_cast<std::size_t>(seconds) * 16000);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    out[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 0.7 * t)) +
                                0.05 * std::sin(2 * M_PI * 1800 * t));
  }
  return out;
}

const std::filesystem::path& tiny_model() {
  static const auto path = korin::testing::synthetic_whisper_model(korin::testing::SyntheticModel::Tiny);
  return path;
}

stt::SttConfig tiny_config() {
  stt::SttConfig config = stt::default_stt_config();
  config.model_path = tiny_model();
  config.n_threads = kThreads;
  return config;
}

// whisper.cpp on its own, with the parameters of a final pass.
struct BareWhisper {
  whisper_context* ctx = nullptr;
  whisper_state* state = nullptr;

  BareWhisper() {
    whisper_context_params cp = whisper_context_default_params();
    cp.use_gpu = false;
    cp.flash_attn = false;
    ctx = whisper_init_from_file_with_params_no_state(tiny_model().c_str(), cp);
    if (ctx == nullptr || (state = whisper_init_state(ctx)) == nullptr) throw std::runtime_error("bare whisper load");
  }
  ~BareWhisper() {
    whisper_free_state(state);
    whisper_free(ctx);
  }

  // A new state, as the engine's reset gives: sampling at a fallback temperature draws from
  // the state's generator, so both sides must start from the same one to do the same work.
  void fresh_state() {
    whisper_free_state(state);
    state = whisper_init_state(ctx);
    if (state == nullptr) throw std::runtime_error("bare whisper state");
  }

  int run(const std::vector<float>& samples) {
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.greedy.best_of = 1;
    p.n_threads = kThreads;
    p.no_context = true;
    p.print_special = p.print_progress = p.print_realtime = p.print_timestamps = false;
    p.suppress_blank = true;
    const int rc = whisper_full_with_state(ctx, state, p, samples.data(), static_cast<int>(samples.size()));
    std::string text;
    for (int i = 0; i < whisper_full_n_segments_from_state(state); ++i) {
      text += whisper_full_get_segment_text_from_state(state, i);
    }
    benchmark::DoNotOptimize(text);
    return rc;
  }
};

void BM_FinalPassVsWhisperFull(benchmark::State& st) {
  log::set_filter("off");
  auto engine = stt::load_whisper_engine(tiny_config());
  if (!engine) {
    st.SkipWithError(fmt_pipeline_error(engine.error()).c_str());
    return;
  }
  BareWhisper bare;
  const auto samples = audio(static_cast<int>(st.range(0)));
  double engine_s = 0, bare_s = 0;
  bool engine_first = true;
  for (auto _ : st) {
    if (!stt::reset_state_locked(**engine, stt::TranscribeMode::Final)) st.SkipWithError("engine reset failed");
    bare.fresh_state();
    double e = 0, b = 0;
    for (int k = 0; k < 2; ++k) {
      const bool run_engine = (k == 0) == engine_first;
      const auto t0 = Clock::now();
      if (run_engine) {
        auto r = stt::transcribe(**engine, samples, nullptr, stt::TranscribeMode::Final);
        if (!r) st.SkipWithError(fmt_pipeline_error(r.error()).c_str());
        benchmark::DoNotOptimize(r);
      } else if (bare.run(samples) != 0) {
        st.SkipWithError("whisper_full failed");
      }
      (run_engine ? e : b) = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    engine_first = !engine_first;  // alternate so drift hits both sides alike
    engine_s += e;
    bare_s += b;
    st.SetIterationTime(e);
  }
  st.counters["engine_ms"] = benchmark::Counter(engine_s * 1e3 / double(st.iterations()));
  st.counters["whisper_ms"] = benchmark::Counter(bare_s * 1e3 / double(st.iterations()));
  st.counters["ratio"] = benchmark::Counter(engine_s / bare_s);
}
BENCHMARK(BM_FinalPassVsWhisperFull)
    ->Arg(2)
    ->Arg(10)
    ->Arg(30)
    ->Iterations(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_LoadTinyModel(benchmark::State& st) {
  log::set_filter("off");
  for (auto _ : st) {
    auto engine = stt::load_whisper_engine(tiny_config());
    if (!engine) st.SkipWithError(fmt_pipeline_error(engine.error()).c_str());
    benchmark::DoNotOptimize(engine);
  }
}
BENCHMARK(BM_LoadTinyModel)->Iterations(5)->Unit(benchmark::kMillisecond);

// The same load without the engine: context and two states straight from whisper.cpp.
void BM_WhisperInitAlone(benchmark::State& st) {
  for (auto _ : st) {
    whisper_context_params cp = whisper_context_default_params();
    cp.use_gpu = false;
    cp.flash_attn = false;
    whisper_context* ctx = whisper_init_from_file_with_params_no_state(tiny_model().c_str(), cp);
    whisper_state* a = whisper_init_state(ctx);
    whisper_state* b = whisper_init_state(ctx);
    whisper_free_state(a);
    whisper_free_state(b);
    whisper_free(ctx);
  }
}
BENCHMARK(BM_WhisperInitAlone)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
