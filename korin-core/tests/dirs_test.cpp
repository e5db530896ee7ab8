/*
 * Checks how the home, cache and data directories follow from HOME, the XDG variables and the
 * account entry, and how the socket and model paths build on the cache directory. The variables
 * are set through scoped EnvVar objects that put the old state back, so these must live until the
 * expectations have run. The environment belongs to the whole process, so the tests must not
 * overlap with others that use it.
 */
#include "korin/core/dirs.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace korin {
namespace {

// Sets or unsets one environment variable for a test and restores it afterwards.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // Copied, because the setenv below may invalidate the text that getenv points to.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    // An empty old value is still a value: it is set again, while a variable that was absent is
    // unset.
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

std::filesystem::path account_home() { return ::getpwuid(::getuid())->pw_dir; }

TEST(Dirs, HomeFromEnvironmentElseAccount) {
  {
    EnvVar home("HOME", "/tmp/h");
    EXPECT_EQ(home_dir(), std::filesystem::path("/tmp/h"));
  }
  // The cast gives both list elements the type `const char*`; a bare nullptr would not fit the
  // deduction.
  for (const char* unusable : {static_cast<const char*>(nullptr), ""}) {
    EnvVar home("HOME", unusable);
    EXPECT_EQ(home_dir(), account_home());
  }
}

TEST(Dirs, XdgVariablesOnlyWhenAbsolute) {
  EnvVar home("HOME", "/tmp/h");
  struct Case {
    const char* value;
    const char* cache;
    const char* data;
  } cases[] = {
      {nullptr, "/tmp/h/.cache", "/tmp/h/.local/share"},
      {"", "/tmp/h/.cache", "/tmp/h/.local/share"},
      {"relative/dir", "/tmp/h/.cache", "/tmp/h/.local/share"},
      {"/x/y", "/x/y", "/x/y"},
  };
  for (const auto& c : cases) {
    // Made anew in each round, so every row starts from the restored environment.
    EnvVar cache("XDG_CACHE_HOME", c.value);
    EnvVar data("XDG_DATA_HOME", c.value);
    EXPECT_EQ(cache_dir(), std::filesystem::path(c.cache)) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(data_dir(), std::filesystem::path(c.data)) << (c.value ? c.value : "(unset)");
  }
}

// The client finds the daemon's socket and both find the models by these.
TEST(Dirs, KorinPlacesAreUnderTheCacheDirectory) {
  EnvVar home("HOME", "/tmp/h");
  EnvVar cache("XDG_CACHE_HOME", "/x/cache");
  EXPECT_EQ(state_dir_path().value(), std::filesystem::path("/x/cache/korin"));
  EXPECT_EQ(socket_path().value(), std::filesystem::path("/x/cache/korin/korin.sock"));
  EXPECT_EQ(models_dir().value(), std::filesystem::path("/x/cache/korin/models"));
  EXPECT_EQ(models_dir_in(std::filesystem::path("/c")), std::filesystem::path("/c/korin/models"));
  // Without a cache directory the path is relative to the working directory.
  EXPECT_EQ(models_dir_in(std::nullopt), std::filesystem::path("./korin/models"));
}

}  // namespace
}  // namespace korin
