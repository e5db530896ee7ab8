// The per-recording thread that copies newly captured raw samples into a spool file about
// four times a second, so the audio on disk trails the capture by a quarter of a second.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "korin/audio/shared_samples.hpp"
#include "korin/core/channel.hpp"
#include "korin/core/error.hpp"
#include "recovery/spool_file.hpp"

namespace korin::daemon {

inline constexpr std::chrono::milliseconds SPOOL_POLL_INTERVAL{250};

// The stop; `recording` is what the capture's stop took out of the shared buffer, so the
// final append still sees the samples captured since the last timed one.
struct SpoolStop {
  std::vector<float> recording;
};

struct SpoolWriterInput {
  Receiver<SpoolStop> stop_rx;
  RecoveryStore store;
  audio::SharedSamples buffer;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// The thread body: the finished record, or the error that ended it. `created` learns the
// record's path as soon as its file exists, so a writer that fails later still names the file
// it leaves behind.
RecoveryResult<SpoolEntry> recovery_spool_writer_main(SpoolWriterInput input, std::filesystem::path* created = nullptr);

struct SpoolWriterOutcome;

struct RecoverySpoolHandle {
  Sender<SpoolStop> stop_tx;
  std::thread thread;
  std::shared_ptr<SpoolWriterOutcome> outcome;
};

// Spawns thread korin-recovery-spool; the error is the operating system's spawn failure.
Result<RecoverySpoolHandle> start_spool_writer(RecoveryStore store, audio::SharedSamples buffer,
                                               std::uint32_t sample_rate, std::uint16_t channels);

// What a joined writer left on disk.
struct SpoolWriterEnd {
  std::optional<SpoolEntry> record;  // the finished record
  // The file of a writer that failed or crashed after creating it: no record to offer, since it
  // may end in a cut frame, but what it holds is of the session all the same.
  std::optional<std::filesystem::path> unfinished;
};

// Stops the thread and waits for its final frame and sync. `recording`: the native samples
// the capture's stop returned (empty when it failed). A failed or crashed writer is reported
// on standard error and yields no record, only the file it may have left.
SpoolWriterEnd join_spool_writer(RecoverySpoolHandle handle, std::vector<float> recording = {});

}  // namespace korin::daemon
