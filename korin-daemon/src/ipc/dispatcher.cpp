/*
 * Maps each decoded request to one helper that acts on the shared context and returns the finished
 * reply text. Press and release go to the worker channel and retries to the recovery channel,
 * while status and inject mode use the runtime configuration behind its read and write callbacks.
 * Stop and shutdown both fence the run in flight, and shutdown then also wakes the waiter and
 * starts the watchdog.
 */
#include "ipc/dispatcher.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "ipc/shutdown_watchdog.hpp"
#include "korin/core/log.hpp"
#include "korin/core/telemetry.hpp"
#include "korin/core/text.hpp"
#include "korin/protocol/reply.hpp"
#include "korin/protocol/status.hpp"

namespace korin::daemon::ipc {

using protocol::error_reply;
using protocol::Request;
using protocol::RequestOp;
using protocol::write_ok_reply;

namespace {

constexpr std::string_view kTarget = "korin_daemon::ipc";
constexpr std::string_view kDisconnected = "sending on a disconnected channel";
constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

std::string status_reply(IpcContext& ctx) {
  // The callback copies the whole configuration, so the reply is built from one snapshot after the
  // read has ended.
  auto copied = ctx.runtime_config.read([](const RuntimeConfig& c) { return c; });
  if (!copied) return error_reply(fmt::format("status: lock poisoned: {}", kPoisoned));
  // The steady clock keeps uptime unaffected by wall-clock changes; the cast drops fractions, so
  // 59.9 s reports 59.
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - ctx.start_instant);
  return protocol::write_status_reply(protocol::StatusReply{
      .pid = static_cast<std::uint32_t>(::getpid()),
      .uptime_secs = static_cast<std::uint64_t>(std::max<std::int64_t>(0, uptime.count())),
      .settings = std::move(*copied),
  });
}

std::string hotkey_event(IpcContext& ctx, WorkerCommandKind kind, HotkeyKind which) {
  const bool press = kind == WorkerCommandKind::Press;
  // An ok reply means only that the channel took the command; what the worker makes of it is not
  // reported here.
  if (ctx.worker_tx.send(WorkerCommand{kind, which})) {
    log::info(kTarget, press ? "ipc press" : "ipc release", {{"mode", debug_name(which)}});
    emit_action_effect("ipc-command", "worker-accepted", "succeeded", "none", {{"hotkey", hotkey_class_value(which)}});
    return write_ok_reply();
  }
  emit_action_effect("ipc-command", "worker-accepted", "failed", "worker-channel-closed",
                     {{"hotkey", hotkey_class_value(which)}});
  return error_reply(fmt::format("{}: worker channel closed: {}", press ? "press" : "release", kDisconnected));
}

std::string set_inject_mode(IpcContext& ctx, HotkeyKind which, const std::string& value) {
  auto mode = inject::parse_inject_mode(value);
  if (!mode) {
    return error_reply(
        fmt::format("unknown inject mode '{}' (expected one of: clipboard, clipboard-only, keystroke)", value));
  }
  // The configuration stores the canonical name, while the log line below keeps the value as the
  // client sent it.
  std::string name(inject::canonical_name(*mode));
  // Only the mode of the named hotkey changes; the other keeps its setting.
  const bool stored = ctx.runtime_config.write(
      [&](RuntimeConfig& c) { (which == HotkeyKind::Enhanced ? c.inject_mode_enhanced : c.inject_mode_quick) = name; });
  if (!stored) return error_reply(fmt::format("set_inject_mode: lock poisoned: {}", kPoisoned));
  log::info(kTarget, "inject mode updated", {{"which", debug_name(which)}, {"value", value}});
  return write_ok_reply();
}

std::string stop(IpcContext& ctx) {
  // Replies ok whether or not a run was in flight; only the logged flag tells the two apart.
  const bool fenced = fence_in_flight_run(ctx);
  log::info(kTarget, "ipc stop — fenced in-flight dictation run", {{"fenced", fenced}});
  return write_ok_reply();
}

std::string shutdown(IpcContext& ctx, const DispatchHooks& hooks) {
  // Fencing comes before the notify, so the run is already fenced when the shutdown waiter wakes.
  if (fence_in_flight_run(ctx)) log::info(kTarget, "shutdown fenced in-flight dictation run");
  ctx.shutdown_notify->notify_one();
  // The default hook sleeps on its own thread, so this returns at once and the reply can still be
  // written. An empty hook starts no watchdog and leaves the exit to whoever waits on the notify.
  if (hooks.start_watchdog) hooks.start_watchdog(ctx.started_server_pid);
  return write_ok_reply();
}

std::string retry_recovery(IpcContext& ctx, std::string id) {
  // Without a recovery channel the request is refused before its id is looked at.
  if (!ctx.recovery_tx) return error_reply("recovery retry is unavailable");
  // The worker looks the id up among the listed records and echoes it in its own lines: one
  // that names no record is reported gone there, but none may name a path or break a line.
  if (!is_plain_record_id(id)) return error_reply("retry_recovery: invalid recovery record id");
  if (!ctx.recovery_tx->send(std::move(id))) {
    return error_reply(fmt::format("recovery worker channel closed: {}", kDisconnected));
  }
  return write_ok_reply();
}

}  // namespace

const DispatchHooks& default_dispatch_hooks() {
  // One static instance, so the returned reference stays valid as the default argument of
  // handle_request.
  static const DispatchHooks hooks{.start_watchdog = start_shutdown_watchdog};
  return hooks;
}

std::string handle_request(IpcContext& ctx, Request request, const DispatchHooks& hooks) {
  switch (request.op) {
    case RequestOp::Ping:
      return write_ok_reply();
    case RequestOp::Status:
      return status_reply(ctx);
    case RequestOp::Shutdown:
      return shutdown(ctx, hooks);
    case RequestOp::Press:
      return hotkey_event(ctx, WorkerCommandKind::Press, request.which);
    case RequestOp::Release:
      return hotkey_event(ctx, WorkerCommandKind::Release, request.which);
    case RequestOp::SetInjectMode:
      return set_inject_mode(ctx, request.which, request.value);
    case RequestOp::Stop:
      return stop(ctx);
    case RequestOp::RetryRecovery:
      return retry_recovery(ctx, std::move(request.id));
  }
  return write_ok_reply();
}

bool is_plain_record_id(std::string_view id) {
  // Dots are refused only as the whole name: "a..b" passes, while ".." and "a/b" do not.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos) return false;
  return !has_control_character(id);
}

}  // namespace korin::daemon::ipc
