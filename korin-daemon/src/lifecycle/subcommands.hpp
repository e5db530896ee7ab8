// The three subcommands the entry point dispatches to (print_devices: devices/print_devices.hpp,
// run_record: record/run_record.hpp).
#pragma once

#include <cstdint>
#include <optional>

#include "devices/print_devices.hpp"
#include "korin/core/bound_hotkeys.hpp"
#include "korin/core/error.hpp"
#include "korin/polish/backend_kind.hpp"
#include "record/run_record.hpp"
#include "settings/daemon_settings.hpp"

namespace korin::daemon {

// The whole life of `listen`: returns only when start-up fails (or the hotkey listener ends).
// `backend`, `embedded_n_gpu_layers` and `timeouts` are the resolved forms of the matching
// fields of `args`, which the callee should not read again.
Status run_listen(HotkeySpec quick, std::optional<HotkeySpec> enhanced, polish::BackendKind backend,
                  std::int32_t embedded_n_gpu_layers, StageTimeouts timeouts, ListenArgs args);

}  // namespace korin::daemon
