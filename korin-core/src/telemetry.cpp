/*
 * Turns telemetry events into single tagged JSON lines on standard output. Values travel as
 * TypedValue, a type name paired with JSON, built by the small helpers below;
 * format_telemetry_line serialises them and out::line writes the result. The bucket functions
 * reduce exact times to coarse labels.
 */
#include "korin/core/telemetry.hpp"

#include <algorithm>

#include "korin/core/stdout.hpp"
#include "korin/core/stdout_lines.hpp"

namespace korin {

// Found by the JSON library through argument-dependent lookup, which is what lets
// format_telemetry_line put a TypedValue straight into an array.
void to_json(nlohmann::json& out, const TypedValue& value) {
  out = nlohmann::json::object();
  out["type"] = value.type;
  out["value"] = value.value;
}

std::string format_telemetry_line(std::string_view kind, const std::vector<TelemetryField>& fields) {
  // Starting from an explicit array makes an empty field list print as [] rather than null. Each
  // field becomes a pair such as ["reason",{"type":"action_reason","value":"…"}], which preserves
  // order and permits repeated names.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [name, value] : fields) list.push_back(nlohmann::json::array({name, value}));
  nlohmann::json record = nlohmann::json::object();
  record["fields"] = std::move(list);
  record["kind"] = std::string(kind);
  // Replace rather than throw on invalid UTF-8: a record must never fail its writer.
  return out::tagged(out::LineTag::Telemetry, record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void emit_telemetry(const TelemetryEvent& event) { out::line(format_telemetry_line(event)); }

void emit_action_effect(std::string_view action, std::string_view expected_effect, std::string_view outcome,
                        std::string_view reason, std::vector<TelemetryField> extra) {
  // Building the fields is inside the try as well, since allocation can throw just as formatting
  // can.
  try {
    std::vector<TelemetryField> fields;
    fields.reserve(4 + extra.size());
    fields.emplace_back("action", typed_value("action_name", action));
    fields.emplace_back("expected_effect", typed_value("expected_effect", expected_effect));
    fields.emplace_back("action_outcome", typed_value("action_outcome", outcome));
    fields.emplace_back("reason", typed_value("action_reason", reason));
    // The caller's extras follow the four standard fields, in their given order.
    std::ranges::move(extra, std::back_inserter(fields));
    out::line(format_telemetry_line("action_effect", fields));
  } catch (...) {
    // Telemetry is best effort; its caller is never disturbed.
  }
}

TypedValue typed_value(std::string_view type, std::string_view value) {
  return {std::string(type), nlohmann::json(std::string(value))};
}

TypedValue hotkey_class_value(std::string_view hotkey) { return typed_value("hotkey_class", hotkey); }
TypedValue hotkey_class_value(HotkeyKind kind) { return typed_value("hotkey_class", label(kind)); }
TypedValue polish_outcome_value(std::string_view outcome) { return typed_value("polish_outcome", outcome); }
TypedValue dictation_outcome_value(std::string_view outcome) { return typed_value("dictation_outcome", outcome); }

TypedValue model_id_value(std::string_view model_name) {
  static constexpr std::string_view kWhisperModels[] = {"tiny",    "base",     "small",     "medium",  "tiny.en",
                                                        "base.en", "small.en", "medium.en", "large-v3"};
  nlohmann::json value = nlohmann::json::object();
  // The match is exact. A name outside the list is left out of the record, which then carries only
  // kind "unknown".
  if (std::ranges::find(kWhisperModels, model_name) != std::end(kWhisperModels)) {
    value["id"] = std::string(model_name);
    value["kind"] = "whisper";
  } else {
    value["kind"] = "unknown";
  }
  return {"model_id", std::move(value)};
}

// Upper bounds are exclusive: 4999 is "under5s", 5000 is already "under15s", and 60000 is
// "over60s".
std::string_view duration_bucket_label(std::uint64_t millis) {
  if (millis < 5000) return "under5s";
  if (millis < 15000) return "under15s";
  if (millis < 30000) return "under30s";
  if (millis < 60000) return "under60s";
  return "over60s";
}

// Same exclusive bounds on a finer scale: 250 gives "under1s".
std::string_view latency_bucket_label(std::uint64_t millis) {
  if (millis < 250) return "under250ms";
  if (millis < 1000) return "under1s";
  if (millis < 3000) return "under3s";
  if (millis < 10000) return "under10s";
  return "over10s";
}

}  // namespace korin
