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

#include "korin/core/log.hpp"
#include "korin/stt/engine.hpp"
#include "whisper_baseline.hpp"

namespace {

using namespace korin;
using Clock = std::chrono::steady_clock;
using namespace korin::bench;

// Both engine benchmarks load with this, so the load being timed uses the same settings as the
// pass comparison.
stt::SttConfig tiny_config() {
  stt::SttConfig config = stt::default_stt_config();
  config.model_path = tiny_model();
  config.n_threads = kThreads;
  return config;
}

void BM_FinalPassVsWhisperFull(benchmark::State& st) {
  log::set_filter("off");
  auto engine = stt::load_whisper_engine(tiny_config());
  if (!engine) {
    st.SkipWithError(engine.error().text().c_str());
    return;
  }
  BareWhisper bare;
  const auto samples = audio(static_cast<int>(st.range(0)));
  double engine_s = 0, bare_s = 0;
  bool engine_first = true;
  for (auto _ : st) {
    // Both sides get their fresh state before any clock starts, so the reset cost stays out of e
    // and b and only the passes are compared.
    if (!stt::reset_state_locked(**engine, stt::TranscribeMode::Final)) st.SkipWithError("engine reset failed");
    bare.fresh_state();
    double e = 0, b = 0;
    for (int k = 0; k < 2; ++k) {
      // With engine_first true, k = 0 gives true == true and runs the engine, then k = 1 gives
      // false == true and runs the bare pass; with it false the two swap. Either way each side
      // runs once per iteration.
      const bool run_engine = (k == 0) == engine_first;
      const auto t0 = Clock::now();
      if (run_engine) {
        // r is local to this branch and is destroyed before the closing clock read, so releasing
        // the result counts towards e.
        auto r = stt::transcribe(**engine, samples, nullptr, stt::TranscribeMode::Final);
        if (!r) st.SkipWithError(r.error().text().c_str());
        benchmark::DoNotOptimize(r);
      } else {
        benchmark::DoNotOptimize(bare.run(samples));
      }
      (run_engine ? e : b) = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    engine_first = !engine_first;  // alternate so drift hits both sides alike
    engine_s += e;
    bare_s += b;
    // Only the engine's pass is reported as the iteration time; the bare pass shows up in the
    // counters alone.
    st.SetIterationTime(e);
  }
  st.counters["engine_ms"] = benchmark::Counter(engine_s * 1e3 / double(st.iterations()));
  st.counters["whisper_ms"] = benchmark::Counter(bare_s * 1e3 / double(st.iterations()));
  // Ratio of the summed times, not a mean of per-iteration ratios, so a slow iteration weighs
  // more.
  st.counters["ratio"] = benchmark::Counter(engine_s / bare_s);
}
// An even iteration count lets each side go first equally often: twice in four.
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
    // The result goes out of scope at the end of the body, so its destruction is timed along with
    // the load.
    auto engine = stt::load_whisper_engine(tiny_config());
    if (!engine) st.SkipWithError(engine.error().text().c_str());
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
    // The no_state variant leaves out the context's built-in state, so the two created below are
    // the only ones paid for.
    whisper_context* ctx = whisper_init_from_file_with_params_no_state(tiny_model().c_str(), cp);
    whisper_state* a = whisper_init_state(ctx);
    whisper_state* b = whisper_init_state(ctx);
    // The frees sit inside the timed loop too, as the engine's cleanup does in the load benchmark
    // above.
    whisper_free_state(a);
    whisper_free_state(b);
    whisper_free(ctx);
  }
}
BENCHMARK(BM_WhisperInitAlone)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
