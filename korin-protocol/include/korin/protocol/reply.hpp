// The control socket's replies: the texts the daemon writes and the reading of them the client
// relies on. The `status` reply is in status.hpp.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace korin::protocol {

// Reply texts, compact, without the final "\n".
std::string write_ok_reply();
std::string write_error_reply(std::string_view message);
inline std::string error_reply(std::string_view message) { return write_error_reply(message); }

// A reply is a success only when it is an object whose "ok" is true.
bool is_ok_reply(const nlohmann::json& reply);
// The "error" member of an object reply, when it is a string.
std::optional<std::string> reply_error(const nlohmann::json& reply);

// A member as display text: strings unchanged, other values as compact JSON, "?" when missing.
std::string reply_field(const nlohmann::json& reply, std::string_view name);

// Compact JSON text, invalid UTF-8 replaced: the replies themselves, and a reply quoted in an
// error message.
std::string compact(const nlohmann::json& value);
std::string compact(const nlohmann::ordered_json& value);

}  // namespace korin::protocol
