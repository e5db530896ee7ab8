// The small decisions of listen start-up, kept apart from run_listen so they can be tested.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korin/core/bound_hotkeys.hpp"
#include "korin/core/error.hpp"
#include "korin/core/pipeline_error.hpp"
#include "korin/inject/inject_mode.hpp"
#include "korin/polish/backend_kind.hpp"
#include "settings/daemon_settings.hpp"

namespace korin::daemon {

// The fixture text when the variable's value is set, valid UTF-8 and not empty.
std::optional<std::string> fixture_transcript_from(const char* value);

// Whether any session can end up polished: not the no-polish template, and not --no-polish
// unless an enhanced hotkey is bound.
bool polishing_can_happen(std::string_view template_id, bool no_polish, bool has_enhanced);
// Whether the embedded worker client is prepared at start-up.
bool needs_embedded_polisher(polish::BackendKind backend, bool translate, bool can_polish);
// Whether the HTTP back-end resolution is skipped.
bool skips_backend_resolution(polish::BackendKind backend, bool no_polish, bool has_enhanced);
// Whether the low-core warning applies (an unknown count, 0, never warns).
bool warns_low_cores(std::uint64_t host_cores, bool embedded_prepared);

struct StartupInjectModes {
  inject::InjectMode quick;
  inject::InjectMode enhanced;
};
// Parses the three options; each unknown value warns on standard error and becomes
// ClipboardPaste. The enhanced mode falls back to the base mode, never to the quick one.
StartupInjectModes resolve_startup_inject_modes(std::string_view base, const std::optional<std::string>& quick,
                                                const std::optional<std::string>& enhanced);

// The first banner line, without its line end.
std::string listening_banner(ActivationMode mode, const HotkeySpec& quick, std::uint64_t max_seconds);

}  // namespace korin::daemon
