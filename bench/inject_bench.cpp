// Keystroke typing speed of the injector on a private X server (Xvfb must be installed):
// characters per second for text the layout has keys for, and for text it has none for,
// which goes through spare keycodes bound for the purpose. The pace of 12 ms per key event
// bounds both; the rest is what the injector spends around the keys.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "korin/inject/injector.hpp"

// After korin's own headers: Xlib defines Status as a macro.
#include <X11/Xlib.h>

namespace {

using korin::inject::InjectMode;
using korin::inject::Injector;

// A private Xvfb that lives for the whole program.
class PrivateXServer {
 public:
  bool start() {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset",
               "+extension", "XTEST", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    char c = 0;
    while (::poll(&pfd, 1, 15'000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) return false;
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
    return true;
  }
  ~PrivateXServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A focused window that reads every key event, as an application would.
class FocusWindow {
 public:
  FocusWindow() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    const Window root = DefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root, 0, 0, 200, 100, 0, 0, 0);
    XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(display_, window_);
    for (XEvent ev; XNextEvent(display_, &ev), ev.type != MapNotify;) {
    }
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
    reader_ = std::thread([this] {
      while (!stop_) {
        while (XPending(display_) > 0) {
          XEvent ev;
          XNextEvent(display_, &ev);
        }
        pollfd pfd{ConnectionNumber(display_), POLLIN, 0};
        ::poll(&pfd, 1, 20);
      }
    });
  }
  ~FocusWindow() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

 private:
  Display* display_;
  Window window_ = 0;
  std::thread reader_;
  std::atomic<bool> stop_{false};
};

std::shared_ptr<Injector> g_injector;

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

void type_text(benchmark::State& state, std::string_view text) {
  if (!g_injector) {
    state.SkipWithError("no injector");
    return;
  }
  for (auto _ : state) {
    if (auto typed = g_injector->inject(InjectMode::Keystroke, text, false); !typed) {
      state.SkipWithError(typed.error().message.c_str());
      return;
    }
  }
  state.counters["chars_per_s"] = benchmark::Counter(
      static_cast<double>(char_count(text)) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Keys of the US layout, lower and upper case.
void BM_TypeLatin(benchmark::State& state) {
  type_text(state, "The quick brown fox jumps over the lazy dog, 42 times. ");
}
// No key of the US layout: every character needs a spare keycode.
void BM_TypeNonLatin(benchmark::State& state) {
  type_text(state, "日本語の文章 Привет мир Ελλάδα ÆØÅ ąčę 🙂");
}

BENCHMARK(BM_TypeLatin)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_TypeNonLatin)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  PrivateXServer server;
  if (!server.start()) {
    std::fputs("inject_bench: cannot start Xvfb\n", stderr);
    return 1;
  }
  {
    FocusWindow window;
    if (!window.ok()) {
      std::fputs("inject_bench: cannot open the display\n", stderr);
      return 1;
    }
    auto injector = Injector::create();
    if (!injector) {
      std::fprintf(stderr, "inject_bench: %s\n", injector.error().message.c_str());
      return 1;
    }
    g_injector = std::move(*injector);
    benchmark::RunSpecifiedBenchmarks();
    g_injector.reset();
  }
  benchmark::Shutdown();
  return 0;
}
