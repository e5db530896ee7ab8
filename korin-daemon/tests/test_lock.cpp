// The state directory and the single-instance lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "lifecycle/daemon_lock.hpp"
#include "lifecycle/state_dir.hpp"

namespace korin::daemon {
namespace {

namespace fs = std::filesystem;

// A private HOME and cache directory; the variables are restored afterwards.
class LockEnv : public ::testing::Test {
 protected:
  // Both variables are saved before either is changed. A variable that was not set is stored as
  // nullopt, so TearDown can unset it again instead of leaving it as an empty string.
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_CACHE_HOME"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    // mkdtemp replaces the X characters in place, so the template has to be a writable array
    // rather than a pointer to a literal.
    char tmpl[] = "/tmp/korin-lock-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // Only "home" is created. The cache directory is left absent, so the code under test has to
    // make it, and StateDirFailureKeepsTheSystemReason can put a plain file at that path.
    fs::create_directories(root_ / "home");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // The error_code overloads keep cleanup from throwing. Owner permissions come back first
    // because remove_all cannot empty a directory it may not write to or search.
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }

  fs::path pid_file() const { return root_ / "cache" / "korin" / "korin.pid"; }

  // A file that cannot be opened gives an empty string, the same as an empty file.
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The temporary stream is destroyed at the end of its statement, so the text is flushed and the
  // file closed before this returns.
  static void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << text;
  }

  // Holds the lock the way another daemon would: its own open file, flock'd.
  int hold_externally(std::string_view content) {
    write(pid_file(), content);
    // An flock belongs to the open file description, not to the process. A second open of the same
    // path therefore conflicts with this one, and no child process is needed. The caller owns the
    // descriptor, and closing it drops the lock.
    int fd = ::open(pid_file().c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    return fd;
  }

  fs::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

const std::string kOwnPid = std::to_string(::getpid()) + "\n";

TEST_F(LockEnv, TakesTheLockAndOverwritesALeftoverFile) {
  // The old text is longer than a pid line, so a write without truncation would leave a tail and
  // fail the comparison below.
  write(pid_file(), "123456789 and some stale junk that is longer than a pid\n");
  auto lock = acquire_daemon_lock({.retry_for = std::chrono::milliseconds(0)});
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(read(pid_file()), kOwnPid);
  lock->release();
  // Released, the file stays with the last holder's id and the next attempt gets it at once.
  EXPECT_EQ(read(pid_file()), kOwnPid);
  EXPECT_TRUE(acquire_daemon_lock({.retry_for = std::chrono::milliseconds(0)}).has_value());
}

TEST_F(LockEnv, SecondHolderIsRefusedWithTheFirstOnesPid) {
  auto first = acquire_daemon_lock();
  ASSERT_TRUE(first.has_value());
  auto second = acquire_daemon_lock();  // retries for the full half second
  ASSERT_FALSE(second.has_value());
  ASSERT_TRUE(std::holds_alternative<AlreadyRunning>(second.error()));
  // The holder is this same process, so the pid read back from the file is our own.
  EXPECT_EQ(std::get<AlreadyRunning>(second.error()).pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(read(pid_file()), kOwnPid);
  EXPECT_EQ(to_startup_error(second.error()).chain(),
            std::vector<std::string>{"korin-daemon already running as PID " + std::to_string(::getpid()) +
                                     " — only one daemon per user session is supported"});
}

TEST_F(LockEnv, HolderPidReadFromWhateverTheFileHolds) {
  // Surrounding whitespace and one plus sign are accepted. 4294967295 is the largest 32-bit value,
  // and 4294967296 is one too many. Content that gives no pid still means a refusal, only with the
  // pid unknown.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"  4242\n", 4242},           {"+17", 17},          {"4294967295", 4294967295u},
      {"abc", std::nullopt},        {"", std::nullopt},   {"99999999999", std::nullopt},
      {"4294967296", std::nullopt}, {"-1", std::nullopt}, {"\xff\xfe", std::nullopt},
      {"12 34", std::nullopt},
  };
  for (const auto& [content, pid] : cases) {
    int fd = hold_externally(content);
    auto attempt = acquire_daemon_lock({.retry_for = std::chrono::milliseconds(0)});
    ASSERT_FALSE(attempt.has_value()) << content;
    EXPECT_EQ(std::get<AlreadyRunning>(attempt.error()).pid, pid) << content;
    EXPECT_EQ(read(pid_file()), content) << "a held file is never rewritten";
    if (!pid) {
      EXPECT_EQ(to_startup_error(attempt.error()).text(),
                "korin-daemon already running (PID unknown) — only one daemon per user session is supported");
    }
    ::close(fd);
  }
}

// Fails with ENOLCK, which differs from the EWOULDBLOCK of a lock held elsewhere, so the caller
// has to report an error and not a running daemon.
int flock_without_lock_support(int, int) {
  errno = ENOLCK;
  return -1;
}

TEST_F(LockEnv, OtherFlockFailuresReportTheSystemReason) {
  // Known content shows that a failed attempt leaves the file as it was.
  write(pid_file(), "4242\n");
  auto attempt = acquire_daemon_lock({.flock = &flock_without_lock_support});
  ASSERT_FALSE(attempt.has_value());
  ASSERT_TRUE(std::holds_alternative<LockFileError>(attempt.error()));
  EXPECT_EQ(to_startup_error(attempt.error()).text(), "acquire daemon lock: io: " + os_error_text(ENOLCK));
  EXPECT_EQ(read(pid_file()), "4242\n");
}

TEST_F(LockEnv, StateDirFailureKeepsTheSystemReason) {
  write(root_ / "cache", "a file where the cache directory should be");
  auto attempt = acquire_daemon_lock();
  ASSERT_FALSE(attempt.has_value());
  ASSERT_TRUE(std::holds_alternative<StateDirError>(attempt.error()));
  EXPECT_EQ(format_error_report(to_startup_error(attempt.error())),
            "Error: acquire daemon lock: create " + (root_ / "cache" / "korin").string() + "\n\nCaused by:\n    " +
                os_error_text(ENOTDIR) + "\n");
}

TEST_F(LockEnv, UnopenableLockFileIsAnIoError) {
  fs::create_directories(pid_file());  // a directory cannot be opened for writing
  auto attempt = acquire_daemon_lock();
  ASSERT_FALSE(attempt.has_value());
  // The call above also created the parent directories, so the state directory step succeeds and
  // the failure comes from opening the file itself.
  EXPECT_EQ(to_startup_error(attempt.error()).text(), "acquire daemon lock: io: " + os_error_text(EISDIR));
}

TEST_F(LockEnv, StateDirFollowsTheCacheDirectoryRules) {
  struct Case {
    std::optional<std::string> xdg;
    fs::path expected;
  };
  // Only an absolute XDG_CACHE_HOME is used. A relative, empty or unset one falls back to .cache
  // under HOME.
  const std::vector<Case> cases = {
      {(root_ / "cache").string(), root_ / "cache" / "korin"},
      {"relative/cache", root_ / "home" / ".cache" / "korin"},
      {"", root_ / "home" / ".cache" / "korin"},
      {std::nullopt, root_ / "home" / ".cache" / "korin"},
  };
  for (const auto& c : cases) {
    if (c.xdg) {
      ::setenv("XDG_CACHE_HOME", c.xdg->c_str(), 1);
    } else {
      ::unsetenv("XDG_CACHE_HOME");
    }
    auto dir = state_dir();
    ASSERT_TRUE(dir.has_value()) << c.xdg.value_or("(unset)");
    EXPECT_EQ(dir->path, c.expected);
    // SetUp makes neither directory, so state_dir has to create the path as well as name it.
    EXPECT_TRUE(fs::is_directory(c.expected));
  }
}

TEST_F(LockEnv, ExistingStateDirKeepsItsMode) {
  fs::create_directories(root_ / "cache" / "korin");
  ::chmod((root_ / "cache" / "korin").c_str(), 0700);
  ASSERT_TRUE(acquire_daemon_lock().has_value());
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "cache" / "korin").c_str(), &st), 0);
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type that
  // st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(HolderPid, ParsesTrimmedDecimal) {
  // U+2003 is an em space, so trimming covers Unicode whitespace and not just ASCII.
  EXPECT_EQ(parse_holder_pid("\u2003 7 \n"), 7u);
  EXPECT_EQ(parse_holder_pid("0"), 0u);
  EXPECT_EQ(parse_holder_pid("++7"), std::nullopt);
  // Leading zeros do not count as overflow, though the text is longer than the ten digits of the
  // largest 32-bit value.
  EXPECT_EQ(parse_holder_pid("00000000000000001"), 1u);
}

}  // namespace
}  // namespace korin::daemon
