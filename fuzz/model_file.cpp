// libFuzzer target: the model file check, and whisper.cpp behind it. Whatever the check
// accepts must load in whisper.cpp, context and decoding state, without an abort.
#include "korin/core/model_file.hpp"

#include <whisper.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <vector>

namespace {

void quiet(ggml_log_level, const char*, void*) {}

std::int32_t get_i32(const std::uint8_t* data, std::size_t at) {
  std::int32_t v;
  std::memcpy(&v, data + at, sizeof v);
  return v;
}

// Where the integers of the file's structure are: the header, the mel filter sizes, and each
// tensor record's n_dims, name length, type and shape. The walk stops at the first thing that
// does not add up; whatever it found so far is enough to aim at.
std::vector<std::size_t> structure_fields(const std::uint8_t* data, std::size_t size) {
  std::vector<std::size_t> out;
  std::size_t at = 4;
  auto have = [&](std::uint64_t n) { return at <= size && size - at >= n; };
  for (int i = 0; i < 13 && have(4); ++i, at += 4) out.push_back(at);
  if (out.size() < 13) return out;
  const std::uint64_t filters =
      std::uint64_t(std::uint32_t(get_i32(data, at - 8))) * std::uint64_t(std::uint32_t(get_i32(data, at - 4))) * 4;
  if (!have(filters + 4)) return out;
  at += filters;
  const std::int32_t words = get_i32(data, at);
  at += 4;
  for (std::int32_t i = 0; i < words; ++i) {
    if (!have(4)) return out;
    const std::uint32_t len = std::uint32_t(get_i32(data, at));
    if (!have(4 + std::uint64_t(len))) return out;
    at += 4 + len;
  }
  while (have(12)) {
    const std::int32_t n_dims = get_i32(data, at), name_len = get_i32(data, at + 4), type = get_i32(data, at + 8);
    for (int i = 0; i < 3; ++i) out.push_back(at + 4 * std::size_t(i));
    at += 12;
    if (n_dims < 1 || n_dims > 4 || name_len < 0 || !have(4 * std::uint64_t(n_dims))) return out;
    std::uint64_t elements = 1;
    for (std::int32_t d = 0; d < n_dims; ++d, at += 4) {
      out.push_back(at);
      elements *= std::uint64_t(std::uint32_t(get_i32(data, at)));
    }
    const std::uint64_t bytes = type == 0 ? elements * 4 : type == 1 ? elements * 2 : std::uint64_t(-1);
    if (elements > (std::uint64_t(1) << 40) || !have(std::uint64_t(name_len) + bytes)) return out;
    at += std::size_t(name_len) + bytes;
  }
  return out;
}

}  // namespace

// Most of a model is weights, where a byte flip changes nothing the check looks at: two in three
// mutations overwrite one structural integer with a value near the edges of what it may hold.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed) {
  std::minstd_rand rng(seed);
  const std::vector<std::size_t> fields = structure_fields(data, size);
  const std::uint32_t pick = rng() % 3;
  if (fields.empty() || pick == 0) return LLVMFuzzerMutate(data, size, max_size);
  // The header's fields (and the mel filter sizes) as often as all the tensor records together.
  const std::size_t header = std::min<std::size_t>(fields.size(), 13);
  const std::size_t at =
      pick == 1 || fields.size() == header ? fields[rng() % header] : fields[header + rng() % (fields.size() - header)];
  const std::uint32_t old = std::uint32_t(get_i32(data, at));  // wraps instead of overflowing
  const std::array<std::uint32_t, 12> values = {0,       1,       2,       3,       ~0u,        old + 1,
                                                old - 1, old * 2, old / 2, old * 3, 0x7fffffff, 0x80000000};
  const std::uint32_t v = rng() % 4 == 0 ? std::uint32_t(rng() % 70000) : values[rng() % values.size()];
  std::memcpy(data + at, &v, sizeof v);
  return size;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  whisper_log_set(quiet, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto checked = korin::check_model_bytes(std::as_bytes(std::span(data, size)));
  if (!checked) {
    if (checked.error().text().empty()) std::abort();  // every refusal says why
    return 0;
  }
  // The daemon's context settings: CPU only, no flash attention, no token timestamps.
  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = false;
  cparams.flash_attn = false;
  cparams.dtw_token_timestamps = false;
  whisper_context* context =
      whisper_init_from_buffer_with_params_no_state(const_cast<std::uint8_t*>(data), size, cparams);
  if (context == nullptr) std::abort();  // accepted, yet the library refuses it
  whisper_state* state = whisper_init_state(context);
  if (state == nullptr) std::abort();
  whisper_free_state(state);
  whisper_free(context);
  return 0;
}
