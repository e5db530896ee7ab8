// What the Whisper benchmarks share: the thread count, a test signal, the synthetic model of
// real tiny dimensions, and whisper.cpp on its own with the parameters of a final pass.
#pragma once

#include <benchmark/benchmark.h>
#include <whisper.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "../tests/fixtures/whisper_model.hpp"

namespace korin::bench {

// KORIN_BENCH_THREADS overrides the thread count of every side (default 4, the engine's).
inline const std::uint32_t kThreads = [] {
  const char* v = std::getenv("KORIN_BENCH_THREADS");
  return v != nullptr && std::atoi(v) > 0 ? static_cast<std::uint32_t>(std::atoi(v)) : 4u;
}();

// A voiced, slowly modulated signal: the decoder has something to chew on.
inline std::vector<float> audio(int seconds) {
  std::vector<float> out(static_cast<std::size_t>(seconds) * 16000);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    out[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 0.7 * t)) +
                                0.05 * std::sin(2 * M_PI * 1800 * t));
  }
  return out;
}

inline const std::filesystem::path& tiny_model() {
  static const auto path = korin::testing::synthetic_whisper_model(korin::testing::SyntheticModel::Tiny);
  return path;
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
  BareWhisper(const BareWhisper&) = delete;
  BareWhisper& operator=(const BareWhisper&) = delete;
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

  std::string run(const std::vector<float>& samples) {
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.greedy.best_of = 1;
    p.n_threads = static_cast<int>(kThreads);
    p.no_context = true;
    p.print_special = p.print_progress = p.print_realtime = p.print_timestamps = false;
    p.suppress_blank = true;
    if (whisper_full_with_state(ctx, state, p, samples.data(), static_cast<int>(samples.size())) != 0) {
      throw std::runtime_error("whisper_full failed");
    }
    std::string text;
    for (int i = 0; i < whisper_full_n_segments_from_state(state); ++i) {
      text += whisper_full_get_segment_text_from_state(state, i);
    }
    return text;
  }
};

}  // namespace korin::bench
