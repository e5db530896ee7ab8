// The one error of every recovery operation, with its display texts.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace korin::daemon {

enum class RecoveryErrorKind : std::uint8_t { DirectoryUnavailable, Vault, Io, InvalidRecord, AuthenticationFailed };

struct RecoveryError {
  RecoveryErrorKind kind = RecoveryErrorKind::Io;
  std::string detail;  // Vault: the store's text; InvalidRecord: the reason
  int os_error = 0;    // Io: errno

  static RecoveryError directory_unavailable() { return {RecoveryErrorKind::DirectoryUnavailable, {}, 0}; }
  static RecoveryError vault(std::string text) { return {RecoveryErrorKind::Vault, std::move(text), 0}; }
  static RecoveryError io(int errnum) { return {RecoveryErrorKind::Io, {}, errnum}; }
  static RecoveryError invalid(std::string reason) { return {RecoveryErrorKind::InvalidRecord, std::move(reason), 0}; }
  static RecoveryError authentication_failed() { return {RecoveryErrorKind::AuthenticationFailed, {}, 0}; }

  // "recovery I/O error: No such file or directory (os error 2)" and the like.
  std::string text() const;
};

template <typename T>
using RecoveryResult = std::expected<T, RecoveryError>;

inline std::unexpected<RecoveryError> recovery_failure(RecoveryError error) {
  return std::unexpected(std::move(error));
}

}  // namespace korin::daemon
