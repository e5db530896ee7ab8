// The `status` reply: the daemon's live settings as it writes them, and the reading of them
// the client shows.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace korin::protocol {

// The live settings that `status` reports and `set_inject_mode` changes.
struct RuntimeConfig {
  std::string hotkey;                          // hotkey_label of the quick binding
  std::optional<std::string> enhanced_hotkey;  // none without an enhanced binding
  std::string model;
  std::string language;
  bool translate = false;
  std::string inject_mode_quick;  // canonical inject-mode names
  std::string inject_mode_enhanced;
  std::string polish_backend;
  std::string polish_endpoint;
  std::string polish_model;
  std::string polish_template;
  bool no_polish = false;
  bool operator==(const RuntimeConfig&) const = default;
};

struct StatusReply {
  std::uint32_t pid = 0;
  std::uint64_t uptime_secs = 0;
  RuntimeConfig settings;
};

// The members after "running":true, in the order they are written.
enum class StatusField : std::uint8_t {
  Pid,
  UptimeSecs,
  Hotkey,
  EnhancedHotkey,
  Model,
  Language,
  Translate,
  InjectModeQuick,
  InjectModeEnhanced,
  PolishBackend,
  PolishEndpoint,
  PolishModel,
  PolishTemplate,
  NoPolish,
};

// The member's key: "pid", "uptime_secs", "enhanced_hotkey", ...
std::string_view status_key(StatusField field);

// Compact, without the final "\n".
std::string write_status_reply(const StatusReply& status);

// A member of a status reply as display text (reply_field): whatever the daemon sent, "?"
// when it sent no such member.
std::string status_field_text(const nlohmann::json& reply, StatusField field);

}  // namespace korin::protocol
