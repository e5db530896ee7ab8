// libFuzzer target: the recovery record reader (header, frames) and the conversion a retry
// applies, under a fixed key. The input is the whole file.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "recovery/record_audio.hpp"
#include "recovery/spool_file.hpp"

namespace {

using namespace korin::daemon;

struct Scratch {
  std::string path;
  int fd = -1;
  RecoveryKey key;
  Scratch() {
    std::string pattern = "/tmp/korin-fuzz-XXXXXX.krec";
    fd = ::mkstemps(pattern.data(), 5);
    if (fd < 0) std::abort();
    path = pattern;
    for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<unsigned char>(i);
  }
  ~Scratch() { ::unlink(path.c_str()); }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Scratch& s = scratch();
  if (::ftruncate(s.fd, 0) != 0 || ::pwrite(s.fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();

  const int fd = ::open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  auto entry = read_spool_header(fd, s.path);
  ::close(fd);
  if (!entry) {
    if (entry.error().text().empty()) std::abort();
    return 0;
  }
  if (entry->sample_rate == 0 || entry->channels < 1 || entry->channels > 64) std::abort();
  auto audio = read_record_16k(s.key, *entry);
  if (!audio) {
    if (audio.error().text().empty()) std::abort();
    return 0;
  }
  // What reaches a run is bounded by what the file holds: every sample read was four bytes of
  // it, and no accepted rate makes the 16 kHz audio more than twice as long.
  if (audio->size() > 2 * (size / 4) + 1) std::abort();
  return 0;
}
