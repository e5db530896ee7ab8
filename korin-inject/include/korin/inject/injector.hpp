// The shared handle of the injector thread: every call becomes one command for that thread
// and blocks its caller until the thread replies. Calls have no time limit of their own; a
// caller with a budget runs the call on a thread of its own and stops waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "korin/core/channel.hpp"
#include "korin/core/error.hpp"
#include "korin/core/key_ledger.hpp"
#include "korin/core/pipeline_error.hpp"
#include "korin/inject/clipboard_content.hpp"
#include "korin/inject/inject_mode.hpp"

namespace korin::inject {

// Set from any thread to stop typing before the next character; null means "no flag".
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The key synthesizer's pause after each key event it sends.
inline constexpr std::chrono::milliseconds kKeyEventDelay{12};

// How far a typing command has got, for a caller that stops waiting for it.
class TypingProgress {
 public:
  // The worker, before each character: false once stopped; otherwise the character counts as
  // typed (its keys always go out whole).
  bool begin_character();
  // No character begins after this; gives how many did.
  std::size_t stop();
  std::size_t typed() const;
  // The worker, before the typing waits by its own choice for a spare keycode that may not
  // change yet (an application may still be reading it): it is to wait this long. That is its
  // pace, not a stall: a caller's budget gives the time of every such wait on top.
  void add_wait(std::chrono::steady_clock::duration wait);
  std::chrono::steady_clock::duration waited() const;

 private:
  mutable std::mutex mutex_;
  std::size_t typed_ = 0;
  bool stopped_ = false;
  std::chrono::steady_clock::duration waited_{};
};
using SharedTypingProgress = std::shared_ptr<TypingProgress>;

// The characters typing takes a text as: Unicode scalar values, and any stray byte alone.
std::size_t character_count(std::string_view text);

// The time a delivery may take: `plain` for a paste or the clipboard alone; typing also gets
// the time its characters need at the key synthesizer's pace (up to four key events of 12 ms
// each: a modifier down, the key down and up, the modifier up), with half again as margin.
std::chrono::milliseconds inject_budget(InjectMode mode, std::string_view text, std::chrono::milliseconds plain);

// What a delivery does about modifiers the user still holds, a hotkey's as a rule: typed keys
// and the paste's Control+V must not carry them, so they are let go of for the keys sent. A
// session's last delivery first gives the user's hands a moment to leave them; a phrase typed
// while the hotkey is still held does not wait.
enum class HeldModifiers : std::uint8_t { SetAside, AwaitRelease };

// What the worker answers: a value, or its error ("clipboard set: ...", "cancelled").
template <typename T>
using WorkerReply = Result<T>;

// The worker's error as the Injector reports it: kind Inject, at `stage`, with the error's text.
inline PipelineError worker_failure(std::string_view stage, const Error& error) {
  return PipelineError::inject(stage, error.text());
}

// How long after the paste chord the focused window may fetch the text for the paste to count
// as taken.
inline constexpr std::chrono::milliseconds kPasteTakenWithin{1000};
// The worker's answer to a paste that the focused window had not fetched by then. It may
// still fetch it later, so the text stays on the clipboard, also for the user to paste by hand.
inline constexpr std::string_view kPasteNotTaken =
    "paste: the focused window had not taken the paste within 1 s; the text is on the clipboard";
static_assert(kPasteTakenWithin == std::chrono::seconds(1), "kPasteNotTaken names the bound");
// Whether an injection failed that way (and so left its text on the clipboard).
bool paste_not_taken(const PipelineError& error);

// Each call's own one-shot reply channel; the worker sends once.
template <typename T>
using ReplySender = Sender<WorkerReply<T>>;

struct TypeText {
  std::string text;
  CancelFlag cancel;
  ReplySender<void> reply;
  SharedTypingProgress progress;  // optional
  HeldModifiers held = HeldModifiers::SetAside;
};
struct PasteText {
  std::string text;
  bool restore = false;  // put the previous clipboard content back once the target has taken the text
  ReplySender<void> reply;
  HeldModifiers held = HeldModifiers::SetAside;
};
struct SetClipboard {
  std::string text;
  ReplySender<void> reply;
};
struct SnapshotClipboard {
  Sender<std::optional<ClipboardSnapshot>> reply;  // never an error: unreadable means nothing
};
struct RestoreClipboard {
  std::optional<ClipboardSnapshot> previous;
  ReplySender<void> reply;
};
struct Preflight {
  ReplySender<void> reply;
};
struct StopWorker {};

using InjectCommand =
    std::variant<TypeText, PasteText, SetClipboard, SnapshotClipboard, RestoreClipboard, Preflight, StopWorker>;

// Chooses the command for a mode: a paste keeps `restore`, typing keeps `cancel` and `progress`,
// both keep `held`.
InjectCommand make_inject_command(InjectMode mode, std::string text, bool restore, CancelFlag cancel,
                                  ReplySender<void> reply, SharedTypingProgress progress = {},
                                  HeldModifiers held = HeldModifiers::SetAside);

class Injector {
 public:
  // Starts the worker thread korin-inject on the default X display and waits for its report.
  // Errors (kind Inject): spawn_thread, thread_init (the worker's text), thread_ready_channel.
  // `ledger`, when given, is told of every key event the worker sends and is shared with the
  // hotkey listener of the same display.
  static PipelineResult<std::shared_ptr<Injector>> create(std::shared_ptr<KeyLedger> ledger = nullptr);

  // Wraps a worker that is already running and reading `commands`. `panic` is where the
  // worker's thread root notes an exception that escaped it.
  Injector(Sender<InjectCommand> commands, std::thread worker,
           std::shared_ptr<const std::optional<std::string>> panic = {});
  // Stops the worker and joins it.
  ~Injector();
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  // Delivers `text` with `mode`; an empty text succeeds without reaching the worker. Typing
  // counts its characters in `progress`, when given.
  PipelineResult<void> inject_cancellable(InjectMode mode, std::string_view text, bool restore, CancelFlag cancel,
                                          SharedTypingProgress progress = {},
                                          HeldModifiers held = HeldModifiers::SetAside) const;
  PipelineResult<void> inject(InjectMode mode, std::string_view text, bool restore) const;
  // Checks the key synthesizer with one Control press and release; ClipboardOnly needs none.
  PipelineResult<void> preflight(InjectMode mode) const;
  // What the clipboard holds, to be put back later; nothing when it holds nothing that can be
  // kept or cannot be read.
  PipelineResult<std::optional<ClipboardSnapshot>> snapshot_clipboard() const;
  // Puts a snapshot back; nothing leaves the clipboard alone.
  PipelineResult<void> restore_clipboard(std::optional<ClipboardSnapshot> previous) const;

 private:
  Sender<InjectCommand> commands_;
  std::mutex worker_mutex_;
  std::thread worker_;
  std::shared_ptr<const std::optional<std::string>> panic_;
};

}  // namespace korin::inject
