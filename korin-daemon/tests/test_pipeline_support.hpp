// Scripted stand-ins for the pipeline's tests: an engine whose passes follow a table, an
// injector worker with scripted replies, and standard output/error read line by line.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "korin/core/log.hpp"
#include "korin/inject/injector.hpp"
#include "korin/stt/engine.hpp"
#include "pipeline/dictation_worker.hpp"

namespace korin::daemon::test {

// One scripted pass.
struct Pass {
  enum Kind { Text, Fail, Throw } kind = Text;
  std::string text;                    // Text: the transcript; Fail: the stage
  std::chrono::milliseconds sleep{0};  // how long the pass takes
  std::function<void()> during;        // runs inside the pass (e.g. sets a fence)
  bool until_cancelled = false;        // the pass runs on until its cancel flag is set
};
inline Pass text(std::string t, std::chrono::milliseconds sleep = {}) { return {Pass::Text, std::move(t), sleep, {}}; }
// A pass that overruns any budget: it ends only once the stage that waits for it gives up.
inline Pass overrun(std::string t) { return {Pass::Text, std::move(t), {}, {}, true}; }
inline Pass failure(std::string stage = "inference", std::chrono::milliseconds sleep = {}) {
  return {Pass::Fail, std::move(stage), sleep, {}};
}
inline Pass panic() { return {Pass::Throw, {}, {}, {}}; }

// Every engine built from one script (the shared one and those load_fresh makes) takes its
// passes from the same queue, in call order; load_fresh takes from `loads` (true: succeeds).
struct Script {
  std::mutex mutex;
  std::deque<Pass> passes;
  std::deque<bool> loads;
  std::vector<std::string> events;  // "pass:<samples>", "load", "reset", "pass-end"
  // With `run_flag` set, each pass notes whether it got that flag ("run") or another ("fresh").
  stt::CancelFlag run_flag;
  std::vector<std::string> flags;
  std::function<void()> during_reset;  // runs inside every reset, before it is noted
  void note(std::string e) {
    std::lock_guard g(mutex);
    events.push_back(std::move(e));
  }
};

class ScriptedEngine final : public stt::Transcriber {
 public:
  explicit ScriptedEngine(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  const std::shared_ptr<Script>& script() const { return script_; }

  const stt::SttConfig& config() const override { return config_; }

  PipelineResult<Transcript> transcribe(std::span<const float> samples, const stt::CancelFlag& cancel,
                                        stt::TranscribeMode) override {
    if (cancel && cancel->load()) return std::unexpected(PipelineError::stt("cancelled", "cancelled"));
    Pass pass;
    {
      std::lock_guard g(script_->mutex);
      if (script_->passes.empty()) throw std::runtime_error("script ran out of passes");
      pass = script_->passes.front();
      script_->passes.pop_front();
      script_->events.push_back("pass:" + std::to_string(samples.size()));
      if (script_->run_flag) script_->flags.push_back(cancel == script_->run_flag ? "run" : "fresh");
    }
    if (pass.during) pass.during();
    std::this_thread::sleep_for(pass.sleep);
    while (pass.until_cancelled && cancel && !cancel->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    script_->note("pass-end");
    if (pass.kind == Pass::Throw) throw std::runtime_error("scripted panic");
    if (cancel && cancel->load()) return std::unexpected(PipelineError::stt("cancelled", "cancelled"));
    if (pass.kind == Pass::Fail) return std::unexpected(PipelineError::stt("inference", "scripted " + pass.text));
    return Transcript{pass.text, std::nullopt, TranscriptDuration::from_samples_16k(samples.size())};
  }
  PipelineResult<void> reset_state_locked(stt::TranscribeMode) override {
    if (script_->during_reset) script_->during_reset();
    script_->note("reset");
    return {};
  }
  PipelineResult<std::optional<Transcript>> transcribe_native_preview(std::span<const float>,
                                                                      const stt::CancelFlag&) override {
    return std::optional<Transcript>{};
  }
  PipelineResult<std::shared_ptr<stt::Transcriber>> load_fresh() const override {
    bool ok = true;
    {
      std::lock_guard g(script_->mutex);
      if (!script_->loads.empty()) {
        ok = script_->loads.front();
        script_->loads.pop_front();
      }
      script_->events.push_back("load");
    }
    if (!ok) return std::unexpected(PipelineError::stt("model_load", "scripted load failure"));
    return std::make_shared<ScriptedEngine>(script_);
  }

 private:
  std::shared_ptr<Script> script_;
  stt::SttConfig config_;
};

// An injector whose worker answers every delivery with `error` (empty: success). A stalling
// one holds every delivery until it is dropped: an injection that overruns any budget,
// however busy the machine.
struct FakeInjector {
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
  };
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> delivered = std::make_shared<std::vector<std::string>>();
  // What each typing or paste does about held modifiers.
  std::shared_ptr<std::vector<inject::HeldModifiers>> held = std::make_shared<std::vector<inject::HeldModifiers>>();
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<inject::Injector> injector;

  explicit FakeInjector(std::string error = {}, bool stall = false) {
    auto [tx, rx] = channel<inject::InjectCommand>();
    std::thread worker([rx = std::move(rx), error, stall, m = mutex, d = delivered, h = held, g = gate]() mutable {
      while (auto cmd = rx.recv()) {
        if (std::holds_alternative<inject::StopWorker>(*cmd)) return;
        auto answer = [&](auto& reply, const std::string& text) {
          if (stall) {
            std::unique_lock lock(g->mutex);
            g->cv.wait(lock, [&] { return g->open; });
          }
          {
            std::lock_guard lock(*m);
            d->push_back(text);
          }
          if (error.empty()) {
            reply.send({});
          } else {
            reply.send(fail(error));
          }
        };
        const auto held_as = [&](inject::HeldModifiers how) {
          std::lock_guard lock(*m);
          h->push_back(how);
        };
        if (auto* t = std::get_if<inject::TypeText>(&*cmd)) {
          held_as(t->held);
          // A typist that stalls on its first character.
          if (t->progress && !t->text.empty()) t->progress->begin_character();
          answer(t->reply, t->text);
        }
        if (auto* p = std::get_if<inject::PasteText>(&*cmd)) {
          held_as(p->held);
          answer(p->reply, p->text);
        }
        if (auto* c = std::get_if<inject::SetClipboard>(&*cmd)) answer(c->reply, c->text);
        if (auto* f = std::get_if<inject::Preflight>(&*cmd)) f->reply.send({});
      }
    });
    injector = std::make_shared<inject::Injector>(std::move(tx), std::move(worker));
  }
  FakeInjector(const FakeInjector&) = delete;
  FakeInjector& operator=(const FakeInjector&) = delete;
  // Lets a stalled delivery go before the injector's worker is stopped and joined.
  ~FakeInjector() {
    {
      std::lock_guard lock(gate->mutex);
      gate->open = true;
    }
    gate->cv.notify_all();
  }
  std::vector<std::string> texts() const {
    std::lock_guard g(*mutex);
    return *delivered;
  }
  std::vector<inject::HeldModifiers> helds() const {
    std::lock_guard g(*mutex);
    return *held;
  }
};

// Standard output and error redirected to pipes and collected line by line while it lives.
class CapturedOutput {
 public:
  CapturedOutput() {
    log::set_filter("off");  // log lines share standard output
    start(STDOUT_FILENO, out_);
    start(STDERR_FILENO, err_);
  }
  ~CapturedOutput() { stop(); }

  void stop() {
    if (stopped_) return;
    stopped_ = true;
    for (auto* s : {&out_, &err_}) {
      ::dup2(s->saved, s->fd);
      ::close(s->saved);
      s->reader.join();
    }
  }

  std::vector<std::string> out_lines() { return lines(out_); }
  std::vector<std::string> err_lines() { return lines(err_); }

  // Waits until an output line contains `needle`; gives whether it appeared.
  // The default is an upper bound that no load reaches, never a timing assumption.
  bool wait_out(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return wait(out_, needle, timeout);
  }
  bool wait_err(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return wait(err_, needle, timeout);
  }
  // Runs `fn` under the reader's lock the moment a line containing `needle` arrives.
  void on_out_line(std::string needle, std::function<void()> fn) {
    std::lock_guard g(out_.mutex);
    out_.hooks.emplace_back(std::move(needle), std::move(fn));
  }

 private:
  struct Stream {
    int fd = -1;
    int saved = -1;
    std::thread reader;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> lines;
    std::string partial;
    std::vector<std::pair<std::string, std::function<void()>>> hooks;
  };

  static void start(int fd, Stream& s) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    s.fd = fd;
    s.saved = ::dup(fd);
    ::dup2(p[1], fd);
    ::close(p[1]);
    s.reader = std::thread([&s, rd = p[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(rd, buf, sizeof buf)) > 0) {
        std::lock_guard g(s.mutex);
        s.partial.append(buf, static_cast<size_t>(n));
        size_t pos;
        while ((pos = s.partial.find('\n')) != std::string::npos) {
          s.lines.push_back(s.partial.substr(0, pos));
          for (auto& [needle, fn] : s.hooks) {
            if (s.lines.back().find(needle) != std::string::npos && fn) std::exchange(fn, nullptr)();
          }
          s.partial.erase(0, pos + 1);
        }
        s.cv.notify_all();
      }
      ::close(rd);
    });
  }
  static std::vector<std::string> lines(Stream& s) {
    std::lock_guard g(s.mutex);
    return s.lines;
  }
  static bool wait(Stream& s, const std::string& needle, std::chrono::milliseconds timeout) {
    std::unique_lock g(s.mutex);
    return s.cv.wait_for(g, timeout, [&] {
      for (const auto& l : s.lines)
        if (l.find(needle) != std::string::npos) return true;
      return false;
    });
  }

  Stream out_, err_;
  bool stopped_ = false;
};

// Index of the first line containing `needle` at or after `from`; -1 when none.
inline int find_line(const std::vector<std::string>& lines, const std::string& needle, int from = 0) {
  for (int i = from; i < static_cast<int>(lines.size()); ++i)
    if (lines[static_cast<size_t>(i)].find(needle) != std::string::npos) return i;
  return -1;
}

inline int count_lines(const std::vector<std::string>& lines, const std::string& needle) {
  int n = 0;
  for (const auto& l : lines) n += l.find(needle) != std::string::npos;
  return n;
}

// The worker's settings the worker tests share: a scripted engine, the casual template, no
// polishing, generous budgets and the sound card given. Fills the channels and the shared
// context in for the caller.
inline DictationWorkerSetup scripted_worker_setup(Runtime& rt, const std::shared_ptr<Script>& script,
                                                  std::shared_ptr<CaptureDevice> capture, WorkerCommandSender& tx,
                                                  RecoveryRetrySender& retry_tx, SharedIpcContext& ctx) {
  using namespace std::chrono_literals;
  auto [c_tx, c_rx] = channel<WorkerCommand>();
  auto [r_tx, r_rx] = channel<RecoveryRetry>();
  tx = c_tx;
  retry_tx = r_tx;
  ctx = std::make_shared<IpcContext>(c_tx, std::nullopt, std::nullopt, RuntimeConfig{});
  DictationWorkerSetup s;
  s.runtime = &rt;
  s.command_sender = c_tx;
  s.commands = std::move(c_rx);
  s.retries = std::move(r_rx);
  s.settings.polish_template = "casual";
  s.settings.stt_model = "base.en";
  s.context = ctx;
  s.engine = std::make_shared<ScriptedEngine>(script);
  s.settings.max_seconds = 60;  // each speech gate reserves room for the longest recording
  s.settings.no_polish = true;
  s.settings.stage_timeouts = {60s, 60s, 60s, 30s};
  s.capture = std::move(capture);
  return s;
}

}  // namespace korin::daemon::test
