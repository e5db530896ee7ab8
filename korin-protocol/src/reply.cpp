#include "korin/protocol/reply.hpp"

namespace korin::protocol {

namespace {
std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
}  // namespace

std::string write_ok_reply() { return R"({"ok":true})"; }

std::string write_error_reply(std::string_view message) {
  nlohmann::ordered_json j;
  j["error"] = std::string(message);
  return dump(j);
}

std::string write_status_reply(const StatusReply& s) {
  nlohmann::ordered_json j;
  j["running"] = true;
  j["pid"] = s.pid;
  j["uptime_secs"] = s.uptime_secs;
  j["hotkey"] = s.hotkey;
  j["enhanced_hotkey"] = s.enhanced_hotkey ? nlohmann::ordered_json(*s.enhanced_hotkey) : nullptr;
  j["model"] = s.model;
  j["language"] = s.language;
  j["translate"] = s.translate;
  j["inject_mode_quick"] = s.inject_mode_quick;
  j["inject_mode_enhanced"] = s.inject_mode_enhanced;
  j["polish_backend"] = s.polish_backend;
  j["polish_endpoint"] = s.polish_endpoint;
  j["polish_model"] = s.polish_model;
  j["polish_template"] = s.polish_template;
  j["no_polish"] = s.no_polish;
  return dump(j);
}

bool is_ok_reply(const nlohmann::json& reply) {
  if (!reply.is_object()) return false;
  auto ok = reply.find("ok");
  return ok != reply.end() && ok->is_boolean() && ok->get<bool>();
}

std::optional<std::string> reply_error(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto error = reply.find("error");
  if (error == reply.end() || !error->is_string()) return std::nullopt;
  return error->get<std::string>();
}

}  // namespace korin::protocol
