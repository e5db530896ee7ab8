/*
 * Settles what polishing and injection need before work starts, and words the failures. An unknown
 * template or an unavailable injector only warns and the start goes on, while a missing model file
 * comes back as an error. That error passes through with_way_on, which adds a line of advice built
 * from the back-end table, so the names offered are those the command line accepts.
 */
#include "startup/shared_steps.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include "korin/core/log.hpp"
#include "korin/core/polish_templates.hpp"
#include "korin/core/stderr.hpp"
#include "korin/polish/embedded.hpp"
#include "settings/daemon_settings.hpp"

namespace korin::daemon {

std::string resolve_polish_template(std::string_view id) {
  if (const PolishTemplate* found = template_by_id(id)) return std::string(found->id);
  log::warn("polish::template", "unknown --polish-template; falling back to default",
            {{"provided", id}, {"falling_back_to", kDefaultTemplateId}});
  return std::string(kDefaultTemplateId);
}

// Callers must be ready for a null result, which stands for running without injection.
std::shared_ptr<inject::Injector> init_injector(std::shared_ptr<KeyLedger> ledger) {
  auto injector = inject::Injector::create(std::move(ledger));
  if (injector) return std::move(*injector);
  const std::string text = injector.error().text();
  log::warn(
      "daemon",
      fmt::format("OS text injector unavailable ({}); continuing without it (likely a headless / no-display "
                  "session). Transcription still works; clipboard + keystroke injection is disabled for this run.",
                  text));
  err_line(
      fmt::format("⚠  text injection unavailable: {} — running without it (headless or no input access; "
                  "transcripts still surface via the activity log)",
                  text));
  return nullptr;
}

polish::BundledOllamaConfig bundled_ollama_config(std::string endpoint, polish::BackendKind kind) {
  return {std::move(endpoint), std::string(kBundledOllamaHost), std::nullopt, std::chrono::seconds(30), kind};
}

namespace {

// What a back-end needs to start: auto and bundled need the same bundled server.
polish::BackendKind need_of(polish::BackendKind kind) {
  // Folding Bundled into Auto lets two kinds be compared by what they need rather than by name.
  return kind == polish::BackendKind::Bundled ? polish::BackendKind::Auto : kind;
}

// "a, b or c" of the back-ends that do not need what `failed` needs, in the option's order.
std::string backends_besides(polish::BackendKind failed) {
  // For a failed Bundled, both auto and bundled drop out, leaving "system, remote or embedded";
  // for a failed Embedded, the other four stay.
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < kPolishBackendValues.size(); ++i) {
    if (need_of(to_backend_kind(static_cast<PolishBackendArg>(i))) != need_of(failed)) {
      names.push_back(kPolishBackendValues[i].name);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The last name gets " or " and those between get a comma: with three names, i = 1 adds ", "
    // and i = 2 adds " or ".
    if (i != 0) out += i + 1 == names.size() ? " or " : ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

// For Embedded with no_polish_would_do set, the text reads "to go on without it: run with
// --no-polish, or use a chat server with --polish-backend auto, bundled, system or remote".
std::string way_on_without(polish::BackendKind failed, bool no_polish_would_do) {
  return fmt::format("to go on without it: {}use {}--polish-backend {}",
                     no_polish_would_do ? "run with --no-polish, or " : "",
                     failed == polish::BackendKind::Embedded ? "a chat server with " : "", backends_besides(failed));
}

Error with_way_on(const Error& error, polish::BackendKind failed, bool no_polish_would_do) {
  std::vector<std::string> chain = error.chain();
  const std::string way_on = way_on_without(failed, no_polish_would_do);
  if (chain.empty()) return Error(way_on);
  // Must come before the back is moved from: in a chain of one message, front and back are the
  // same string.
  chain.front() += "\n" + way_on;
  Error out(std::move(chain.back()));
  // Rebuilds from the innermost message outwards, since context() wraps what is already there. A
  // chain of A, B, C starts as C, then gains B, then A with the advice.
  for (auto outer = chain.rbegin() + 1; outer != chain.rend(); ++outer) out.context(std::move(*outer));
  return out;
}

Result<std::filesystem::path> embedded_model_file(std::string_view model_id,
                                                  const std::optional<std::filesystem::path>& override_path,
                                                  bool no_polish_would_do) {
  auto path = polish::resolve_embedded_model_path(model_id, override_path);
  if (!path) return std::unexpected(std::move(path.error()).context("resolve embedded polish model"));
  std::error_code ec;
  // The error_code overload does not throw; a check that itself fails, for instance on an
  // unreadable folder, is reported as not found too.
  if (!std::filesystem::exists(*path, ec)) {
    // A fresh machine has no such model: the report's second line says how to go on.
    return std::unexpected(with_way_on(Error(fmt::format("embedded polish model not found at {}", path->string())),
                                       polish::BackendKind::Embedded, no_polish_would_do));
  }
  return path;
}

Error polish_backend_error(const PipelineError& error) {
  return Error(fmt::format("polish backend: {}", error.text()));
}

Error embedded_warmup_error(const PipelineError& error) {
  return Error(fmt::format("embedded polish warmup: {}", error.text()));
}

}  // namespace korin::daemon
