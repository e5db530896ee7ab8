/*
 * Turns float samples into a WAV file through a buffer of bounded size, so memory use does not
 * grow with the recording. The header goes out first with both size fields at zero, the samples
 * follow in chunks, and the sizes are patched in last, so a file whose sample writes fail keeps
 * zero sizes. The byte helpers shift values out low byte first, which gives RIFF's little-endian
 * order on any machine.
 */
#include "record/wav_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <system_error>
#include <vector>

#include "korin/core/posix_io.hpp"
#include "korin/core/unique_fd.hpp"

namespace korin::daemon {

namespace {

void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// The array type takes four-character literals, and the closing NUL is not written.
void put_tag(std::vector<uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

Status write_bytes(int fd, std::span<const uint8_t> data) {
  if (auto r = write_all(fd, std::as_bytes(data)); !r) return fail(os_error_text(r.error));
  return {};
}

Status pwrite_u32(int fd, uint32_t value, off_t offset) {
  std::array<uint8_t, 4> bytes{};
  for (size_t i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  if (auto r = pwrite_all(fd, std::as_bytes(std::span(bytes)), offset); !r) return fail(os_error_text(r.error));
  return {};
}

// The fields must add up to kWavHeaderBytes and keep this order, because write_wav patches the
// sizes at fixed offsets 4 and 40.
std::vector<uint8_t> header_with_zero_sizes() {
  std::vector<uint8_t> h;
  h.reserve(kWavHeaderBytes);
  put_tag(h, "RIFF");
  put_u32(h, 0);
  put_tag(h, "WAVE");
  put_tag(h, "fmt ");
  // Length of the format fields that follow: 2 + 2 + 4 + 4 + 2 + 2 bytes.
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
  // 0.5 becomes 16383.5 and is stored as 16383; -1.0 becomes -32767, so -32768 is never produced.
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

  UniqueFd fd = open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return fail(os_error_text(errno));

  std::vector<uint8_t> buf = header_with_zero_sizes();
  constexpr size_t kChunkBytes = 64 * 1024;
  buf.reserve(kChunkBytes + kWavHeaderBytes);
  for (float s : samples) {
    put_u16(buf, static_cast<uint16_t>(wav_sample_from_float(s)));
    // The size grows from an even number by 2, so it meets 65,536 exactly and the reserved space
    // is never outgrown.
    if (buf.size() >= kChunkBytes) {
      if (auto st = write_bytes(fd.get(), buf); !st) return st;
      buf.clear();
    }
  }
  // Writes what is left, which for empty input is the header alone.
  if (auto st = write_bytes(fd.get(), buf); !st) return st;

  auto data_bytes = static_cast<uint32_t>(samples.size() * 2);
  // 16,000 samples give 32,000 data bytes and a RIFF size of 32,036: that field leaves out its own
  // 4 bytes and the 4 of the tag before it.
  if (auto st = pwrite_u32(fd.get(), 36 + data_bytes, 4); !st) return st;
  if (auto st = pwrite_u32(fd.get(), data_bytes, 40); !st) return st;
  // Closed here so a failing close (delayed write error) is reported, not swallowed; an
  // interrupted close has still closed the descriptor.
  if (const int err = fd.reset(); err != 0 && err != EINTR) return fail(os_error_text(err));
  return {};
}

}  // namespace korin::daemon
