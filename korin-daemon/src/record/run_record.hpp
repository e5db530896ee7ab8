// `korin-daemon record`: one fixed-length dictation.
#pragma once

#include <cstdint>

#include "korin/core/error.hpp"
#include "korin/polish/backend_kind.hpp"
#include "settings/daemon_settings.hpp"

namespace korin::daemon {

class Runtime;

// One fixed-length dictation, run on `runtime`; blocks the calling thread until it has ended.
// `backend`, `embedded_n_gpu_layers` and `timeouts` are the resolved forms of the matching
// fields of `args`, which the callee should not read again.
Status run_record(Runtime& runtime, polish::BackendKind backend, std::int32_t embedded_n_gpu_layers,
                  StageTimeouts timeouts, RecordArgs args);

}  // namespace korin::daemon
