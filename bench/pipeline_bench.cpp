// Release-to-final-text of a dictation run: the stt_ms of the run's own
// "[timing] stage=dictation" line against whisper_full_with_state alone, with the same
// synthetic model of real tiny dimensions, the same audio, parameters and threads, timed in
// turn in one process. A third side, the engine's reset and pass called on the same pool,
// tells the engine's share of any difference from the run's. The run has no injector and
// no polishing, as with `--print-only --no-polish`, so its stt_ms is the time from the
// release's hand-off to the final text.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "korin/core/log.hpp"
#include "korin/stt/engine.hpp"
#include "paired_ratio.hpp"
#include "pipeline/dictation_run.hpp"
#include "runtime/runtime.hpp"
#include "whisper_baseline.hpp"

namespace {

using namespace korin;
using Clock = std::chrono::steady_clock;
using namespace korin::bench;

// Standard output of the code between construction and take(): the run writes its lines
// straight to file descriptor 1.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::cout.flush();
    std::fflush(stdout);
    file_ = ::memfd_create("run-stdout", 0);
    saved_ = ::dup(STDOUT_FILENO);
    if (file_ < 0 || saved_ < 0 || ::dup2(file_, STDOUT_FILENO) < 0) throw std::runtime_error("stdout capture");
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  ~StdoutCapture() { restore(); }

  std::string take() {
    restore();
    std::string text;
    char buf[4096];
    ::lseek(file_, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(file_, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(file_);
    file_ = -1;
    return text;
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }
  int file_ = -1;
  int saved_ = -1;
};

// The value of `key=` in the run's dictation timing line.
std::optional<std::uint64_t> timing_value(const std::string& out, std::string_view key) {
  const auto line = out.find("[timing] stage=dictation ");
  if (line == std::string::npos) return std::nullopt;
  const auto at = out.find(std::string(" ") + std::string(key) + "=", line);
  if (at == std::string::npos || out.find('\n', line) < at) return std::nullopt;
  return std::strtoull(out.c_str() + at + key.size() + 2, nullptr, 10);
}

double median(std::vector<double> v) { return korin::bench::median_of(std::move(v)); }

// Milliseconds `fn` takes on the runtime's blocking pool, where the run's own pass goes.
// ggml's OpenMP workers belong to the thread that started the pass and spin for a while
// after it; a pass started right after from another thread competes with them. Running
// every side on the pool keeps that cost off the comparison, as in the daemon, where the
// passes of runs follow each other on the pool.
template <typename F>
double on_pool(daemon::Runtime& runtime, F&& fn) {
  auto done = runtime.spawn_blocking([&] {
    const auto t0 = Clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  });
  return done.get();
}

void BM_RunSttVsWhisperFull(benchmark::State& st) {
  log::set_filter("off");
  stt::SttConfig config = stt::default_stt_config();
  config.model_path = tiny_model();
  config.n_threads = kThreads;
  auto engine = stt::load_whisper_engine(config);
  if (!engine) {
    st.SkipWithError(engine.error().text().c_str());
    return;
  }
  const daemon::SharedTranscriber transcriber = *engine;
  daemon::DictationSettings tiny;
  tiny.stt_model = "tiny";
  const auto settings = std::make_shared<const daemon::DictationSettings>(std::move(tiny));
  daemon::Runtime runtime;
  BareWhisper bare;
  const auto samples = audio(static_cast<int>(st.range(0)));

  double run_ms = 0, bare_ms = 0, engine_ms = 0, run_total_ms = 0, reset_ms = 0;
  std::vector<double> run_ratios, engine_ratios;          // per iteration, against whisper.cpp alone
  const stt::CancelFlag cancel = stt::new_cancel_flag();  // as the run hands its pass one
  int rotation = 0;
  for (auto _ : st) {
    reset_ms += on_pool(runtime, [&] { bare.fresh_state(); });
    double r = 0, b = 0, e = 0;
    // Three sides in a rotating order, so drift hits them alike: the run, the engine's own
    // reset and pass on this thread, and whisper.cpp alone.
    for (int k = 0; k < 3; ++k) {
      const int side = (k + rotation) % 3;
      if (side == 0) {
        daemon::DictationRun run;
        run.settings = settings;
        run.samples = samples;
        run.engine = transcriber;
        run.fence = daemon::RunFence::make();
        StdoutCapture capture;
        const auto result = daemon::run_dictation_pipeline(runtime, std::move(run));
        const std::string out = capture.take();
        const auto stt_ms = timing_value(out, "stt_ms");
        const auto total_ms = timing_value(out, "total_ms");
        if (!result || !*result || !stt_ms || !total_ms) {
          st.SkipWithError(("the run did not complete:\n" + out).c_str());
          return;
        }
        r = static_cast<double>(*stt_ms);
        run_total_ms += static_cast<double>(*total_ms);
      } else if (side == 1) {
        e = on_pool(runtime, [&] {
          if (!stt::reset_state_locked(**engine, stt::TranscribeMode::Final)) st.SkipWithError("engine reset failed");
          benchmark::DoNotOptimize(stt::transcribe(**engine, samples, cancel, stt::TranscribeMode::Final));
        });
      } else {
        b = on_pool(runtime, [&] { benchmark::DoNotOptimize(bare.run(samples)); });
      }
    }
    rotation = (rotation + 1) % 3;
    run_ratios.push_back(r / b);
    engine_ratios.push_back(e / b);
    run_ms += r;
    bare_ms += b;
    engine_ms += e;
    st.SetIterationTime(r / 1e3);
  }
  const auto n = static_cast<double>(st.iterations());
  st.counters["run_stt_ms"] = run_ms / n;
  st.counters["run_total_ms"] = run_total_ms / n;
  st.counters["whisper_ms"] = bare_ms / n;
  st.counters["engine_ms"] = engine_ms / n;
  st.counters["ratio"] = run_ms / bare_ms;
  st.counters["overhead_ms"] = (run_ms - bare_ms) / n;
  // Medians of the per-iteration ratios: a load spike on a shared machine hits one side of
  // one iteration and would otherwise swing the ratio of the sums.
  st.counters["ratio_median"] = median(run_ratios);
  st.counters["engine_ratio_median"] = median(engine_ratios);
  // What a fresh decoding state costs; the run pays it inside its stt_ms.
  st.counters["state_reset_ms"] = reset_ms / n;
}
BENCHMARK(BM_RunSttVsWhisperFull)->Arg(2)->Arg(10)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
