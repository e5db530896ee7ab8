// The control socket's replies: the texts the daemon writes and the reading of them the client
// relies on.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace korin::protocol {

struct StatusReply {
  std::uint32_t pid = 0;
  std::uint64_t uptime_secs = 0;
  std::string hotkey;
  std::optional<std::string> enhanced_hotkey;
  std::string model;
  std::string language;
  bool translate = false;
  std::string inject_mode_quick;
  std::string inject_mode_enhanced;
  std::string polish_backend;
  std::string polish_endpoint;
  std::string polish_model;
  std::string polish_template;
  bool no_polish = false;
};

// Reply texts, compact, without the final "\n".
std::string write_ok_reply();
std::string write_error_reply(std::string_view message);
inline std::string error_reply(std::string_view message) { return write_error_reply(message); }
std::string write_status_reply(const StatusReply& status);

// A reply is a success only when it is an object whose "ok" is true.
bool is_ok_reply(const nlohmann::json& reply);
// The "error" member of an object reply, when it is a string.
std::optional<std::string> reply_error(const nlohmann::json& reply);

}  // namespace korin::protocol
