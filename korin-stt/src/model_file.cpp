/*
 * Walks a ggml speech model file from its header to the last tensor and returns the first reason
 * why it does not hold together, or success. Reader tracks the position against the file size and
 * refuses any step past the end. The parts must be read in file order, since each count decides
 * where the next part begins: magic, header, mel filters, vocabulary, tensors. Weights are
 * skipped, not examined.
 */
#include "model_file.hpp"

#include <fmt/format.h>
#include <ggml.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <set>
#include <system_error>

namespace korin::stt {

namespace {

constexpr std::uint32_t kGgmlMagic = 0x67676d6c;
constexpr std::int32_t kMaxLayers = 1024;  // far above any real model; keeps the arithmetic small

class Reader {
 public:
  Reader(std::ifstream& in, std::uint64_t size) : in_(in), size_(size) {}

  // Cannot wrap below zero, because each step compares its length with this before moving the
  // position.
  std::uint64_t left() const { return size_ - pos_; }

  template <typename T>
  bool read(T& value) {
    // Copies the raw bytes, so numbers are taken in the machine's own byte order.
    if (left() < sizeof(T) || !in_.read(reinterpret_cast<char*>(&value), sizeof(T))) return false;
    pos_ += sizeof(T);
    return true;
  }
  bool skip(std::uint64_t n) {
    if (left() < n) return false;
    pos_ += n;
    // Short skips (vocabulary words) read through the stream's buffer; a seek would drop it.
    if (n <= sizeof scratch_) return n == 0 || static_cast<bool>(in_.read(scratch_, static_cast<std::streamsize>(n)));
    // Seeking past the end of a file need not fail, so the length check above is what catches a
    // truncated file.
    return static_cast<bool>(in_.seekg(static_cast<std::streamoff>(pos_)));
  }
  bool read_text(std::uint64_t n, std::string& out) {
    // Checked before the resize, so a false length cannot ask for more memory than the file is
    // long.
    if (left() < n) return false;
    out.resize(n);
    if (n != 0 && !in_.read(out.data(), static_cast<std::streamsize>(n))) return false;
    pos_ += n;
    return true;
  }

 private:
  std::ifstream& in_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  char scratch_[4096];
};

std::unexpected<std::string> bad(std::string why) { return std::unexpected(std::move(why)); }

}  // namespace

std::expected<void, std::string> check_model_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return bad("not a regular file");
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return bad("cannot read the file size");
  std::ifstream in(path, std::ios::binary);
  if (!in) return bad("cannot open the file");
  Reader r(in, size);

  std::uint32_t magic = 0;
  if (!r.read(magic)) return bad("file too short for a header");
  if (magic != kGgmlMagic) return bad("bad magic");
  // n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx,
  // n_text_state, n_text_head, n_text_layer, n_mels, ftype
  std::array<std::int32_t, 11> hparams{};
  for (auto& h : hparams) {
    if (!r.read(h)) return bad("truncated header");
  }
  const std::int32_t n_audio_layer = hparams[4], n_text_layer = hparams[8];
  // Also rules out negative counts, which would become huge in the unsigned tensor count below.
  if (n_audio_layer < 0 || n_audio_layer > kMaxLayers || n_text_layer < 0 || n_text_layer > kMaxLayers) {
    return bad("implausible layer count");
  }

  std::int32_t n_mel = 0, n_fft = 0;
  if (!r.read(n_mel) || !r.read(n_fft) || n_mel < 0 || n_fft < 0) return bad("truncated mel filters");
  // With 80 by 201 filters this skips 80 * 201 * 4 = 64320 bytes. Both factors are below 2^31, so
  // the product still fits in 64 bits.
  if (!r.skip(std::uint64_t(n_mel) * std::uint64_t(n_fft) * sizeof(float))) return bad("truncated mel filters");

  std::int32_t n_words = 0;
  if (!r.read(n_words) || n_words < 0) return bad("truncated vocabulary");
  for (std::int32_t i = 0; i < n_words; ++i) {
    std::uint32_t len = 0;
    if (!r.read(len) || !r.skip(len)) return bad("truncated vocabulary");
  }

  // What whisper.cpp's loader creates: 11 fixed tensors, 15 per encoder and 24 per decoder block.
  const std::size_t expected = 11 + 15 * std::size_t(n_audio_layer) + 24 * std::size_t(n_text_layer);
  // With 6 encoder and 6 decoder blocks the expected count is 11 + 90 + 144 = 245.
  std::set<std::string> names;
  while (r.left() != 0) {
    std::int32_t n_dims = 0, name_len = 0, ttype = 0;
    if (!r.read(n_dims) || !r.read(name_len) || !r.read(ttype)) return bad("truncated tensor header");
    if (n_dims < 1 || n_dims > 4 || name_len < 0 || ttype < 0 || ttype >= GGML_TYPE_COUNT) {
      return bad("malformed tensor header");
    }
    const auto type = static_cast<ggml_type>(ttype);
    const std::uint64_t block = static_cast<std::uint64_t>(ggml_blck_size(type));
    const std::uint64_t type_size = ggml_type_size(type);
    // A zero block size would also make the division below fail.
    if (block == 0 || type_size == 0) return bad("unsupported tensor type");
    std::uint64_t elements = 1;
    for (std::int32_t d = 0; d < n_dims; ++d) {
      std::int32_t ne = 0;
      if (!r.read(ne)) return bad("truncated tensor header");
      // Dividing the limit instead of multiplying first avoids overflow: with 2^20 elements so far
      // and a dimension of 2^21, the limit is 2^19 and the shape is refused. The total never
      // passes 2^40.
      if (ne <= 0 || elements > (std::uint64_t(1) << 40) / std::uint64_t(ne)) return bad("malformed tensor shape");
      elements *= std::uint64_t(ne);
    }
    std::string name;
    if (!r.read_text(std::uint64_t(name_len), name)) return bad("truncated tensor name");
    if (!names.insert(name).second) return bad(fmt::format("tensor '{}' appears twice", name));
    // Types are stored in blocks, so the size is whole blocks times bytes per block: 576000 plain
    // floats, with blocks of one, take 2304000 bytes.
    if (!r.skip(elements / block * type_size)) return bad(fmt::format("tensor '{}' is truncated", name));
  }
  // The loop ends cleanly at any tensor boundary, so a file cut exactly there is caught only by
  // this count.
  if (names.size() != expected) {
    return bad(fmt::format("file holds {} of the {} tensors its header announces", names.size(), expected));
  }
  return {};
}

}  // namespace korin::stt
