/*
 * Carries one client run from its arguments to its exit status. run_client parses, then
 * run_command hands the parsed subcommand to a handler; most handlers exchange one request and
 * reply with the daemon, while `init` downloads a model in this process. Handlers return their
 * errors instead of printing them, so the error report and the exit status are settled in
 * run_client. Failed writes to standard output are not checked where they happen but once, after
 * the last write.
 */
#include "client_app.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "control_client.hpp"
#include "download_progress.hpp"
#include "korin/core/dirs.hpp"
#include "korin/core/json_reader.hpp"
#include "korin/core/log.hpp"
#include "korin/core/model_catalogue.hpp"
#include "korin/core/model_download.hpp"
#include "korin/core/model_file.hpp"
#include "korin/core/stderr.hpp"
#include "korin/core/stdout.hpp"
#include "korin/core/text.hpp"
#include "korin/protocol/reply.hpp"
#include "korin/protocol/request.hpp"
#include "korin/protocol/status.hpp"
#include "start_command.hpp"

namespace korin::cli {

namespace fs = std::filesystem;

namespace {

// Joins the call operators of several lambdas in one object, so std::visit picks a lambda by the
// type the variant holds.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

using protocol::RequestOp;

// Control bytes in a user-typed name must not reach the terminal verbatim.
std::string shown(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Where char is signed, a byte from 0x80 up would be negative and count as below 0x20. The
    // cast lets UTF-8 names through unchanged, while an escape byte (0x1B) becomes the four
    // characters `\x1b`.
    auto b = static_cast<unsigned char>(c);
    out += b < 0x20 || b == 0x7F ? fmt::format("\\x{:02x}", b) : std::string(1, c);
  }
  return out;
}

Status run_where() {
  auto dir = models_dir();
  if (!dir) return std::unexpected(dir.error());
  out::line(dir->string());
  return {};
}

// Failures wrapped here keep Failure's default status, 1. run_init builds its Failure by hand
// where a failed download may need another one.
Outcome as_outcome(Status status) {
  if (status) return {};
  return std::unexpected(Failure{std::move(status.error())});
}

// After a failed download: what stands at the destination is still there as it was. Says so,
// and whether the daemon could load it; gives the run's exit status.
int tell_kept_file(const fs::path& dest) {
  std::error_code ec;
  const fs::file_status st = fs::status(dest, ec);
  // With no file there, or only a directory, there is nothing to tell, and the ordinary failure
  // status stands. fs::status follows symbolic links, so a link to a model file counts as that
  // file.
  if (ec || !fs::exists(st) || fs::is_directory(st)) return 1;
  auto checked = check_model_file(dest);
  if (!checked) {
    err_line(fmt::format("⚠  kept the file already at {}, though the daemon's model check rejects it: {}",
                         dest.string(), checked.error().text()));
    return 1;
  }
  err_line(fmt::format("⚠  kept the file already at {}: the daemon's model check accepts it", dest.string()));
  return KEPT_USABLE_MODEL_STATUS;
}

Outcome run_init(const std::string& model, const ModelSource& models) {
  auto dir = models_dir();
  if (!dir) return as_outcome(std::unexpected(dir.error()));
  // The name becomes a file name and part of a URL: nothing may escape the models directory.
  if (!valid_model_name(model)) {
    return as_outcome(fail(fmt::format(
        "invalid model name `{}`: use only letters, digits, `.`, `_` and `-`, not starting with `.`", shown(model))));
  }
  fs::path dest = *dir / model_file_name(model);
  auto pinned = models.lookup(model);
  // A pinned model brings its own URL, which need not lie under base_url. Other names are looked
  // up as base_url, a slash and the file name.
  std::string url = pinned ? pinned->url : fmt::format("{}/{}", models.base_url, model_file_name(model));
  DownloadRequest request{url, pinned ? pinned->sha256 : std::string(), std::string(USER_AGENT), dest,
                          models.transport};

  if (pinned) {
    out::line(fmt::format("downloading {}  (SHA-256 verified)", url));
  } else {
    out::line(fmt::format("downloading {}  (no pinned checksum for `{}`)", url, model));
  }
  out::line(fmt::format("→ {}", dest.string()));

  // The callback borrows the printer by reference, and what it last printed decides which later
  // events print, so one printer serves the whole download.
  DownloadPrinter printer;
  auto done = download_model(request, [&](const DownloadEvent& event) { print_download_event(printer, event); });
  if (!done) {
    // Runs before the error is returned, so the note about a kept file comes ahead of the failure
    // report that run_client prints.
    const int status = tell_kept_file(dest);
    return std::unexpected(Failure{to_error(done.error()).context(fmt::format("failed to download {}", url)), status});
  }
  out::write(fmt::format("✓ model ready at {}\n  start the daemon with:\n    {}\n", done->string(),
                         start_command(model, current_start_place())));
  return {};
}

// With `json` the reply is printed whole, whatever it holds; otherwise chosen fields are laid out
// as a table, gathered in one string and written at once.
Status run_status(bool json) {
  auto reply = send_request({.op = RequestOp::Status});
  if (!reply) return std::unexpected(reply.error());
  if (json) {
    out::line(reply->dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    return {};
  }
  using F = protocol::StatusField;
  auto f = [&](F field) { return protocol::status_field_text(*reply, field); };
  std::string text = fmt::format("korin-daemon: running (PID {})\n", f(F::Pid));
  text += fmt::format("  uptime         {} s\n", f(F::UptimeSecs));
  text += fmt::format("  hotkey         {}\n", f(F::Hotkey));
  text += fmt::format("  enhanced       {}\n", f(F::EnhancedHotkey));
  text += fmt::format("  model          {}  language={}\n", f(F::Model), f(F::Language));
  text += fmt::format("  inject quick   {}\n  inject enhanced {}\n", f(F::InjectModeQuick), f(F::InjectModeEnhanced));
  // The embedded backend gets a line without model or endpoint; any other value prints both, along
  // with the backend's name.
  if (f(F::PolishBackend) == "embedded") {
    text += fmt::format("  polish         embedded llama.cpp  (no_polish={})\n", f(F::NoPolish));
  } else {
    text += fmt::format("  polish         {} @ {}  backend={}  (no_polish={})\n", f(F::PolishModel),
                        f(F::PolishEndpoint), f(F::PolishBackend), f(F::NoPolish));
  }
  text += fmt::format("  polish style   {}\n", f(F::PolishTemplate));
  out::write(text);
  return {};
}

// For requests whose answer holds nothing to show: an ok reply prints the caller's fixed text.
// Anything else, an error reply included, is reported as unexpected with its JSON attached.
Status run_simple(RequestOp op, std::string_view success) {
  auto reply = send_request({.op = op});
  if (!reply) return std::unexpected(reply.error());
  if (!protocol::is_ok_reply(*reply)) {
    return fail(fmt::format("unexpected {} response: {}", protocol::op_name(op), protocol::compact(*reply)));
  }
  out::line(success);
  return {};
}

// The value is passed on without a check here; the daemon accepts or refuses it. A refusal carries
// the daemon's own reason, and a reply that is neither ok nor an error is shown raw.
Status run_set_inject_mode(HotkeyKind which, const std::string& value) {
  auto reply = send_request({.op = RequestOp::SetInjectMode, .which = which, .value = value});
  if (!reply) return std::unexpected(reply.error());
  if (protocol::is_ok_reply(*reply)) {
    out::line(fmt::format("✓ {} inject mode → {}", label(which), value));
    return {};
  }
  if (auto error = protocol::reply_error(*reply)) return fail(fmt::format("daemon refused: {}", *error));
  return fail(fmt::format("unexpected response: {}", protocol::compact(*reply)));
}

}  // namespace

bool log_colour(const char* no_color) {
  if (no_color == nullptr || *no_color == '\0') return true;
  // NO_COLOR=1 is valid UTF-8 and turns colours off; a value holding the lone byte 0xFF is not, so
  // colours stay on as if it were unset.
  return !is_valid_utf8(no_color);
}

ModelSource catalogue_source() {
  return {std::string(MODEL_BASE_URL), [](std::string_view name) -> std::optional<ModelSource::Pinned> {
            auto row = model_by_name(name);
            // A name outside the catalogue is no error: run_init takes the empty result as an
            // unpinned model and builds the URL from base_url.
            if (!row) return std::nullopt;
            return ModelSource::Pinned{std::string(row->url), std::string(row->sha256)};
          }};
}

// The visitor's lambdas must share one return type, hence as_outcome around the handlers that
// return Status. A new alternative in Command does not compile until it has a lambda here.
Outcome run_command(const Command& command, const ModelSource& models) {
  return std::visit(
      Overload{
          [&](const InitCommand& c) { return run_init(c.model, models); },
          [](const WhereCommand&) { return as_outcome(run_where()); },
          [](const StatusCommand& c) { return as_outcome(run_status(c.json)); },
          [](const PingCommand&) { return as_outcome(run_simple(RequestOp::Ping, "pong")); },
          [](const ShutdownCommand&) { return as_outcome(run_simple(RequestOp::Shutdown, "✓ shutdown requested")); },
          [](const PressCommand& c) { return as_outcome(send_hotkey_event(RequestOp::Press, c.which)); },
          [](const ReleaseCommand& c) { return as_outcome(send_hotkey_event(RequestOp::Release, c.which)); },
          [](const SetInjectModeCommand& c) { return as_outcome(run_set_inject_mode(c.which, c.value)); },
      },
      command);
}

int run_client(int argc, char** argv, const ModelSource& models) {
  log::init({.sink = log::Sink::Stderr, .default_filter = "error", .colour = log_colour(std::getenv("NO_COLOR"))});

  // The views borrow argv's strings, which last as long as the process. argv[0] is skipped because
  // the parser expects no program name.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto parsed = parse_command_line(args);
  // Returns 1 for failures that have no status of their own. The failed-command path below ignores
  // that value, so KEPT_USABLE_MODEL_STATUS from run_init reaches the caller.
  auto report_failure = [](const Error& error) {
    err_write(format_error_report(error));
    return 1;
  };
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    if (exit->to_stderr) {
      err_write(exit->text);
      return exit->status;
    }
    out::write(exit->text);
    // Help and version text must arrive too: a failed write replaces the parser's status with 1.
    if (int err = out::write_error()) return report_failure(stdout_write_error(err));
    return exit->status;
  }
  Outcome result = run_command(std::get<Command>(parsed), models);
  if (!result) {
    report_failure(result.error().error);
    return result.error().status;
  }
  // A result that never reached its reader is no success: `dir=$(korin where)` must see it.
  if (int err = out::write_error()) return report_failure(stdout_write_error(err));
  return 0;
}

}  // namespace korin::cli
