// Error values shared by every korin component.
#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korin {

// A chain of messages, outermost first: "context" wraps a lower-level error.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Wraps this error under a higher-level context text.
  Error&& context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error& context(std::string outer) & {
    chain_.insert(chain_.begin(), std::move(outer));
    return *this;
  }

  // The outermost message, as a warning line or log field shows the error.
  const std::string& text() const { return chain_.front(); }
  const std::vector<std::string>& chain() const { return chain_; }

 private:
  std::vector<std::string> chain_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

// A component's own error value (one that shows itself with text()) as an Error whose only
// message is that text.
template <typename E>
  requires(!std::same_as<E, Error>) && requires(const E& e) {
    { e.text() } -> std::convertible_to<std::string>;
  }
Error to_error(const E& error) {
  return Error(std::string(error.text()));
}

// "Error: outer\n\nCaused by:\n    cause\n" — the report a program prints before exiting 1,
// its lines escaped by the standard-output rule (stdout.hpp).
std::string format_error_report(const Error& error);

// Text of errno-style OS errors ("No such file or directory (os error 2)").
std::string os_error_text(int errnum);

// The failure of a program whose output could not be written (see out::write_error).
inline Error stdout_write_error(int errnum) { return Error(os_error_text(errnum)).context("write standard output"); }

}  // namespace korin
