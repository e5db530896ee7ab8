/*
 * Checks the conversion of float samples to 16-bit integers and the files write_wav builds from
 * them. The file tests work in a TempDir of their own, let write_wav create a path under it, and
 * judge the result from outside: raw bytes at fixed offsets, file sizes, or the error text.
 * Samples start at byte 44 and take two bytes each, which is where the offsets and sizes expected
 * below come from.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include "record/wav_writer.hpp"

namespace fs = std::filesystem;
using korin::daemon::wav_sample_from_float;
using korin::daemon::write_wav;

namespace {

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so the template must be a writable string of our own.
    std::string tmpl = (fs::temp_directory_path() / "korin-wav-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t u32_at(const std::vector<uint8_t>& b, size_t off) {
  // The top byte is widened first: promoted to int, a byte of 0x80 or more would be shifted into
  // the sign bit. Indexing is unchecked, so callers assert the size beforehand.
  return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (uint32_t{b[off + 3]} << 24);
}
uint16_t u16_at(const std::vector<uint8_t>& b, size_t off) { return static_cast<uint16_t>(b[off] | (b[off + 1] << 8)); }

}  // namespace

TEST(WavSampleConversion, ClampsScalesAndTruncates) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  // Both signs scale by 32767, so -32768 is not expected even for lowest(). 0.5 gives 16383.5, cut
  // toward zero to 16383, and -0.5 likewise to -16383; NaN of either sign becomes silence.
  const struct {
    float in;
    int16_t out;
  } cases[] = {
      {0.0f, 0},
      {1.0f, 32767},
      {-1.0f, -32767},
      {0.5f, 16383},
      {-0.5f, -16383},
      {2.0f, 32767},
      {-2.0f, -32767},
      {1e-6f, 0},
      {-1e-6f, 0},
      {inf, 32767},
      {-inf, -32767},
      {std::nanf(""), 0},
      {-std::nanf(""), 0},
      {std::numeric_limits<float>::max(), 32767},
      {std::numeric_limits<float>::lowest(), -32767},
  };
  for (const auto& c : cases) EXPECT_EQ(wav_sample_from_float(c.in), c.out) << "sample " << c.in;
}

TEST(WavWriter, ZeroSamplesGiveCanonicalEmptyFile) {
  TempDir dir;
  fs::path p = dir.path() / "empty.wav";
  ASSERT_TRUE(write_wav(p, {}));
  const uint8_t expected[44] = {'R', 'I', 'F', 'F', 36, 0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm',  't',
                                ' ', 16,  0,   0,   0,  1, 0,   1,   0,   0x80, 0x3e, 0,   0,   0x00, 0x7d,
                                0,   0,   2,   0,   16, 0, 'd', 'a', 't', 'a',  0,    0,   0,   0};
  auto bytes = read_bytes(p);
  // Must stop the test on a mismatch, since memcmp reads 44 bytes however few the vector holds.
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(std::memcmp(bytes.data(), expected, 44), 0);
}

TEST(WavWriter, SamplesFollowHeaderLittleEndianAndSizesMatch) {
  TempDir dir;
  // More samples than one internal write buffer holds, so chunked writes are covered too.
  std::vector<float> samples(70000);
  // Odd indexes hold -0.5, so sample 1 (byte 46) and the last one, 69999, both read back as
  // -16383; index 3 is then replaced by NaN.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = (i % 2 ? -0.5f : 1.0f);
  samples[3] = std::nanf("");
  fs::path p = dir.path() / "tone.wav";
  ASSERT_TRUE(write_wav(p, samples));

  auto bytes = read_bytes(p);
  ASSERT_EQ(bytes.size(), 44 + 2 * samples.size());
  EXPECT_EQ(u32_at(bytes, 4), 36 + 2 * samples.size());
  EXPECT_EQ(u32_at(bytes, 40), 2 * samples.size());
  EXPECT_EQ(u16_at(bytes, 44), 32767);
  EXPECT_EQ(static_cast<int16_t>(u16_at(bytes, 46)), -16383);
  EXPECT_EQ(u16_at(bytes, 44 + 2 * 3), 0);
  EXPECT_EQ(static_cast<int16_t>(u16_at(bytes, bytes.size() - 2)), -16383);
}

TEST(WavWriter, CreatesMissingParentsAndOverwritesExistingFile) {
  TempDir dir;
  fs::path p = dir.path() / "a" / "b" / "c.wav";
  ASSERT_TRUE(write_wav(p, std::vector<float>(100, 0.25f)));
  // The first write leaves 44 + 200 = 244 bytes, this one 44 + 2 = 46.
  ASSERT_TRUE(write_wav(p, std::vector<float>{0.5f}));  // shorter: the old tail must go
  auto bytes = read_bytes(p);
  ASSERT_EQ(bytes.size(), 46u);
  EXPECT_EQ(u16_at(bytes, 44), 16383);
}

TEST(WavWriter, BareFileNameWritesIntoWorkingDirectory) {
  TempDir dir;
  fs::path old = fs::current_path();
  fs::current_path(dir.path());
  auto st = write_wav("bare.wav", std::vector<float>{0.0f});
  // Goes back before the assertion, which may return early: the working directory belongs to the
  // whole process, and TempDir is about to delete this one.
  fs::current_path(old);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(fs::file_size(dir.path() / "bare.wav"), 46u);
}

TEST(WavWriter, FailuresCarryTheOsError) {
  TempDir dir;
  fs::create_directory(dir.path() / "isdir");
  // The temporary stream closes at the end of the statement, so the file exists before a case uses
  // it as a parent directory.
  std::ofstream(dir.path() / "plainfile") << "x";
  const struct {
    fs::path path;
    const char* text;
  } cases[] = {
      {dir.path() / "isdir", "Is a directory (os error 21)"},
      {dir.path() / "plainfile" / "x.wav", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    auto st = write_wav(c.path, std::vector<float>{0.1f});
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().text(), c.text);
  }
  // A failed write must neither replace the directory in its way nor leave anything inside it.
  EXPECT_TRUE(fs::is_directory(dir.path() / "isdir"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "isdir"));
}
