#include "listener/global_hotkey_listener.hpp"

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <optional>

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
  // The recorded events on this thread, and the keys the user let go of while we had them set
  // aside on the synthesizer's.
  std::mutex state_mutex;
  std::array<ListenerKey, 256> pressed_as{};  // what the user's last press of each key code was
  auto on_event = [&](const KeyEvent& event) {
    std::lock_guard lock(state_mutex);
    // The daemon's own key events are neither hotkeys nor held modifiers, but a release of ours
    // ends a key the user held as theirs would, which the server now drops.
    if (ledger != nullptr && event.type != KeyEventType::Other &&
        ledger->judge_recorded(event.code,
                               event.type == KeyEventType::Press ? KeyLedger::Edge::Press : KeyLedger::Edge::Release) ==
            KeyLedger::Verdict::Ours) {
      return;
    }
    if (event.type == KeyEventType::Press) pressed_as[event.code] = event.key;
    on_key_event(state, event);
  };
  if (ledger != nullptr) {
    ledger->set_let_go([&](KeyLedger::Keycode code) {
      std::lock_guard lock(state_mutex);
      on_key_event(state, KeyEvent{KeyEventType::Release, pressed_as[code], code, std::nullopt});
    });
  }
  auto ran = (*listener)->run(on_event, ready);
  if (ledger != nullptr) {
    ledger->set_listening(false);
    ledger->set_let_go({});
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
