// The global hotkey listener as the last step of listen start-up: it turns the main thread
// into the X key recorder and forwards bound hotkeys to the dictation worker.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korin/core/key_ledger.hpp"
#include "listener/hotkey_bindings.hpp"
#include "listener/x_record_listener.hpp"

namespace korin::daemon {

struct HotkeyListenerOptions {
  std::string display_name;                       // empty: the environment's display
  std::function<void(XRecordListener&)> on_open;  // the listener before it blocks
  std::function<void()> on_ready;                 // recording is live
  std::shared_ptr<KeyLedger> ledger;              // shared with the injector; may be null
  bool repeats_press = true;                      // false: a held single key presses once (tap-to-toggle)
  bool typed_while_held = false;                  // phrases are typed while the hotkey is held
};

// Writes the listener-start record, then records until the listener ends. On a failure it
// writes the warning, the failed record and the stderr line before returning the kind.
std::expected<void, ListenFailure> run_hotkey_listener(HotkeyCommandSink sink, std::vector<HotkeyBinding> bindings,
                                                       const HotkeyListenerOptions& options = {});

// The daemon's form: matched hotkeys go to the dictation worker through send_worker_command.
std::expected<void, ListenFailure> run_hotkey_listener(WorkerCommandSender worker_tx,
                                                       std::vector<HotkeyBinding> bindings,
                                                       const HotkeyListenerOptions& options = {});

// The failure outputs: WARN event, failed action record, warning line on stderr.
void report_listener_failure(ListenFailure failure);

}  // namespace korin::daemon
