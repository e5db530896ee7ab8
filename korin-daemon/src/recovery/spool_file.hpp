// Recovery records: the raw audio of one recording, sealed frame by frame with
// XChaCha20-Poly1305 so a failed dictation or a crashed daemon does not lose what was said.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korin/core/unique_fd.hpp"
#include "recovery/recovery_error.hpp"

namespace korin::daemon {

inline constexpr std::size_t MAX_FRAME_SAMPLES = 4'194'300;  // × 4 + 16 tag bytes = 16 MiB
inline constexpr std::uint32_t MAX_SEALED_LEN = 16'777'216;
inline constexpr std::size_t SPOOL_HEADER_LEN = 24;
inline constexpr std::size_t SPOOL_TAG_LEN = 16;
inline constexpr std::size_t SPOOL_NONCE_LEN = 24;

// The user's symmetric spool key. Zeroed when the last holder lets go; never copied.
struct RecoveryKey {
  std::array<unsigned char, 32> bytes{};

  RecoveryKey() = default;
  RecoveryKey(const RecoveryKey&) = delete;
  RecoveryKey& operator=(const RecoveryKey&) = delete;
  ~RecoveryKey();
};

using SharedRecoveryKey = std::shared_ptr<const RecoveryKey>;

struct RecoveryStore {
  std::filesystem::path directory;
  SharedRecoveryKey key;
};

struct SpoolEntry {
  std::filesystem::path path;
  std::uint64_t created_unix_ms = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;

  bool operator==(const SpoolEntry&) const = default;
};

// A record being written; one thread at a time. Dropping it unfinished closes the file
// without the final full sync. While it lives it holds the file's writer lock (writer_lock.hpp).
struct RecoverySpoolWriter {
  std::filesystem::path path;
  std::uint64_t created_unix_ms = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SharedRecoveryKey key;
  std::uint64_t next_sequence = 0;
  UniqueFd file;
};

RecoveryResult<RecoverySpoolWriter> create_spool(const RecoveryStore& store, std::uint32_t sample_rate,
                                                 std::uint16_t channels);
// A record at a path and time the caller chose, in a directory that exists: the exact copy that
// takes an incremental record's place is written under a name the listing skips, with that
// record's time, so the name it is renamed to still matches its header.
RecoveryResult<RecoverySpoolWriter> create_spool_at(const SharedRecoveryKey& key, std::filesystem::path path,
                                                    std::uint64_t created_unix_ms, std::uint32_t sample_rate,
                                                    std::uint16_t channels);
// Seals the samples into frames of at most MAX_FRAME_SAMPLES, each synced to disk. After a
// failure the writer must not be used for more frames.
RecoveryResult<void> append_spool_frame(RecoverySpoolWriter& writer, std::span<const float> samples);
RecoveryResult<SpoolEntry> finish_spool(RecoverySpoolWriter&& writer);
// Finishes the record and renames it over `target` before the writer lets go of it: how an
// exact copy takes its record's place. On failure the copy stays under its own name.
RecoveryResult<SpoolEntry> finish_spool_as(RecoverySpoolWriter&& writer, const std::filesystem::path& target);

// Where the exact copy of `record` is written before it takes the record's place: a name the
// listing skips.
inline constexpr std::string_view EXACT_COPY_SUFFIX = ".part";
std::filesystem::path exact_copy_path(const std::filesystem::path& record);

// A name the listing takes for a record's: "krec" after its last dot, and no control character.
bool is_record_name(std::string_view name);

// The records of the directory whose header parses, oldest first.
RecoveryResult<std::vector<SpoolEntry>> list_spools(const std::filesystem::path& directory);
// All samples of the record up to its last complete frame, interleaved as stored, at its rate
// and channel count.
RecoveryResult<std::vector<float>> read_spool_samples(const RecoveryKey& key, const SpoolEntry& entry);
// The header of a file positioned at its start.
RecoveryResult<SpoolEntry> read_spool_header(int fd, const std::filesystem::path& path);

std::string hex_encode(std::span<const unsigned char> bytes);

// Creates the directory with its parents, then restricts it to its owner.
RecoveryResult<void> prepare_recovery_directory(const std::filesystem::path& directory);

// Bytes from the operating system's random source.
void random_bytes(std::span<unsigned char> out);

}  // namespace korin::daemon
