// The machine-readable "[evt-telemetry]" records of the daemon's standard output.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korin/core/bound_hotkeys.hpp"

namespace korin {

// A field value: {"type": <type name>, "value": <text or object>}.
struct TypedValue {
  std::string type;
  nlohmann::json value;
  bool operator==(const TypedValue&) const = default;
};

void to_json(nlohmann::json& out, const TypedValue& value);

// One record field: name and JSON value (in practice a TypedValue, which converts implicitly).
using TelemetryField = std::pair<std::string, nlohmann::json>;

struct TelemetryEvent {
  std::string kind;
  std::vector<TelemetryField> fields;
};

// "[evt-telemetry] " + {"fields":[[name,value],...],"kind":kind}, compact, object members
// sorted, without the line end. Invalid UTF-8 is replaced rather than failing.
std::string format_telemetry_line(std::string_view kind, const std::vector<TelemetryField>& fields);
inline std::string format_telemetry_line(const TelemetryEvent& event) {
  return format_telemetry_line(event.kind, event.fields);
}

// Writes one "action_effect" record as a line on standard output. Never fails.
void emit_action_effect(std::string_view action, std::string_view expected_effect, std::string_view outcome,
                        std::string_view reason, std::vector<TelemetryField> extra = {});
// Writes any telemetry record as a line on standard output.
void emit_telemetry(const TelemetryEvent& event);

TypedValue typed_value(std::string_view type, std::string_view value);
TypedValue hotkey_class_value(std::string_view hotkey);
TypedValue hotkey_class_value(HotkeyKind kind);
TypedValue polish_outcome_value(std::string_view outcome);
TypedValue dictation_outcome_value(std::string_view outcome);
// {"id": name, "kind": "whisper"} for the known Whisper model names, else {"kind": "unknown"}.
TypedValue model_id_value(std::string_view model_name);

// "under5s" … "over60s".
std::string_view duration_bucket_label(std::uint64_t millis);
// "under250ms" … "over10s".
std::string_view latency_bucket_label(std::uint64_t millis);

}  // namespace korin
