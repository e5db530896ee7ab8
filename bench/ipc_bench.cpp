// Control-socket costs: a `ping` round trip through our server against a bare Unix-socket
// echo in the same run, and 1,000 clients connected at once each asking for `status`.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipc/server.hpp"
#include "korin/core/log.hpp"
#include "paired_ratio.hpp"
#include "runtime/runtime.hpp"

using namespace korin::daemon;

namespace {

constexpr std::string_view kPing = "{\"op\":\"ping\"}\n";

std::string temp_dir() {
  std::string templ = (std::filesystem::temp_directory_path() / "korin-ipc-bench-XXXXXX").string();
  return ::mkdtemp(templ.data());
}

int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request, one reply line; false on any failure.
bool round_trip(int fd, std::string_view request, std::string& reply) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  reply.clear();
  char buf[4096];
  while (reply.empty() || reply.back() != '\n') {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The baseline: a thread that echoes every byte back on one connection.
struct RawEcho {
  std::string dir = temp_dir();
  std::string path = dir + "/echo.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::thread thread;

  RawEcho() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 16);
    thread = std::thread([this] {
      int fd = ::accept(listener, nullptr, nullptr);
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        ::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      ::close(fd);
    });
  }
  ~RawEcho() {
    thread.join();
    ::close(listener);
    std::filesystem::remove_all(dir);
  }
};

struct Server {
  std::string dir = temp_dir();
  std::string path = dir + "/korin.sock";
  korin::Receiver<WorkerCommand> worker_rx;
  Runtime runtime;
  SharedIpcContext ctx;

  Server() {
    auto [tx, rx] = korin::channel<WorkerCommand>();
    worker_rx = std::move(rx);
    RuntimeConfig config;
    config.hotkey = "F8";
    config.inject_mode_quick = config.inject_mode_enhanced = "clipboard";
    ctx = std::make_shared<IpcContext>(std::move(tx), std::nullopt, std::nullopt, std::move(config));
    asio::co_spawn(runtime.io(), ipc::serve_ipc(path, ctx), asio::detached);
    for (int i = 0; i < 1000; ++i) {
      int fd = connect_to(path);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Server() { std::filesystem::remove_all(dir); }
};

void BM_RawEchoRoundTrip(benchmark::State& state) {
  RawEcho echo;
  int fd = connect_to(echo.path);
  std::string reply;
  for (auto _ : state) {
    if (!round_trip(fd, kPing, reply)) state.SkipWithError("echo failed");
  }
  ::close(fd);
}
BENCHMARK(BM_RawEchoRoundTrip)->UseRealTime();

void BM_IpcPingRoundTrip(benchmark::State& state) {
  Server server;
  int fd = connect_to(server.path);
  std::string reply;
  for (auto _ : state) {
    if (!round_trip(fd, kPing, reply) || reply != "{\"ok\":true}\n") state.SkipWithError("ping failed");
  }
  ::close(fd);
}
BENCHMARK(BM_IpcPingRoundTrip)->UseRealTime();

// Both in one loop, alternating, so machine noise hits them alike: ratio = ours / echo.
void BM_PingOverEchoRatio(benchmark::State& state) {
  RawEcho echo;
  Server server;
  int raw = connect_to(echo.path), ours = connect_to(server.path);
  std::string reply;
  std::chrono::nanoseconds raw_time{0}, ours_time{0};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    round_trip(raw, kPing, reply);
    auto t1 = std::chrono::steady_clock::now();
    round_trip(ours, kPing, reply);
    auto t2 = std::chrono::steady_clock::now();
    raw_time += t1 - t0;
    ours_time += t2 - t1;
  }
  state.counters["raw_us"] = std::chrono::duration<double, std::micro>(raw_time).count() / state.iterations();
  state.counters["ipc_us"] = std::chrono::duration<double, std::micro>(ours_time).count() / state.iterations();
  state.counters["ratio"] = static_cast<double>(ours_time.count()) / static_cast<double>(raw_time.count());
  ::close(raw);
  ::close(ours);
}
BENCHMARK(BM_PingOverEchoRatio)->UseRealTime();

// Pins the calling thread to one CPU for its lifetime; threads started meanwhile inherit it.
struct PinnedTo {
  cpu_set_t saved{};
  explicit PinnedTo(int cpu) {
    ::pthread_getaffinity_np(::pthread_self(), sizeof saved, &saved);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
  }
  ~PinnedTo() { ::pthread_setaffinity_np(::pthread_self(), sizeof saved, &saved); }
};

// The same in alternating pairs of batches: the median of the per-pair ratios (target 2).
// A round trip's cost is mostly where the scheduler puts the two ends: on this kind of
// machine waking a thread on another idle CPU costs tens of microseconds, on the same CPU a
// few. Left to the scheduler, the echo thread soon joins its client's CPU and ours may not,
// so both servers are placed alike: argument 0 puts every thread on one CPU, 1 puts the
// servers' threads on one CPU and the client on another.
void BM_PingOverEchoPairedMedian(benchmark::State& state) {
  struct Servers {
    RawEcho echo;
    Server server;
  };
  const auto servers = [] {
    PinnedTo on(1);
    return std::make_unique<Servers>();
  }();
  PinnedTo client(state.range(0) == 1 ? 0 : 1);
  RawEcho& echo = servers->echo;
  Server& server = servers->server;
  int raw = connect_to(echo.path), ours = connect_to(server.path);
  std::string reply;
  korin::bench::PairedRatio r;
  for (auto _ : state) {
    r = korin::bench::paired_ratio([&] { round_trip(ours, kPing, reply); }, [&] { round_trip(raw, kPing, reply); }, 41,
                                   200);
  }
  state.counters["raw_us"] = r.b_us;
  state.counters["ipc_us"] = r.a_us;
  state.counters["ratio_median"] = r.median_ratio;
  ::close(raw);
  ::close(ours);
}
BENCHMARK(BM_PingOverEchoPairedMedian)
    ->ArgName("cross_cpu")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// 1,000 connections open at once, then each sends `status`: all must be answered, and the
// descriptors must come back once the clients have gone.
void BM_ThousandClientsStatus(benchmark::State& state) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  Server server;
  const std::size_t baseline = open_fds();
  double answered = 0;
  for (auto _ : state) {
    std::vector<int> fds;
    for (int i = 0; i < 1000; ++i) fds.push_back(connect_to(server.path));
    std::string request = "{\"op\":\"status\"}\n", reply;
    for (int fd : fds)
      if (fd >= 0) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    answered = 0;
    char buf[4096];
    for (int fd : fds) {
      reply.clear();
      while (fd >= 0 && (reply.empty() || reply.back() != '\n')) {
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
      }
      if (reply.starts_with("{\"running\":true")) ++answered;
    }
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  // The server closes its ends as it sees the clients go.
  std::size_t now = open_fds();
  for (int i = 0; i < 500 && now > baseline; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = open_fds();
  }
  state.counters["answered"] = answered;
  state.counters["fd_leak"] = static_cast<double>(now) - static_cast<double>(baseline);
}
BENCHMARK(BM_ThousandClientsStatus)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  korin::log::init(korin::log::Config{});
  korin::log::set_filter("off");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
