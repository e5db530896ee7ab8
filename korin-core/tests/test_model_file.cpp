/*
 * Tests the model file check against generated models: whole ones must pass, and copies with one
 * wrong number or a repeated record must be refused. The bytes of the small model are read once
 * and walked once to find where its numbers lie. Both results are then shared read-only, so a test
 * copies the bytes, overwrites a value at a known offset and hands the copy on. Patched copies go
 * through the file and the in-memory form of the check, which must agree on accepting or refusing
 * them.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../../tests/fixtures/whisper_model.hpp"
#include "korin/core/model_file.hpp"

namespace korin {
namespace {

namespace fs = std::filesystem;
using korin::testing::synthetic_whisper_model;
using korin::testing::SyntheticModel;

// The largest 32-bit value, for sizes and counts whose products no longer fit in 32 bits.
constexpr std::int32_t kIntMax = 2147483647;

// Binary mode keeps the bytes exact. A file that cannot be opened gives an empty string, not an
// error.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Copies with memcpy because offsets past the vocabulary need not be multiples of four. The value
// is taken in the host's byte order, and the caller must leave four bytes from `at`.
std::int32_t get_i32(const std::string& bytes, std::size_t at) {
  std::int32_t v = 0;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

// Overwrites in place and never changes the length, so offsets taken from the unpatched model stay
// valid in the copy.
void put_i32(std::string& bytes, std::size_t at, std::int32_t v) { std::memcpy(bytes.data() + at, &v, sizeof v); }

// Byte offsets in the small synthetic model: the header fields, the mel filter sizes, and
// each tensor record's start (its n_dims, name length, type, then the shape).
struct Layout {
  // Header fields go by their plain names; the two filter sizes carry a "filters." prefix.
  std::map<std::string, std::size_t> field;
  std::map<std::string, std::size_t> tensor;
};

// Walks a well-formed model from front to back, since the place of each part depends on the sizes
// read before it. It checks nothing itself, so it must get the unpatched bytes.
Layout layout_of(const std::string& m) {
  static const char* const kFields[] = {"n_vocab",       "n_audio_ctx", "n_audio_state", "n_audio_head",
                                        "n_audio_layer", "n_text_ctx",  "n_text_state",  "n_text_head",
                                        "n_text_layer",  "n_mels",      "ftype"};
  Layout l;
  std::size_t at = 4;
  // Each field takes the current offset and moves it on by four: n_vocab lands at 4, n_audio_ctx
  // at 8 and ftype at 44, which puts the filter sizes at 48 and 52.
  for (const char* f : kFields) l.field[f] = std::exchange(at, at + 4);
  l.field["filters.n_mel"] = at;
  l.field["filters.n_fft"] = at + 4;
  // Skips the two sizes and then the filter table of four-byte values. A table of 80 by 201 would
  // take 8 + 64320 bytes.
  at += 8 + std::size_t(get_i32(m, at)) * std::size_t(get_i32(m, at + 4)) * 4;
  const std::int32_t words = get_i32(m, at);
  at += 4;
  // Each word is a four-byte length followed by that many bytes, so a three-byte word moves the
  // offset by 7.
  for (std::int32_t i = 0; i < words; ++i) at += 4 + std::size_t(get_i32(m, at));
  // Tensor records have no count in front of them; they run to the end of the file.
  while (at < m.size()) {
    const std::size_t start = at;
    const std::int32_t n_dims = get_i32(m, at), name_len = get_i32(m, at + 4), type = get_i32(m, at + 8);
    at += 12;
    std::size_t elements = 1;
    for (std::int32_t d = 0; d < n_dims; ++d, at += 4) elements *= std::size_t(get_i32(m, at));
    l.tensor[m.substr(at, std::size_t(name_len))] = start;
    // Type 0 takes four bytes an element and any other type is counted as two, so a 2 by 3 tensor
    // skips 24 or 12 bytes. The walk therefore fits only models whose other weights are two bytes
    // wide.
    at += std::size_t(name_len) + elements * (type == 0 ? 4 : 2);
  }
  return l;
}

// Read on the first call and kept for the whole process. Tests must copy it before patching.
const std::string& small_model() {
  static const std::string bytes = read_bytes(synthetic_whisper_model(SyntheticModel::Small));
  return bytes;
}

const Layout& small_layout() {
  static const Layout l = layout_of(small_model());
  return l;
}

// Runs both forms of the check on the same bytes and fails the calling test if only one accepts
// them. The file's result is returned, so its error text is the one shown.
Status check_bytes(const std::string& bytes) {
  // The process id keeps parallel test processes apart. Within one process the name is the same
  // for each call, so calls must not overlap.
  const fs::path path = fs::temp_directory_path() / fmt::format("korin-model-file-{}.bin", ::getpid());
  // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
  // before the check opens the file.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  auto from_file = check_model_file(path);
  auto from_memory = check_model_bytes(std::as_bytes(std::span(bytes.data(), bytes.size())));
  fs::remove(path);
  EXPECT_EQ(from_file.has_value(), from_memory.has_value());
  return from_file;
}

struct HeaderPatch {
  const char* field;
  std::int32_t value;
  friend void PrintTo(const HeaderPatch& p, std::ostream* os) { *os << p.field << "=" << p.value; }
};

class ModelHeader : public ::testing::TestWithParam<HeaderPatch> {};

// Each of these ended the process inside whisper.cpp (an assertion, a division by zero or an
// allocation it cannot make), or loaded a model the first pass would read out of bounds.
TEST_P(ModelHeader, ValuesWhisperCannotUseAreRejected) {
  const HeaderPatch p = GetParam();
  std::string bytes = small_model();
  // `at` throws for an unknown field name, so a misspelt case fails instead of testing an
  // unpatched model.
  put_i32(bytes, small_layout().field.at(p.field), p.value);
  auto checked = check_bytes(bytes);
  EXPECT_FALSE(checked) << p.field << "=" << p.value;
}

INSTANTIATE_TEST_SUITE_P(Patched, ModelHeader,
                         ::testing::Values(HeaderPatch{"ftype", 99}, HeaderPatch{"ftype", -1}, HeaderPatch{"ftype", 4},
                                           HeaderPatch{"ftype", 10}, HeaderPatch{"ftype", 15}, HeaderPatch{"ftype", 30},
                                           HeaderPatch{"ftype", 1099}, HeaderPatch{"ftype", 24},
                                           HeaderPatch{"n_audio_head", 0}, HeaderPatch{"n_audio_head", -1},
                                           HeaderPatch{"n_audio_head", 3}, HeaderPatch{"n_audio_head", kIntMax},
                                           HeaderPatch{"n_text_head", 0}, HeaderPatch{"n_text_head", -64},
                                           HeaderPatch{"n_text_head", 3}, HeaderPatch{"n_text_head", kIntMax},
                                           HeaderPatch{"n_audio_state", 0}, HeaderPatch{"n_text_state", 0},
                                           HeaderPatch{"n_audio_layer", 0}, HeaderPatch{"n_text_layer", -1},
                                           HeaderPatch{"n_mels", kIntMax}, HeaderPatch{"n_mels", 0},
                                           HeaderPatch{"n_text_ctx", kIntMax}, HeaderPatch{"n_text_ctx", 1},
                                           HeaderPatch{"n_audio_ctx", 0}, HeaderPatch{"n_vocab", 1000},
                                           HeaderPatch{"n_vocab", kIntMax}, HeaderPatch{"filters.n_fft", 200}),
                         [](const auto& info) {
                           std::string name = std::string(info.param.field) + "_" + std::to_string(info.param.value);
                           // GoogleTest allows only letters, digits and underscores here, so
                           // "ftype_-1" becomes "ftype__1" and the dot in "filters.n_fft" is
                           // replaced too.
                           for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

TEST(ModelFile, WholeModelsOfEveryGeneratedShapeAreAccepted) {
  for (SyntheticModel which : {SyntheticModel::Small, SyntheticModel::SmallMultilingual, SyntheticModel::Tiny}) {
    auto checked = check_model_file(synthetic_whisper_model(which));
    // The streamed text is evaluated only when the expectation fails, which matters because
    // `error()` may be called only on a result that holds one.
    EXPECT_TRUE(checked) << static_cast<int>(which) << ": " << checked.error().text();
  }
}

TEST(ModelFile, TheQuantizationVersionInTheWeightTypeIsIgnored) {
  // Both values leave 1 when divided by 1000; the thousands carry the quantization version.
  for (std::int32_t ftype : {1001, 2001}) {
    std::string bytes = small_model();
    put_i32(bytes, small_layout().field.at("ftype"), ftype);
    auto checked = check_bytes(bytes);
    EXPECT_TRUE(checked) << ftype << ": " << checked.error().text();
  }
}

// A tensor record whose type or shape differs from what the header makes the loader create.
struct TensorPatch {
  const char* label;
  const char* tensor;
  std::size_t field;  // 0 n_dims, 1 name length, 2 type, 3.. the shape
  std::int32_t value;
  friend void PrintTo(const TensorPatch& p, std::ostream* os) { *os << p.label; }
};

class ModelTensor : public ::testing::TestWithParam<TensorPatch> {};

TEST_P(ModelTensor, RecordsThatDisagreeWithTheHeaderAreRejected) {
  const TensorPatch p = GetParam();
  std::string bytes = small_model();
  // The numbers of a record are four bytes each from its start, so field 2, the type, is at start
  // + 8 and field 3, the first shape entry, at start + 12.
  put_i32(bytes, small_layout().tensor.at(p.tensor) + 4 * p.field, p.value);
  EXPECT_FALSE(check_bytes(bytes)) << p.label;
}

INSTANTIATE_TEST_SUITE_P(Patched, ModelTensor,
                         ::testing::Values(
                             // Same size in bytes, so whisper.cpp itself would read it as floats.
                             TensorPatch{"f32_as_i32", "encoder.ln_post.bias", 2, 26},
                             TensorPatch{"f16_as_bf16", "decoder.token_embedding.weight", 2, 30},
                             TensorPatch{"wider", "encoder.blocks.0.mlp.0.weight", 3, 256},
                             TensorPatch{"five_dims", "decoder.ln.bias", 0, 5},
                             TensorPatch{"no_dims", "decoder.ln.bias", 0, 0},
                             TensorPatch{"negative_name_length", "decoder.ln.bias", 1, -1},
                             TensorPatch{"unknown_type", "decoder.ln.bias", 2, 9999}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ModelFile, ARepeatedTensorIsRejected) {
  const std::string& m = small_model();
  // This must be the last record in the file, as the copy below takes everything from here to the
  // end.
  const std::size_t last = small_layout().tensor.at("decoder.blocks.0.cross_attn.out.bias");
  // The final record twice: the count of tensors still falls one short of the header's.
  std::string bytes = m + m.substr(last);
  const std::size_t before = small_layout().tensor.at("decoder.blocks.0.cross_attn.out.weight");
  // Drops the weight record just before the bias, turning "weight, bias" into "bias, bias". The
  // number of records is as before, so counting records alone would not show the repeat. The
  // appended copy lies behind this range, so both offsets still hold.
  bytes.erase(before, last - before);
  EXPECT_FALSE(check_bytes(bytes));
}

}  // namespace
}  // namespace korin
