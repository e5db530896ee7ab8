// The control socket's wire format: request decoding and reply texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korin/core/json_reader.hpp"
#include "korin/core/records.hpp"

namespace korin::daemon::ipc {

// Declaration order: decoding messages list the names in this order.
enum class RequestOp : std::uint8_t { Ping, Status, Shutdown, Press, Release, SetInjectMode, Stop, RetryRecovery };

std::string_view op_name(RequestOp op);  // "ping", "set_inject_mode", ...

struct Request {
  RequestOp op = RequestOp::Ping;
  HotkeyKind which = HotkeyKind::Quick;  // Press, Release, SetInjectMode
  std::string value;                     // SetInjectMode: the mode name as sent
  std::string id;                        // RetryRecovery: the record id as sent
  bool operator==(const Request&) const = default;
};

// Decodes one trimmed, non-empty line. The error's text() is what follows "parse: ".
json::Decoded<Request> parse_request(std::string_view line);

// Strips one line of the stream (without its "\n") for decoding: drops a final "\r" and
// Unicode white space at both ends.
std::string_view trim_request_line(std::string_view line);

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

}  // namespace korin::daemon::ipc
