/*
 * Exercises the encrypted record files from writing to listing and reading back. A record is
 * created, given frames by appends and finished into a SpoolEntry, which is then the handle for
 * reading its samples. On disk it is a 24-byte clear header followed by frames of an 8-byte
 * sequence number, a 24-byte nonce, a 4-byte length and the sealed samples with their 16-byte tag.
 * The tests reach under that interface, cutting, swapping and forging raw bytes, to pin which
 * damage is an error and which merely ends the record early.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <regex>

#include "recovery/record_audio.hpp"
#include "recovery/spool_file.hpp"
#include "test_recovery_support.hpp"

namespace korin::daemon {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// If stat fails the zeroed struct gives mode 0, which matches none of the expected modes.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Writes one append per chunk and closes the record; an empty list of chunks leaves a header
// alone. The checks are EXPECTs because gtest's ASSERT macros cannot be used in a function that
// returns a value.
SpoolEntry write_record(const RecoveryStore& store, std::uint32_t rate, std::uint16_t channels,
                        const std::vector<std::vector<float>>& chunks) {
  auto w = create_spool(store, rate, channels);
  EXPECT_TRUE(w) << w.error().text();
  for (const auto& c : chunks) EXPECT_TRUE(append_spool_frame(*w, c));
  auto entry = finish_spool(std::move(*w));
  EXPECT_TRUE(entry);
  return *entry;
}

// Folds both outcomes into one string, "ok:" and the sample count or the error text, so that a
// single table column can hold either.
std::string read_error(const RecoveryKey& key, const SpoolEntry& entry) {
  auto r = read_spool_samples(key, entry);
  return r ? "ok:" + std::to_string(r->size()) : r.error().text();
}

TEST(RecoverySpool, RoundTripKeepsEveryFloatBitAndTheFileLayout) {
  test::TempDir tmp;
  const RecoveryStore store{tmp.path() / "a" / "recovery", test::fixed_key(1)};
  const std::vector<float> odd{0.0f,
                               -0.0f,
                               1.0f,
                               -1.5f,
                               std::numeric_limits<float>::denorm_min(),
                               std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::quiet_NaN()};
  // The empty append in the middle must neither write a frame nor use up a sequence number.
  const auto entry = write_record(store, 48'000, 2, {odd, {}, {0.25f, 0.5f}});

  EXPECT_EQ(mode_of(store.directory), 0700u);
  EXPECT_EQ(mode_of(entry.path), 0600u);
  const std::string name = entry.path.filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex("[0-9]+-[0-9a-f]{32}\\.krec"))) << name;
  // The creation time in the name is the one in the entry, and the header comparison below ties it
  // to the file's bytes as well.
  EXPECT_EQ(name.substr(0, name.find('-')), std::to_string(entry.created_unix_ms));
  EXPECT_EQ(entry.sample_rate, 48'000u);
  EXPECT_EQ(entry.channels, 2u);

  const Bytes file = test::read_bytes(entry.path);
  const Bytes header = test::header_bytes(entry.created_unix_ms, 48'000, 2);
  // Guards the comparison below, which would otherwise read past the end of a short file.
  ASSERT_GE(file.size(), header.size());
  EXPECT_TRUE(std::equal(header.begin(), header.end(), file.begin()));
  // The empty append wrote nothing, so the second frame is number 1.
  const auto spans = test::frame_spans(file);
  ASSERT_EQ(spans.size(), 2u);
  // Seven floats: 36 + 28 + 16 = 80 bytes, so the second frame starts at 24 + 80 = 104.
  EXPECT_EQ(spans[0].length, 36 + odd.size() * 4 + 16);
  // The sequence number is little-endian and comes first in the frame, so its low byte is enough
  // here.
  EXPECT_EQ(file[spans[1].offset], 1);
  EXPECT_EQ(spans[1].offset + spans[1].length, file.size());

  auto samples = read_spool_samples(*store.key, entry);
  ASSERT_TRUE(samples) << samples.error().text();
  std::vector<float> expected = odd;
  expected.insert(expected.end(), {0.25f, 0.5f});
  ASSERT_EQ(samples->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Bits are compared because NaN is unequal to itself and -0.0 equals 0.0, so a float
    // comparison would fail on the one and miss a change in the other.
    EXPECT_EQ(std::bit_cast<std::uint32_t>((*samples)[i]), std::bit_cast<std::uint32_t>(expected[i])) << i;
  }

  auto listed = list_spools(store.directory);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<SpoolEntry>{entry});
}

// One sample more than a frame may hold: the first frame is filled to the limit, and the second
// carries a single float in 36 + 4 + 16 = 56 bytes.
TEST(RecoverySpool, AnAppendBeyondTheFrameLimitSplitsIntoConsecutiveFrames) {
  test::TempDir tmp;
  const RecoveryStore store{tmp.path(), test::fixed_key(2)};
  std::vector<float> big(MAX_FRAME_SAMPLES + 1);
  // Varying values, so samples lost or put in the wrong place at the split show up in the
  // comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>(i % 1000) / 1000.0f;
  const auto entry = write_record(store, 16'000, 1, {big});
  const Bytes file = test::read_bytes(entry.path);
  const auto spans = test::frame_spans(file);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].length, 36u + MAX_SEALED_LEN);
  EXPECT_EQ(spans[1].length, 36u + 4 + 16);
  EXPECT_EQ(file[spans[1].offset], 1);
  auto samples = read_spool_samples(*store.key, entry);
  ASSERT_TRUE(samples);
  EXPECT_TRUE(*samples == big);
}

TEST(RecoverySpool, CreateRejectsBadFormatsBeforeTouchingTheDisk) {
  test::TempDir tmp;
  const RecoveryStore store{tmp.path() / "never", test::fixed_key(3)};
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    const char* error;
  };
  // With both values bad the rate is reported, so it is checked before the channels. The channel
  // limit is tried from both sides: 65 is refused here and 64 accepted at the end of the test.
  for (const Case& c : {Case{0, 0, "invalid recovery record: sample rate must be non-zero"},
                        Case{16'000, 0, "invalid recovery record: channel count is invalid"},
                        Case{16'000, 65, "invalid recovery record: channel count is invalid"}}) {
    auto w = create_spool(store, c.rate, c.channels);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), c.error);
  }
  // A refused format must not even leave the directory behind.
  EXPECT_FALSE(fs::exists(store.directory));
  EXPECT_TRUE(create_spool(store, 1, 64));
}

TEST(RecoverySpool, CreateFailsWithIoWhenTheDirectoryCannotBeMade) {
  test::TempDir tmp;
  test::write_bytes(tmp.path() / "file", {1});
  auto w = create_spool({tmp.path() / "file" / "recovery", test::fixed_key(3)}, 16'000, 1);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, RecoveryErrorKind::Io);
  EXPECT_TRUE(w.error().text().starts_with("recovery I/O error: ")) << w.error().text();
}

// A record of three frames (2, 3 and 1 samples) that each case damages in its own way.
TEST(RecoverySpool, DamagedRecordsFailWithTheirOwnError) {
  test::TempDir tmp;
  const RecoveryStore store{tmp.path(), test::fixed_key(4)};
  // With 4-byte samples the frames take 60, 64 and 56 bytes and start at 24, 84 and 148; the file
  // ends at 204.
  const auto entry = write_record(store, 16'000, 1, {{0.1f, 0.2f}, {0.3f, 0.4f, 0.5f}, {0.6f}});
  const Bytes original = test::read_bytes(entry.path);
  const auto f = test::frame_spans(original);
  ASSERT_EQ(f.size(), 3u);
  const RecoveryKey& key = *store.key;

  auto cut = [](std::size_t n) { return [n](Bytes& b) { b.resize(n); }; };
  // Overwrites a frame's little-endian length, which sits after the 8-byte sequence number and the
  // 24-byte nonce. The frame index and length are captured by copy because the returned lambda
  // runs after this call has ended.
  auto set_len = [&](std::size_t frame, std::uint32_t len) {
    return [&, frame, len](Bytes& b) {
      for (int i = 0; i < 4; ++i) b[f[frame].offset + 32 + i] = static_cast<unsigned char>(len >> (8 * i));
    };
  };
  // Exchanges the first two frames whole, leaving the header and the third frame in place.
  auto swap_first_two = [&](Bytes& b) {
    Bytes out(b.begin(), b.begin() + static_cast<long>(f[0].offset));
    const auto frame = [&](std::size_t i) {
      return Bytes(b.begin() + static_cast<long>(f[i].offset),
                   b.begin() + static_cast<long>(f[i].offset + f[i].length));
    };
    Bytes a = frame(0), c = frame(1), d = frame(2);
    out.insert(out.end(), c.begin(), c.end());
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), d.begin(), d.end());
    b = out;
  };
  // Replaces the third frame with one sealed under the right key and number, so it authenticates
  // and only its plaintext is left to judge.
  auto forge_tail = [&](Bytes plaintext) {
    return [&, plaintext](Bytes& b) {
      b.resize(f[2].offset);
      const Bytes frame = test::sealed_frame(key, 2, plaintext);
      b.insert(b.end(), frame.begin(), frame.end());
    };
  };

  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::string expected;
  };
  // A file shorter than the header is an error, but a cut inside a frame just ends the record: the
  // five samples of the first two frames remain. An oversized length is refused although the file
  // also lacks that many bytes, so the limit is checked before the frame is taken for a cut one.
  const std::vector<Case> cases = {
      {"header only", cut(24), "ok:0"},
      {"23 bytes", cut(23), "invalid recovery record: truncated frame"},
      {"empty file", cut(0), "invalid recovery record: truncated frame"},
      {"bad magic", [](Bytes& b) { b[0] = 'X'; }, "invalid recovery record: bad magic"},
      {"version 2", [](Bytes& b) { b[8] = 2; }, "invalid recovery record: unsupported version"},
      {"rate 0", [](Bytes& b) { std::fill(b.begin() + 18, b.begin() + 22, 0); },
       "invalid recovery record: sample rate must be non-zero"},
      {"1 byte of a frame", cut(f[2].offset + 1), "ok:5"},
      {"7 bytes of a frame", cut(f[2].offset + 7), "ok:5"},
      {"inside the nonce", cut(f[2].offset + 8), "ok:5"},
      {"inside the length", cut(f[2].offset + 34), "ok:5"},
      {"inside the sealed bytes", cut(original.size() - 1), "ok:5"},
      {"swapped frames", swap_first_two, "invalid recovery record: frame sequence mismatch"},
      {"moved and renumbered",
       [&](Bytes& b) {
         // Renumbering gets the swapped frames past the sequence check, but the number is
         // authenticated along with the sealed bytes, so opening them fails. The frame now in
         // second place starts at 24 + 64 = 88, because the longer one went in front.
         swap_first_two(b);
         b[f[0].offset] = 0;
         b[f[0].offset + f[1].length] = 1;
       },
       "recovery authentication failed"},
      {"flipped sealed bit", [&](Bytes& b) { b[f[1].offset + 40] ^= 0x01; }, "recovery authentication failed"},
      {"length over the limit", set_len(2, MAX_SEALED_LEN + 1), "invalid recovery record: frame exceeds size limit"},
      {"length 0", set_len(2, 0), "recovery authentication failed"},
      {"length 15",
       [&](Bytes& b) {
         // Supplies exactly the 15 bytes the length promises; with fewer, the frame would read as
         // a cut tail. It is complete, yet too short to hold the 16-byte tag.
         b.resize(f[2].offset + 36);
         set_len(2, 15)(b);
         b.resize(b.size() + 15, 7);
       },
       "recovery authentication failed"},
      {"sealed empty frame", forge_tail({}), "ok:5"},
      {"plaintext not whole floats", forge_tail({1, 2, 3, 4, 5, 6}),
       "invalid recovery record: sample frame is not f32-aligned"},
  };
  for (const auto& c : cases) {
    // Each case damages a fresh copy, so no damage carries over to the next.
    Bytes bytes = original;
    c.damage(bytes);
    test::write_bytes(entry.path, bytes);
    EXPECT_EQ(read_error(key, entry), c.expected) << c.name;
  }

  test::write_bytes(entry.path, original);
  // The undamaged bytes still give all six samples, so the failures above come from the damage and
  // not from rewriting the file.
  EXPECT_EQ(read_error(key, entry), "ok:6");
  EXPECT_EQ(read_error(*test::fixed_key(5), entry), "recovery authentication failed");
}

// A crash or a full disk stops a frame's write anywhere: the record ends after its last
// complete frame, wherever the cut falls.
TEST(RecoverySpool, ACutRecordReadsAsItsCompleteFrames) {
  test::TempDir tmp;
  const RecoveryStore store{tmp.path(), test::fixed_key(8)};
  struct Case {
    const char* name;
    std::vector<std::vector<float>> frames;
    std::vector<std::size_t> cuts;  // file lengths; empty: every length past the header
  };
  // In the second case the cuts fall inside the first, second and third frame, which leaves none,
  // one and two whole frames to read.
  const std::vector<Case> cases = {
      {"small frames, every byte", {{0.1f, 0.2f}, {0.3f, 0.4f, 0.5f}, {0.6f}}, {}},
      // 4116-byte frames: a page boundary falls inside each of them.
      {"page boundaries",
       {std::vector<float>(1020, 0.25f), std::vector<float>(1020, 0.5f), std::vector<float>(1020, 0.75f)},
       {4096, 8192, 12288}},
  };
  for (const auto& c : cases) {
    const auto entry = write_record(store, 16'000, 1, c.frames);
    const Bytes original = test::read_bytes(entry.path);
    const auto spans = test::frame_spans(original);
    ASSERT_EQ(spans.size(), c.frames.size()) << c.name;
    std::vector<std::size_t> cuts = c.cuts;
    if (cuts.empty()) {
      // Starts at a bare header, since anything shorter is an error and not an empty record, and
      // ends with the uncut file.
      for (std::size_t n = SPOOL_HEADER_LEN; n <= original.size(); ++n) cuts.push_back(n);
    }
    for (const std::size_t n : cuts) {
      std::vector<float> want;
      // Counts the frames that end at or before the cut. With the small frames a cut at 83 keeps
      // nothing, while one at 84 keeps the first frame's two samples.
      for (std::size_t i = 0; i < spans.size() && spans[i].offset + spans[i].length <= n; ++i) {
        want.insert(want.end(), c.frames[i].begin(), c.frames[i].end());
      }
      test::write_bytes(entry.path, Bytes(original.begin(), original.begin() + static_cast<long>(n)));
      auto read = read_spool_samples(*store.key, entry);
      ASSERT_TRUE(read) << c.name << " cut at " << n << ": " << read.error().text();
      EXPECT_EQ(*read, want) << c.name << " cut at " << n;
    }
    fs::remove(entry.path);
  }
}

// The header is not authenticated: its rate must be one a capture delivers, and then the
// 16 kHz audio is bounded by the samples read, however long the recording was.
TEST(RecoveryRecordAudio, RatesNoCaptureDeliversAreRefusedAndLengthIsNotCapped) {
  test::TempDir tmp;
  const RecoveryStore store{tmp.path(), test::fixed_key(12)};
  const std::string refused = "invalid recovery record: sample rate is outside 8000–384000 Hz";
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t samples;
    std::string expected;
  };
  // Samples are counted over all channels. At 44100 Hz, 882 stereo samples are 441 per channel, or
  // 10 ms, which makes 160 at 16 kHz; at 384000 Hz, 24 per channel make one. The neighbours 7999
  // and 384001 show that both limits are themselves allowed.
  const std::vector<Case> cases = {
      {1, 1, 100, refused},
      {7'999, 1, 100, refused},
      {8'000, 1, 100, "ok:200"},
      {44'100, 2, 882, "ok:160"},
      {384'000, 64, 64 * 24, "ok:1"},
      {384'001, 1, 100, refused},
      {4'294'967'295u, 1, 100, refused},
      {16'000, 1, 16'000 * 400, "ok:6400000"},  // longer than the default --max-seconds and then some
  };
  for (const auto& c : cases) {
    // Creating a record refuses only a zero rate, so the odd rates can be written here and the
    // range check is met on reading.
    const auto entry = write_record(store, c.rate, c.channels, {std::vector<float>(c.samples, 0.5f)});
    const auto mono = read_record_16k(*store.key, entry);
    EXPECT_EQ(mono ? "ok:" + std::to_string(mono->size()) : mono.error().text(), c.expected) << c.rate;
    fs::remove(entry.path);
  }
}

TEST(RecoverySpool, HeaderRewrittenAfterListingIsReported) {
  test::TempDir tmp;
  const RecoveryStore store{tmp.path(), test::fixed_key(6)};
  const auto entry = write_record(store, 16'000, 1, {{0.5f}});
  Bytes bytes = test::read_bytes(entry.path);
  // Turns 16000 (0x3E80) into 15940 (0x3E44). That is still a usable rate, so what gives the
  // change away is the comparison with the entry.
  bytes[18] = 0x44;  // another sample rate
  test::write_bytes(entry.path, bytes);
  EXPECT_EQ(read_error(*store.key, entry), "invalid recovery record: header metadata changed");
}

TEST(RecoverySpool, ListingKeepsOnlyParsableKrecFilesOldestFirst) {
  test::TempDir tmp;
  const fs::path dir = tmp.path();
  const Bytes valid = test::header_bytes(5, 16'000, 1);
  // The contents are valid, so the name alone rules these out: the suffix is case-sensitive and
  // must come last, and ".krec" is a bare dot name with no extension.
  for (const char* name : {"x.KREC", "x.krec.bak", ".krec", "nodot"}) test::write_bytes(dir / name, valid);
  // These two have a proper name but a header that does not parse, one with a zero sample rate and
  // one a byte short.
  test::write_bytes(dir / "broken.krec", test::header_bytes(1, 0, 1));
  test::write_bytes(dir / "short.krec", Bytes(valid.begin(), valid.end() - 1));
  fs::create_directory(dir / "folder.krec");
  // Written out of order, so the listing has to do the sorting. A header without frames is enough
  // to be listed.
  test::write_bytes(dir / "30-b.krec", test::header_bytes(30, 16'000, 1));
  test::write_bytes(dir / "10-a.krec", test::header_bytes(10, 44'100, 2));
  test::write_bytes(dir / "20-c.krec", test::header_bytes(20, 8'000, 1));
  // Names that would forge a protocol line when announced.
  for (const char* name : {"1-x\n[evt] recovery-cleared id=forged.krec", "2-x\r.krec", "3-\x1b[2K.krec",
                           "4-x\u0085[evt] forged.krec", "5-x\u2028[evt] forged.krec", "6-x\u2029.krec"}) {
    // Valid contents again, so only the line breaks and the escape character in the names can keep
    // these files out.
    test::write_bytes(dir / name, valid);
  }
  if (::geteuid() != 0) {  // root reads any file
    test::write_bytes(dir / "locked.krec", valid);
    // A file that cannot be opened is left out and does not make the whole listing fail.
    fs::permissions(dir / "locked.krec", fs::perms::none);
  }
  auto listed = list_spools(dir);
  ASSERT_TRUE(listed) << listed.error().text();
  std::vector<std::string> names;
  for (const auto& e : *listed) names.push_back(e.path.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"10-a.krec", "20-c.krec", "30-b.krec"}));
  // Time, rate and channels come from the file's header.
  EXPECT_EQ((*listed)[0], (SpoolEntry{dir / "10-a.krec", 10, 44'100, 2}));

  // A missing directory is an error, not an empty list, so a caller can tell the two apart.
  auto missing = list_spools(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "recovery I/O error: No such file or directory (os error 2)");
}

// Records made this quickly can share a creation time, and then only the 32 hex digits after it
// keep their names apart. If two names met, fewer than five files would be listed.
TEST(RecoverySpool, RecordsOfTheSameMillisecondAreAllListed) {
  test::TempDir tmp;
  const RecoveryStore store{tmp.path(), test::fixed_key(7)};
  for (int i = 0; i < 5; ++i) write_record(store, 16'000, 1, {});
  auto listed = list_spools(tmp.path());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 5u);
}

// Pins the exact wording, which other tests compare in full. Hex output is lower case with the
// high digit first and keeps leading zeros, and an I/O error carries the system's message and its
// number.
TEST(RecoverySpool, HexAndErrorTexts) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_encode(bytes), "000fa5ff");
  EXPECT_EQ(hex_encode({}), "");
  EXPECT_EQ(RecoveryError::directory_unavailable().text(), "recovery directory is unavailable");
  EXPECT_EQ(RecoveryError::vault("locked").text(), "credential vault error: locked");
  EXPECT_EQ(RecoveryError::io(ENOSPC).text(), "recovery I/O error: No space left on device (os error 28)");
  EXPECT_EQ(RecoveryError::invalid("bad magic").text(), "invalid recovery record: bad magic");
  EXPECT_EQ(RecoveryError::authentication_failed().text(), "recovery authentication failed");
}

}  // namespace
}  // namespace korin::daemon
