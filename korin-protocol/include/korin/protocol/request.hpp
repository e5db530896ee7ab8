// The control socket's requests: their shape, the decoder the daemon reads them with and the
// writer the client sends them with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "korin/core/bound_hotkeys.hpp"
#include "korin/core/json_reader.hpp"

namespace korin::protocol {

// Declaration order: decoding messages list the names in this order.
enum class RequestOp : std::uint8_t { Ping, Status, Shutdown, Press, Release, SetInjectMode, Stop, RetryRecovery };

std::string_view op_name(RequestOp op);  // "ping", "set_inject_mode", ...

struct Request {
  RequestOp op = RequestOp::Ping;
  HotkeyKind which = HotkeyKind::Quick;  // Press, Release, SetInjectMode
  std::string value{};                   // SetInjectMode: the mode name as sent
  std::string id{};                      // RetryRecovery: the record id as sent
  bool operator==(const Request&) const = default;
};

// Decodes one trimmed, non-empty line. The error's text() is what follows "parse: ".
json::Decoded<Request> parse_request(std::string_view line);

// Strips one line of the stream (without its "\n") for decoding: drops a final "\r" and
// Unicode white space at both ends.
std::string_view trim_request_line(std::string_view line);

// The request as one compact line without its "\n": "op" and the members the operation takes,
// keys sorted. Throws nlohmann::json::type_error when a text is not valid UTF-8.
std::string write_request(const Request& request);

}  // namespace korin::protocol
