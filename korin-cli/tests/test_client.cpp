/*
 * Runs the command-line parser, the download progress printer, the control client and the log
 * colour choice in-process and compares their results with exact or partial texts. Many tests are
 * tables: each row pairs an input with its expected outcome, and one loop checks them all. No real
 * daemon takes part, so the control client is tested only on its failure paths, against paths that
 * cannot be connected to and a local socket that never answers.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_args.hpp"
#include "client_app.hpp"
#include "control_client.hpp"
#include "download_progress.hpp"
#include "korin/core/unique_fd.hpp"

namespace korin::cli {
namespace {

// Taking a vector lets a test write its arguments as a braced list. The views point at string
// literals, so they stay valid however long the result is kept.
std::variant<Command, ParseExit> parse(std::vector<std::string_view> args) { return parse_command_line(args); }

TEST(CommandLine, ParsesEverySubcommand) {
  auto init = parse({"init"});
  ASSERT_TRUE(std::holds_alternative<Command>(init));
  EXPECT_EQ(std::get<InitCommand>(std::get<Command>(init)).model, "base.en");
  // std::get throws when the variant holds another alternative, so an unexpected ParseExit here
  // fails the test instead of being misread.
  EXPECT_EQ(std::get<InitCommand>(std::get<Command>(parse({"init", "--model", "small"}))).model, "small");
  EXPECT_EQ(std::get<InitCommand>(std::get<Command>(parse({"init", "--model=x.y"}))).model, "x.y");
  EXPECT_TRUE(std::get<StatusCommand>(std::get<Command>(parse({"status", "--json"}))).json);
  EXPECT_FALSE(std::get<StatusCommand>(std::get<Command>(parse({"status"}))).json);
  EXPECT_EQ(std::get<PressCommand>(std::get<Command>(parse({"press", "enhanced"}))).which, HotkeyKind::Enhanced);
  EXPECT_EQ(std::get<ReleaseCommand>(std::get<Command>(parse({"release", "quick"}))).which, HotkeyKind::Quick);
  // The "--" ends the options; what follows is taken as the value although it begins with a dash.
  auto set = std::get<SetInjectModeCommand>(std::get<Command>(parse({"set-inject-mode", "quick", "--", "-odd"})));
  EXPECT_EQ(set.value, "-odd");
  EXPECT_TRUE(std::holds_alternative<WhereCommand>(std::get<Command>(parse({"where"}))));
}

TEST(CommandLine, HelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string_view> args;
    int status;
    std::string_view contains;
  };
  // Faults are reported in argument order: in the last row the bad value "Quick" comes before
  // "--help" and wins, giving status 2. The escape character must come back as visible text, so
  // that an echoed argument cannot drive the terminal.
  const Case cases[] = {
      {{}, 2, "requires a subcommand"},
      {{"bogus"}, 2, "unrecognized subcommand 'bogus'"},
      {{"press", "Quick"}, 2, "[possible values: quick, enhanced]"},
      {{"press"}, 2, "<WHICH>"},
      {{"set-inject-mode", "quick"}, 2, "<VALUE>"},
      {{"press", "quick", "quick"}, 2, "unexpected argument 'quick'"},
      {{"ping", "--json"}, 2, "unexpected argument '--json'"},
      {{"init", "--model"}, 2, "a value is required for '--model <MODEL>'"},
      {{"init", "--model", "a", "--model", "b"}, 2, "cannot be used multiple times"},
      {{"status", "\x1b[2J"}, 2, "\\x1b[2J"},
      {{"ping", "\xff"}, 2, "invalid UTF-8"},
      {{"--version"}, 0, "korin-cli 1.0.0-beta.6\n"},
      {{"--help"}, 0, "Korin — local-first voice dictation"},
      {{"init", "--help"}, 0, "[default: base.en]"},
      {{"press", "Quick", "--help"}, 2, "invalid value"},
  };
  for (const auto& c : cases) {
    auto got = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(got)) << c.contains;
    const auto& exit = std::get<ParseExit>(got);
    EXPECT_EQ(exit.status, c.status) << c.contains;
    // Usage errors, with status 2, go to standard error; help and version, with status 0, do not.
    EXPECT_EQ(exit.to_stderr, c.status != 0);
    EXPECT_NE(exit.text.find(c.contains), std::string::npos) << exit.text;
  }
}

TEST(DownloadProgress, LinesFollowWholePercentagesAndTenMebibyteSteps) {
  using Step = std::pair<DownloadEvent, std::optional<std::string>>;
  // Rows of a run depend on those before them. With a total, a line appears when the whole
  // percentage rises: 5 of 1000 is still 0 and stays silent, 10 of 1000 is 1 and prints, and 399
  // after 400 falls back to 39 and stays silent. Without one, the step is 10,485,760 bytes:
  // 20,000,000 has not reached the second step, 20,971,520 has. A total of 0 counts as unknown.
  const std::vector<std::vector<Step>> runs = {
      {
          {Started{0, 1000}, std::nullopt},
          {Progress{0, 1000}, "    0%  (0 / 1000 bytes)"},
          {Progress{5, 1000}, std::nullopt},
          {Progress{10, 1000}, "    1%  (10 / 1000 bytes)"},
          {Progress{1000, 1000}, "  100%  (1000 / 1000 bytes)"},
          {Progress{1000, 1000}, std::nullopt},
          {Progress{1500, 1000}, "  150%  (1500 / 1000 bytes)"},
          {Verified{}, "  SHA-256 verified"},
      },
      {
          {Started{400, 1000}, "  resuming from 400 bytes"},
          {Progress{400, 1000}, "   40%  (400 / 1000 bytes)"},
          {Progress{399, 1000}, std::nullopt},
      },
      {
          {Started{0, std::nullopt}, std::nullopt},
          {Progress{5 * 1024 * 1024, std::nullopt}, std::nullopt},
          {Progress{10'485'760, std::nullopt}, "  10485760 bytes"},
          {Progress{20'000'000, std::nullopt}, std::nullopt},
          {Progress{20'971'520, 0}, "  20971520 bytes"},
      },
      {{AlreadyPresent{true}, "✓ model already present and verified"}},
      {{AlreadyPresent{false}, "✓ model already present (not verified: no pinned checksum)"}},
  };
  for (const auto& run : runs) {
    // The printer remembers what it last reported, so each run needs a fresh one.
    DownloadPrinter printer;
    for (const auto& [event, line] : run) EXPECT_EQ(download_event_line(printer, event), line);
  }
}

TEST(ControlClient, UnusableSocketPathsFailAtConnect) {
  // At 125 characters this does not fit in the path field of a Unix socket address, 108 bytes on
  // Linux. The other path is short enough but names nothing.
  std::string too_long = "/tmp/" + std::string(120, 'x');
  for (const std::string& path : {too_long, std::string("/nonexistent/korin.sock")}) {
    auto got = send_request_to(path, {.op = protocol::RequestOp::Ping});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "could not connect to " + path + " - is korin-daemon running?");
    // The hint about the daemon wraps one underlying cause, whose wording is left open here.
    EXPECT_EQ(got.error().chain().size(), 2u);
  }
}

// A listening socket that nobody serves: the kernel completes connections into its backlog,
// and nothing ever reads a request or writes a reply, as with a stopped daemon.
class SilentDaemon {
 public:
  explicit SilentDaemon(int backlog) {
    // mkdtemp replaces the X characters in this buffer, so it has to be a writable string.
    std::string templ = (std::filesystem::temp_directory_path() / "korin-cli-XXXXXX").string();
    dir_ = ::mkdtemp(templ.data());
    // Must be set before address() is called, which builds the socket address from it.
    path_ = dir_ / "korin.sock";
    listener_ = open_socket(AF_UNIX, SOCK_STREAM);
    sockaddr_un addr = address();
    // GoogleTest's ASSERT macros return from the function and cannot be used in a constructor,
    // hence EXPECT.
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.get(), backlog), 0);
  }
  ~SilentDaemon() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(dir_, ec);
  }
  // Takes the one place of a zero backlog, so the next connect has to wait.
  void fill_backlog() {
    // Kept in a member so that the connection stays open and holds its place in the queue after
    // this function returns.
    queued_ = open_socket(AF_UNIX, SOCK_STREAM);
    sockaddr_un addr = address();
    ASSERT_EQ(::connect(queued_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  sockaddr_un address() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying at most one byte less than the field leaves the last zero from the initialisation as
    // the terminator.
    path_.native().copy(addr.sun_path, sizeof addr.sun_path - 1);
    return addr;
  }
  std::filesystem::path dir_, path_;
  UniqueFd listener_, queued_;
};

TEST(ControlClient, ADaemonThatNeverAnswersIsGivenUpOn) {
  using namespace std::chrono_literals;
  // A request that reached the socket may still be carried out by a daemon that runs again.
  struct Case {
    bool backlog_full;
    const char* step;
    const char* after;
  } cases[] = {{false, "no reply to the request", "; it may still carry out the request later"},
               {true, "the connection was not accepted", ""}};
  for (const auto& c : cases) {
    // Each case needs its own socket, since a filled backlog is never drained.
    SilentDaemon daemon(0);
    if (c.backlog_full) daemon.fill_backlog();
    // The same limit covers both waits, for the connection and for the reply; 200 ms appears in
    // the message as 0.2 s.
    auto got = send_request_to(daemon.path(), {.op = protocol::RequestOp::Ping}, 200ms);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain(),
              (std::vector<std::string>{
                  "korin-daemon at " + daemon.path().string() + " did not answer within 0.2 s" + c.after, c.step}));
  }
}

TEST(ClientLog, NoColorTurnsColourOffOnlyWhenSetToValidText) {
  // A null pointer is what getenv gives for an unset variable. The byte 0xff never occurs in
  // UTF-8, so that value counts as not set.
  EXPECT_TRUE(log_colour(nullptr));
  EXPECT_TRUE(log_colour(""));
  EXPECT_TRUE(log_colour("\xff"));
  EXPECT_FALSE(log_colour("1"));
}

}  // namespace
}  // namespace korin::cli
