/*
 * Builds the paths of the cache, data, state, socket and models locations without creating or
 * checking them. An XDG variable comes first, then a folder under the home directory, which is
 * taken from HOME or else from the account database. The state directory sits inside the cache
 * directory, and the socket and models paths sit inside the state directory.
 */
#include "korin/core/dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace korin {

namespace {

std::optional<std::filesystem::path> account_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the buffer was too small, so it doubles and the lookup runs again; once a buffer
  // above 1 MiB has failed too, the search ends with nullopt.
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    if (buffer.size() > (1u << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  // pw_dir points into the local buffer, so the path has to copy it before returning.
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> xdg_or(const char* variable, std::string_view fallback) {
  if (const char* value = std::getenv(variable); value != nullptr) {
    std::filesystem::path path(value);
    // An empty or relative value is ignored and the home fallback applies.
    if (path.is_absolute()) return path;
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  return account_home();
}

std::optional<std::filesystem::path> cache_dir() { return xdg_or("XDG_CACHE_HOME", ".cache"); }
std::optional<std::filesystem::path> data_dir() { return xdg_or("XDG_DATA_HOME", ".local/share"); }

namespace {

Result<std::filesystem::path> required_cache_dir() {
  auto cache = cache_dir();
  if (!cache) return fail("no cache dir on this platform");
  return *cache;
}

std::filesystem::path state_dir_in(const std::filesystem::path& cache) { return cache / "korin"; }

}  // namespace

Result<std::filesystem::path> state_dir_path() {
  auto cache = required_cache_dir();
  if (!cache) return cache;
  return state_dir_in(*cache);
}

Result<std::filesystem::path> socket_path() {
  auto dir = state_dir_path();
  if (!dir) return dir;
  return *dir / kSocketFileName;
}

Result<std::filesystem::path> models_dir() {
  auto cache = required_cache_dir();
  if (!cache) return cache;
  return models_dir_in(*cache);
}

// Without a cache directory this falls back to the working directory: nullopt gives
// "./korin/models", where models_dir would return an error.
std::filesystem::path models_dir_in(const std::optional<std::filesystem::path>& cache) {
  return state_dir_in(cache.value_or(".")) / "models";
}

}  // namespace korin
