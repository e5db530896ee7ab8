// Carries out one decoded control request against the running daemon.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "korin/protocol/request.hpp"
#include "state/ipc_context.hpp"

namespace korin::daemon::ipc {

struct DispatchHooks {
  // Started once per `shutdown` request with the started server's pid.
  std::function<void(std::optional<std::uint32_t>)> start_watchdog;
};
const DispatchHooks& default_dispatch_hooks();

// The reply text (without "\n"). Never fails: every failure is an error reply.
std::string handle_request(IpcContext& ctx, protocol::Request request,
                           const DispatchHooks& hooks = default_dispatch_hooks());

// Whether `id` may go to the recovery worker: a name within the recovery directory (not the
// directory itself, its parent or a path) that holds no control character or line separator.
bool is_plain_record_id(std::string_view id);

}  // namespace korin::daemon::ipc
