// The per-user directories: home, cache and data, and korin's own places in the cache
// directory, by which the client and the daemon find each other and the models.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "korin/core/error.hpp"

namespace korin {

// $HOME, or the account's home directory when HOME is unset or empty; none when neither exists.
std::optional<std::filesystem::path> home_dir();
// $XDG_CACHE_HOME when it is absolute, else <home>/.cache.
std::optional<std::filesystem::path> cache_dir();
// $XDG_DATA_HOME when it is absolute, else <home>/.local/share.
std::optional<std::filesystem::path> data_dir();

// The control socket's name in the state directory.
inline constexpr std::string_view kSocketFileName = "korin.sock";

// <cache dir>/korin, the daemon's state directory (its lock file and control socket); the
// error "no cache dir on this platform" without a cache directory.
Result<std::filesystem::path> state_dir_path();
// <cache dir>/korin/korin.sock, the same error.
Result<std::filesystem::path> socket_path();
// <cache dir>/korin/models, the same error.
Result<std::filesystem::path> models_dir();
// <cache>/korin/models, or ./korin/models without a cache directory: where the daemon looks
// for a model.
std::filesystem::path models_dir_in(const std::optional<std::filesystem::path>& cache);

}  // namespace korin
