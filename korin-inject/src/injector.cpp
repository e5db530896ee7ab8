/*
 * Runs each request as one exchange with a worker thread: a command goes out with a reply sender
 * inside, and the caller blocks until the answer comes back. An error can come from the send, from
 * a lost reply or from the worker itself. TypingProgress is the counter that the typing side and
 * whoever stops it share under a mutex. Destroying the Injector asks the worker to stop and waits
 * for it.
 */
#include "korin/inject/injector.hpp"

#include <fmt/format.h>

#include "korin/core/log.hpp"
#include "korin/core/utf8.hpp"

namespace korin::inject {
namespace {

PipelineError send_failed() { return PipelineError::inject("send_cmd", "inject thread channel closed"); }
PipelineError reply_lost() { return PipelineError::inject("reply_channel", "inject reply channel closed"); }

// Sends the command `build` makes around a fresh reply sender and waits for the reply.
template <typename R, typename Build>
std::expected<R, PipelineError> exchange(const Sender<InjectCommand>& commands, Build build) {
  // A channel per call ties the reply to this command; moving the sender into the command leaves
  // only the receiver here.
  auto [reply_tx, reply_rx] = channel<R>();
  if (!commands.send(build(std::move(reply_tx)))) return std::unexpected(send_failed());
  // No deadline is passed, so the caller waits as long as the worker takes.
  auto reply = reply_rx.recv();
  if (!reply) return std::unexpected(reply_lost());
  return std::move(*reply);
}

template <typename Build>
PipelineResult<void> exchange_status(const Sender<InjectCommand>& commands, Build build) {
  auto reply = exchange<WorkerReply<void>>(commands, build);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Two layers: `reply` fails when the channel does, `*reply` when the worker reports an error.
  // paste_not_taken compares with the same "worker" literal, so change both together.
  if (!*reply) return std::unexpected(worker_failure("worker", reply->error()));
  return {};
}

}  // namespace

// Checks and counts under one lock, before the character is typed. Once stop() has returned, no
// further character can begin, so its count is final and includes one begun but perhaps not
// finished.
bool TypingProgress::begin_character() {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  ++typed_;
  return true;
}

std::size_t TypingProgress::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  return typed_;
}

std::size_t TypingProgress::typed() const {
  std::lock_guard lock(mutex_);
  return typed_;
}

void TypingProgress::add_wait(std::chrono::steady_clock::duration wait) {
  std::lock_guard lock(mutex_);
  waited_ += wait;
}

std::chrono::steady_clock::duration TypingProgress::waited() const {
  std::lock_guard lock(mutex_);
  return waited_;
}

std::size_t character_count(std::string_view text) { return utf8_char_count(text); }

bool paste_not_taken(const PipelineError& error) {
  return error.kind == PipelineErrorKind::Inject && error.stage == "worker" && error.message == kPasteNotTaken;
}

std::chrono::milliseconds inject_budget(InjectMode mode, std::string_view text, std::chrono::milliseconds plain) {
  if (mode == InjectMode::ClipboardPaste || mode == InjectMode::ClipboardOnly) return plain;
  // Four key event delays and half as much again, so six per character: with a delay of 2 ms, 100
  // characters would add 1200 ms to `plain`.
  constexpr auto kPerCharacter = 4 * kKeyEventDelay * 3 / 2;
  const auto characters = static_cast<std::chrono::milliseconds::rep>(character_count(text));
  const auto room = std::chrono::milliseconds::max() - plain;
  if (plain.count() < 0 || characters > room / kPerCharacter) return std::chrono::milliseconds::max();
  return plain + characters * kPerCharacter;
}

// Only the arguments a command has room for travel on: `restore` with a paste, `cancel` and
// `progress` with typing. Keystroke and Accessibility both become TypeText.
InjectCommand make_inject_command(InjectMode mode, std::string text, bool restore, CancelFlag cancel,
                                  ReplySender<void> reply, SharedTypingProgress progress, HeldModifiers held) {
  switch (mode) {
    case InjectMode::ClipboardPaste:
      return PasteText{std::move(text), restore, std::move(reply), held};
    case InjectMode::ClipboardOnly:
      return SetClipboard{std::move(text), std::move(reply)};
    case InjectMode::Keystroke:
    case InjectMode::Accessibility:
      break;
  }
  return TypeText{std::move(text), std::move(cancel), std::move(reply), std::move(progress), held};
}

Injector::Injector(Sender<InjectCommand> commands, std::thread worker,
                   std::shared_ptr<const std::optional<std::string>> panic)
    : commands_(std::move(commands)), worker_(std::move(worker)), panic_(std::move(panic)) {}

Injector::~Injector() {
  // The result is ignored: if the worker has already gone, the join below returns at once.
  commands_.send(StopWorker{});
  std::thread worker;
  {
    // Swapped out under the lock, so that the mutex is not held during the join.
    std::lock_guard lock(worker_mutex_);
    worker.swap(worker_);
  }
  if (!worker.joinable()) return;
  worker.join();
  // Read only after join(), which orders everything the worker did before this.
  if (panic_ && panic_->has_value()) {
    log::warn("inject", fmt::format("inject worker panicked on shutdown: {}", **panic_));
  }
}

PipelineResult<void> Injector::inject_cancellable(InjectMode mode, std::string_view text, bool restore,
                                                  CancelFlag cancel, SharedTypingProgress progress,
                                                  HeldModifiers held) const {
  // Success without asking the worker; in ClipboardOnly mode too, empty text leaves the clipboard
  // as it was.
  if (text.empty()) return {};
  // The lambda moves out of `cancel` and `progress`, so it must run once at most, as exchange
  // does.
  return exchange_status(commands_, [&](ReplySender<void> reply) {
    return make_inject_command(mode, std::string(text), restore, std::move(cancel), std::move(reply),
                               std::move(progress), held);
  });
}

PipelineResult<void> Injector::inject(InjectMode mode, std::string_view text, bool restore) const {
  return inject_cancellable(mode, text, restore, nullptr);
}

PipelineResult<void> Injector::preflight(InjectMode mode) const {
  if (mode == InjectMode::ClipboardOnly) return {};
  return exchange_status(commands_, [](ReplySender<void> reply) { return Preflight{std::move(reply)}; });
}

PipelineResult<std::optional<ClipboardSnapshot>> Injector::snapshot_clipboard() const {
  // The reply is the bare optional, with no worker error around it, so this uses exchange
  // directly; an empty snapshot is a value, not a failure.
  return exchange<std::optional<ClipboardSnapshot>>(
      commands_, [](Sender<std::optional<ClipboardSnapshot>> reply) { return SnapshotClipboard{std::move(reply)}; });
}

PipelineResult<void> Injector::restore_clipboard(std::optional<ClipboardSnapshot> previous) const {
  return exchange_status(commands_, [&](ReplySender<void> reply) {
    return RestoreClipboard{std::move(previous), std::move(reply)};
  });
}

}  // namespace korin::inject
