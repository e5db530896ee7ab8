#include "lifecycle/state_dir.hpp"

#include <fmt/format.h>

#include <system_error>

#include "korin/core/dirs.hpp"

namespace korin::daemon {

Result<std::filesystem::path> state_dir() {
  auto cache = cache_dir();
  if (!cache) return fail("no cache dir on this platform");
  std::filesystem::path dir = *cache / "korin";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(Error(os_error_text(ec.value())).context(fmt::format("create {}", dir.string())));
  return dir;
}

}  // namespace korin::daemon
