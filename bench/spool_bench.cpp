// Spool frame costs: sealing and writing one frame (on tmpfs, so the data sync is nearly
// free and the cipher dominates; and on the temp directory's disk, sync included), and
// reading a record back.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "recovery/spool_file.hpp"

using namespace korin::daemon;
namespace fs = std::filesystem;

namespace {

struct BenchDir {
  fs::path path;
  explicit BenchDir(const fs::path& base) {
    std::string templ = (base / "korin-spool-bench-XXXXXX").string();
    path = ::mkdtemp(templ.data()) ? fs::path(templ) : fs::temp_directory_path();
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

SharedRecoveryKey bench_key() {
  auto key = std::make_shared<RecoveryKey>();
  random_bytes(key->bytes);
  return key;
}

fs::path base_for(bool tmpfs) {
  return tmpfs && fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
}

// range(0): samples per frame (24000 = 250 ms of 48 kHz stereo); range(1): 1 for tmpfs.
void BM_AppendFrame(benchmark::State& state) {
  BenchDir dir(base_for(state.range(1) == 1));
  const RecoveryStore store{dir.path, bench_key()};
  std::vector<float> samples(static_cast<std::size_t>(state.range(0)), 0.125f);
  auto writer = create_spool(store, 48'000, 2);
  if (!writer) {
    state.SkipWithError(writer.error().text().c_str());
    return;
  }
  std::size_t frames = 0;
  for (auto _ : state) {
    if (!append_spool_frame(*writer, samples)) state.SkipWithError("append failed");
    // Keep the file from growing without bound on tmpfs.
    if (++frames == 256) {
      state.PauseTiming();
      (void)finish_spool(std::move(*writer));
      fs::remove_all(dir.path);
      fs::create_directories(dir.path);
      writer = create_spool(store, 48'000, 2);
      frames = 0;
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 4);
}
BENCHMARK(BM_AppendFrame)->Args({24'000, 1})->Args({160'000, 1})->Args({24'000, 0})->Unit(benchmark::kMicrosecond);

void BM_ReadRecord(benchmark::State& state) {
  BenchDir dir(base_for(true));
  const RecoveryStore store{dir.path, bench_key()};
  std::vector<float> chunk(24'000, 0.25f);
  auto writer = create_spool(store, 48'000, 2);
  for (int i = 0; i < 40; ++i) (void)append_spool_frame(*writer, chunk);  // 10 s of 48 kHz stereo
  auto entry = finish_spool(std::move(*writer));
  for (auto _ : state) {
    auto samples = read_spool_samples(*store.key, *entry);
    benchmark::DoNotOptimize(samples);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 40 * 24'000 * 4);
}
BENCHMARK(BM_ReadRecord)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
