/*
 * Exercises the loops that carry a transfer to its end despite short counts and EINTR, together
 * with the owner type that closes descriptors. A scripted callable checks the loop's decisions
 * first; pipes, a socket pair and a temporary file then check the wrappers on real descriptors. An
 * outcome holds the bytes done and an errno, and it is true whenever there is no error, even if a
 * read met the end of the file early. Where the data exceeds what the kernel buffers, a second
 * thread writes while the test thread reads, and the outcome is looked at only after the join.
 */
#include "korin/core/posix_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "korin/core/unique_fd.hpp"

namespace korin {
namespace {

struct Pipe {
  UniqueFd read_end, write_end;
};

Pipe make_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The period of 26 does not divide the 4096-byte read buffer (4096 = 157 * 26 + 14), so a lost or
// repeated block shifts the letters and the comparison fails.
std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

// Returns only at the end of the file or on an error, so for a pipe or socket the writing side
// must be closed or this blocks for good.
std::string read_to_end(int fd) {
  std::string all;
  char buf[4096];
  while (true) {
    const ssize_t n = retry_on_eintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n <= 0) return all;
    all.append(buf, static_cast<std::size_t>(n));
  }
}

// A scripted step: each entry is what one call returns (-1 with EINTR stands for an interruption).
struct Script {
  explicit Script(std::vector<long> r, int e = EINTR) : results(std::move(r)), error(e) {}
  std::vector<long> results;
  int error;
  std::size_t calls = 0;
  std::vector<std::size_t> offsets;
  // Logs the progress the loop reports, then plays the next result. at() throws when the script
  // runs out, so one call too many fails the test.
  long operator()(std::size_t done) {
    offsets.push_back(done);
    const long n = results.at(calls++);
    if (n < 0) errno = error;
    return n;
  }
};

TEST(TransferAll, RetriesInterruptionsAndShortTransfersUntilDone) {
  Script script({3, -1, 1, -1, -1, 6});
  const auto r = transfer_all(10, script);
  EXPECT_TRUE(r);
  EXPECT_EQ(r.done, 10u);
  // The 3 moves the offset from 0 to 3, the interruption repeats 3, the 1 moves it to 4, two
  // interruptions repeat 4, and the 6 completes the 10.
  EXPECT_EQ(script.offsets, (std::vector<std::size_t>{0, 3, 3, 4, 4, 4}));
}

TEST(TransferAll, ZeroProgressIsAnErrorNotASpin) {
  Script script({4, 0, 0, 0});
  const auto r = transfer_all(10, script);
  EXPECT_FALSE(r);
  EXPECT_EQ(r.error, EIO);
  EXPECT_EQ(r.done, 4u);
  // The 4 and the first 0 are consumed; the zeros after them show that the loop did not try again.
  EXPECT_EQ(script.calls, 2u);
}

TEST(TransferAll, AFailedCallStopsWithItsErrno) {
  // With ENOSPC in place of the default EINTR, the -1 is final and not retried.
  Script script({2, -1}, ENOSPC);
  const auto r = transfer_all(10, script);
  EXPECT_EQ(r.error, ENOSPC);
  EXPECT_EQ(r.done, 2u);
}

TEST(TransferAll, NothingToDoMakesNoCall) {
  Script script({});
  EXPECT_TRUE(transfer_all(0, script));
  EXPECT_EQ(script.calls, 0u);
}

// More than a pipe holds, so the writer blocks and its writes come back short.
TEST(WriteAll, WritesEverythingThroughAPipeThatTakesLittleAtATime) {
  auto pipe = make_pipe();
  const std::string text = pattern(1 << 20);
  IoOutcome r;
  std::thread writer([&] {
    r = write_all(pipe.write_end.get(), text);
    // Closing the write end is what gives read_to_end its end of file; otherwise the join would
    // never be reached.
    pipe.write_end.reset();
  });
  const std::string got = read_to_end(pipe.read_end.get());
  writer.join();
  EXPECT_TRUE(r);
  EXPECT_EQ(r.done, text.size());
  EXPECT_EQ(got, text);
}

// Does nothing, but has to be installed: the default action of SIGUSR1 ends the process, and an
// ignored signal would not interrupt the write.
void on_signal(int) {}

TEST(WriteAll, SurvivesSignalsThatInterruptABlockedWrite) {
  struct sigaction action {};
  action.sa_handler = on_signal;  // no SA_RESTART: a blocked write returns EINTR or short
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  auto pipe = make_pipe();
  const std::string text = pattern(1 << 20);
  IoOutcome r;
  std::atomic<bool> finished{false};
  std::thread writer([&] {
    r = write_all(pipe.write_end.get(), text);
    finished = true;
  });
  const pthread_t target = writer.native_handle();
  // Nothing is read during this loop, so the 1 MiB write fills the pipe and stays blocked while
  // the signals arrive. The thread is joined only later, which keeps its handle valid here.
  for (int i = 0; i < 20 && !finished; ++i) {
    ::pthread_kill(target, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::string got;
  char buf[4096];
  // The write end stays open in this test, so the loop counts bytes instead of waiting for an end
  // of file.
  while (got.size() < text.size()) {
    const ssize_t n = retry_on_eintr([&] { return ::read(pipe.read_end.get(), buf, sizeof buf); });
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  writer.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_TRUE(r);
  EXPECT_EQ(got, text);
}

TEST(WriteAll, ReportsTheErrnoOfAClosedReader) {
  auto pipe = make_pipe();
  pipe.read_end.reset();
  struct sigaction ignore {};
  // By default SIGPIPE would end the test program; when it is ignored, the write fails with EPIPE
  // instead.
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  const auto r = write_all(pipe.write_end.get(), std::string_view("x"));
  ::sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(r.error, EPIPE);
  EXPECT_EQ(r.done, 0u);
}

TEST(SendAll, SendsEverythingOverASocketPair) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd a(fds[0]), b(fds[1]);
  const std::string text = pattern(512 * 1024);
  IoOutcome r;
  std::thread sender([&] {
    r = send_all(a.get(), std::as_bytes(std::span(text)), MSG_NOSIGNAL);
    a.reset();
  });
  const std::string got = read_to_end(b.get());
  sender.join();
  EXPECT_TRUE(r);
  EXPECT_EQ(got, text);
}

TEST(PwriteAll, WritesAtTheOffsetWithoutMovingTheFilePosition) {
  char name[] = "/tmp/korin-pwrite-XXXXXX";
  UniqueFd fd(::mkstemp(name));
  ASSERT_TRUE(fd);
  ::unlink(name);
  ASSERT_TRUE(write_all(fd.get(), std::string_view("0123456789")));
  const std::string_view patch = "ab";
  ASSERT_TRUE(pwrite_all(fd.get(), std::as_bytes(std::span(patch)), 4));
  // The first write left the position at 10. The patch at offset 4 replaces "45" and must leave
  // the position there.
  ASSERT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 10);
  ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  EXPECT_EQ(read_to_end(fd.get()), "0123ab6789");
}

TEST(ReadExact, FillsTheBufferAcrossShortReads) {
  auto pipe = make_pipe();
  std::thread writer([&] {
    for (const char* part : {"abc", "defg", "hij"}) {
      ASSERT_TRUE(write_all(pipe.write_end.get(), std::string_view(part)));
      // The pause makes it likely that the reader meets the parts one by one, as 3, 4 and 3 bytes.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::string out(10, '\0');
  const auto r = read_exact(pipe.read_end.get(), std::as_writable_bytes(std::span(out)));
  writer.join();
  EXPECT_TRUE(r);
  EXPECT_EQ(r.done, 10u);
  EXPECT_EQ(out, "abcdefghij");
}

TEST(ReadExact, TheEndOfTheFileIsAShortCountWithoutAnError) {
  auto pipe = make_pipe();
  ASSERT_TRUE(write_all(pipe.write_end.get(), std::string_view("abcd")));
  pipe.write_end.reset();
  std::string out(10, '\0');
  const auto r = read_exact(pipe.read_end.get(), std::as_writable_bytes(std::span(out)));
  // Success alone does not mean a full buffer: callers must compare done with the size they asked
  // for, here 4 against 10.
  EXPECT_TRUE(r);
  EXPECT_EQ(r.done, 4u);
  EXPECT_EQ(out.substr(0, 4), "abcd");
}

TEST(ReadExact, AFailedReadCarriesItsErrno) {
  std::string out(4, '\0');
  const auto r = read_exact(-1, std::as_writable_bytes(std::span(out)));
  EXPECT_EQ(r.error, EBADF);
  EXPECT_EQ(r.done, 0u);
}

TEST(UniqueFd, ClosesOnDestructionAndMovesOwnership) {
  auto pipe = make_pipe();
  const int fd = pipe.read_end.get();
  {
    UniqueFd moved = std::move(pipe.read_end);
    EXPECT_FALSE(pipe.read_end);
    EXPECT_EQ(moved.get(), fd);
    // F_GETFD serves as a probe: it succeeds on an open descriptor and fails with EBADF on a
    // closed one. The probe after the block relies on nothing reusing the number in between.
    EXPECT_GE(::fcntl(fd, F_GETFD), 0);
  }
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(UniqueFd, ResetReportsTheCloseErrnoAndReleaseKeepsItOpen) {
  UniqueFd bogus(1 << 20);  // not an open descriptor
  EXPECT_EQ(bogus.reset(), EBADF);
  // The failed close still gave up the number, so a second reset has nothing to close and returns
  // 0.
  EXPECT_EQ(bogus.reset(), 0);  // nothing open any more

  auto pipe = make_pipe();
  // After release the test owns the descriptor and has to close it itself.
  const int fd = pipe.write_end.release();
  EXPECT_FALSE(pipe.write_end);
  EXPECT_GE(::fcntl(fd, F_GETFD), 0);
  ::close(fd);
}

TEST(UniqueFd, OpenersSetCloseOnExec) {
  const UniqueFd file = open_fd("/dev/null", O_RDONLY);
  ASSERT_TRUE(file);
  EXPECT_TRUE(::fcntl(file.get(), F_GETFD) & FD_CLOEXEC);
  const UniqueFd sock = open_socket(AF_UNIX, SOCK_STREAM);
  ASSERT_TRUE(sock);
  EXPECT_TRUE(::fcntl(sock.get(), F_GETFD) & FD_CLOEXEC);
}

TEST(UniqueFd, AFailedOpenIsEmptyWithErrno) {
  const UniqueFd missing = open_fd("/nonexistent/korin", O_RDONLY);
  EXPECT_FALSE(missing);
  // errno is read after the empty object is built and tested, so neither step may overwrite it.
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace korin
