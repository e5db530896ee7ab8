/*
 * Checks the channel, and the Select that waits on several receivers at once. An end is dropped by
 * moving it into a local that goes out of scope, after which the other end must notice. Where a
 * wait has to be woken, a second thread sends or drops while the test waits up to 30 seconds, so a
 * lost wake-up fails the expectation instead of hanging the run.
 */
#include "korin/core/channel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace korin {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderThenDisconnectsAfterDraining) {
  auto [tx, rx] = channel<std::string>();
  EXPECT_TRUE(tx.send("a"));
  EXPECT_TRUE(tx.send("b"));
  { auto dropped = std::move(tx); }  // last sender gone; queued messages still arrive
  EXPECT_EQ(rx.recv(), "a");
  EXPECT_EQ(rx.try_recv().value(), "b");
  // Once drained, `recv` can only say that nothing will come, while the other two receiving calls
  // name the reason.
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
  EXPECT_EQ(rx.recv_for(1s).error(), RecvError::Disconnected);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = channel<int>();
  // The copy shares the channel, so it too must see that the receiver has gone.
  auto copy = tx;
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
  EXPECT_FALSE(copy.send(2));
  EXPECT_FALSE(Sender<int>().send(3));  // a default sender has no channel
}

TEST(Channel, CopiedSendersKeepItConnected) {
  auto [tx, rx] = channel<int>();
  Sender<int> other;
  other = tx;
  { auto dropped = std::move(tx); }
  // `other` still counts as a sender, so the channel is empty but not disconnected.
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  EXPECT_TRUE(other.send(7));
  EXPECT_EQ(rx.recv(), 7);
  other = Sender<int>();  // assignment releases the old channel
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, RecvForTellsTimeoutFromDisconnect) {
  auto [tx, rx] = channel<int>();
  EXPECT_EQ(rx.recv_for(5ms).error(), RecvError::Timeout);
  tx.send(3);
  EXPECT_EQ(rx.recv_for(5ms).value(), 3);
  // The thread owns the only sender; moving it from the capture into a local drops it as the body
  // ends, and that move needs the lambda to be mutable.
  std::thread closer([t = std::move(tx)]() mutable { Sender<int> gone = std::move(t); });
  EXPECT_EQ(rx.recv_for(30s).error(), RecvError::Disconnected);  // woken by the drop, not the time-out
  closer.join();
}

TEST(Channel, ManyProducersLoseNothing) {
  auto [tx, rx] = channel<int>();
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([tx = tx, t] {
      // Each value carries its producer: t = 2 and i = 5 send 1005, and 1005 / 500 gives 2 again.
      for (int i = 0; i < kEach; ++i) tx.send(t * kEach + i);
    });
  }
  { auto dropped = std::move(tx); }
  // Producer 0 starts with the value 0, so the marker for nothing seen yet has to lie below it.
  std::vector<int> last(kThreads, -1);
  int count = 0;
  // Ends when the queue is empty and no sender is left. The test's own `tx` is dropped beforehand,
  // as otherwise the last `recv` would block for ever.
  while (auto v = rx.recv()) {
    const int t = *v / kEach;
    EXPECT_GT(*v, last[t]);  // each producer's messages keep their order
    last[t] = *v;
    ++count;
  }
  for (auto& p : producers) p.join();
  EXPECT_EQ(count, kThreads * kEach);
}

TEST(Channel, DefaultReceiverIsDisconnected) {
  Receiver<int> rx;
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
}

TEST(Select, ReportsTheReadyReceiver) {
  auto [cmd_tx, cmd_rx] = channel<int>();
  auto [retry_tx, retry_rx] = channel<std::string>();
  Select select;
  // The value `add` returns is what the waits give back and what `remove` takes.
  const auto cmd = select.add(cmd_rx);
  const auto retry = select.add(retry_rx);

  EXPECT_EQ(select.ready_for(5ms), std::nullopt);
  retry_tx.send("rec-1.krec");
  EXPECT_EQ(select.ready(), retry);
  // Waiting leaves the message in the channel. Taking it here also ends the readiness of `retry`,
  // so the next wait can report `cmd`.
  EXPECT_EQ(retry_rx.try_recv().value(), "rec-1.krec");

  std::thread sender([tx = cmd_tx] { tx.send(42); });
  EXPECT_EQ(select.ready_for(30s), cmd);  // woken by the other thread
  EXPECT_EQ(cmd_rx.try_recv().value(), 42);
  sender.join();
}

TEST(Select, DisconnectedIsReadyUntilRemoved) {
  auto [cmd_tx, cmd_rx] = channel<int>();
  auto [retry_tx, retry_rx] = channel<int>();
  Select select;
  const auto cmd = select.add(cmd_rx);
  const auto retry = select.add(retry_rx);

  { auto gone = std::move(retry_tx); }
  EXPECT_EQ(select.ready(), retry);
  EXPECT_EQ(retry_rx.try_recv().error(), RecvError::Disconnected);
  // A disconnected receiver would end each later wait at once, so it is removed before `cmd` is
  // waited on alone.
  select.remove(retry);
  EXPECT_EQ(select.ready_for(5ms), std::nullopt);

  std::thread closer([t = std::move(cmd_tx)]() mutable { Sender<int> gone = std::move(t); });
  EXPECT_EQ(select.ready_for(30s), cmd);
  EXPECT_EQ(cmd_rx.try_recv().error(), RecvError::Disconnected);
  closer.join();
  select.remove(cmd);
  EXPECT_EQ(select.ready(), std::nullopt);  // nothing left to wait on
}

TEST(Select, OutlivedReceiverDoesNotDangle) {
  auto [tx, rx] = channel<int>();
  auto select = std::make_unique<Select>();
  // The receiver is destroyed while still registered, so destroying the Select afterwards must not
  // reach for it.
  select->add(rx);
  { auto moved = std::move(rx); }
  select.reset();
  EXPECT_FALSE(tx.send(1));
}

}  // namespace
}  // namespace korin
