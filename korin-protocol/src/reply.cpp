/*
 * Turns replies into text through compact() and reads members from JSON of any shape, with a fixed
 * answer where a lookup finds nothing.
 */
#include "korin/protocol/reply.hpp"

namespace korin::protocol {

std::string compact(const nlohmann::json& value) {
  // By default dump() throws on invalid UTF-8; `replace` substitutes U+FFFD, so a message holding
  // stray bytes can still be written.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string write_ok_reply() { return R"({"ok":true})"; }

std::string write_error_reply(std::string_view message) {
  nlohmann::ordered_json j;
  j["error"] = std::string(message);
  return compact(j);
}

bool is_ok_reply(const nlohmann::json& reply) {
  if (!reply.is_object()) return false;
  auto ok = reply.find("ok");
  // The type test guards get<bool>(), which throws on other types; "ok": 1 is no success.
  return ok != reply.end() && ok->is_boolean() && ok->get<bool>();
}

std::optional<std::string> reply_error(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto error = reply.find("error");
  if (error == reply.end() || !error->is_string()) return std::nullopt;
  return error->get<std::string>();
}

std::string reply_field(const nlohmann::json& reply, std::string_view name) {
  if (!reply.is_object()) return "?";
  auto it = reply.find(name);
  if (it == reply.end()) return "?";
  if (it->is_string()) return it->get<std::string>();
  return compact(*it);
}

}  // namespace korin::protocol
