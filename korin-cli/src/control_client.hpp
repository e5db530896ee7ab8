// The client's side of the control socket: one connection, one request, one reply line.
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "korin/core/bound_hotkeys.hpp"
#include "korin/core/error.hpp"
#include "korin/protocol/request.hpp"

namespace korin::cli {

// The daemon answers every request at once, so a few seconds without an answer means it is
// stopped or wedged: the whole exchange (connect, send, reply) is bounded by this.
inline constexpr std::chrono::milliseconds kDaemonAnswerTimeout{5000};

// Sends `request` to the daemon at `socket` (socket_path() for send_request) and returns its
// reply, whatever JSON value that is; fails once `limit` has passed without one.
Result<nlohmann::json> send_request_to(const std::filesystem::path& socket, const protocol::Request& request,
                                       std::chrono::milliseconds limit = kDaemonAnswerTimeout);
Result<nlohmann::json> send_request(const protocol::Request& request);

// `press` / `release`: prints "✓ {op} {which}" when the daemon says ok.
Status send_hotkey_event(protocol::RequestOp op, HotkeyKind which);

}  // namespace korin::cli
