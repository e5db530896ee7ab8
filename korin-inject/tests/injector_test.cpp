// The handle's side of the exchange, against a command channel the test reads itself.
#include "korin/inject/injector.hpp"

#include <gtest/gtest.h>

#include <future>

#include "fake_facilities.hpp"
#include "worker.hpp"

namespace korin::inject {
namespace {

// A new mode has to be added here by hand, and also needs its own case in the switch below, which
// has no default and would pass over it silently.
constexpr InjectMode kAllModes[] = {InjectMode::Keystroke, InjectMode::ClipboardPaste, InjectMode::ClipboardOnly,
                                    InjectMode::Accessibility};

TEST(MakeInjectCommand, ChoosesTheCommandByMode) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  for (InjectMode mode : kAllModes) {
    SCOPED_TRACE(debug_name(mode));
    InjectCommand command = make_inject_command(mode, "text", true, cancel, {});
    switch (mode) {
      case InjectMode::ClipboardPaste: {
        auto* paste = std::get_if<PasteText>(&command);
        // ASSERT_NE leaves the test at once, so the pointer is not dereferenced when the command
        // is of another kind.
        ASSERT_NE(paste, nullptr);
        EXPECT_EQ(paste->text, "text");
        EXPECT_TRUE(paste->restore);
        break;
      }
      case InjectMode::ClipboardOnly:
        ASSERT_NE(std::get_if<SetClipboard>(&command), nullptr);
        EXPECT_EQ(std::get<SetClipboard>(command).text, "text");
        break;
      // Both modes must yield a TypeText; nothing in the command checked here tells them apart.
      case InjectMode::Keystroke:
      case InjectMode::Accessibility: {
        auto* type = std::get_if<TypeText>(&command);
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(type->text, "text");
        // Comparing shared pointers compares addresses: the command has to hold the caller's own
        // flag, since a copy would miss a cancel set later.
        EXPECT_EQ(type->cancel, cancel);
        break;
      }
    }
  }
}

TEST(MakeInjectCommand, TypingKeepsItsProgress) {
  auto progress = std::make_shared<TypingProgress>();
  auto command = make_inject_command(InjectMode::Keystroke, "text", false, nullptr, {}, progress);
  EXPECT_EQ(std::get<TypeText>(command).progress, progress);
}

TEST(MakeInjectCommand, TypingAndPastingKeepWhatToDoAboutHeldModifiers) {
  for (HeldModifiers held : {HeldModifiers::SetAside, HeldModifiers::AwaitRelease}) {
    EXPECT_EQ(std::get<TypeText>(make_inject_command(InjectMode::Keystroke, "t", false, nullptr, {}, {}, held)).held,
              held);
    EXPECT_EQ(
        std::get<PasteText>(make_inject_command(InjectMode::ClipboardPaste, "t", false, nullptr, {}, {}, held)).held,
        held);
  }
  // With the last arguments left out, the default is SetAside.
  EXPECT_EQ(std::get<TypeText>(make_inject_command(InjectMode::Keystroke, "t", false, nullptr, {})).held,
            HeldModifiers::SetAside);
}

TEST(InjectBudget, TypingAddsItsCharactersAtTheKeyPaceWithAMargin) {
  using std::chrono::milliseconds;
  // The plain budget grows by 72 ms per character, not per byte: "hello" gives 2000 + 5 * 72 =
  // 2360, and the three characters of the second row, seven bytes long, give 2000 + 216. A plain
  // budget already at the maximum stays there instead of overflowing, and the two clipboard modes
  // ignore the length of the text.
  struct Case {
    InjectMode mode;
    std::string_view text;
    milliseconds plain, budget;
  } cases[] = {
      // 72 ms a character: four key events of 12 ms, and half again.
      {InjectMode::Keystroke, "hello", milliseconds(2000), milliseconds(2360)},
      {InjectMode::Accessibility, "日本\n", milliseconds(2000), milliseconds(2216)},
      {InjectMode::Keystroke, "", milliseconds(2000), milliseconds(2000)},
      {InjectMode::Keystroke, "a", milliseconds(0), milliseconds(72)},
      {InjectMode::Keystroke, "a", milliseconds::max(), milliseconds::max()},
      {InjectMode::ClipboardPaste, "hello", milliseconds(2000), milliseconds(2000)},
      {InjectMode::ClipboardOnly, "hello", milliseconds(2000), milliseconds(2000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(debug_name(c.mode)) + " " + std::string(c.text));
    EXPECT_EQ(inject_budget(c.mode, c.text, c.plain), c.budget);
  }
}

TEST(CharacterCount, CountsAsTypingDoes) {
  EXPECT_EQ(character_count(""), 0u);
  // Eleven bytes (1 + 2 + 3 + 4 + 1) make five characters.
  EXPECT_EQ(character_count("aé日🙂\n"), 5u);
  EXPECT_EQ(character_count("e\xcc\x81"), 2u);  // a combining accent is a character of its own
  // The two leading continuation bytes count as one, then the letter and the last byte as one
  // each. The literal is split because a hex escape would otherwise take the following "a" as
  // another digit.
  EXPECT_EQ(character_count("\x80\x80"
                            "a\xff"),
            3u);  // stray bytes: one each, continuation bytes with them
}

// A handle over a channel whose receiving end the test holds, with no worker thread.
struct BareHandle {
  // Members are initialized in this order, and both of the next two draw on the channel, so it has
  // to come first. The reference points into this same object.
  std::pair<Sender<InjectCommand>, Receiver<InjectCommand>> ends = channel<InjectCommand>();
  Receiver<InjectCommand>& commands = ends.second;
  // A default-constructed thread is not joinable, so there is no worker to wait for.
  Injector injector{ends.first, std::thread()};
};

TEST(Injector, EmptyTextSendsNothingInEveryMode) {
  BareHandle bare;
  for (InjectMode mode : kAllModes) {
    EXPECT_TRUE(bare.injector.inject(mode, "", true).has_value());
    EXPECT_TRUE(bare.injector.inject_cancellable(mode, "", false, nullptr).has_value());
  }
  // One look after all eight calls is enough, as nothing was received in between. Nobody answers
  // on this channel, so the successes above came without a reply.
  EXPECT_EQ(bare.commands.try_recv().error(), RecvError::Empty);
}

TEST(Injector, GoneWorkerIsSendCmdExceptForClipboardOnlyPreflight) {
  // Moving the receiver into a block of its own destroys it at the closing brace, so the channel
  // is closed before the injector gets its sender.
  auto [tx, rx] = channel<InjectCommand>();
  { auto dropped = std::move(rx); }
  Injector injector(tx, std::thread());

  EXPECT_TRUE(injector.preflight(InjectMode::ClipboardOnly).has_value());
  const PipelineResult<void> failures[] = {
      injector.preflight(InjectMode::Keystroke),
      injector.inject(InjectMode::ClipboardPaste, "x", true),
      injector.restore_clipboard(std::nullopt),
  };
  for (const auto& failure : failures) {
    ASSERT_FALSE(failure.has_value());
    EXPECT_EQ(failure.error().text(), "inject error in `send_cmd`: inject thread channel closed");
  }
  EXPECT_EQ(injector.snapshot_clipboard().error().stage, "send_cmd");
}

TEST(Injector, CommandDroppedUnansweredIsReplyChannel) {
  BareHandle bare;
  // The call waits for its reply, so it runs on another thread while the test plays the worker.
  // Declared after the handle, the future is destroyed first and joins the call while the injector
  // still exists.
  auto waiting = std::async(std::launch::async, [&] { return bare.injector.snapshot_clipboard(); });
  auto command = bare.commands.recv();
  ASSERT_TRUE(command.has_value());
  ASSERT_TRUE(std::holds_alternative<SnapshotClipboard>(*command));
  command.reset();  // the reply sender goes with it
  auto result = waiting.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "inject error in `reply_channel`: inject reply channel closed");
}

TEST(Injector, CommandsBehindStopWorkerAreNeverRun) {
  auto script = std::make_shared<testing::Script>();
  std::promise<void> typing_started;
  std::promise<void> release_typing;
  auto release = release_typing.get_future().share();
  // Holds the worker inside type_text until the test lets go. A promise can be set only once, so
  // this script allows for a single typed text.
  script->on_type = [&](std::string_view) {
    typing_started.set_value();
    release.wait();
  };

  auto [tx, rx] = channel<InjectCommand>();
  auto [ready_tx, ready_rx] = channel<WorkerReply<void>>();
  std::thread worker([rx = std::move(rx), ready = std::move(ready_tx), open = testing::fake_opener(script)]() mutable {
    inject_worker_main(std::move(rx), std::move(ready), open);
  });
  // The ready reply reports how opening the facilities went; the test goes on only if it
  // succeeded.
  ASSERT_TRUE(ready_rx.recv().value().has_value());
  auto injector = std::make_shared<Injector>(tx, std::move(worker));

  auto busy = std::async(std::launch::async, [&] { return injector->inject(InjectMode::Keystroke, "a", false); });
  // Once typing has begun, the worker has already taken the TypeText, so the stop sent next is
  // sure to come after it.
  typing_started.get_future().wait();
  ASSERT_TRUE(tx.send(StopWorker{}));
  // Known to be queued behind the stop before the worker moves on.
  auto [queued_tx, queued_rx] = channel<WorkerReply<void>>();
  ASSERT_TRUE(tx.send(Preflight{std::move(queued_tx)}));
  release_typing.set_value();

  EXPECT_TRUE(busy.get().has_value());  // the command in progress completes
  // Receiving fails because the reply sender was destroyed with the unrun Preflight, not because
  // an answer reported an error.
  EXPECT_FALSE(queued_rx.recv().has_value());
  // The log is read right after that channel closes, so the worker must close its facilities
  // before the queued commands are dropped. No entry follows "finish" except the two closings.
  EXPECT_EQ(script->snapshot_log(),
            (std::vector<std::string>{"prepare a", "type a", "finish", "clipboard closed", "keys closed"}));
  EXPECT_EQ(injector->preflight(InjectMode::Keystroke).error().stage, "send_cmd");
}

}  // namespace
}  // namespace korin::inject
