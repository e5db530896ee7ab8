// The start-up steps that `listen` and `record` take alike: the polish template, the text
// injector, the polish back-end request and the embedded model file, with their error texts.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korin/core/error.hpp"
#include "korin/core/pipeline_error.hpp"
#include "korin/inject/inject_mode.hpp"
#include "korin/inject/injector.hpp"
#include "korin/polish/backend.hpp"
#include "korin/polish/backend_kind.hpp"

namespace korin::daemon {

// Where a private chat server listens when the back-end choice starts one.
inline constexpr std::string_view kBundledOllamaHost = "127.0.0.1:11435";

// A known template id unchanged; anything else warns and gives "casual".
std::string resolve_polish_template(std::string_view id);

// The shared injector, or none after a warning on the log and on standard error. `ledger`:
// see Injector::create.
std::shared_ptr<inject::Injector> init_injector(std::shared_ptr<KeyLedger> ledger = nullptr);

// What the back-end resolution is asked for: the configured endpoint, a private server on
// kBundledOllamaHost found by the usual search, ready within 30 s.
polish::BundledOllamaConfig bundled_ollama_config(std::string endpoint, polish::BackendKind kind);

// The line that follows a fatal error of the polish back-end `failed` at start-up, saying how to
// go on without it: `--no-polish` when `no_polish_would_do` (nothing but polishing needs the
// back-end), and the back-ends of `--polish-backend` that do not need what `failed` needs.
std::string way_on_without(polish::BackendKind failed, bool no_polish_would_do);
// `error` with that line after its outermost message.
Error with_way_on(const Error& error, polish::BackendKind failed, bool no_polish_would_do);

// The embedded model's file, which must exist (links followed): the resolution error under
// "resolve embedded polish model", or "embedded polish model not found at <path>" followed by
// the line saying how to go on.
Result<std::filesystem::path> embedded_model_file(std::string_view model_id,
                                                  const std::optional<std::filesystem::path>& override_path,
                                                  bool no_polish_would_do);

// The start-up errors of the polish steps.
Error polish_backend_error(const PipelineError& error);
Error embedded_warmup_error(const PipelineError& error);

}  // namespace korin::daemon
