#include "recovery/spool_writer.hpp"

#include <fmt/format.h>

#include <system_error>

#include "korin/audio/convert.hpp"
#include "korin/core/stderr.hpp"
#include "korin/core/thread.hpp"

namespace korin::daemon {

// Written by the thread: the file once it exists, the result just before it ends (empty when
// the body threw).
struct SpoolWriterOutcome {
  std::filesystem::path created;
  std::optional<RecoveryResult<SpoolEntry>> result;
};

RecoveryResult<SpoolEntry> recovery_spool_writer_main(SpoolWriterInput in, std::filesystem::path* created) {
  auto writer = create_spool(in.store, in.sample_rate, in.channels);
  if (!writer) return std::unexpected(std::move(writer.error()));
  if (created) *created = writer->path;
  std::uint64_t position = 0;
  auto append_new = [&]() -> RecoveryResult<void> {
    auto fresh = audio::raw_since(in.buffer, position);
    position = fresh.total;
    return append_spool_frame(*writer, fresh.samples);
  };
  for (;;) {
    auto stop = in.stop_rx.recv_for(SPOOL_POLL_INTERVAL);
    if (!stop && stop.error() == RecvError::Timeout) {
      if (auto ok = append_new(); !ok) return std::unexpected(std::move(ok.error()));
      continue;
    }
    // A stop message, or the worker went away: the last samples, then the final sync. A
    // stopped capture has emptied the buffer into the recording the stop carries; without
    // one (a failed stop, a dropped worker) the buffer still holds them.
    std::vector<float> recording = stop ? std::move(stop->recording) : std::vector<float>{};
    if (recording.size() > position) {
      const auto tail = std::span<const float>(recording).subspan(static_cast<std::size_t>(position));
      if (auto ok = append_spool_frame(*writer, tail); !ok) return std::unexpected(std::move(ok.error()));
    } else if (auto ok = append_new(); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    recording = {};
    return finish_spool(std::move(*writer));
  }
}

Result<RecoverySpoolHandle> start_spool_writer(RecoveryStore store, audio::SharedSamples buffer,
                                               std::uint32_t sample_rate, std::uint16_t channels) {
  auto [stop_tx, stop_rx] = channel<SpoolStop>();
  auto outcome = std::make_shared<SpoolWriterOutcome>();
  SpoolWriterInput input{std::move(stop_rx), std::move(store), std::move(buffer), sample_rate, channels};
  try {
    std::thread thread = spawn_thread(
        "korin-recovery-spool",
        [input = std::move(input), outcome]() mutable {
          outcome->result = recovery_spool_writer_main(std::move(input), &outcome->created);
        },
        // Left empty: the join reports the writer as stopped unexpectedly.
        [](std::string_view, std::exception_ptr) {});
    return RecoverySpoolHandle{std::move(stop_tx), std::move(thread), std::move(outcome)};
  } catch (const std::system_error& e) {
    return fail(os_error_text(e.code().value()));
  }
}

SpoolWriterEnd join_spool_writer(RecoverySpoolHandle handle, std::vector<float> recording) {
  (void)handle.stop_tx.send(SpoolStop{std::move(recording)});
  if (handle.thread.joinable()) handle.thread.join();
  auto& outcome = *handle.outcome;
  if (outcome.result && *outcome.result) return {std::move(**outcome.result), std::nullopt};
  if (!outcome.result) {
    err_line("⚠  encrypted recovery writer stopped unexpectedly");
  } else {
    err_line(fmt::format("⚠  encrypted recovery writer failed: {}", outcome.result->error().text()));
  }
  if (outcome.created.empty()) return {};
  return {std::nullopt, std::move(outcome.created)};
}

}  // namespace korin::daemon
