// Resumable download of one model file, verified against a pinned SHA-256 digest.
//
// The file is assembled as "<dest>.partial" beside the destination and renamed into place only
// when complete (and, when a digest is pinned, verified), so a reader never sees a short file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korin {

inline constexpr std::string_view PARTIAL_SUFFIX = ".partial";
inline constexpr long CONNECT_TIMEOUT_SECS = 30;  // connection set-up only; no overall limit
inline constexpr long STALL_LIMIT_SECS = 60;      // less than a byte a second for this long ends a transfer
inline constexpr std::uint64_t PROGRESS_STEP = 262'144;
inline constexpr std::size_t HASH_CHUNK = 65'536;
inline constexpr int MAX_REDIRECTS = 10;
inline constexpr std::size_t ERROR_BODY_LIMIT = 1024;  // bytes of a server's error body quoted in a message

// How the transfer talks to the network. The client always takes these defaults; only the
// test build of the client changes them, to test stalls in seconds and HTTPS against a
// certificate authority of its own.
struct DownloadTransport {
  long stall_limit_secs = STALL_LIMIT_SECS;
  std::filesystem::path ca_file;  // empty: the system's certificate store
};

struct DownloadRequest {
  std::string url;
  std::string sha256;  // lowercase or uppercase hex; empty: not pinned
  std::string user_agent;
  std::optional<std::filesystem::path> dest;
  DownloadTransport transport{};
};

struct AlreadyPresent {
  bool verified = false;  // it matched the pinned digest; false: no digest was pinned
  bool operator==(const AlreadyPresent&) const = default;
};
struct Started {
  std::uint64_t resume_from = 0;
  std::optional<std::uint64_t> total;
  bool operator==(const Started&) const = default;
};
struct Progress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  bool operator==(const Progress&) const = default;
};
struct Verified {
  bool operator==(const Verified&) const = default;
};
using DownloadEvent = std::variant<AlreadyPresent, Started, Progress, Verified>;

struct DownloadError {
  enum class Kind { NoCacheDir, ClientBuild, Http, Io, ChecksumMismatch };
  Kind kind;
  std::string reason;                  // ClientBuild, Http
  std::string path;                    // Io
  std::string detail;                  // Io
  std::string file, expected, actual;  // ChecksumMismatch

  static DownloadError no_cache_dir() { return {Kind::NoCacheDir, {}, {}, {}, {}, {}, {}}; }
  static DownloadError client_build(std::string t) { return {Kind::ClientBuild, std::move(t), {}, {}, {}, {}, {}}; }
  static DownloadError http(std::string t) { return {Kind::Http, std::move(t), {}, {}, {}, {}, {}}; }
  static DownloadError io(std::string p, std::string d) {
    return {Kind::Io, {}, std::move(p), std::move(d), {}, {}, {}};
  }
  static DownloadError checksum_mismatch(std::string f, std::string e, std::string a) {
    return {Kind::ChecksumMismatch, {}, {}, {}, std::move(f), std::move(e), std::move(a)};
  }

  std::string text() const;
};

using DownloadCallback = std::function<void(const DownloadEvent&)>;

// Blocks until the transfer ends. Events come on the calling thread, in order: AlreadyPresent
// alone, or Started, Progress..., a final Progress, then Verified when a pinned digest matched.
// A file already at the destination counts only when it matches the pinned digest or, with
// none pinned, passes check_model_file; anything else is replaced, but only by a download that
// got through (and was verified, when pinned): after a failure it is still there as it was. A
// directory there is an error.
std::expected<std::filesystem::path, DownloadError> download_model(const DownloadRequest& request,
                                                                   const DownloadCallback& on_event);

std::filesystem::path partial_path(const std::filesystem::path& dest);
DownloadError io_error(const std::filesystem::path& path, int errnum);
// The last path component, or the whole path when that is not a plain name.
std::string file_label(const std::filesystem::path& path);
// A server's error body made safe to quote: invalid UTF-8 and control characters replaced,
// surrounding white space trimmed, at most ERROR_BODY_LIMIT bytes.
std::string quoted_error_body(std::string_view body);

}  // namespace korin
