// g++ 12 misreads the move of an std::expected<void, Error> that holds a value (the ready
// report, taken off its channel) as a read of its unset error when optimising.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "worker.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "korin/core/error.hpp"
#include "korin/core/log.hpp"
#include "korin/core/stderr.hpp"
#include "korin/core/thread.hpp"
#include "korin/core/utf8.hpp"

namespace korin::inject {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kControl = "Control_L";
// Let the new selection owner settle before the target application is asked to paste.
constexpr auto kBeforeCombo = 40ms;
// The earliest the previous clipboard content goes back after the key combination; the latest
// the target may fetch the text is kPasteTakenWithin.
constexpr auto kRestoreEarliest = 120ms;
// Said when the focused window's fetch went to another owner, which served it our text.
constexpr std::string_view kTakenOver =
    "paste could not be confirmed: a clipboard manager took the clipboard over; the text stays on the clipboard";

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

WorkerReply<void> failed(std::string_view step, const Error& facility_error) {
  return fail(fmt::format("{}: {}", step, facility_error.text()));
}

class Worker {
 public:
  explicit Worker(Facilities facilities) : f_(std::move(facilities)) {}

  // The clipboard goes first, then the synthesizer (which lets go of any key still held).
  ~Worker() {
    f_.clipboard.reset();
    f_.keys.reset();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void serve(Receiver<InjectCommand>& commands) {
    while (auto command = next(commands)) {
      if (std::holds_alternative<StopWorker>(*command)) return;
      std::visit(Overloaded{
                     [&](TypeText& c) { c.reply.send(type_text(c.text, c.cancel, c.progress, c.held)); },
                     [&](PasteText& c) { c.reply.send(paste(std::move(c.text), c.restore, c.held)); },
                     [&](SetClipboard& c) { c.reply.send(set_clipboard(std::move(c.text))); },
                     [&](SnapshotClipboard& c) { c.reply.send(snapshot()); },
                     [&](RestoreClipboard& c) { c.reply.send(restore(std::move(c.previous))); },
                     [&](Preflight& c) { c.reply.send(preflight()); },
                     [](StopWorker&) {},
                 },
                 *command);
    }
  }

 private:
  // The next command; while the keyboard has something to give back, the wait ends when it
  // is due and the keyboard is tidied first.
  std::optional<InjectCommand> next(Receiver<InjectCommand>& commands) {
    for (;;) {
      const auto due = f_.keys->tidy_due();
      if (!due) return commands.recv();
      auto command = commands.recv_until(*due);
      if (command) return std::move(*command);
      if (command.error() != RecvError::Timeout) return std::nullopt;
      f_.keys->tidy();
    }
  }

  WorkerReply<void> type_text(std::string_view text, const CancelFlag& cancel, const SharedTypingProgress& progress,
                              HeldModifiers held) {
    const auto stopped = [&] { return (cancel && cancel->load()) || (progress && !progress->begin_character()); };
    if (text.empty()) return {};
    if (stopped()) return fail("cancelled");
    f_.keys->set_modifiers_aside(held == HeldModifiers::AwaitRelease);
    // The typing's waits for spare keycodes are its pace: whoever keeps a budget hears of them.
    if (progress) f_.keys->on_wait([progress](auto wait) { progress->add_wait(wait); });
    f_.keys->prepare(text);
    WorkerReply<void> result;
    for (std::size_t at = 0; at < text.size();) {
      if (at > 0 && stopped()) {
        result = fail("cancelled");
        break;
      }
      const std::size_t len = utf8_char_length_at(text, at);
      if (auto typed = f_.keys->type_text(text.substr(at, len)); !typed) {
        result = failed("type", typed.error());
        break;
      }
      at += len;
    }
    f_.keys->finish();
    f_.keys->restore_modifiers();
    f_.keys->on_wait({});
    return result;
  }

  WorkerReply<void> paste(std::string text, bool restore, HeldModifiers held) {
    std::optional<ClipboardSnapshot> previous;
    if (restore) previous = snapshot();

    WorkerReply<void> result;
    Clock::time_point combo_sent{};
    if (auto set = f_.clipboard->set_text(text); !set) {
      result = failed("clipboard set", set.error());
    } else {
      std::this_thread::sleep_for(kBeforeCombo);
      f_.clipboard->expect_paste();
      result = send_paste_combo(held);
      combo_sent = Clock::now();
    }

    PasteFetch fetch = PasteFetch::Taken;
    if (result) {
      std::this_thread::sleep_for(kRestoreEarliest);
      // Done only once the focused window has fetched the text itself. One that has not keeps
      // it on the clipboard for the user to paste by hand: nothing is put back over it.
      fetch = f_.clipboard->wait_paste_taken(combo_sent + kPasteTakenWithin);
    }
    // A window that fetched has read the chord; one that has not by now is not waited for.
    f_.keys->end_shortcut();
    switch (fetch) {
      case PasteFetch::Taken:
        break;
      case PasteFetch::NotTaken:
        return fail(std::string(kPasteNotTaken));
      case PasteFetch::TakenOver:
        // The window fetches from the new owner, out of our sight: our text there is as much
        // as can be seen. It stays, since the old content would reach a window still to fetch.
        if (f_.clipboard->other_owner_text() != text) return fail(std::string(kPasteNotTaken));
        say_taken_over();
        return {};
    }
    if (previous) {
      if (auto back = put_back(std::move(*previous)); !back) {
        log::error("inject", fmt::format("clipboard restore failed: {}", back.error().text()));
      }
    }
    return result;
  }

  WorkerReply<void> send_paste_combo(HeldModifiers held) {
    // Exactly Control+V: a modifier the user still holds would make another chord of it.
    f_.keys->set_modifiers_aside(held == HeldModifiers::AwaitRelease);
    // Readied as a shortcut: "v" may be missing from the layout, and a lock key must not turn it
    // into another key.
    f_.keys->prepare_shortcut("v");
    auto pressed = f_.keys->press(kControl);
    if (!pressed) {
      f_.keys->finish();
      f_.keys->restore_modifiers();
      return failed("press modifier", pressed.error());
    }
    auto clicked = f_.keys->click("v");
    auto released = f_.keys->release(kControl);
    f_.keys->finish();
    f_.keys->restore_modifiers();
    if (!clicked) {
      if (!released) {
        log::warn("inject", fmt::format("paste-combo release failed after click failure: {}", released.error().text()));
      }
      return failed("click v", clicked.error());
    }
    if (!released) return failed("release modifier", released.error());
    return {};
  }

  WorkerReply<void> set_clipboard(std::string text) {
    if (auto set = f_.clipboard->set_text(std::move(text)); !set) return failed("clipboard set", set.error());
    return {};
  }

  // What the clipboard holds, to be put back; said when part of it cannot be.
  std::optional<ClipboardSnapshot> snapshot() {
    auto reading = f_.clipboard->snapshot();
    if (!reading.not_kept.empty()) log::warn("inject", reading.not_kept);
    return std::move(reading.kept);
  }

  // Once for the user; every later time only for the debug log.
  void say_taken_over() {
    if (taken_over_said_) {
      log::debug("inject", kTakenOver);
      return;
    }
    taken_over_said_ = true;
    err_line(fmt::format("⚠  {}", kTakenOver));
  }

  FacilityStatus put_back(ClipboardSnapshot previous) {
    if (previous.text_only()) return f_.clipboard->set_text(std::move(previous.text));
    return f_.clipboard->set_forms(std::move(previous.forms));
  }

  WorkerReply<void> restore(std::optional<ClipboardSnapshot> previous) {
    if (!previous) return {};
    if (auto set = put_back(std::move(*previous)); !set) return failed("clipboard restore", set.error());
    return {};
  }

  WorkerReply<void> preflight() {
    if (auto pressed = f_.keys->press(kControl); !pressed) return failed("preflight press control", pressed.error());
    if (auto released = f_.keys->release(kControl); !released) {
      return failed("preflight release control", released.error());
    }
    return {};
  }

  Facilities f_;
  bool taken_over_said_ = false;
};

}  // namespace

void inject_worker_main(Receiver<InjectCommand> commands, ReadySender ready, const OpenFacilities& open) {
  auto facilities = open();
  if (!facilities) {
    ready.send(std::unexpected(std::move(facilities.error())));
    return;
  }
  Worker worker(std::move(*facilities));
  ready.send({});
  ready = ReadySender();
  worker.serve(commands);
}

void inject_worker_main(Receiver<InjectCommand> commands, ReadySender ready) {
  inject_worker_main(std::move(commands), std::move(ready), [] { return open_x11_facilities(); });
}

PipelineResult<std::shared_ptr<Injector>> start_injector(OpenFacilities open) {
  auto [command_tx, command_rx] = channel<InjectCommand>();
  auto [ready_tx, ready_rx] = channel<WorkerReply<void>>();
  auto panic = std::make_shared<std::optional<std::string>>();

  std::thread thread;
  try {
    // An exception escaping the worker is its panic: noted for the handle, never fatal.
    thread = spawn_thread(
        "korin-inject",
        [commands = std::move(command_rx), ready = std::move(ready_tx), open = std::move(open)]() mutable {
          inject_worker_main(std::move(commands), std::move(ready), open);
        },
        [panic](std::string_view, std::exception_ptr error) {
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            *panic = e.what();
          } catch (...) {
            *panic = "unknown exception";
          }
        });
  } catch (const std::system_error& error) {
    return std::unexpected(PipelineError::inject("spawn_thread", os_error_text(error.code().value())));
  }

  auto report = ready_rx.recv();
  if (!report || !*report) {
    // Without a report the worker has already returned or is unwinding: the join is short.
    thread.join();
    if (!report)
      return std::unexpected(PipelineError::inject("thread_ready_channel", "inject thread died before ready"));
    return std::unexpected(worker_failure("thread_init", report->error()));
  }
  return std::make_shared<Injector>(std::move(command_tx), std::move(thread), std::move(panic));
}

PipelineResult<std::shared_ptr<Injector>> Injector::create(std::shared_ptr<KeyLedger> ledger) {
  return start_injector([ledger = std::move(ledger)] { return open_x11_facilities(ledger); });
}

}  // namespace korin::inject
