// korin-daemon: parse the command line and run one subcommand.
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/daemon_cli.hpp"
#include "cli/hotkey_flag.hpp"
#include "korin/core/error.hpp"
#include "korin/core/log.hpp"
#include "korin/core/process_exit.hpp"
#include "korin/core/stderr.hpp"
#include "korin/core/stdout.hpp"
#include "korin/inject/keyboard_exit.hpp"
#include "korin/polish/embedded_gpu_layers.hpp"
#include "lifecycle/subcommands.hpp"
#include "lifecycle/x_io_errors.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace korin;
using namespace korin::daemon;

// An explicit --embedded-n-gpu-layers wins whatever its value; only its absence reads the variable.
std::int32_t gpu_layers(const std::optional<std::int32_t>& option) {
  return option ? *option : polish::embedded_gpu_layers_from_env();
}

Status run(ListenArgs args) {
  HotkeySpec quick = resolve_hotkey_flag(args.key, "--key");
  std::optional<HotkeySpec> enhanced;
  if (args.enhanced_key) enhanced = resolve_hotkey_flag(*args.enhanced_key, "--enhanced-key");
  auto backend = to_backend_kind(args.polish.polish_backend);
  auto layers = gpu_layers(args.polish.embedded_n_gpu_layers);
  auto timeouts = StageTimeouts::from_args(args.stage_timeouts);
  return run_listen(std::move(quick), std::move(enhanced), backend, layers, timeouts, std::move(args));
}

Status run(RecordArgs args) {
  std::optional<Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    return std::unexpected(Error(e.what()).context("build the async runtime"));
  }
  auto backend = to_backend_kind(args.polish.polish_backend);
  auto layers = gpu_layers(args.polish.embedded_n_gpu_layers);
  auto timeouts = StageTimeouts::from_args(args.stage_timeouts);
  Status result = run_record(*runtime, backend, layers, timeouts, std::move(args));
  runtime.reset();
  return result;
}

Status run(DevicesArgs) { return print_devices(); }

// Every pass gets a fresh decoding state of a few hundred buffers, some of them megabytes.
// glibc maps large blocks on their own, but raises that limit each time one is freed, up to
// 32 MiB, so from the second pass on the state lands in the heaps of whichever threads
// allocate it and resident memory creeps up with each dictation. A fixed limit keeps every
// large block in its own mapping, handed back whole when the state goes. The limit sits above
// the two blocks of one double per vocabulary entry (some 405 KiB) that whisper.cpp's sampler
// takes and frees for every token: mapped afresh, each costs a hundred page faults and an
// unmapping that interrupts the compute threads, in the serial stretch between two graph runs.
// A state's own blocks are all larger. A fixed limit also leaves the heaps' trim limit at its
// 128 KiB default, so those freed blocks would be handed back, and faulted in again, at once:
// the heaps keep up to 8 MiB free between runs, and the settle task trims them after each run.
void keep_large_blocks_mapped() {
  ::mallopt(M_MMAP_THRESHOLD, 512 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
}

}  // namespace

int main(int argc, char** argv) {
  keep_large_blocks_mapped();
  // However the daemon ends, the keyboard is given back: no key it pressed stays down and every
  // key it typed repeats again. First, before any thread starts.
  take_termination_signals();
  before_exit([] { inject::give_keyboard_back_before_exit(); });
  // A closed reader ends the process on the next write instead of yielding EPIPE errors.
  std::signal(SIGPIPE, SIG_DFL);
  log::init({.sink = log::Sink::Stdout});
  install_x_io_error_handler();

  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = cli::parse_daemon_command(args, cli::read_bound_env());
  if (auto* exit = std::get_if<cli::ParseExit>(&parsed)) {
    if (exit->to_stderr) {
      err_write(exit->text);
      return exit->status;
    }
    out::write(exit->text);
    if (int err = out::write_error()) {
      err_write(format_error_report(stdout_write_error(err)));
      return 1;
    }
    return exit->status;
  }

  Status result =
      std::visit([](auto&& command) { return run(std::move(command)); }, std::move(std::get<DaemonCommand>(parsed)));
  // Output that could not be written fails the run as surely as the run's own error.
  if (int err = result ? out::write_error() : 0) result = std::unexpected(stdout_write_error(err));
  if (!result) {
    err_write(format_error_report(result.error()));
    exit_process(1);
  }
  exit_process(0);
}
