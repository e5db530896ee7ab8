#include "pipeline/settle.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include "korin/core/log.hpp"
#include "korin/core/stderr.hpp"
#include "korin/core/stdout_lines.hpp"
#include "korin/core/telemetry.hpp"
#include "korin/core/thread.hpp"

namespace korin::daemon {

void settle_run(Runtime& runtime, SettleInput in) {
  const SharedTranscriber engine = in.run.engine;
  RunResult result = [&]() -> RunResult {
    try {
      return run_dictation_pipeline(runtime, std::move(in.run));
    } catch (...) {
      // Whatever happened inside, the worker must be freed below.
      return std::unexpected(Error(exception_text(std::current_exception())).context("dictation run panicked"));
    }
  }();

  const bool completed = result && *result;
  if (completed && in.recovery) {
    for (const auto& record : in.records) {
      auto id = record_id(record);
      if (auto removed = remove_record(record); !removed) {
        err_line(fmt::format("⚠  completed recovery cleanup failed: {}", removed.error().text()));
        if (id) out::evt::recovery_available(*id);
      } else if (id) {
        out::evt::recovery_cleared(*id);
      }
    }
    // The text got through: what the failed writer kept of it is of no more use than the records.
    if (in.unfinished) {
      if (auto removed = remove_record(*in.unfinished); !removed) {
        err_line(fmt::format("⚠  completed recovery cleanup failed: {}", removed.error().text()));
      }
    }
  } else if (!completed) {
    announce_available(in.records);
  }

  clear_run_fence(*in.context);
  in.busy->exchange(false);
  out::evt::pipeline_settled();

  const auto hotkey = hotkey_class_value(in.hotkey);
  if (!result) {
    emit_action_effect("pipeline-complete", "text-injected", "failed", "unknown", {{"hotkey", hotkey}});
    err_line(fmt::format("⚠  pipeline error: {}", result.error().text()));
  } else if (*result) {
    emit_action_effect("pipeline-complete", "text-injected", "succeeded", "none", {{"hotkey", hotkey}});
  } else {
    emit_action_effect("pipeline-complete", "text-injected", "ignored", "cancelled", {{"hotkey", hotkey}});
  }
  // The final pass leaves its decoding state holding every scratch page the pass touched
  // (about 100 MB with the smallest model). The next final pass starts on a new state anyway,
  // so the engine idles on one now, which holds none of them until it is used.
  if (engine) {
    if (auto reset = stt::reset_state_locked(*engine, stt::TranscribeMode::Final); !reset) {
      log::warn("stt", "final state reset after the run failed; the engine keeps its state",
                {{"err", reset.error().text()}});
    }
  }
}

void spawn_settle_run(Runtime& runtime, SettleInput input) {
  auto shared = std::make_shared<SettleInput>(std::move(input));
  runtime.spawn_detached("settle", [&runtime, shared] {
    settle_run(runtime, std::move(*shared));
    // The run has just freed its recording, buffers and texts; handing the free pages back
    // to the system keeps resident memory flat over many dictations.
    ::malloc_trim(0);
  });
}

}  // namespace korin::daemon
