/*
 * Writes the daemon's status as one JSON text and reads single members back out of such a reply.
 * Both directions take key names from one table through status_key, so writer and reader of a
 * field share its spelling. The writer fills an insertion-ordered object from the reply and its
 * settings, then compacts it to text.
 */
#include "korin/protocol/status.hpp"

#include <array>
#include <cstddef>

#include "korin/protocol/reply.hpp"

namespace korin::protocol {

namespace {

// Indexed by StatusField.
constexpr std::array<std::string_view, 14> kKeys{
    "pid",
    "uptime_secs",
    "hotkey",
    "enhanced_hotkey",
    "model",
    "language",
    "translate",
    "inject_mode_quick",
    "inject_mode_enhanced",
    "polish_backend",
    "polish_endpoint",
    "polish_model",
    "polish_template",
    "no_polish",
};
// NoPolish must stay the last field: with 14 entries its value has to be 13. The order of the keys
// is not checked here.
static_assert(kKeys.size() == static_cast<std::size_t>(StatusField::NoPolish) + 1);

}  // namespace

std::string_view status_key(StatusField field) { return kKeys[static_cast<std::size_t>(field)]; }

std::string write_status_reply(const StatusReply& s) {
  using F = StatusField;
  const RuntimeConfig& c = s.settings;
  // Keeps members in the order they are put, so the calls below fix the order of the text.
  nlohmann::ordered_json j;
  j["running"] = true;
  const auto put = [&](F field, nlohmann::ordered_json value) { j[std::string(status_key(field))] = std::move(value); };
  put(F::Pid, s.pid);
  put(F::UptimeSecs, s.uptime_secs);
  put(F::Hotkey, c.hotkey);
  // Unset becomes null rather than a left-out member.
  put(F::EnhancedHotkey, c.enhanced_hotkey ? nlohmann::ordered_json(*c.enhanced_hotkey) : nullptr);
  put(F::Model, c.model);
  put(F::Language, c.language);
  put(F::Translate, c.translate);
  put(F::InjectModeQuick, c.inject_mode_quick);
  put(F::InjectModeEnhanced, c.inject_mode_enhanced);
  put(F::PolishBackend, c.polish_backend);
  put(F::PolishEndpoint, c.polish_endpoint);
  put(F::PolishModel, c.polish_model);
  put(F::PolishTemplate, c.polish_template);
  put(F::NoPolish, c.no_polish);
  return compact(j);
}

std::string status_field_text(const nlohmann::json& reply, StatusField field) {
  return reply_field(reply, status_key(field));
}

}  // namespace korin::protocol
