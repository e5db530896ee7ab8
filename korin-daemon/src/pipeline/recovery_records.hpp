// A session's recovery records as the pipeline announces, keeps, removes and retries them.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "recovery/record_id.hpp"
#include "recovery/recovery_error.hpp"
#include "recovery/spool_file.hpp"
#include "recovery/spool_writer.hpp"
#include "runtime/runtime.hpp"
#include "state/ipc_context.hpp"

namespace korin::daemon {

struct DictationRun;

// Announces each record with an id as available.
void announce_available(const std::vector<SpoolRecord>& records);

// Removes the file; succeeds when it is gone, removed now or before.
RecoveryResult<void> remove_record(const SpoolRecord& record);

// Starts the session's spool writer; a thread that cannot start is reported and the
// recording goes on without one.
std::optional<RecoverySpoolHandle> start_session_spool(const RecoveryStore& store, const audio::SharedSamples& buffer,
                                                       std::uint32_t sample_rate, std::uint16_t channels);

// What a session's spool writer left on disk.
struct SessionSpool {
  std::optional<SpoolEntry> incremental;  // the record written while recording
  // The file of a writer that failed: never offered for a retry, but removed with the session's
  // records once its audio needs none, or it would be offered at every start.
  std::optional<SpoolRecord> unfinished;
};

// Joins the writer of a session that ran one, once the capture has stopped; `recording`: the
// native samples the stop returned.
SessionSpool join_session_spool(std::optional<RecoverySpoolHandle>& spool, std::vector<float> recording = {});

// Puts an exact 16 kHz mono copy of the final audio in the incremental record's place, under
// its name and time; on failure the incremental record stays as it was. Either way the
// session's one record is at the incremental record's path. `before_replacing` runs once the
// copy's audio is written, just before it takes the record's place (a test stops there).
void keep_exact_record(const RecoveryStore& store, const SpoolEntry& incremental, std::span<const float> samples_16k,
                       const std::function<void()>& before_replacing = {});

// A silent capture's records are of no use: each one removed is announced as cleared.
void clear_records(const std::vector<SpoolRecord>& records);

// What a recovery retry needs of the worker; `busy` is already set when it is called.
struct RecoveryRetryInput {
  Runtime& runtime;
  const RecoveryStore* store = nullptr;  // none: recovery is off and no record can be found
  IpcContext& context;
  std::atomic<bool>& busy;
  // The run over the record's samples, with the worker's settings.
  std::function<DictationRun(std::vector<float> samples, RunFence fence)> make_run;
};

// Finds the record, decrypts it, runs one dictation over it while the caller waits, and
// removes it when the run went through; then `busy` cleared and the settled event.
void retry_recovery_record(const std::string& id, RecoveryRetryInput input);

}  // namespace korin::daemon
