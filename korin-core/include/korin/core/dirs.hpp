// The per-user directories: home, cache and data.
#pragma once

#include <filesystem>
#include <optional>

namespace korin {

// $HOME, or the account's home directory when HOME is unset or empty; none when neither exists.
std::optional<std::filesystem::path> home_dir();
// $XDG_CACHE_HOME when it is absolute, else <home>/.cache.
std::optional<std::filesystem::path> cache_dir();
// $XDG_DATA_HOME when it is absolute, else <home>/.local/share.
std::optional<std::filesystem::path> data_dir();

}  // namespace korin
