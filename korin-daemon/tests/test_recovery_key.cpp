/*
 * Checks how the recovery key is parsed from the vault's text and how a start-up fetches or
 * creates it. parse_stored_key is run over a table of good and damaged secrets, while
 * load_recovery_store runs against an in-memory vault whose armed errors and call counters show
 * what was asked of it. A load without a data directory ends before the vault is asked, and a
 * vault that holds no key gets a fresh one. The failure cases check that an item already in the
 * vault stays as it was.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "recovery/recovery_key.hpp"
#include "test_recovery_support.hpp"

namespace korin::daemon {
namespace {

namespace fs = std::filesystem;

// Copies by length, so a zero byte inside the text is kept and the secret with an embedded NUL
// still counts 64 bytes.
std::vector<unsigned char> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A vault in memory: a test sets `stored` or arms an error before the load, then reads the
// counters afterwards. Calls are counted even when they fail.
class FakeVault final : public KeyVault {
 public:
  std::optional<std::string> stored;
  std::optional<std::string> lookup_error;
  std::optional<std::string> store_error;
  int lookups = 0;
  int stores = 0;

  Result<std::optional<SecretBytes>> lookup() override {
    ++lookups;
    if (lookup_error) return fail(*lookup_error);
    // Having no item is a success with an empty optional, not an error; this is the answer that
    // leads a load to create a key.
    if (!stored) return std::optional<SecretBytes>();
    return std::optional<SecretBytes>(SecretBytes(bytes_of(*stored)));
  }
  Status store(std::string_view secret) override {
    ++stores;
    // A refused store leaves `stored` unchanged, as the failure cases expect.
    if (store_error) return fail(*store_error);
    stored = std::string(secret);
    return {};
  }
};

const std::string kLowerHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// The length is judged first, in bytes, and then the text is read in pairs from the front. The
// first bad pair decides the error: not UTF-8 if its two bytes are no valid text by themselves,
// otherwise not hexadecimal. The edits below replace bytes one for one, so the secrets stay 64
// bytes long and get past the length check.
TEST(RecoveryKey, StoredSecretParsing) {
  std::string upper = kLowerHex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string straddle = kLowerHex;  // "0" then é (2 bytes) then "2...": é's bytes fall into two pairs
  straddle.replace(1, 2, "\xc3\xa9");
  std::string inside = kLowerHex;  // é exactly as one pair: valid text, not hexadecimal
  inside.replace(0, 2, "\xc3\xa9");
  std::string letters = kLowerHex;
  letters.replace(10, 2, "zg");
  // A sign, a leading space and a 0x prefix are things the C number parsers accept, so these three
  // secrets catch a parser that leans on them.
  std::string sign = kLowerHex;
  sign.replace(0, 2, "+f");
  // Pair 5 (bytes 10 and 11) is already bad, so the é split over pairs 20 and 21 is not what gets
  // reported.
  std::string late_utf8_after_bad_hex = letters;
  late_utf8_after_bad_hex.replace(41, 2, "\xc3\xa9");
  std::string mixed = kLowerHex;  // either case within one key, and within one pair
  mixed.replace(20, 4, "0A0b");
  std::string second_digit = kLowerHex;  // a pair whose first digit is good
  second_digit.replace(11, 1, "g");
  std::string last_pair = kLowerHex;
  last_pair.replace(62, 2, "1x");
  std::string nul = kLowerHex;
  nul[30] = '\0';
  std::string space = kLowerHex;
  space[0] = ' ';
  std::string prefixed = "0x" + kLowerHex.substr(2);
  std::string lone_byte = kLowerHex;  // not UTF-8 whichever way it is paired
  lone_byte[33] = '\xff';
  std::string utf8_at_end = kLowerHex;
  utf8_at_end.replace(62, 2, "\xc3\xa9");
  std::string bad_hex_then_lone_byte = letters;  // the first bad pair decides
  bad_hex_then_lone_byte[40] = '\xff';
  // The reverse order: byte 33 spoils pair 16 before "zz" is met in pair 25, so the UTF-8 error
  // wins.
  std::string lone_byte_then_bad_hex = lone_byte;
  lone_byte_then_bad_hex.replace(50, 2, "zz");

  struct Case {
    std::string secret;
    std::string error;  // empty: parses to the key 00 01 02 ...
  };
  const std::vector<Case> cases = {
      {kLowerHex, ""},
      {upper, ""},
      {mixed, ""},
      {kLowerHex.substr(0, 63), "credential vault error: stored recovery key has invalid length"},
      {kLowerHex + "0", "credential vault error: stored recovery key has invalid length"},
      {"", "credential vault error: stored recovery key has invalid length"},
      {straddle, "credential vault error: stored key is not UTF-8"},
      {inside, "credential vault error: stored key is not hexadecimal"},
      {letters, "credential vault error: stored key is not hexadecimal"},
      {sign, "credential vault error: stored key is not hexadecimal"},
      {late_utf8_after_bad_hex, "credential vault error: stored key is not hexadecimal"},
      {second_digit, "credential vault error: stored key is not hexadecimal"},
      {last_pair, "credential vault error: stored key is not hexadecimal"},
      {nul, "credential vault error: stored key is not hexadecimal"},
      {space, "credential vault error: stored key is not hexadecimal"},
      {prefixed, "credential vault error: stored key is not hexadecimal"},
      {lone_byte, "credential vault error: stored key is not UTF-8"},
      {utf8_at_end, "credential vault error: stored key is not hexadecimal"},
      {bad_hex_then_lone_byte, "credential vault error: stored key is not hexadecimal"},
      {lone_byte_then_bad_hex, "credential vault error: stored key is not UTF-8"},
      {std::string(66, 'z'), "credential vault error: stored recovery key has invalid length"},
  };
  for (const auto& c : cases) {
    auto key = parse_stored_key(bytes_of(c.secret));
    if (c.error.empty()) {
      ASSERT_TRUE(key) << c.secret;
      // The digits spell 00 to 1f, so byte i of the key must equal i; a swapped nibble or a
      // shifted pair would show.
      for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ((*key)->bytes[i], i);
    } else {
      ASSERT_FALSE(key) << c.secret;
      EXPECT_EQ(key.error().text(), c.error) << c.secret;
    }
  }
}

// Neither "data" nor anything below it exists beforehand, so the load has to create the whole path
// as well as the key.
TEST(RecoveryKey, FirstStartCreatesAndStoresAKeyAndTheDirectory) {
  test::TempDir tmp;
  FakeVault vault;
  auto store = load_recovery_store(vault, tmp.path() / "data");
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(store->directory, tmp.path() / "data" / "korin" / "recovery");
  struct stat st {};
  ASSERT_EQ(::stat(store->directory.c_str(), &st), 0);
  // The mask also covers the setuid, setgid and sticky bits, so the mode must be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_TRUE(vault.stored);
  EXPECT_TRUE(std::regex_match(*vault.stored, std::regex("[0-9a-f]{64}")));
  // The key in use must be the one that was saved, or the next start could not open records sealed
  // in this run.
  EXPECT_EQ(hex_encode(store->key->bytes), *vault.stored);

  // The next start finds that key and writes nothing.
  auto again = load_recovery_store(vault, tmp.path() / "data");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->key->bytes, store->key->bytes);
  EXPECT_EQ(vault.stores, 1);
}

TEST(RecoveryKey, FailuresTurnRecoveryOffWithoutTouchingTheStoredItem) {
  test::TempDir tmp;
  // An ordinary file standing where a directory is needed: creating anything beneath it fails with
  // ENOTDIR, error 20.
  test::write_bytes(tmp.path() / "file", {1});
  struct Case {
    const char* name;
    std::function<void(FakeVault&)> setup;
    std::optional<fs::path> data_dir;
    std::string error;
  };
  // The first three cases start with an empty vault, the last two with an item in it. A key one
  // digit short is reported and not replaced by a new one.
  const std::vector<Case> cases = {
      {"no data dir", [](FakeVault&) {}, std::nullopt, "recovery directory is unavailable"},
      {"store unreachable", [](FakeVault& v) { v.lookup_error = "no session bus"; }, tmp.path(),
       "credential vault error: no session bus"},
      {"store refuses", [](FakeVault& v) { v.store_error = "locked"; }, tmp.path(), "credential vault error: locked"},
      {"short key", [](FakeVault& v) { v.stored = kLowerHex.substr(1); }, tmp.path(),
       "credential vault error: stored recovery key has invalid length"},
      {"directory blocked", [](FakeVault& v) { v.stored = kLowerHex; }, tmp.path() / "file",
       "recovery I/O error: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    FakeVault vault;
    c.setup(vault);
    // Taken after the setup, so it holds what the load found in the vault.
    const auto before = vault.stored;
    auto store = load_recovery_store(vault, c.data_dir);
    ASSERT_FALSE(store) << c.name;
    EXPECT_EQ(store.error().text(), c.error) << c.name;
    // The missing directory must be noticed before the vault is asked for anything.
    if (!c.data_dir) {
      EXPECT_EQ(vault.lookups, 0) << c.name;
    }
    if (before) {
      EXPECT_EQ(vault.stored, before) << c.name;
      EXPECT_EQ(vault.stores, 0) << c.name;
    }
  }
}

}  // namespace
}  // namespace korin::daemon
