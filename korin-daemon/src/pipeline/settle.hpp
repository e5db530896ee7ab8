// The task that awaits one dictation run and closes its session.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/dictation_run.hpp"
#include "pipeline/recovery_records.hpp"
#include "state/ipc_context.hpp"

namespace korin::daemon {

using BusyFlag = std::shared_ptr<std::atomic<bool>>;

struct SettleInput {
  DictationRun run;
  std::string hotkey;     // "quick" or "enhanced"
  bool recovery = false;  // a recovery store exists
  std::vector<SpoolRecord> records;
  SharedIpcContext context;
  BusyFlag busy;
  std::optional<SpoolRecord> unfinished{};  // a failed spool writer's file: removed with the records
};

// Runs the run to its end, then: recovery lines, the fence slot and the busy flag cleared,
// the settled event, the action record and any error line, and last a fresh final decoding
// state for the engine. The worker is free again before a front end reads the settled event,
// so a press sent at once is accepted.
void settle_run(Runtime& runtime, SettleInput input);

// settle_run as a detached task on the runtime's pool.
void spawn_settle_run(Runtime& runtime, SettleInput input);

}  // namespace korin::daemon
