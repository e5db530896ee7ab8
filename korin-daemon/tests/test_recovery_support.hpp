// Shared helpers of the recovery tests: a private directory, a fixed key, and raw access to
// the bytes of a record so tests can cut, damage and forge them.
#pragma once

#include <fcntl.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/file.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../tests/fixtures/file_size_limit.hpp"
#include "recovery/spool_file.hpp"

namespace korin::daemon::test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korin-recovery-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline SharedRecoveryKey fixed_key(unsigned char seed) {
  auto key = std::make_shared<RecoveryKey>();
  for (std::size_t i = 0; i < key->bytes.size(); ++i) key->bytes[i] = static_cast<unsigned char>(seed + i);
  return key;
}

// The names in a directory, sorted.
inline std::vector<std::string> file_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

using Bytes = std::vector<unsigned char>;

inline Bytes read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  Bytes bytes(std::filesystem::file_size(p));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

inline void write_bytes(const std::filesystem::path& p, const Bytes& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

template <typename T>
void put_le(Bytes& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

inline Bytes header_bytes(std::uint64_t created_ms, std::uint32_t rate, std::uint16_t channels,
                          std::uint16_t version = 1) {
  Bytes h{'K', 'O', 'R', 'I', 'N', 'R', 'E', 'C'};
  put_le(h, version);
  put_le(h, created_ms);
  put_le(h, rate);
  put_le(h, channels);
  return h;
}

// A frame sealed the way the writer seals one, over any plaintext.
inline Bytes sealed_frame(const RecoveryKey& key, std::uint64_t sequence, const Bytes& plaintext) {
  Bytes frame;
  put_le(frame, sequence);
  Bytes nonce(24);
  randombytes_buf(nonce.data(), nonce.size());
  frame.insert(frame.end(), nonce.begin(), nonce.end());
  put_le(frame, static_cast<std::uint32_t>(plaintext.size() + 16));
  Bytes sealed(plaintext.size() + 16);
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), nullptr, plaintext.data(), plaintext.size(), frame.data(),
                                             8, nullptr, nonce.data(), key.bytes.data());
  frame.insert(frame.end(), sealed.begin(), sealed.end());
  return frame;
}

// Byte ranges of the frames of a record: offset and total length of each.
struct FrameSpan {
  std::size_t offset = 0;
  std::size_t length = 0;
};

inline std::vector<FrameSpan> frame_spans(const Bytes& file) {
  std::vector<FrameSpan> spans;
  std::size_t at = SPOOL_HEADER_LEN;
  while (at + 36 <= file.size()) {
    std::uint32_t len = 0;
    for (int i = 0; i < 4; ++i) len |= static_cast<std::uint32_t>(file[at + 32 + i]) << (8 * i);
    spans.push_back({at, 36 + len});
    at += 36 + len;
  }
  return spans;
}

using korin::testing::FileSizeLimit;

// Holds a file as a live writer does (an exclusive flock) while it lives; another open of the
// same file, in this process too, cannot take the lock meanwhile.
class HeldByAWriter {
 public:
  explicit HeldByAWriter(const std::filesystem::path& path) : fd_(open_fd(path, O_RDONLY | O_NONBLOCK)) {
    if (!fd_ || ::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("cannot hold " + path.string());
  }

 private:
  UniqueFd fd_;
};

}  // namespace korin::daemon::test
