// The client's side of the control socket: one connection, one request, one reply line.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "korin/core/bound_hotkeys.hpp"
#include "korin/core/error.hpp"
#include "korin/protocol/request.hpp"

namespace korin::cli {

// Sends `request` to the daemon at `socket` (socket_path() for send_request) and returns its
// reply, whatever JSON value that is.
// No time-out: a daemon that never answers keeps us waiting.
Result<nlohmann::json> send_request_to(const std::filesystem::path& socket, const protocol::Request& request);
Result<nlohmann::json> send_request(const protocol::Request& request);

// `press` / `release`: prints "✓ {op} {which}" when the daemon says ok.
Status send_hotkey_event(protocol::RequestOp op, HotkeyKind which);

}  // namespace korin::cli
