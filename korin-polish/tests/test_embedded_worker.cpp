// The embedded worker client against stand-in workers: the line protocol, its failures and
// the lazy start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "korin/core/log.hpp"
#include "korin/polish/embedded.hpp"
#include "korin/testing/capture_stdout.hpp"
#include "loopback_http.hpp"

namespace korin::polish {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::StderrCapture;

// Owns one temporary directory with the worker script, its replies and its log. Tests declare it
// before the polisher, so the polisher is destroyed first and the files outlast the client that
// uses them.
class WorkerDir {
 public:
  WorkerDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string rather than
    // a literal.
    std::string tmpl = (fs::temp_directory_path() / "korin-worker-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~WorkerDir() { fs::remove_all(path_); }

  // A stand-in worker: logs its arguments, environment and each request line, then for the
  // n-th request prints the n-th reply list ("{id}" replaced by the request's id). After the
  // last list it runs `after` (Python); later requests get no answer.
  fs::path write_worker(const std::vector<std::vector<std::string>>& replies, const std::string& after = "") {
    const fs::path script = path_ / "korin-embedded-polish";
    std::ostringstream py;
    // The log is opened for appending: a second worker process would add another "start" line
    // instead of erasing the first, which lets the lazy-start test count workers. Each write is
    // flushed so that a test can see it while the worker still runs.
    py << "#!/usr/bin/python3\nimport json, os, sys\nlog = open(" << quoted(path_ / "log") << ", 'a')\n"
       << "log.write('start %d\\n' % os.getpid()); log.write(json.dumps(sys.argv[1:]) + '\\n')\n"
       << "log.write('gpu=%s\\n' % os.environ.get('KORIN_EMBEDDED_N_GPU_LAYERS')); log.flush()\n"
       << "replies = json.load(open(" << quoted(path_ / "replies.json") << "))\n"
       << "for n, line in enumerate(sys.stdin):\n"
       << "    log.write('req ' + line); log.flush()\n"
       << "    rid = json.loads(line)['id']\n"
       << "    if n >= len(replies):\n        continue\n"
       << "    for r in replies[n]:\n        sys.stdout.write(r.replace('{id}', str(rid)) + '\\n')\n"
       << "    sys.stdout.flush()\n"
       << "    if n == len(replies) - 1:\n"
       << (after.empty() ? "        pass\n" : "        " + after + "\n");
    // Both streams are temporaries, closed at the end of their statements, so the files are
    // complete before a caller can start the script.
    std::ofstream(path_ / "replies.json") << nlohmann::json(replies).dump();
    std::ofstream(script) << py.str();
    ::chmod(script.c_str(), 0755);
    return script;
  }

  std::string log() const {
    // A log that does not exist yet reads as empty text, so it can be polled before the worker has
    // opened it.
    std::ifstream in(path_ / "log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  const fs::path& path() const { return path_; }

 private:
  static std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }
  fs::path path_;
};

const std::string kValue =
    R"({"raw":{"text":"x","language":null,"duration":[0,0]},"polished":"Done.","outcome":"polished"})";

// Returns null after recording a failure, so callers assert the pointer before using it. The 15s
// timeout lies under the two-minute minimum, which is why the worker is told 120000.
std::shared_ptr<EmbeddedPolisher> start(const fs::path& worker, std::int32_t layers = 0) {
  auto p = spawn_embedded_worker_at(worker, "/models/m.gguf", "clean it up, please", 15s, layers);
  EXPECT_TRUE(p) << (p ? "" : p.error().text());
  return p ? *p : nullptr;
}

TEST(EmbeddedRequest, LineShapeAndTimeoutArgument) {
  EXPECT_EQ(embedded_request_line(3, Transcript{"hi", std::nullopt, {1, 500}}, EmbeddedTask::Polish),
            R"({"id":3,"transcript":{"text":"hi","language":null,"duration":{"secs":1,"nanos":500}},"task":"polish"})");
  EXPECT_EQ(embedded_request_line(4, Transcript{"x", "de", {}}, EmbeddedTask::Translate),
            R"({"id":4,"transcript":{"text":"x","language":"de","duration":{"secs":0,"nanos":0}},"task":"translate"})");
  // The argument never drops below 120000 in these cases: 15s is raised to it, 150s passes as
  // 150000, and 120500ms keeps its half second.
  EXPECT_EQ(embedded_worker_timeout_ms(15s), 120000);
  EXPECT_EQ(embedded_worker_timeout_ms(150s), 150000);
  EXPECT_EQ(embedded_worker_timeout_ms(120500ms), 120500);
}

TEST(EmbeddedWorker, CommandLineEnvironmentAndIds) {
  WorkerDir dir;
  // The second reply puts "ok" before "id", so the order of members must not matter. An "ok":
  // false reply fails only its own call; the same worker then answers the next one.
  auto p = start(dir.write_worker({{R"({"id":{id},"ok":false,"error":"boom"})"},
                                   {R"({"ok":true,"id":{id},"value":)" + kValue + "}"}}),
                 -1);
  ASSERT_TRUE(p);
  // A blank transcript succeeds locally. The request after it must therefore be number 1, which
  // the log check below confirms.
  EXPECT_TRUE(p->polish(Transcript{" \n ", std::nullopt, {}}, nullptr));  // nothing sent, no id used
  auto first = p->polish(Transcript{"one", std::nullopt, {}}, nullptr);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().stage, "embedded_sidecar");
  EXPECT_EQ(first.error().message, "boom");
  auto second = p->translate(Transcript{"two", "de", {}}, nullptr);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->polished, "Done.");  // the worker's value, unchecked
  const std::string log = dir.log();
  EXPECT_NE(
      log.find(
          R"(["--model-path", "/models/m.gguf", "--system-prompt", "clean it up, please", "--timeout-ms", "120000"])"),
      std::string::npos)
      << log;
  // The layer count travels in the worker's environment, not among its arguments.
  EXPECT_NE(log.find("gpu=-1\n"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(req {"id":1,"transcript":{"text":"one")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(req {"id":2,"transcript":{"text":"two","language":"de")"), std::string::npos) << log;
  // The pattern is the blank transcript as JSON would write it, with a backslash and an n, so
  // finding it would mean that the text had been sent.
  EXPECT_EQ(log.find("\" \\n \""), std::string::npos);
}

// An empty `message` or `stderr_text` means that this part is not compared; it does not demand an
// empty message or a silent worker.
struct ReplyCase {
  const char* name;
  std::vector<std::string> lines;
  std::string stage;  // empty: success
  std::string message;
  std::string stderr_text;
};

TEST(EmbeddedWorker, ReplyHandling) {
  const std::string ok = R"({"id":{id},"ok":true,"value":)" + kValue + "}";
  // Each case is the list of lines printed for a single request. Lines that are not JSON are
  // passed on to standard error and reading goes on. In the stale case, id 7, a missing id and an
  // array all fail to match the request, so only the last line answers it. For the bad value just
  // the stage is checked.
  const std::vector<ReplyCase> cases{
      {"log line then reply", {"loading model", ok}, "", "", "embedded polish worker: loading model\n"},
      {"empty line then reply", {"", ok}, "", "", "embedded polish worker: \n"},
      // What the worker says is shown on standard error, where no line of it can pass for one of ours.
      {"log line with a break", {"loading\r[evt] idle", ok}, "", "", "embedded polish worker: loading\r\\[evt] idle\n"},
      {"stale and id-less replies dropped", {R"({"id":7,"ok":true})", R"({"ok":true})", "[1]", ok}, "", "", ""},
      {"ok false without error",
       {R"({"id":{id},"ok":false})"},
       "embedded_sidecar",
       "worker returned an unknown error",
       ""},
      {"ok without value",
       {R"({"id":{id},"ok":true,"value":null})"},
       "embedded_sidecar_decode",
       "ok response did not include value",
       ""},
      {"member twice",
       {R"({"id":{id},"ok":true,"ok":true})"},
       "embedded_sidecar",
       "decode response: duplicate field `ok`",
       ""},
      {"missing ok", {R"({"id":{id}})"}, "embedded_sidecar", "decode response: missing field `ok`", ""},
      {"bad value",
       {R"({"id":{id},"ok":true,"value":{"raw":{"text":"x","duration":[0,0]},"polished":"p","outcome":"Polished"}})"},
       "embedded_sidecar",
       "",
       ""},
  };
  for (const auto& c : cases) {
    // A fresh worker for each case keeps leftover lines and request ids from leaking into the next
    // one.
    WorkerDir dir;
    auto p = start(dir.write_worker({c.lines}));
    ASSERT_TRUE(p) << c.name;
    StderrCapture err;
    auto r = p->polish(Transcript{"x", std::nullopt, {}}, nullptr);
    const std::string text = err.text();
    if (c.stage.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->polished, "Done.") << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().stage, c.stage) << c.name;
      if (!c.message.empty()) {
        EXPECT_EQ(r.error().message, c.message) << c.name;
      }
    }
    if (!c.stderr_text.empty()) {
      EXPECT_NE(text.find(c.stderr_text), std::string::npos) << c.name << ": " << text;
    }
  }
}

TEST(EmbeddedWorker, GoneWorkerFailsEveryCallWithoutEndingUs) {
  WorkerDir dir;
  // After its one reply the worker closes its standard output but keeps reading requests. The next
  // write therefore succeeds and the failure shows up on the read side.
  auto p = start(dir.write_worker({{R"({"id":{id},"ok":true,"value":)" + kValue + "}"}}, "os.close(1)"));
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->polish(Transcript{"x", std::nullopt, {}}, nullptr));
  auto closed = p->polish(Transcript{"y", std::nullopt, {}}, nullptr);  // answered with end of output
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().stage, "embedded_sidecar_read");
  EXPECT_EQ(closed.error().message, "worker stdout closed before replying");

  ::kill(p->pid(), SIGKILL);
  // Wait until it is a zombie: its pipes are closed by then.
  for (int i = 0;; ++i) {
    // In this file the state letter follows the parenthesised command name, so ") Z " marks a
    // zombie. The entry exists only while the killed child has not been reaped, which the
    // assertion on the stream relies on.
    std::ifstream stat("/proc/" + std::to_string(p->pid()) + "/stat");
    ASSERT_TRUE(stat);
    std::string s((std::istreambuf_iterator<char>(stat)), {});
    if (s.find(") Z ") != std::string::npos) break;
    // 6000 rounds of 10ms allow at least a minute before giving up.
    ASSERT_LT(i, 6000) << "the killed worker never became a zombie";
    std::this_thread::sleep_for(10ms);
  }
  // With the reading end gone the write fails with EPIPE. Reaching the checks at all shows that
  // SIGPIPE did not end the test process, and the second round shows that the failure repeats.
  for (int i = 0; i < 2; ++i) {
    auto r = p->polish(Transcript{"z", std::nullopt, {}}, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().stage, "embedded_sidecar_write");
    EXPECT_TRUE(r.error().message.starts_with("Broken pipe")) << r.error().message;
  }
}

TEST(EmbeddedWorker, ExitBeforeReplyingIsReported) {
  WorkerDir dir;
  auto p = start(dir.write_worker({{"bye"}}, "sys.exit(3)"));
  ASSERT_TRUE(p);
  {
    StderrCapture err;
    ASSERT_TRUE(!p->polish(Transcript{"x", std::nullopt, {}}, nullptr));  // "bye" is not JSON, then the worker ends
  }
  // Gives the worker time to finish exiting, so that the next call meets a dead process rather
  // than one on its way out.
  std::this_thread::sleep_for(100ms);
  auto r = p->polish(Transcript{"x", std::nullopt, {}}, nullptr);
  ASSERT_FALSE(r);
  // The write may still land in the pipe buffer of a dying worker; either way it is reported.
  if (r.error().stage == "embedded_sidecar_read") {
    // The 3 is the code given to sys.exit above.
    EXPECT_EQ(r.error().message, "worker exited before replying: exit status: 3");
  } else {
    EXPECT_EQ(r.error().stage, "embedded_sidecar_write");
  }
}

// Waits (generously) until the worker has logged `text`.
bool wait_for_log(const WorkerDir& dir, const std::string& text) {
  // Polls for at least a minute in steps of 10ms, then reports false so the caller can print the
  // log.
  for (int i = 0; i < 6000; ++i) {
    if (dir.log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The flag is shared between the test, which sets it, and the call running on another thread,
// which watches it.
CancelFlag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

TEST(EmbeddedWorker, AbandonedRequestsGiveUpTheExchangeAndTheirLateReplyIsDropped) {
  WorkerDir dir;
  // Request 1 is answered only when the next request line arrives, late and before that
  // request's own reply.
  auto p = start(dir.write_worker(
      {{}, {R"({"id":1,"ok":true,"value":)" + kValue + "}", R"({"id":{id},"ok":true,"value":)" + kValue + "}"}}));
  ASSERT_TRUE(p);
  const Transcript t{"x", std::nullopt, {}};
  // Each call runs on its own thread. The flag is copied into the task, while `p` and `t` are
  // referenced and must outlive the future.
  const auto call = [&](const CancelFlag& flag) {
    return std::async(std::launch::async, [&p, &t, flag] { return p->polish(t, flag); });
  };
  const auto gave_up = [&p](std::future<PipelineResult<PolishedTranscript>>& f, const char* which) {
    // The wait is bounded, but a future from std::async also blocks in its destructor until the
    // task ends. Killing the worker releases a stuck read, so the test can finish.
    if (f.wait_for(20s) != std::future_status::ready) {
      ::kill(p->pid(), SIGKILL);  // ends the read, so the test fails instead of hanging
      FAIL() << which << " still waits after being abandoned";
    }
    auto r = f.get();
    ASSERT_FALSE(r) << which;
    EXPECT_EQ(r.error().kind, PipelineErrorKind::Polish) << which;
    EXPECT_EQ(r.error().message, "request abandoned") << which;
  };

  const CancelFlag holder_flag = new_flag();
  auto holder = call(holder_flag);
  // Once request 1 is in the log, the first call holds the exchange and the next one has to queue
  // behind it.
  ASSERT_TRUE(wait_for_log(dir, R"(req {"id":1,)")) << dir.log();
  // A second request waits for the exchange; abandoned there, it stops waiting and sends nothing.
  const CancelFlag waiter_flag = new_flag();
  auto waiter = call(waiter_flag);
  waiter_flag->store(true);
  gave_up(waiter, "the waiter");
  // Abandoning the waiter must not disturb the holder, since each call watches its own flag.
  EXPECT_EQ(holder.wait_for(200ms), std::future_status::timeout);  // no reply yet, nothing abandoned it
  // The holder, abandoned while reading, lets go of the exchange.
  holder_flag->store(true);
  gave_up(holder, "the holder");

  // The result needs some value before the lambda assigns it; "not called" would appear if the
  // call never ran.
  PipelineResult<PolishedTranscript> next = std::unexpected(PipelineError::polish("test", "not called"));
  const std::string text = testing_support::capture_stdout([&] {
    log::set_filter("warn");
    // This line makes the worker print the late reply to request 1 and then the reply to this one.
    // The first must be dropped with a warning and the second returned.
    next = p->polish(t, nullptr);
    log::set_filter("off");
  });
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->polished, "Done.");
  EXPECT_NE(text.find("dropped stale embedded polish worker response"), std::string::npos) << text;
  EXPECT_NE(text.find("request_id=3"), std::string::npos) << text;
  EXPECT_NE(text.find("response_id=1"), std::string::npos) << text;
  const std::string log = dir.log();
  // The waiter had used up id 2 without sending anything, so the log goes from 1 to 3.
  EXPECT_EQ(log.find(R"("id":2)"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(req {"id":3,)"), std::string::npos) << log;
}

TEST(LazyEmbeddedPolisher, StartsOneWorkerOnFirstUseAndRetriesFailedStarts) {
  WorkerDir dir;
  // The path is the one write_worker() fills in later. Nothing is there yet, so the first start
  // has to fail.
  const fs::path worker = dir.path() / "korin-embedded-polish";
  auto lazy = LazyEmbeddedPolisher::with_worker(worker, "m.gguf", "p", 15s, 0);
  {
    StderrCapture err;
    auto missing = lazy->polish(Transcript{"x", std::nullopt, {}}, nullptr);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().stage, "embedded_sidecar_spawn");
    EXPECT_EQ(missing.error().message, "spawn embedded polish worker at " + worker.string());
    EXPECT_EQ(err.text(), "embedded polish lazy spawn: loading worker on first polish/translate\n");
  }
  const std::string ok = R"({"id":{id},"ok":true,"value":)" + kValue + "}";
  // Putting the script in place lets the same object succeed on its next try. Three reply lists
  // are needed because one worker has to serve all three calls.
  dir.write_worker({{ok}, {ok}, {ok}});
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int i = 0; i < 3; ++i) {
    // The counter is atomic because the three threads add to it concurrently.
    callers.emplace_back([&] { good += lazy->translate(Transcript{"x", std::nullopt, {}}, nullptr) ? 1 : 0; });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(good, 3);
  const std::string log = dir.log();
  // First and last match coincide only when there is a single "start" line. Both searches would
  // also agree on no match at all, which the check for id 3 rules out.
  EXPECT_EQ(log.find("start "), log.rfind("start ")) << log;  // one worker
  EXPECT_NE(log.find(R"("id":3)"), std::string::npos) << log;
}

}  // namespace
}  // namespace korin::polish
