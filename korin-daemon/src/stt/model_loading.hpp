// The daemon's Whisper model load: model name to file, the language rule, and the blocking
// load on the runtime's pool.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korin/core/error.hpp"
#include "korin/stt/engine.hpp"

namespace korin::daemon {

class Runtime;

using SharedEngine = std::shared_ptr<stt::SttEngine>;

// The model's file in models_dir_in(cache_dir()), named by model_file_name.
std::filesystem::path whisper_model_file(std::string_view model);

// ".en" models decode English whatever was asked; "" and "auto" mean no language.
std::optional<std::string> resolve_model_language(std::string_view model, std::string_view language);

// The job run on the blocking pool: the default configuration with these three replaced.
PipelineResult<SharedEngine> load_engine_blocking(std::filesystem::path model_path, std::vector<std::string> vocabulary,
                                                  std::optional<std::string> language);

using LoadJob = std::function<PipelineResult<SharedEngine>(std::filesystem::path, std::vector<std::string>,
                                                           std::optional<std::string>)>;

// Checks that the model file exists, then loads it on the pool and waits for it. The error
// texts are the user's: "model not found at …", "whisper load task panicked", or the
// engine's own error (for a file it cannot load, followed by a line naming the file and how
// to fetch it again).
Result<SharedEngine> load_whisper_model(Runtime& runtime, std::string_view model, std::string_view language,
                                        const std::vector<std::string>& vocabulary,
                                        const LoadJob& job = load_engine_blocking);

}  // namespace korin::daemon
