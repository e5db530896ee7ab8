// Where the embedded worker and its model are found, and the lazy client's checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "korin/polish/embedded.hpp"

namespace korin::polish {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "korin-embedded-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(EmbeddedModelPath, OverrideWinsAndOnlyTheKnownIdMaps) {
  TempDir cache;
  ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
  const fs::path override_path = "relative/model.gguf";
  EXPECT_EQ(resolve_embedded_model_path("anything", override_path).value(), override_path);
  EXPECT_EQ(resolve_embedded_model_path("qwen3-4b-q4-k-m", std::nullopt).value(),
            cache.path() / "korin/models/polish/Qwen3-4B-Q4_K_M.gguf");
  for (std::string_view id : {"foo", "Qwen3-4B-Q4-K-M", ""}) {
    auto r = resolve_embedded_model_path(id, std::nullopt);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().chain(), std::vector<std::string>{"unknown embedded polish model id: " + std::string(id)});
  }
  ::unsetenv("XDG_CACHE_HOME");
}

TEST(EmbeddedWorker, IsLookedForBesideTheExecutableOnly) {
  TempDir dir;
  const fs::path exe = dir.path() / "korin-daemon";
  auto missing = locate_embedded_worker_beside(exe);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "embedded polish worker not found beside daemon at " + (dir.path() / "korin-embedded-polish").string());

  std::ofstream(dir.path() / "korin-embedded-polish") << "#!/bin/sh\n";
  EXPECT_EQ(locate_embedded_worker_beside(exe).value(), dir.path() / "korin-embedded-polish");

  auto no_parent = locate_embedded_worker_beside("korin-daemon");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().text(), "current daemon executable has no parent directory");
}

TEST(LazyEmbeddedPolisher, CreationChecksTheWorkerBesideThisProgram) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path worker = self.parent_path() / "korin-embedded-polish";
  auto refused = LazyEmbeddedPolisher::create("m.gguf", "prompt", std::chrono::seconds(15), 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "embedded polish worker not found beside daemon at " + worker.string());

  std::ofstream(worker) << "#!/bin/sh\n";
  auto lazy = LazyEmbeddedPolisher::create("m.gguf", "prompt", std::chrono::seconds(15), -1);
  fs::remove(worker);
  ASSERT_TRUE(lazy) << lazy.error().text();
  EXPECT_EQ((*lazy)->model_path(), "m.gguf");
  EXPECT_EQ((*lazy)->n_gpu_layers(), -1);
  // The worker vanished after the check: the start fails, and every call tries again.
  for (auto r : {(*lazy)->polish(Transcript{"hi", std::nullopt, {}}, nullptr),
                 (*lazy)->translate(Transcript{"hi", "de", {}}, nullptr)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, PipelineErrorKind::Polish);
    EXPECT_EQ(r.error().stage, "embedded_sidecar_spawn");
    EXPECT_EQ(r.error().message, "embedded polish worker not found beside daemon at " + worker.string());
  }
}

}  // namespace
}  // namespace korin::polish
