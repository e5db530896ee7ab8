/*
 * Renders a RecoveryError as display text, reading only the field that belongs to its kind:
 * `detail`, `os_error` or neither.
 */
#include "recovery/recovery_error.hpp"

#include <fmt/format.h>

#include "korin/core/error.hpp"

namespace korin::daemon {

std::string RecoveryError::text() const {
  switch (kind) {
    case RecoveryErrorKind::DirectoryUnavailable:
      return "recovery directory is unavailable";
    case RecoveryErrorKind::Vault:
      return fmt::format("credential vault error: {}", detail);
    case RecoveryErrorKind::Io:
      return fmt::format("recovery I/O error: {}", os_error_text(os_error));
    case RecoveryErrorKind::InvalidRecord:
      return fmt::format("invalid recovery record: {}", detail);
    case RecoveryErrorKind::AuthenticationFailed:
      return "recovery authentication failed";
  }
  // No enumerator gets here; a value outside the enum gives an empty text.
  return {};
}

}  // namespace korin::daemon
