#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "recovery/abandoned_files.hpp"
#include "recovery/spool_file.hpp"
#include "test_recovery_support.hpp"

namespace korin::daemon {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

struct Leftover {
  const char* name;
  std::function<void(const fs::path&)> make;
  bool removed;  // when no writer holds it
};

Bytes header() { return test::header_bytes(5, 16'000, 1); }
Bytes cut(Bytes bytes, std::size_t keep) { return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(keep)); }
auto file(Bytes bytes) {
  return [bytes](const fs::path& p) { test::write_bytes(p, bytes); };
}

// What the recovery directory may hold beside the records: only what a writer left behind
// goes, never something merely named alike, nor what a link points at.
TEST(AbandonedFiles, StartUpRemovesCopiesAndHeaderlessRecordsThatNoWriterHolds) {
  const std::vector<Leftover> table = {
      {"1-a.krec.part", file(header()), true},  // beside its record, below
      {"1-a.krec", file(header()), false},
      {"2-b.krec.part", file(header()), true},  // its record was delivered
      {"3-c.krec.part", file(cut(header(), 7)), true},
      {"4-d.krec", file({}), true},
      {"5-e.krec", file(cut(header(), SPOOL_HEADER_LEN - 1)), true},
      {"6-f.krec", file(header()), false},                    // a header alone is a record without audio
      {"7-g.krec", file(Bytes(SPOOL_HEADER_LEN, 0)), false},  // unreadable: warned of and kept
      {"a.part", file({}), false},
      {".krec.part", file({}), false},
      {"8-h.krec.bak", file({}), false},
      {"9-i.krec.part.part", file({}), false},
      {"10-x\n.krec.part", file({}), false},
      {"11-fifo.krec.part", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, false},
      {"12-fifo.krec", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, false},
      {"13-dir.krec.part", [](const fs::path& p) { fs::create_directory(p); }, false},
      {"14-link.krec", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "4-target", p); }, false},
      {"4-target", file({}), false},
  };
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held by writers" : "writers gone");
    test::TempDir tmp;
    std::vector<std::string> kept;
    for (const auto& row : table) row.make(tmp.path() / row.name);
    std::vector<std::unique_ptr<test::HeldByAWriter>> writers;
    for (const auto& row : table) {
      if (held && fs::is_regular_file(fs::symlink_status(tmp.path() / row.name))) {
        writers.push_back(std::make_unique<test::HeldByAWriter>(tmp.path() / row.name));
      }
      if (held || !row.removed) kept.push_back(row.name);
    }
    std::sort(kept.begin(), kept.end());
    remove_abandoned_files(tmp.path());
    EXPECT_EQ(test::file_names(tmp.path()), kept);
  }
}

TEST(AbandonedFiles, ARetryRemovesTheHeaderlessRecordItsIdNames) {
  struct Case {
    const char* label;
    const char* file;
    Bytes bytes;
    const char* id;
    bool held;
    bool removed;
  };
  const Case cases[] = {
      {"empty", "1-a.krec", {}, "1-a.krec", false, true},
      {"cut in its header", "1-a.krec", cut(header(), SPOOL_HEADER_LEN - 1), "1-a.krec", false, true},
      {"held by a writer", "1-a.krec", {}, "1-a.krec", true, false},
      {"a whole header", "1-a.krec", header(), "1-a.krec", false, false},
      {"an exact copy", "1-a.krec.part", {}, "1-a.krec.part", false, false},
      {"a path", "1-a.krec", {}, "sub/../1-a.krec", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir tmp;
    fs::create_directory(tmp.path() / "sub");
    test::write_bytes(tmp.path() / c.file, c.bytes);
    std::optional<test::HeldByAWriter> writer;
    if (c.held) writer.emplace(tmp.path() / c.file);
    remove_abandoned_record(tmp.path(), c.id);
    EXPECT_EQ(fs::exists(tmp.path() / c.file), !c.removed);
  }
}

// A disk already full at the press: the writer that made the file takes it away again, since
// no header means no audio and nothing would list it.
TEST(AbandonedFiles, ACreateThatCannotWriteItsHeaderLeavesNoFile) {
  test::TempDir tmp;
  const RecoveryStore store{tmp.path(), test::fixed_key(3)};
  RecoveryResult<RecoverySpoolWriter> w = recovery_failure(RecoveryError::io(0));
  {
    const test::FileSizeLimit full(10);
    w = create_spool(store, 16'000, 1);
  }
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "recovery I/O error: File too large (os error 27)");
  EXPECT_EQ(test::file_names(tmp.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace korin::daemon
