/*
 * Writes and reads sealed audio records: a 24-byte header, then frames made of a sequence number,
 * a nonce, a length and the ciphertext with its tag. create_spool picks a name and passes it to
 * create_spool_at, which opens the locked file and syncs the header; append_spool_frame then seals
 * samples into it, and finish_spool or finish_spool_as syncs and closes it. For reading,
 * list_spools turns headers into entries, and read_spool_samples reopens an entry's file and
 * decrypts its frames in order. Writer and reader both count frames from zero, and that count is
 * authenticated with the frame, so the two sides must advance it alike.
 */
#include "recovery/spool_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>

#include "korin/core/posix_io.hpp"
#include "korin/core/text.hpp"
#include "recovery/writer_lock.hpp"

namespace korin::daemon {

namespace fs = std::filesystem;

namespace {

constexpr std::array<unsigned char, 8> kMagic{'K', 'O', 'R', 'I', 'N', 'R', 'E', 'C'};
constexpr std::uint16_t kVersion = 1;
// Sequence (8), nonce (24) and sealed length (4): 36 bytes ahead of the body. A frame of one
// sample is 36 + 4 + 16 = 56 bytes.
constexpr std::size_t kFramePrefixLen = 8 + SPOOL_NONCE_LEN + 4;

// The buffers below are sized with our own constants, so a mismatch with libsodium's would make it
// read or write past them.
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == 32);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == SPOOL_NONCE_LEN);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == SPOOL_TAG_LEN);
// 4,194,300 × 4 + 16 = 16,777,216: the largest frame the writer makes is exactly the largest the
// reader accepts.
static_assert(MAX_FRAME_SAMPLES * 4 + SPOOL_TAG_LEN == MAX_SEALED_LEN);

void ensure_sodium() {
  // Idempotent and thread-safe; it only fails when no random source exists at all.
  static const int ready = sodium_init();
  (void)ready;
}

// The argument's type sets the width of the field: a uint16_t of 0x0102 writes the two bytes 02
// 01. Changing a variable's type at a call therefore changes the file format.
template <typename T>
void put_le(unsigned char* out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

template <typename T>
T get_le(const unsigned char* in) {
  T value = 0;
  // The byte is widened to T before the shift; left as an int, it could not be shifted by the 32
  // to 56 bits a 64-bit field needs.
  for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>(value | (static_cast<T>(in[i]) << (8 * i)));
  return value;
}

// Zeroes a buffer on every way out of a scope.
struct Wipe {
  // Declare the Wipe after its buffer: locals are destroyed in reverse order, so the wipe runs
  // while the storage still exists.
  std::vector<unsigned char>& buffer;
  ~Wipe() {
    if (!buffer.empty()) sodium_memzero(buffer.data(), buffer.size());
  }
};

// Returns 0 or the errno. fdatasync also flushes the grown file size, which is needed to read the
// data back, but may leave out the timestamps; finish does the full fsync.
int data_sync(int fd) {
  return retry_on_eintr([&] { return ::fdatasync(fd); }) == 0 ? 0 : errno;
}

// The qualified call is needed, because this overload hides the one in korin. A count below `len`
// without an error means the file ended.
IoOutcome read_exact(int fd, unsigned char* out, std::size_t len) {
  return korin::read_exact(fd, std::as_writable_bytes(std::span(out, len)));
}

int write_all(int fd, std::span<const unsigned char> data) { return korin::write_all(fd, std::as_bytes(data)).error; }

// An exact read where the end of the file means a cut record.
RecoveryResult<void> read_field(int fd, unsigned char* out, std::size_t len) {
  const auto r = read_exact(fd, out, len);
  if (r.error != 0) return recovery_failure(RecoveryError::io(r.error));
  if (r.done < len) return recovery_failure(RecoveryError::invalid("truncated frame"));
  return {};
}

// Run both when a record is created and when its header is read, so the writer cannot make a
// record whose format the listing would refuse.
RecoveryResult<void> check_format(std::uint32_t sample_rate, std::uint16_t channels) {
  if (sample_rate == 0) return recovery_failure(RecoveryError::invalid("sample rate must be non-zero"));
  if (channels < 1 || channels > 64) return recovery_failure(RecoveryError::invalid("channel count is invalid"));
  return {};
}

std::uint64_t now_unix_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned time.
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

// `out` must have room for four bytes per sample. It need not be aligned for floats, as both
// branches work on bytes.
void store_floats_le(std::span<const float> in, unsigned char* out) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, in.data(), in.size_bytes());
  } else {
    for (std::size_t i = 0; i < in.size(); ++i) put_le(out + 4 * i, std::bit_cast<std::uint32_t>(in[i]));
  }
}

// The size of `out` decides how much is read from `in`, so the caller must size it to the
// decrypted length first.
void load_floats_le(const unsigned char* in, std::span<float> out) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out.data(), in, out.size_bytes());
  } else {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::bit_cast<float>(get_le<std::uint32_t>(in + 4 * i));
  }
}

// Opens a record for reading. Anything named like one may lie in the directory: a FIFO would
// block the open or the read, and a link could point anywhere; only a regular file is a record
// (EINVAL otherwise).
RecoveryResult<UniqueFd> open_record(const fs::path& path) {
  UniqueFd fd = open_fd(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!fd) return recovery_failure(RecoveryError::io(errno));
  struct stat st {};
  // Checks the open descriptor, not the path, so the file examined is the one read later even if
  // the name is replaced in between.
  if (::fstat(fd.get(), &st) != 0) return recovery_failure(RecoveryError::io(errno));
  if (!S_ISREG(st.st_mode)) return recovery_failure(RecoveryError::io(EINVAL));
  return fd;
}

}  // namespace

bool is_record_name(std::string_view name) {
  // A record's name is printed in protocol lines: one that could end a line is no record of ours.
  const auto dot = name.rfind('.');
  // A bare ".krec" is refused along with names that have no dot. Since the last dot counts,
  // "a.krec.part" is no record, which keeps unfinished exact copies out of the listing.
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "krec" && !has_control_character(name);
}

// A plain memset just before the memory goes away could be optimised out; sodium_memzero is not.
RecoveryKey::~RecoveryKey() { sodium_memzero(bytes.data(), bytes.size()); }

void random_bytes(std::span<unsigned char> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

// Two lower-case digits per byte: 0x0f 0xa0 becomes "0fa0", and empty input gives an empty string.
std::string hex_encode(std::span<const unsigned char> bytes) {
  // Room for the terminating NUL that sodium_bin2hex writes.
  std::string text(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(text.data(), text.size(), bytes.data(), bytes.size());
  text.pop_back();
  return text;
}

RecoveryResult<void> prepare_recovery_directory(const fs::path& directory) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return recovery_failure(RecoveryError::io(ec.value()));
  // Also runs on a directory that already existed, tightening looser permissions, and is not
  // subject to the umask. Parents created above keep their default mode.
  if (::chmod(directory.c_str(), 0700) != 0) return recovery_failure(RecoveryError::io(errno));
  return {};
}

RecoveryResult<RecoverySpoolWriter> create_spool(const RecoveryStore& store, std::uint32_t sample_rate,
                                                 std::uint16_t channels) {
  if (auto ok = check_format(sample_rate, channels); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = prepare_recovery_directory(store.directory); !ok) return std::unexpected(std::move(ok.error()));
  // One clock reading goes into both the name and the header, so the two agree.
  const std::uint64_t created_unix_ms = now_unix_ms();
  // 16 random bytes, 32 hex digits in the name, keep records started in the same millisecond
  // apart.
  std::array<unsigned char, 16> name_bytes{};
  random_bytes(name_bytes);
  return create_spool_at(store.key,
                         store.directory / fmt::format("{}-{}.krec", created_unix_ms, hex_encode(name_bytes)),
                         created_unix_ms, sample_rate, channels);
}

RecoveryResult<RecoverySpoolWriter> create_spool_at(const SharedRecoveryKey& key, fs::path path,
                                                    std::uint64_t created_unix_ms, std::uint32_t sample_rate,
                                                    std::uint16_t channels) {
  if (auto ok = check_format(sample_rate, channels); !ok) return std::unexpected(std::move(ok.error()));
  RecoverySpoolWriter w;
  w.path = std::move(path);
  w.created_unix_ms = created_unix_ms;
  w.sample_rate = sample_rate;
  w.channels = channels;

  auto created = create_locked(w.path);
  if (!created) return std::unexpected(std::move(created.error()));
  w.file = std::move(*created);

  // Layout: magic at 0, version at 8, creation time at 10, sample rate at 18, channels at 22,
  // ending at 24. read_spool_header uses the same offsets.
  std::array<unsigned char, SPOOL_HEADER_LEN> header{};
  std::copy(kMagic.begin(), kMagic.end(), header.begin());
  put_le(&header[8], kVersion);
  put_le(&header[10], w.created_unix_ms);
  put_le(&header[18], sample_rate);
  put_le(&header[22], channels);
  int err = write_all(w.file.get(), header);
  // The header is synced before the first frame can be appended, so a crash later on still leaves
  // a record that the listing can parse.
  if (err == 0) err = data_sync(w.file.get());
  if (err != 0) {
    // A file without its header holds no audio, and nothing would ever list it.
    ::unlink(w.path.c_str());
    return recovery_failure(RecoveryError::io(err));
  }

  w.key = key;
  w.next_sequence = 0;
  return w;
}

// Empty input writes nothing and succeeds. A failed write may leave part of a frame in the file,
// and a frame appended behind it would be read as the rest of the cut one.
RecoveryResult<void> append_spool_frame(RecoverySpoolWriter& w, std::span<const float> samples) {
  std::vector<unsigned char> frame;
  // Covers the exits where the samples still lie unsealed in the buffer, such as a failed seal.
  Wipe wipe{frame};
  while (!samples.empty()) {
    // 10,000,000 samples become frames of 4,194,300, 4,194,300 and 1,611,400.
    const auto part = samples.first(std::min(samples.size(), MAX_FRAME_SAMPLES));
    samples = samples.subspan(part.size());

    const std::size_t plain_len = part.size() * 4;
    const std::size_t sealed_len = plain_len + SPOOL_TAG_LEN;
    if (sealed_len > std::numeric_limits<std::uint32_t>::max()) {
      return recovery_failure(RecoveryError::invalid("frame exceeds u32 length"));
    }
    // One buffer holds the whole frame and one write puts it on disk; the samples are sealed
    // where they lie, so no plaintext copy outlives the seal.
    frame.resize(kFramePrefixLen + sealed_len);
    // These pointers are taken anew for each frame, since the resize may move the buffer.
    unsigned char* sequence = frame.data();
    unsigned char* nonce = sequence + 8;
    unsigned char* length = nonce + SPOOL_NONCE_LEN;
    unsigned char* body = length + 4;
    put_le(sequence, w.next_sequence);
    // A nonce must not repeat under one key, and the key is shared by all records of the store. 24
    // random bytes make a repeat negligible without a counter kept between records.
    random_bytes({nonce, SPOOL_NONCE_LEN});
    put_le(length, static_cast<std::uint32_t>(sealed_len));
    store_floats_le(part, body);

    // The sequence bytes go in as associated data: stored readable but covered by the tag, so a
    // frame that is renumbered no longer opens. The tag lands right behind the ciphertext.
    if (crypto_aead_xchacha20poly1305_ietf_encrypt_detached(body, body + plain_len, nullptr, body, plain_len, sequence,
                                                            8, nullptr, nonce, w.key->bytes.data()) != 0) {
      return recovery_failure(RecoveryError::authentication_failed());
    }
    int err = write_all(w.file.get(), frame);
    if (err == 0) err = data_sync(w.file.get());
    if (err != 0) return recovery_failure(RecoveryError::io(err));
    // Stops at the maximum instead of wrapping to 0; read_samples does the same, so both counts
    // stay equal.
    if (w.next_sequence != std::numeric_limits<std::uint64_t>::max()) ++w.next_sequence;
  }
  return {};
}

namespace {

RecoveryResult<SpoolEntry> finish(RecoverySpoolWriter w, const fs::path* target) {
  // The full sync comes before the rename, and a failed sync skips it, so `target` is not replaced
  // by data that may not have reached the disk.
  int err = retry_on_eintr([&] { return ::fsync(w.file.get()); }) == 0 ? 0 : errno;
  if (err == 0 && target != nullptr) {
    // Still under the writer's lock, so no sweep elsewhere takes the finished file for one a
    // writer left behind.
    if (::rename(w.path.c_str(), target->c_str()) == 0) {
      w.path = *target;
    } else {
      err = errno;
    }
  }
  // The file is closed whether or not the steps above worked. Its error is reported only when
  // nothing failed earlier, so the first cause is the one returned.
  const int close_err = w.file.reset();
  w.key.reset();
  if (err == 0) err = close_err;
  if (err != 0) return recovery_failure(RecoveryError::io(err));
  return SpoolEntry{std::move(w.path), w.created_unix_ms, w.sample_rate, w.channels};
}

}  // namespace

RecoveryResult<SpoolEntry> finish_spool(RecoverySpoolWriter&& writer) { return finish(std::move(writer), nullptr); }

RecoveryResult<SpoolEntry> finish_spool_as(RecoverySpoolWriter&& writer, const fs::path& target) {
  return finish(std::move(writer), &target);
}

fs::path exact_copy_path(const fs::path& record) {
  fs::path copy = record;
  // Appends to the name itself, "a.krec" to "a.krec.part"; the / operator would make a path below
  // the record.
  copy += EXACT_COPY_SUFFIX;
  return copy;
}

// Reads in three steps, so a foreign file is refused by its magic and another version before the
// remaining fields are interpreted. On success the descriptor stands at the first frame, where
// read_samples goes on.
RecoveryResult<SpoolEntry> read_spool_header(int fd, const fs::path& path) {
  std::array<unsigned char, SPOOL_HEADER_LEN> h{};
  if (auto ok = read_field(fd, h.data(), 8); !ok) return std::unexpected(std::move(ok.error()));
  if (!std::equal(kMagic.begin(), kMagic.end(), h.begin()))
    return recovery_failure(RecoveryError::invalid("bad magic"));
  if (auto ok = read_field(fd, &h[8], 2); !ok) return std::unexpected(std::move(ok.error()));
  if (get_le<std::uint16_t>(&h[8]) != kVersion) return recovery_failure(RecoveryError::invalid("unsupported version"));
  if (auto ok = read_field(fd, &h[10], SPOOL_HEADER_LEN - 10); !ok) return std::unexpected(std::move(ok.error()));
  SpoolEntry entry{path, get_le<std::uint64_t>(&h[10]), get_le<std::uint32_t>(&h[18]), get_le<std::uint16_t>(&h[22])};
  if (auto ok = check_format(entry.sample_rate, entry.channels); !ok) return std::unexpected(std::move(ok.error()));
  return entry;
}

RecoveryResult<std::vector<SpoolEntry>> list_spools(const fs::path& directory) {
  std::error_code ec;
  // A missing directory is an error here, not an empty list.
  fs::directory_iterator it(directory, ec);
  if (ec) return recovery_failure(RecoveryError::io(ec.value()));
  std::vector<SpoolEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return recovery_failure(RecoveryError::io(ec.value()));
    const fs::path path = it->path();
    if (!is_record_name(path.filename().string())) continue;
    auto fd = open_record(path);
    // A file that cannot be opened or parsed is passed over, so one damaged record does not hide
    // the others. Frames are not checked, so a listed record may still fail to read.
    if (!fd) continue;
    if (auto entry = read_spool_header(fd->get(), path)) entries.push_back(std::move(*entry));
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop. Without this
  // check a partial list would pass for a complete one.
  if (ec) return recovery_failure(RecoveryError::io(ec.value()));
  std::stable_sort(entries.begin(), entries.end(),
                   [](const SpoolEntry& a, const SpoolEntry& b) { return a.created_unix_ms < b.created_unix_ms; });
  return entries;
}

namespace {

RecoveryResult<std::vector<float>> read_samples(const RecoveryKey& key, const SpoolEntry& entry) {
  auto opened = open_record(entry.path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const UniqueFd fd = std::move(*opened);
  auto header = read_spool_header(fd.get(), entry.path);
  if (!header) return std::unexpected(std::move(header.error()));
  // The entry may come from an earlier listing and the path may hold another file by now. The
  // caller interprets the samples by the entry's rate and channels, so a difference must fail.
  if (header->created_unix_ms != entry.created_unix_ms || header->sample_rate != entry.sample_rate ||
      header->channels != entry.channels) {
    return recovery_failure(RecoveryError::invalid("header metadata changed"));
  }

  // Every allocation follows what was read and authenticated, never the file's size: a
  // sparse file can claim terabytes it does not hold.
  std::vector<float> all_samples;
  std::vector<unsigned char> sealed;
  std::uint64_t expected_sequence = 0;
  // A crash or a full disk can stop a frame's write anywhere: a file that ends inside a frame
  // ends the record after its last complete one. A fault in what was written still fails it.
  for (;;) {
    std::array<unsigned char, kFramePrefixLen> prefix{};
    const auto head = read_exact(fd.get(), prefix.data(), prefix.size());
    if (head.error != 0) return recovery_failure(RecoveryError::io(head.error));
    // Covers the normal end, with nothing left to read, as well as a cut inside the sequence
    // number.
    if (head.done < 8) return all_samples;
    // Tested before the rest of the prefix is required: a complete but wrong number is damage,
    // even when the file ends right after it.
    if (get_le<std::uint64_t>(prefix.data()) != expected_sequence) {
      return recovery_failure(RecoveryError::invalid("frame sequence mismatch"));
    }
    if (head.done < prefix.size()) return all_samples;
    const auto sealed_len = get_le<std::uint32_t>(&prefix[8 + SPOOL_NONCE_LEN]);
    // Must precede the resize, as the length has not been authenticated yet; this bounds the
    // allocation to 16 MiB.
    if (sealed_len > MAX_SEALED_LEN) return recovery_failure(RecoveryError::invalid("frame exceeds size limit"));
    if (sealed_len == 0) return recovery_failure(RecoveryError::authentication_failed());
    sealed.resize(sealed_len);
    const auto rest = read_exact(fd.get(), sealed.data(), sealed_len);
    if (rest.error != 0) return recovery_failure(RecoveryError::io(rest.error));
    if (rest.done < sealed_len) return all_samples;
    // Keeps the subtraction below from wrapping: a length of 10 minus the 16 tag bytes would
    // become a huge size.
    if (sealed_len < SPOOL_TAG_LEN) return recovery_failure(RecoveryError::authentication_failed());

    const std::size_t plain_len = sealed_len - SPOOL_TAG_LEN;
    unsigned char* body = sealed.data();
    // Decrypts in place with the same associated data and nonce as the seal. One frame that fails
    // drops the whole result, including the frames already decoded.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(body, nullptr, body, plain_len, body + plain_len,
                                                            prefix.data(), 8, &prefix[8], key.bytes.data()) != 0) {
      return recovery_failure(RecoveryError::authentication_failed());
    }
    // The tag is 16 bytes, a multiple of 4, so this tests the plaintext length too: 24 sealed
    // bytes hold 8 of plaintext, two samples.
    if (sealed_len % 4 != 0) return recovery_failure(RecoveryError::invalid("sample frame is not f32-aligned"));
    const std::size_t count = plain_len / 4;
    const std::size_t at = all_samples.size();
    all_samples.resize(at + count);
    load_floats_le(body, std::span(all_samples).subspan(at));
    if (expected_sequence != std::numeric_limits<std::uint64_t>::max()) ++expected_sequence;
  }
}

}  // namespace

RecoveryResult<std::vector<float>> read_spool_samples(const RecoveryKey& key, const SpoolEntry& entry) {
  // The samples of a whole record gather in one vector, so a long one can exhaust memory; the
  // caller gets ENOMEM as an ordinary error instead of an exception.
  try {
    return read_samples(key, entry);
  } catch (const std::bad_alloc&) {
    return recovery_failure(RecoveryError::io(ENOMEM));
  }
}

}  // namespace korin::daemon
