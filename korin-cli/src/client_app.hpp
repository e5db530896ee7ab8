// One run of the `korin` client: parse, perform one subcommand, report, exit status.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli_args.hpp"
#include "korin/core/error.hpp"
#include "korin/core/model_download.hpp"
#include "korin/core/version.hpp"

namespace korin::cli {

inline constexpr std::string_view USER_AGENT = "korin/" KORIN_VERSION;

// Where `init` finds a model: the base address for every name and, for pinned models, the
// exact URL and digest.
struct ModelSource {
  struct Pinned {
    std::string url;
    std::string sha256;
  };
  std::string base_url;
  std::function<std::optional<Pinned>(std::string_view name)> lookup;
  DownloadTransport transport{};
};

// The built-in catalogue.
ModelSource catalogue_source();

// Log colours stay on unless NO_COLOR holds a non-empty, valid UTF-8 value.
bool log_colour(const char* no_color);

// `init`'s exit status when the download failed but the file it kept in place passes the model
// check the daemon runs before loading one: a script can still start the daemon with it.
inline constexpr int KEPT_USABLE_MODEL_STATUS = 3;

// A failed run: its report, and the exit status it ends with.
struct Failure {
  Error error;
  int status = 1;
};
using Outcome = std::expected<void, Failure>;

Outcome run_command(const Command& command, const ModelSource& models);

// The whole program; returns the exit status.
int run_client(int argc, char** argv, const ModelSource& models);

}  // namespace korin::cli
