#include "record/wav_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <system_error>
#include <vector>

namespace korin::daemon {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now so a failing close (delayed write error) is reported, not swallowed.
  Status close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return fail(os_error_text(errno));
    return {};
  }

 private:
  int fd_;
};

void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void put_tag(std::vector<uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

Status write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

Status pwrite_u32(int fd, uint32_t value, off_t offset) {
  std::array<uint8_t, 4> bytes{};
  for (size_t i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

std::vector<uint8_t> header_with_zero_sizes() {
  std::vector<uint8_t> h;
  h.reserve(kWavHeaderBytes);
  put_tag(h, "RIFF");
  put_u32(h, 0);
  put_tag(h, "WAVE");
  put_tag(h, "fmt ");
  put_u32(h, 16);
  put_u16(h, 1);  // PCM
  put_u16(h, 1);  // mono
  put_u32(h, kWavSampleRate);
  put_u32(h, kWavSampleRate * 2);  // byte rate
  put_u16(h, 2);                   // block align
  put_u16(h, 16);                  // bits per sample
  put_tag(h, "data");
  put_u32(h, 0);
  return h;
}

}  // namespace

int16_t wav_sample_from_float(float sample) {
  if (std::isnan(sample)) return 0;
  float scaled = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
  return static_cast<int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

Status write_wav(const std::filesystem::path& path, std::span<const float> samples) {
  if (auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(os_error_text(ec.value()));
  }

  // The data size field is 32 bits; refuse rather than write a header that lies.
  constexpr uint64_t kMaxSamples = (uint64_t{UINT32_MAX} - 36) / 2;
  if (samples.size() > kMaxSamples) return fail("too many samples for a WAV file");

  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return fail(os_error_text(errno));

  std::vector<uint8_t> buf = header_with_zero_sizes();
  constexpr size_t kChunkBytes = 64 * 1024;
  buf.reserve(kChunkBytes + kWavHeaderBytes);
  for (float s : samples) {
    put_u16(buf, static_cast<uint16_t>(wav_sample_from_float(s)));
    if (buf.size() >= kChunkBytes) {
      if (auto st = write_all(fd.get(), buf.data(), buf.size()); !st) return st;
      buf.clear();
    }
  }
  if (auto st = write_all(fd.get(), buf.data(), buf.size()); !st) return st;

  auto data_bytes = static_cast<uint32_t>(samples.size() * 2);
  if (auto st = pwrite_u32(fd.get(), 36 + data_bytes, 4); !st) return st;
  if (auto st = pwrite_u32(fd.get(), data_bytes, 40); !st) return st;
  return fd.close();
}

}  // namespace korin::daemon
