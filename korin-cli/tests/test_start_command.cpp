/*
 * Checks which command a user is told to run to start the daemon, and the PATH lookup for its
 * program. The fixture gives each test a temporary directory of its own, in which real files,
 * directories and permission bits are laid out, because the results depend on what exists on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "start_command.hpp"

namespace korin::cli {
namespace {

namespace fs = std::filesystem;

class StartCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "korin-start-XXXXXX").string();
    // mkdtemp writes the final name into tmpl, which root_ then copies. A failure here ends the
    // set-up, and GoogleTest skips the test body.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // An executable script at `tree`/scripts/run-daemon.sh.
  fs::path make_tree(const fs::path& tree) {
    fs::create_directories(tree / "scripts");
    const fs::path script = tree / "scripts" / "run-daemon.sh";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // its mode changes.
    std::ofstream(script) << "#!/bin/sh\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  fs::path root_;
};

TEST_F(StartCommand, TheFormThatRunsFromWhereTheUserStands) {
  const fs::path script = make_tree(root_ / "clone");
  const fs::path spaced = make_tree(root_ / "my clone");
  fs::create_directories(root_ / "clone" / "build");
  struct Case {
    const char* label;
    StartPlace place;
    std::string command;
  };
  // An installed program wins even inside the clone. Otherwise the short relative form fits only
  // at the clone's root; from build or elsewhere the full path is needed. The unquoted rows assume
  // that the temporary directory's own path needs no quoting.
  const Case cases[] = {
      {"installed", {true, script, root_}, "korin-daemon listen --model small --no-polish"},
      {"installed, in the clone", {true, script, root_ / "clone"}, "korin-daemon listen --model small --no-polish"},
      {"at the clone's root",
       {false, script, root_ / "clone"},
       "scripts/run-daemon.sh listen --model small --no-polish"},
      {"below the clone's root",
       {false, script, root_ / "clone" / "build"},
       script.string() + " listen --model small --no-polish"},
      {"elsewhere", {false, script, root_}, script.string() + " listen --model small --no-polish"},
      {"a path the shell would split",
       {false, spaced, root_},
       "'" + spaced.string() + "' listen --model small --no-polish"},
      // Nothing better to offer: the program's name, for once it is installed.
      {"the clone is gone",
       {false, root_ / "gone" / "scripts" / "run-daemon.sh", root_},
       "korin-daemon listen --model small --no-polish"},
      {"no tree known", {false, {}, root_}, "korin-daemon listen --model small --no-polish"},
  };
  for (const auto& c : cases) EXPECT_EQ(start_command("small", c.place), c.command) << c.label;
}

TEST_F(StartCommand, OnPathWantsAnExecutableFile) {
  const fs::path bin = root_ / "bin", plain = root_ / "plain", dir = root_ / "dir";
  // In the third entry the program's name itself becomes a directory.
  for (const auto& d : {bin, plain, dir / "korin-daemon"}) fs::create_directories(d);
  std::ofstream(bin / "korin-daemon") << "#!/bin/sh\n";
  fs::permissions(bin / "korin-daemon", fs::perms::owner_all);
  std::ofstream(plain / "korin-daemon") << "not runnable";
  fs::permissions(plain / "korin-daemon", fs::perms::owner_read);
  struct Case {
    std::string path;
    bool found;
  };
  // The second row shows that the search goes on past an entry that does not exist.
  const Case cases[] = {
      {bin.string(), true},
      {"/nonexistent:" + bin.string(), true},
      {dir.string(), false},    // a directory of that name
      {plain.string(), false},  // no execute bit: even root may not run it
      {"", false},
      {"/nonexistent", false},
  };
  for (const auto& c : cases) EXPECT_EQ(on_path("korin-daemon", c.path), c.found) << c.path;
  // An empty entry is the working directory.
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process. A trailing colon, or colons at the front,
  // leave empty entries that resolve to bin here.
  fs::current_path(bin);
  EXPECT_TRUE(on_path("korin-daemon", "/nonexistent:"));
  EXPECT_TRUE(on_path("korin-daemon", "::/nonexistent"));
  // Restored before TearDown deletes the tree. The checks above are EXPECTs, so a failed one still
  // reaches this line.
  fs::current_path(before);
}

}  // namespace
}  // namespace korin::cli
