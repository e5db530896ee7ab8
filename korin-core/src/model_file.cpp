/*
 * Checks that a Whisper model in ggml's format holds what its own header promises, without keeping
 * any weights. The walk runs front to back: magic, hyperparameters, mel filters, vocabulary, then
 * tensors. The hyperparameters, once within bounds, fix the full list of tensors by name, type and
 * shape, and the rest of the input must supply each of them exactly once and nothing else. The
 * same templated walk runs over a file stream or a byte span, so both entry points apply the same
 * rules. A reader counts what is left and refuses to go past it; the first failure ends the walk.
 */
#include "korin/core/model_file.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <system_error>

namespace korin {

namespace {

constexpr std::uint32_t kGgmlMagic = 0x67676d6c;
constexpr std::int32_t kQuantVersionFactor = 1000;  // ftype = version * 1000 + weight type

// What real Whisper models use, with margin: tiny to large have a state of 384 to 1280, 4 to
// 32 layers, 80 or 128 mel bands, 1500 audio and 448 text positions, and 51864 to 51866
// tokens. Below 51864 tokens the decoder's special and timestamp tokens fall outside the
// embedding; the upper limits keep every tensor below 2^31 elements, which whisper.cpp counts
// in an int.
constexpr std::int32_t kMaxState = 4096;
constexpr std::int32_t kMaxLayers = 1024;
constexpr std::int32_t kMaxMels = 512;
constexpr std::int32_t kMaxAudioCtx = 3000;
constexpr std::int32_t kMinTextCtx = 32;  // the start-of-transcript prompt alone takes a few positions
constexpr std::int32_t kMaxTextCtx = 1024;
constexpr std::int32_t kMinVocab = 51864;
constexpr std::int32_t kMaxVocab = 65536;
constexpr std::int32_t kFftBins = 201;  // 1 + 400 / 2: the bins of whisper.cpp's 400-sample FFT

// Filled by one raw read, so the fields stand in the file's order and each must stay a 32-bit
// integer; moving one would silently shift the meaning of the others.
struct Hparams {
  std::int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state, n_text_head,
      n_text_layer, n_mels, ftype;
};

// Reads a file front to back and keeps its own position. pos_ never passes size_, because both
// methods compare with left() before they advance, so the subtraction in left() cannot wrap. After
// a failure the position and the stream may disagree, so the reader must not be used again.
class StreamReader {
 public:
  StreamReader(std::ifstream& in, std::uint64_t size) : in_(in), size_(size) {}

  std::uint64_t left() const { return size_ - pos_; }

  bool read_raw(void* out, std::uint64_t n) {
    if (left() < n || (n != 0 && !in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n)))) return false;
    pos_ += n;
    return true;
  }
  bool skip(std::uint64_t n) {
    // Seeking beyond the end of a file can succeed, so this comparison is what catches truncated
    // data.
    if (left() < n) return false;
    pos_ += n;
    // Short skips (vocabulary words) read through the stream's buffer; a seek would drop it.
    if (n <= sizeof scratch_) return n == 0 || static_cast<bool>(in_.read(scratch_, static_cast<std::streamsize>(n)));
    return static_cast<bool>(in_.seekg(static_cast<std::streamoff>(pos_)));
  }

 private:
  std::ifstream& in_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  char scratch_[4096];
};

class MemoryReader {
 public:
  explicit MemoryReader(std::span<const std::byte> bytes) : bytes_(bytes) {}

  std::uint64_t left() const { return bytes_.size() - pos_; }

  bool read_raw(void* out, std::uint64_t n) {
    if (left() < n) return false;
    if (n != 0) std::memcpy(out, bytes_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  bool skip(std::uint64_t n) {
    if (left() < n) return false;
    pos_ += n;
    return true;
  }

 private:
  std::span<const std::byte> bytes_;
  std::size_t pos_ = 0;
};

template <typename Reader, typename T>
bool read(Reader& r, T& value) {
  return r.read_raw(&value, sizeof(T));
}

// ggml's numbers for the types below, as its files and its `ggml_type` enum write them.
enum TypeId : std::int32_t {
  F32 = 0,
  F16 = 1,
  Q4_0 = 2,
  Q4_1 = 3,
  Q5_0 = 6,
  Q5_1 = 7,
  Q8_0 = 8,
  Q2_K = 10,
  Q3_K = 11,
  Q4_K = 12,
  Q5_K = 13,
  Q6_K = 14
};

constexpr std::array<GgmlTypeInfo, 12> kTypes{{
    {F32, "f32", 1, 4},
    {F16, "f16", 1, 2},
    {Q4_0, "q4_0", 32, 18},
    {Q4_1, "q4_1", 32, 20},
    {Q5_0, "q5_0", 32, 22},
    {Q5_1, "q5_1", 32, 24},
    {Q8_0, "q8_0", 32, 34},
    {Q2_K, "q2_K", 256, 84},
    {Q3_K, "q3_K", 256, 110},
    {Q4_K, "q4_K", 256, 144},
    {Q5_K, "q5_K", 256, 176},
    {Q6_K, "q6_K", 256, 210},
}};

using Type = const GgmlTypeInfo*;

Type type_of(std::int32_t id) {
  for (const GgmlTypeInfo& t : kTypes) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

// The weight types whisper.cpp's own converter and quantizer write; the other ggml types
// either have no weight type whisper.cpp can build its graphs with or abort in the loader.
Result<Type> weight_type(std::int32_t ftype) {
  if (ftype < 0) return fail(fmt::format("unknown weight type {}", ftype));
  // The file's weight type numbers only partly follow ggml's type numbers.
  static constexpr std::array<std::int32_t, 15> kByWeightType{F32,  F16,  Q4_0, Q4_1, -1,   -1,   -1,  Q8_0,
                                                              Q5_0, Q5_1, Q2_K, Q3_K, Q4_K, Q5_K, Q6_K};
  // The quantization version sits in the thousands and drops out here: 2008 gives 8, which the
  // table maps to Q5_0, ggml type 6.
  const std::int32_t weight = ftype % kQuantVersionFactor;
  if (weight >= static_cast<std::int32_t>(kByWeightType.size()) || kByWeightType[weight] < 0) {
    return fail(fmt::format("unknown weight type {}", ftype));
  }
  // Each type named in the table above has an entry in kTypes, so this is never null; a new weight
  // type needs both.
  return type_of(kByWeightType[weight]);
}

Status in_range(std::string_view field, std::int32_t value, std::int32_t lo, std::int32_t hi) {
  if (value < lo || value > hi) return fail(fmt::format("{} {} is outside {}..{}", field, value, lo, hi));
  return {};
}

// Bounds each value that expected_tensors later uses as a loop count or a dimension, so its list
// stays small and the sizes cannot overflow. The returned type is the one ftype selects for the
// large weight matrices.
Result<Type> check_hparams(const Hparams& h) {
  auto wtype = weight_type(h.ftype);
  if (!wtype) return wtype;
  const std::int32_t n_state = h.n_audio_state;
  if (h.n_text_state != n_state) {
    return fail(fmt::format("n_text_state {} differs from n_audio_state {}", h.n_text_state, n_state));
  }
  // All the range checks run before the loop starts, and the first failure in this order is
  // reported. A state of 0 would pass the divisibility tests below, so its range is checked first.
  for (auto checked : {
           in_range("n_audio_state", n_state, 1, kMaxState),
           in_range("n_audio_layer", h.n_audio_layer, 1, kMaxLayers),
           in_range("n_text_layer", h.n_text_layer, 1, kMaxLayers),
           in_range("n_mels", h.n_mels, 1, kMaxMels),
           in_range("n_audio_ctx", h.n_audio_ctx, 1, kMaxAudioCtx),
           in_range("n_text_ctx", h.n_text_ctx, kMinTextCtx, kMaxTextCtx),
           in_range("n_vocab", h.n_vocab, kMinVocab, kMaxVocab),
       }) {
    if (!checked) return std::unexpected(std::move(checked.error()));
  }
  for (auto [field, heads] : {std::pair{"n_audio_head", h.n_audio_head}, std::pair{"n_text_head", h.n_text_head}}) {
    if (heads < 1 || n_state % heads != 0) {
      return fail(fmt::format("{} {} does not divide the state of {}", field, heads, n_state));
    }
  }
  // Quantized rows are whole blocks: every weight matrix has n_state or 4 * n_state columns.
  if (n_state % (*wtype)->block != 0) {
    // For example, a state of 384 is 12 blocks of 32 for q5_0 but one and a half blocks of 256 for
    // q4_K, so the latter is refused.
    return fail(fmt::format("a state of {} is not a whole number of {} blocks", n_state, (*wtype)->name));
  }
  return wtype;
}

struct TensorSpec {
  Type type;
  std::array<std::int64_t, 4> ne;
};

// The tensors whisper.cpp's loader creates for this header, by name, with ne[0] first.
std::map<std::string, TensorSpec> expected_tensors(const Hparams& h, Type wtype) {
  const std::int64_t s = h.n_audio_state;
  const Type f32 = type_of(F32);
  // Convolution kernels stay f16 in a quantized model: their ne[0] is 3, which is no whole number
  // of blocks.
  const Type conv = wtype->id == F32 ? f32 : type_of(F16);
  std::map<std::string, TensorSpec> out;
  auto add = [&](std::string name, Type type, std::int64_t ne0, std::int64_t ne1 = 1, std::int64_t ne2 = 1) {
    out.emplace(std::move(name), TensorSpec{type, {ne0, ne1, ne2, 1}});
  };
  // Only decoder blocks have cross attention, so an encoder block adds 15 tensors and a decoder
  // block 24. With the 11 outside the blocks, a model of 4 and 4 layers has 11 + 60 + 96 = 167.
  auto block = [&](const std::string& prefix, bool cross) {
    add(prefix + "mlp_ln.weight", f32, s);
    add(prefix + "mlp_ln.bias", f32, s);
    add(prefix + "mlp.0.weight", wtype, s, 4 * s);
    add(prefix + "mlp.0.bias", f32, 4 * s);
    add(prefix + "mlp.2.weight", wtype, 4 * s, s);
    add(prefix + "mlp.2.bias", f32, s);
    for (const char* attn : {"attn", "cross_attn"}) {
      if (!cross && std::string_view(attn) == "cross_attn") continue;
      const std::string a = prefix + attn;
      add(a + "_ln.weight", f32, s);
      add(a + "_ln.bias", f32, s);
      add(a + ".query.weight", wtype, s, s);
      add(a + ".query.bias", f32, s);
      add(a + ".key.weight", wtype, s, s);
      add(a + ".value.weight", wtype, s, s);
      add(a + ".value.bias", f32, s);
      add(a + ".out.weight", wtype, s, s);
      add(a + ".out.bias", f32, s);
    }
  };
  add("encoder.positional_embedding", f32, s, h.n_audio_ctx);
  add("encoder.conv1.weight", conv, 3, h.n_mels, s);
  add("encoder.conv1.bias", f32, 1, s);
  add("encoder.conv2.weight", conv, 3, s, s);
  add("encoder.conv2.bias", f32, 1, s);
  add("encoder.ln_post.weight", f32, s);
  add("encoder.ln_post.bias", f32, s);
  for (std::int32_t i = 0; i < h.n_audio_layer; ++i) block(fmt::format("encoder.blocks.{}.", i), false);
  add("decoder.positional_embedding", f32, s, h.n_text_ctx);
  add("decoder.token_embedding.weight", wtype, s, h.n_vocab);
  add("decoder.ln.weight", f32, s);
  add("decoder.ln.bias", f32, s);
  for (std::int32_t i = 0; i < h.n_text_layer; ++i) block(fmt::format("decoder.blocks.{}.", i), true);
  return out;
}

// Works by rows, since a quantized block never spans two rows. A q5_0 matrix of 384 x 384 has 384
// / 32 = 12 blocks of 22 bytes per row, 264 bytes, and 384 rows make 101376. The division is exact
// only because check_hparams has tied the state to the block size.
std::uint64_t byte_size(const TensorSpec& t) {
  std::uint64_t rows = 1;
  for (std::size_t d = 1; d < t.ne.size(); ++d) rows *= static_cast<std::uint64_t>(t.ne[d]);
  return static_cast<std::uint64_t>(t.ne[0]) / static_cast<std::uint64_t>(t.type->block) * t.type->block_bytes * rows;
}

template <typename Reader>
Status check_model(Reader& r) {
  std::uint32_t magic = 0;
  if (!read(r, magic)) return fail("file too short for a header");
  if (magic != kGgmlMagic) return fail("bad magic");
  Hparams h{};
  static_assert(sizeof h == 11 * sizeof(std::int32_t));
  if (!read(r, h)) return fail("truncated header");
  auto wtype = check_hparams(h);
  if (!wtype) return std::unexpected(std::move(wtype.error()));

  std::int32_t n_mel = 0, n_fft = 0;
  if (!read(r, n_mel) || !read(r, n_fft)) return fail("truncated mel filters");
  if (n_mel != h.n_mels || n_fft != kFftBins) {
    return fail(fmt::format("mel filters of {} x {} do not fit {} mel bands", n_mel, n_fft, h.n_mels));
  }
  if (!r.skip(std::uint64_t(n_mel) * std::uint64_t(n_fft) * sizeof(float))) return fail("truncated mel filters");

  // Words past n_vocab would give the tokenizer ids outside the token embedding.
  std::int32_t n_words = 0;
  if (!read(r, n_words)) return fail("truncated vocabulary");
  if (n_words < 0 || n_words > h.n_vocab) return fail(fmt::format("{} words for {} tokens", n_words, h.n_vocab));
  for (std::int32_t i = 0; i < n_words; ++i) {
    std::uint32_t len = 0;
    if (!read(r, len) || !r.skip(len)) return fail("truncated vocabulary");
  }

  std::map<std::string, TensorSpec> wanted = expected_tensors(h, *wtype);
  const std::size_t announced = wanted.size();
  // The input must end exactly where a tensor ends: bytes left over are read as another tensor
  // header and fail there.
  while (r.left() != 0) {
    std::int32_t n_dims = 0, name_len = 0, ttype = 0;
    if (!read(r, n_dims) || !read(r, name_len) || !read(r, ttype)) return fail("truncated tensor header");
    if (n_dims < 1 || n_dims > 4 || name_len < 0) return fail("malformed tensor header");
    // Dimensions the file leaves out count as 1, so a bias written with one dimension of 384
    // compares equal to {384, 1, 1, 1}.
    std::array<std::int64_t, 4> ne{1, 1, 1, 1};
    for (std::int32_t d = 0; d < n_dims; ++d) {
      std::int32_t v = 0;
      if (!read(r, v)) return fail("truncated tensor header");
      ne[static_cast<std::size_t>(d)] = v;
    }
    // Compared before the string is allocated, so a huge length in a short file costs no memory.
    if (std::uint64_t(name_len) > r.left()) return fail("truncated tensor name");
    std::string name(static_cast<std::size_t>(name_len), '\0');
    if (!r.read_raw(name.data(), name.size())) return fail("truncated tensor name");
    auto it = wanted.find(name);
    if (it == wanted.end()) return fail(fmt::format("tensor '{}' is unknown or repeated", name));
    const TensorSpec spec = it->second;
    if (ttype != spec.type->id || ne != spec.ne) {
      return fail(fmt::format("tensor '{}' is type {} [{}], the header needs {} [{}]", name, ttype, fmt::join(ne, ", "),
                              spec.type->id, fmt::join(spec.ne, ", ")));
    }
    if (!r.skip(byte_size(spec))) return fail(fmt::format("tensor '{}' is truncated", name));
    // Once erased, a second tensor of the same name is not found and is refused, and whatever
    // remains at the end is missing.
    wanted.erase(it);
  }
  if (!wanted.empty()) {
    return fail(
        fmt::format("file holds {} of the {} tensors its header announces", announced - wanted.size(), announced));
  }
  return {};
}

}  // namespace

Status check_model_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return fail("not a regular file");
  // Measured once and used as the limit for the whole walk. On failure the call returns the
  // largest possible value, so ec has to be tested before size is used.
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return fail("cannot read the file size");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open the file");
  StreamReader r(in, size);
  return check_model(r);
}

Status check_model_bytes(std::span<const std::byte> bytes) {
  MemoryReader r(bytes);
  return check_model(r);
}

std::span<const GgmlTypeInfo> ggml_model_types() { return kTypes; }

}  // namespace korin
