/*
 * Turns a model name into an engine that callers share. The name gives the file path, and together
 * with the requested language it gives the decoding language; both go to a job on the runtime's
 * blocking pool while the calling thread waits. A missing file is reported before any job starts.
 * Failures inside the job come back either as an exception or as a pipeline error, and each is
 * turned into the error the caller returns.
 */
#include "stt/model_loading.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>

#include "korin/core/dirs.hpp"
#include "korin/core/log.hpp"
#include "korin/core/model_catalogue.hpp"
#include "korin/core/thread.hpp"
#include "runtime/runtime.hpp"

namespace korin::daemon {

std::filesystem::path whisper_model_file(std::string_view model) {
  return models_dir_in(cache_dir()) / model_file_name(model);
}

std::optional<std::string> resolve_model_language(std::string_view model, std::string_view language) {
  // The suffix is tested first, so "base.en" with "de" still gives "en", while "base" with "de"
  // gives "de".
  if (model.ends_with(".en")) return "en";
  if (language.empty() || language == "auto") return std::nullopt;
  return std::string(language);
}

PipelineResult<SharedEngine> load_engine_blocking(std::filesystem::path model_path, std::vector<std::string> vocabulary,
                                                  std::optional<std::string> language) {
  stt::SttConfig config = stt::default_stt_config();
  config.model_path = std::move(model_path);
  config.vocabulary = std::move(vocabulary);
  config.language = std::move(language);
  return stt::load_whisper_engine(std::move(config));
}

Result<SharedEngine> load_whisper_model(Runtime& runtime, std::string_view model, std::string_view language,
                                        const std::vector<std::string>& vocabulary, const LoadJob& job) {
  const std::filesystem::path path = whisper_model_file(model);
  struct stat meta {};
  // stat reads a C string and would stop at an embedded NUL, checking a shorter path than the one
  // named, so such a path counts as not found.
  if (path.native().find('\0') != std::string::npos || ::stat(path.c_str(), &meta) != 0) {
    return fail(fmt::format("model not found at {} — run `korin init --model {}` first", path.string(), model));
  }
  log::info("korin_daemon", fmt::format("loading whisper model from {}", path.string()));
  const auto start = std::chrono::steady_clock::now();
  auto resolved = resolve_model_language(model, language);

  // The job gets its own copies, since path is still needed for the error text below.
  auto pending = runtime.spawn_blocking([job, path, vocabulary, resolved = std::move(resolved)]() mutable {
    return job(std::move(path), std::move(vocabulary), std::move(resolved));
  });
  // Only a placeholder: get() either replaces it or throws, and the catch block returns.
  PipelineResult<SharedEngine> loaded = std::unexpected(PipelineError::stt("model_load", ""));
  try {
    loaded = pending.get();
  } catch (...) {
    return std::unexpected(Error(exception_text(std::current_exception())).context("whisper load task panicked"));
  }
  if (!loaded) {
    // Only a "model_load" failure earns the advice to fetch the file again; an error of another
    // stage is passed on without it.
    if (loaded.error().stage != "model_load") return std::unexpected(to_error(loaded.error()));
    // The engine's text cannot say which file failed; the report's next line says that and
    // how to get it back (init replaces a file that fails its digest or the model check).
    return fail(fmt::format("{}\nthe model file {} cannot be loaded: fetch it again with `korin init --model {}`",
                            loaded.error().text(), path.string(), model));
  }
  const auto load_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  log::info("korin_daemon", "model loaded", {{"load_ms", static_cast<std::uint64_t>(load_ms.count())}});
  return std::move(*loaded);
}

}  // namespace korin::daemon
