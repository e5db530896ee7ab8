#include "listener/global_hotkey_listener.hpp"

#include <fmt/format.h>

#include "korin/core/log.hpp"
#include "korin/core/stderr.hpp"
#include "korin/core/telemetry.hpp"
#include "listener/hotkey_grabs.hpp"

namespace korin::daemon {

void report_listener_failure(ListenFailure failure) {
  const std::string text = failure.text();
  log::warn("daemon.hotkey", "global hotkey listener unavailable; continuing with IPC press/release only",
            {{"error", text}});
  emit_action_effect("hotkey-listener-start", "listener-ready", "failed", "listener-unavailable");
  err_line(fmt::format("⚠  global hotkey listener unavailable: {}; continuing with IPC press/release only", text));
}

std::expected<void, ListenFailure> run_hotkey_listener(HotkeyCommandSink sink, std::vector<HotkeyBinding> bindings,
                                                       const HotkeyListenerOptions& options) {
  // Written before the listener exists: a failing start then shows both records.
  emit_action_effect("hotkey-listener-start", "listener-ready", "succeeded", "none");
  ListenerState state(std::move(sink), std::move(bindings));
  state.repeats_press = options.repeats_press;

  auto listener = XRecordListener::open(options.display_name);
  if (!listener) {
    report_listener_failure(listener.error());
    return std::unexpected(listener.error());
  }
  // Only beside a working recording: a grab that nothing hears would just eat the key.
  auto grabs = HotkeyGrabs::start(options.display_name, state.bindings, options.typed_while_held);
  KeyLedger* ledger = options.ledger.get();
  if (ledger != nullptr && grabs) {
    ledger->set_grab_control([g = grabs.get()](std::span<const KeyLedger::Keycode> codes) { g->lift(codes); },
                             [g = grabs.get()] { g->restore(); });
  }
  if (options.on_open) options.on_open(**listener);
  auto ready = [&options, ledger] {
    if (ledger != nullptr) ledger->set_listening(true);
    log::debug("daemon.hotkey", "global hotkey listener recording");  // lets a test know when to press
    if (options.on_ready) options.on_ready();
  };
  auto on_event = [&state, ledger](const KeyEvent& event) {
    // The daemon's own key events are neither hotkeys nor held modifiers.
    if (ledger != nullptr && event.type != KeyEventType::Other &&
        ledger->take_recorded(event.code,
                              event.type == KeyEventType::Press ? KeyLedger::Edge::Press : KeyLedger::Edge::Release)) {
      return;
    }
    on_key_event(state, event);
  };
  auto ran = (*listener)->run(on_event, ready);
  if (ledger != nullptr) {
    ledger->set_listening(false);
    ledger->set_grab_control({}, {});
  }
  if (!ran) report_listener_failure(ran.error());
  return ran;
}

}  // namespace korin::daemon

namespace korin::daemon {

std::expected<void, ListenFailure> run_hotkey_listener(WorkerCommandSender worker_tx,
                                                       std::vector<HotkeyBinding> bindings,
                                                       const HotkeyListenerOptions& options) {
  auto sink = [tx = std::move(worker_tx)](WorkerCommandKind kind, HotkeyKind which) {
    send_worker_command(tx, kind, which);
  };
  return run_hotkey_listener(HotkeyCommandSink(std::move(sink)), std::move(bindings), options);
}

}  // namespace korin::daemon
