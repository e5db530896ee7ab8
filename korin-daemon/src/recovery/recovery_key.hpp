// The spool key lives in the desktop Secret Service, never on disk; start-up fetches it, or
// creates and stores one on first use, and prepares the recovery directory.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korin/core/error.hpp"
#include "recovery/spool_file.hpp"

namespace korin::daemon {

inline constexpr std::string_view RECOVERY_KEY_SERVICE = "com.halvane.korin";
inline constexpr std::string_view RECOVERY_KEY_ACCOUNT = "jovmrvtu-lsntr-e6";
// The longest the keyring may take over the key, all its calls together: start-up waits for
// nothing longer, whether the keyring shows a prompt nobody answers or has stopped.
inline constexpr std::chrono::milliseconds kKeyringWait{5000};

// A secret as the store handed it over; wiped when dropped.
struct SecretBytes {
  std::vector<unsigned char> bytes;

  SecretBytes() = default;
  explicit SecretBytes(std::vector<unsigned char> b) : bytes(std::move(b)) {}
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(SecretBytes&&) noexcept = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();
};

// The one item that holds the key, by service and account.
class KeyVault {
 public:
  virtual ~KeyVault() = default;
  // The stored secret, none when no item exists; an error for any other failure.
  virtual Result<std::optional<SecretBytes>> lookup() = 0;
  virtual Status store(std::string_view secret) = 0;
};

// The Secret Service over the session bus, on the calling thread, which it must stay on. It
// never asks the keyring to unlock: a locked item or a locked default collection is an error,
// never a prompt, and a locked item is never taken for a missing one.
class SecretServiceVault final : public KeyVault {
 public:
  // `wait`: the bound on every call of this vault together, counted from here.
  explicit SecretServiceVault(std::chrono::milliseconds wait = kKeyringWait);
  ~SecretServiceVault() override;
  Result<std::optional<SecretBytes>> lookup() override;
  Status store(std::string_view secret) override;

 private:
  struct Session;
  std::unique_ptr<Session> s_;
};

// 64 hexadecimal characters (either case) to the 32 key bytes.
RecoveryResult<SharedRecoveryKey> parse_stored_key(std::span<const unsigned char> secret);

// `data_dir`: the per-user data directory, none when no home can be found.
RecoveryResult<RecoveryStore> load_recovery_store(KeyVault& vault,
                                                  const std::optional<std::filesystem::path>& data_dir);
// With the Secret Service and the user's data directory.
RecoveryResult<RecoveryStore> load_recovery_store();

}  // namespace korin::daemon
