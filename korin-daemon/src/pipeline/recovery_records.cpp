#include "pipeline/recovery_records.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

#include "korin/core/error.hpp"
#include "korin/core/sample_rate.hpp"
#include "korin/core/stderr.hpp"
#include "korin/core/stdout_lines.hpp"
#include "korin/core/thread.hpp"
#include "pipeline/dictation_run.hpp"
#include "recovery/abandoned_files.hpp"
#include "recovery/record_audio.hpp"

namespace korin::daemon {

namespace fs = std::filesystem;

void announce_available(const std::vector<SpoolRecord>& records) {
  for (const auto& r : records) {
    if (auto id = record_id(r)) out::evt::recovery_available(*id);
  }
}

RecoveryResult<void> remove_record(const SpoolRecord& record) {
  if (std::remove(record.path.c_str()) == 0 || errno == ENOENT) return {};
  return recovery_failure(RecoveryError::io(errno));
}

std::optional<RecoverySpoolHandle> start_session_spool(const RecoveryStore& store, const audio::SharedSamples& buffer,
                                                       std::uint32_t sample_rate, std::uint16_t channels) {
  auto handle = start_spool_writer(store, buffer, sample_rate, channels);
  if (!handle) {
    err_line(fmt::format("⚠  encrypted recovery thread unavailable; this recording remains in memory only: {}",
                         handle.error().text()));
    return std::nullopt;
  }
  return std::move(*handle);
}

SessionSpool join_session_spool(std::optional<RecoverySpoolHandle>& spool, std::vector<float> recording) {
  if (!spool) return {};
  auto end = join_spool_writer(std::move(*spool), std::move(recording));
  spool.reset();
  if (end.unfinished) return {std::nullopt, SpoolRecord{std::move(*end.unfinished)}};
  return {std::move(end.record), std::nullopt};
}

void keep_exact_record(const RecoveryStore& store, const SpoolEntry& incremental, std::span<const float> samples_16k,
                       const std::function<void()>& before_replacing) {
  // Written beside the record under a name the listing skips, then renamed over it: at every
  // instant one record stands for the recording, so a kill never leaves two to offer.
  const fs::path copy = exact_copy_path(incremental.path);
  auto replaced = [&]() -> RecoveryResult<void> {
    auto writer = create_spool_at(store.key, copy, incremental.created_unix_ms, kSttSampleRate, 1);
    if (!writer) return std::unexpected(std::move(writer.error()));
    if (auto ok = append_spool_frame(*writer, samples_16k); !ok) return std::unexpected(std::move(ok.error()));
    if (before_replacing) before_replacing();
    if (auto ok = finish_spool_as(std::move(*writer), incremental.path); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    return {};
  }();
  if (!replaced) {
    // A copy cut short by a full disk must not stay: nothing lists it. One a kill leaves
    // behind goes at the next start-up.
    std::remove(copy.c_str());
    err_line(fmt::format("⚠  could not finalize exact encrypted recovery; keeping incremental copy: {}",
                         replaced.error().text()));
  }
}

void clear_records(const std::vector<SpoolRecord>& records) {
  for (const auto& r : records) {
    if (!remove_record(r)) continue;  // left on disk, and nothing said about it
    if (auto id = record_id(r)) out::evt::recovery_cleared(*id);
  }
}

void retry_recovery_record(const std::string& id, RecoveryRetryInput in) {
  // Free the worker before announcing it, so a client that presses on reading the line is not
  // refused as busy.
  auto settle = [&] {
    clear_run_fence(in.context);
    in.busy.store(false);
    out::evt::pipeline_settled();
  };
  std::optional<SpoolEntry> entry;
  if (in.store) {
    if (auto listed = list_spools(in.store->directory)) {
      for (auto& e : *listed) {
        if (e.path.filename().string() == id) {
          entry = std::move(e);
          break;
        }
      }
    }
  }
  if (!entry) {
    // A record that never got its header holds nothing to retry: the id names nothing after this.
    if (in.store) remove_abandoned_record(in.store->directory, id);
    in.busy.store(false);
    err_line("⚠  recovery record is no longer available");
    out::evt::recovery_cleared(id);
    out::evt::pipeline_settled();
    return;
  }

  // A record whose audio needs no retry any more: removed, or offered again when it stays.
  const auto done_with = [&] {
    if (auto removed = remove_record(SpoolRecord{entry->path}); !removed) {
      err_line(fmt::format("⚠  recovered dictation cleanup failed: {}", removed.error().text()));
      out::evt::recovery_available(id);
    } else {
      out::evt::recovery_cleared(id);
    }
  };
  auto read = read_record_16k(*in.store->key, *entry);
  if (!read) {
    in.busy.store(false);
    err_line(fmt::format("⚠  recovery authentication failed: {}", read.error().text()));
    out::evt::recovery_available(id);
    out::evt::pipeline_settled();
    return;
  }
  std::vector<float> mono = std::move(*read);
  if (mono.empty()) {
    // Nothing to transcribe now or at any later retry: a run would end as cancelled and keep the
    // record for ever, offered at every start.
    in.busy.store(false);
    err_line("⚠  recovery record held no audio; nothing to deliver");
    done_with();
    out::evt::pipeline_settled();
    return;
  }
  // The fence goes in before the line: a front end may send `stop` as soon as it reads it.
  RunFence fence = RunFence::make();
  install_run_fence(in.context, fence);
  out::evt::recovery_retrying(id, mono.size());
  RunResult result = [&]() -> RunResult {
    try {
      return run_dictation_pipeline(in.runtime, in.make_run(std::move(mono), fence));
    } catch (...) {
      return std::unexpected(Error(exception_text(std::current_exception())).context("dictation run panicked"));
    }
  }();

  if (!result) {
    err_line(fmt::format("⚠  recovery retry failed: {}", result.error().text()));
    out::evt::recovery_available(id);
  } else if (*result) {
    done_with();
  } else {
    err_line("⚠  recovery retry was cancelled before completion");
    out::evt::recovery_available(id);
  }
  settle();
}

}  // namespace korin::daemon
