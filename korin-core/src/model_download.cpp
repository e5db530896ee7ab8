#include "korin/core/model_download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "korin/core/error.hpp"
#include "korin/core/http_status.hpp"
#include "korin/core/model_file.hpp"
#include "korin/core/posix_io.hpp"
#include "korin/core/thread.hpp"
#include "korin/core/unique_fd.hpp"
#include "korin/core/utf8.hpp"

namespace korin {

namespace fs = std::filesystem;

namespace {

// ---- small owners ----------------------------------------------------------------------------

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// ---- text helpers ----------------------------------------------------------------------------

bool control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Control characters could drive the terminal the message ends up on.
std::string replace_controls(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0xFFFD;
    const std::size_t len = decode_utf8_at(text, i, cp);
    i += len == 0 ? 1 : len;
    if (cp == '\t' || cp == '\n' || cp == '\r' || cp == '\v' || cp == '\f') cp = ' ';
    if (control(cp)) cp = 0xFFFD;
    append_utf8(out, cp);
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// ---- hashing ---------------------------------------------------------------------------------

// OpenSSL's SHA-256 runs several times faster than a portable one on current CPUs, which
// keeps hashing from slowing a download on a fast link.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest.data(), &len);
    std::string out;
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// Hashes on a thread of its own while the transfer goes on, so the digest keeps pace with
// the network instead of adding its time to the download. Blocks are handed over, not
// copied, and come back for reuse once hashed; at most a few wait, so memory stays bounded
// when hashing is the slower side.
class PipelinedSha256 {
 public:
  using Block = std::vector<char>;

  PipelinedSha256() = default;
  PipelinedSha256(const PipelinedSha256&) = delete;
  PipelinedSha256& operator=(const PipelinedSha256&) = delete;
  ~PipelinedSha256() { join(); }

  // Takes `block` for hashing and leaves in it an empty block to fill next.
  void take(Block& block) {
    if (block.empty()) return;
    std::unique_lock lock(mutex_);
    if (!worker_.joinable()) worker_ = spawn_thread("korin-model-hash", [this] { run(); });
    space_.wait(lock, [&] { return queue_.size() < kMaxQueued; });
    queue_.push_back(std::move(block));
    ready_.notify_one();
    if (spare_.empty()) {
      block = Block();
    } else {
      block = std::move(spare_.back());
      spare_.pop_back();
    }
    block.clear();
  }

  // For data the caller keeps: hashed on the calling thread, after everything queued.
  void update(const void* data, std::size_t n) {
    join();
    hasher_.update(data, n);
  }

  std::string hex() {
    join();
    return hasher_.hex();
  }

 private:
  static constexpr std::size_t kMaxQueued = 4;

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      ready_.wait(lock, [&] { return done_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Block block = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      hasher_.update(block.data(), block.size());
      lock.lock();
      spare_.push_back(std::move(block));
      space_.notify_one();
    }
  }

  void join() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ready_.notify_one();
    if (worker_.joinable()) worker_.join();
    done_ = false;
  }

  Sha256 hasher_;
  std::mutex mutex_;
  std::condition_variable ready_, space_;
  std::deque<Block> queue_;
  std::vector<Block> spare_;
  bool done_ = false;
  std::thread worker_;
};

// Feeds `limit` bytes (or the whole file when absent) of `fd` to `hasher`; returns the count read.
template <typename Hasher>
std::expected<std::uint64_t, int> hash_fd(int fd, Hasher& hasher, std::optional<std::uint64_t> limit) {
  std::vector<unsigned char> buf(HASH_CHUNK);
  std::uint64_t done = 0;
  while (!limit || done < *limit) {
    std::size_t want =
        limit ? static_cast<std::size_t>(std::min<std::uint64_t>(HASH_CHUNK, *limit - done)) : HASH_CHUNK;
    const ssize_t n = retry_on_eintr([&] { return ::pread(fd, buf.data(), want, static_cast<off_t>(done)); });
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    hasher.update(buf.data(), static_cast<std::size_t>(n));
    done += static_cast<std::uint64_t>(n);
  }
  return done;
}

std::expected<std::string, DownloadError> file_digest(const fs::path& path) {
  UniqueFd fd = open_fd(path, O_RDONLY);
  if (!fd) return std::unexpected(io_error(path, errno));
  Sha256 hasher;
  auto read = hash_fd(fd.get(), hasher, std::nullopt);
  if (!read) return std::unexpected(io_error(path, read.error()));
  return hasher.hex();
}

// What the destination holds: nothing, the model wanted (checked against the pinned digest, or
// with none only by its structure), or something to replace.
enum class AtDest { Absent, Verified, Unverified, Replace };

std::expected<AtDest, DownloadError> look_at(const fs::path& dest, const std::string& sha256) {
  struct stat st {};
  if (::stat(dest.c_str(), &st) != 0) return AtDest::Absent;
  // Nothing can take a directory's place. Any other file that is not a regular one holds no
  // model, and reading a FIFO would wait for a writer for ever.
  if (S_ISDIR(st.st_mode)) return std::unexpected(io_error(dest, EISDIR));
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return AtDest::Replace;
  if (sha256.empty()) {
    // Without a digest, the least a file must pass is the check the daemon runs before loading it.
    return check_model_file(dest) ? AtDest::Unverified : AtDest::Replace;
  }
  auto digest = file_digest(dest);
  if (!digest) return std::unexpected(digest.error());
  return iequals_ascii(*digest, sha256) ? AtDest::Verified : AtDest::Replace;
}

bool present(AtDest seen) { return seen == AtDest::Verified || seen == AtDest::Unverified; }

// ---- the partial file and its lock -----------------------------------------------------------

// An exclusive lock on the partial file serialises two downloads of the same model. After
// waiting, the path may name another file (the other run renamed it into place), so the lock
// is taken again on whatever the path names now.
std::expected<UniqueFd, DownloadError> lock_partial(const fs::path& partial) {
  while (true) {
    UniqueFd fd = open_fd(partial, O_RDWR | O_CREAT, 0666);
    if (!fd) return std::unexpected(io_error(partial, errno));
    if (retry_on_eintr([&] { return ::flock(fd.get(), LOCK_EX); }) != 0) {
      return std::unexpected(io_error(partial, errno));
    }
    if (names_open_file(partial, fd.get())) return fd;
  }
}

std::uint64_t fd_size(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// An empty partial carries nothing worth resuming; leave no stray file behind.
void drop_if_empty(const fs::path& partial, int fd) {
  if (fd_size(fd) == 0 && names_open_file(partial, fd)) ::unlink(partial.c_str());
}

constexpr std::size_t WRITE_BLOCK = 1 << 20;

struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;  // absent for "*"
};

std::optional<std::uint64_t> parse_count(std::string_view& value) {
  std::uint64_t n = 0;
  std::size_t i = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(value[i] - '0');
  }
  if (i == 0) return std::nullopt;
  value.remove_prefix(i);
  return n;
}

// "bytes FIRST-LAST/TOTAL" or "bytes FIRST-LAST/*".
std::optional<ContentRange> parse_content_range(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  if (value.size() < 6 || !iequals_ascii(value.substr(0, 6), "bytes ")) return std::nullopt;
  value.remove_prefix(6);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  ContentRange range;
  auto first = parse_count(value);
  if (!first || !value.starts_with('-')) return std::nullopt;
  value.remove_prefix(1);
  auto last = parse_count(value);
  if (!last || !value.starts_with('/') || *last < *first) return std::nullopt;
  value.remove_prefix(1);
  range.first = *first;
  range.last = *last;
  if (value.starts_with('*')) {
    value.remove_prefix(1);
  } else {
    range.total = parse_count(value);
    if (!range.total || *range.total <= *last) return std::nullopt;
  }
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (!value.empty()) return std::nullopt;
  return range;
}

// ---- one transfer ----------------------------------------------------------------------------

enum class Mode { Pending, Body, ErrorBody, Redirect, Restart, Failed };

struct Transfer {
  Transfer(CURL* c, const DownloadRequest& r, const DownloadCallback& e, const fs::path& p, int f, std::uint64_t from)
      : curl(c), request(r), on_event(e), partial(p), fd(f), resume_from(from) {}

  CURL* curl;
  const DownloadRequest& request;
  const DownloadCallback& on_event;
  const fs::path& partial;
  int fd;
  std::uint64_t resume_from;

  Mode mode = Mode::Pending;
  long status = 0;
  std::string content_range;
  std::string location;
  std::string error_body;
  std::optional<DownloadError> error;
  PipelinedSha256 hasher;
  std::vector<char> pending;  // received, not yet written
  std::uint64_t written = 0;  // bytes of the partial on disk
  std::uint64_t downloaded = 0;
  std::uint64_t last_report = 0;
  std::optional<std::uint64_t> total;

  bool pinned() const { return !request.sha256.empty(); }

  // The head of the final response has arrived; decides what the body is for.
  bool on_head() {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400 && !location.empty()) {
      mode = Mode::Redirect;
      return false;  // its body is of no use
    }
    if (status >= 200 && status < 300) return start_body();
    if (status == 416 && resume_from > 0) ::unlink(partial.c_str());
    mode = Mode::ErrorBody;
    return true;
  }

  bool start_body() {
    const bool part = status == 206;
    std::optional<ContentRange> range;
    if (part) range = parse_content_range(content_range);
    const bool resuming = part && resume_from > 0 && range && range->first == resume_from;
    // Some hosts answer a plain request with 206 and a range from 0: that is the file from its
    // start, a fresh download checked by its size and digest like any other.
    const bool from_start = part && resume_from == 0 && range && range->first == 0;
    if (part && !resuming && !from_start) {
      // A part that starts elsewhere: appending it would corrupt the file, so start over.
      mode = Mode::Restart;
      return false;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (range && range->total) {
      total = range->total;
    } else if (length >= 0) {
      total = static_cast<std::uint64_t>(length) + (resuming ? resume_from : 0);
    }
    if (resuming) {
      if (pinned()) {
        auto seeded = hash_fd(fd, hasher, resume_from);
        if (!seeded || *seeded != resume_from) {
          error = seeded
                      ? DownloadError::io(utf8_lossy(partial.native()), "unexpected end of file while seeding hasher")
                      : io_error(partial, seeded.error());
          ::unlink(partial.c_str());
          mode = Mode::Failed;
          return false;
        }
      }
      downloaded = resume_from;
    } else {
      if (::ftruncate(fd, 0) != 0) {
        error = io_error(partial, errno);
        mode = Mode::Failed;
        return false;
      }
      downloaded = 0;
    }
    last_report = downloaded;
    written = downloaded;
    pending.clear();
    pending.reserve(WRITE_BLOCK);
    mode = Mode::Body;
    on_event(Started{resuming ? resume_from : 0, total});
    return true;
  }

  std::size_t on_header(const char* data, std::size_t n) {
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      content_range.clear();
      location.clear();
      return n;
    }
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
      if (code < 200) return n;  // an interim 1xx head
      return on_head() ? n : 0;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    auto name = line.substr(0, colon);
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (iequals_ascii(name, "content-range")) content_range = value;
    if (iequals_ascii(name, "location")) location = value;
    return n;
  }

  std::size_t on_body(const char* data, std::size_t n) {
    if (mode == Mode::ErrorBody) {
      // Enough to quote; a server cannot make us read an endless error page.
      error_body.append(data, std::min(n, 4 * ERROR_BODY_LIMIT - std::min(error_body.size(), 4 * ERROR_BODY_LIMIT)));
      return error_body.size() >= 4 * ERROR_BODY_LIMIT ? 0 : n;
    }
    if (mode != Mode::Body) return 0;
    // libcurl hands over 16 KiB at a time; writing and hashing in larger blocks keeps the
    // system calls and the hand-offs to the hashing thread few.
    pending.insert(pending.end(), data, data + n);
    if (pending.size() >= WRITE_BLOCK && !flush()) return 0;
    downloaded += n;
    if (downloaded - last_report >= PROGRESS_STEP) {
      last_report = downloaded;
      on_event(Progress{downloaded, total});
    }
    return n;
  }

  // Puts the buffered body on disk (and through the hasher); false with `error` set on failure.
  bool flush() {
    if (pending.empty()) return true;
    if (auto r = pwrite_all(fd, std::as_bytes(std::span(pending)), static_cast<off_t>(written)); !r) {
      error = io_error(partial, r.error);
      return false;
    }
    // Starts the block's way to the disk now, so the final fsync finds little left to write.
    // Advice only: where the call is not supported the fsync does it all.
    (void)::sync_file_range(fd, static_cast<off_t>(written), static_cast<off_t>(pending.size()), SYNC_FILE_RANGE_WRITE);
    written += pending.size();
    if (pinned()) {
      hasher.take(pending);
      pending.reserve(WRITE_BLOCK);
    } else {
      pending.clear();
    }
    return true;
  }

  static std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* self) {
    return static_cast<Transfer*>(self)->on_header(data, size * n);
  }
  static std::size_t body_cb(char* data, std::size_t size, std::size_t n, void* self) {
    return static_cast<Transfer*>(self)->on_body(data, size * n);
  }
};

std::string curl_error_text(CURLcode code, const char* buffer) {
  if (buffer != nullptr && buffer[0] != '\0') {
    std::string text = buffer;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  return curl_easy_strerror(code);
}

// A Location header, relative or absolute, against the URL it answered.
std::string resolve_url(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return location;
  }
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return location;
  std::string resolved = out;
  curl_free(out);
  return resolved;
}

bool https_url(std::string_view url) { return url.size() > 8 && iequals_ascii(url.substr(0, 8), "https://"); }

struct Fetched {
  std::uint64_t downloaded;
  std::string digest;
};

// Runs the request, following redirects ourselves so each hop can be checked.
std::expected<Fetched, DownloadError> fetch(CURL* curl, const DownloadRequest& request,
                                            const DownloadCallback& on_event, const fs::path& partial, int fd) {
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  std::string url = request.url;
  std::uint64_t resume_from = fd_size(fd);
  int hops = 0;
  bool restarted = false;
  while (true) {
    Transfer t(curl, request, on_event, partial, fd, resume_from);
    std::string range = fmt::format("{}-", resume_from);
    errbuf[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_RANGE, resume_from > 0 ? range.c_str() : nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf.data());
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::header_cb);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::body_cb);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    CURLcode res = curl_easy_perform(curl);

    switch (t.mode) {
      case Mode::Redirect: {
        std::string next = resolve_url(url, t.location);
        if (++hops > MAX_REDIRECTS)
          return std::unexpected(DownloadError::http(fmt::format("too many redirects (more than {})", MAX_REDIRECTS)));
        if (!https_url(next)) {
          return std::unexpected(
              DownloadError::http(fmt::format("refused redirect to a non-HTTPS address: {}", replace_controls(next))));
        }
        url = std::move(next);
        continue;
      }
      case Mode::Restart:
        if (restarted) {
          return std::unexpected(DownloadError::http(fmt::format(
              "server answered a range request with the wrong range: {}", replace_controls(t.content_range))));
        }
        restarted = true;
        if (::ftruncate(fd, 0) != 0) return std::unexpected(io_error(partial, errno));
        resume_from = 0;
        continue;
      case Mode::Failed:
        return std::unexpected(*t.error);
      case Mode::ErrorBody:
        return std::unexpected(DownloadError::http(
            fmt::format("HTTP {}: {}", http_status_text(t.status), quoted_error_body(t.error_body))));
      case Mode::Pending:
        return std::unexpected(DownloadError::http(res != CURLE_OK ? curl_error_text(res, errbuf.data())
                                                                   : "the server sent no response head"));
      case Mode::Body:
        // Whatever arrived is kept, also when the transfer broke off: the next run resumes.
        t.flush();
        if (t.error) return std::unexpected(*t.error);
        // A connection that closes before the announced length is reported by its counts below.
        if (res != CURLE_OK && res != CURLE_PARTIAL_FILE) {
          return std::unexpected(DownloadError::http(curl_error_text(res, errbuf.data())));
        }
        if (t.downloaded == 0) return std::unexpected(DownloadError::http("the server sent an empty body"));
        if (t.total && t.downloaded < *t.total) {
          return std::unexpected(
              DownloadError::http(fmt::format("incomplete transfer: received {} of {} bytes", t.downloaded, *t.total)));
        }
        if (res != CURLE_OK) return std::unexpected(DownloadError::http(curl_error_text(res, errbuf.data())));
        // A crash after the rename must not leave a file whose bytes never reached the disk.
        if (::fsync(fd) != 0) return std::unexpected(io_error(partial, errno));
        on_event(Progress{t.downloaded, t.total});
        return Fetched{t.downloaded, t.pinned() ? t.hasher.hex() : std::string()};
    }
  }
}

std::expected<CurlHandle, DownloadError> build_client(const DownloadRequest& request) {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) return std::unexpected(DownloadError::client_build(curl_easy_strerror(global)));
  CurlHandle curl(curl_easy_init());
  if (!curl) return std::unexpected(DownloadError::client_build("could not create a libcurl handle"));
  // libcurl's defaults give the system's certificate store and honour the proxy variables.
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SECS);
  // A server that stops sending, before the head or in the body, would otherwise hold the
  // download forever.
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, request.transport.stall_limit_secs);
  if (!request.transport.ca_file.empty()) {
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, request.transport.ca_file.c_str());
  }
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, 512L * 1024L);
  return curl;
}

fs::path directory_of(const fs::path& dest) {
  fs::path parent = dest.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

std::string DownloadError::text() const {
  switch (kind) {
    case Kind::NoCacheDir:
      return "no cache directory available";
    case Kind::ClientBuild:
      return fmt::format("http client build failed: {}", reason);
    case Kind::Http:
      return fmt::format("http error: {}", reason);
    case Kind::Io:
      return fmt::format("io error on `{}`: {}", path, detail);
    case Kind::ChecksumMismatch:
      return fmt::format("sha256 mismatch for {}: expected {}, got {} (retryable)", file, expected, actual);
  }
  return {};
}

fs::path partial_path(const fs::path& dest) {
  fs::path name = dest.filename();
  if (name.empty() || name == "." || name == "..") return dest.parent_path() / PARTIAL_SUFFIX;
  fs::path out = dest;
  out += PARTIAL_SUFFIX;
  return out;
}

DownloadError io_error(const fs::path& path, int errnum) {
  return DownloadError::io(utf8_lossy(path.native()), os_error_text(errnum));
}

std::string file_label(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return utf8_lossy(path.native());
  return utf8_lossy(name.native());
}

std::string quoted_error_body(std::string_view body) {
  const std::string text = utf8_lossy(body);
  std::string_view trimmed = trim_unicode_space(text);
  const bool cut = trimmed.size() > ERROR_BODY_LIMIT;
  std::string out = replace_controls(utf8_truncate(trimmed, ERROR_BODY_LIMIT));
  if (cut) out += "…";
  return out;
}

std::expected<fs::path, DownloadError> download_model(const DownloadRequest& request,
                                                      const DownloadCallback& on_event) {
  if (!request.dest) return std::unexpected(DownloadError::no_cache_dir());
  const fs::path& dest = *request.dest;
  const fs::path partial = partial_path(dest);

  if (fs::path parent = dest.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(io_error(parent, ec.value()));
  }

  // A model already in place needs neither the lock nor write access to its directory.
  auto seen = look_at(dest, request.sha256);
  if (!seen) return std::unexpected(seen.error());
  if (present(*seen)) {
    on_event(AlreadyPresent{*seen == AtDest::Verified});
    return dest;
  }

  auto locked = lock_partial(partial);
  if (!locked) return std::unexpected(locked.error());
  UniqueFd fd = std::move(*locked);
  struct DropEmpty {
    const fs::path& partial;
    int fd;
    ~DropEmpty() { drop_if_empty(partial, fd); }
  } drop_empty{partial, fd.get()};

  // Checked again under the lock: a run we waited for may just have put the file in place.
  seen = look_at(dest, request.sha256);
  if (!seen) return std::unexpected(seen.error());
  if (present(*seen)) {
    on_event(AlreadyPresent{*seen == AtDest::Verified});
    return dest;
  }
  // A file to replace stays until the download has got through: it may be the only model the
  // user has, and a run without network must not take it. Until the rename both share the disk.

  auto curl = build_client(request);
  if (!curl) return std::unexpected(curl.error());

  auto fetched = fetch(curl->get(), request, on_event, partial, fd.get());
  if (!fetched) return std::unexpected(fetched.error());

  if (!request.sha256.empty()) {
    if (!iequals_ascii(fetched->digest, request.sha256)) {
      ::unlink(partial.c_str());
      return std::unexpected(DownloadError::checksum_mismatch(file_label(dest), request.sha256, fetched->digest));
    }
    on_event(Verified{});
  }

  // Takes the place of whatever the destination held in one step.
  if (::rename(partial.c_str(), dest.c_str()) != 0) return std::unexpected(io_error(dest, errno));
  // The rename itself must reach the disk too.
  fs::path dir = directory_of(dest);
  UniqueFd dir_fd = open_fd(dir, O_RDONLY | O_DIRECTORY);
  if (!dir_fd || ::fsync(dir_fd.get()) != 0) return std::unexpected(io_error(dir, errno));
  return dest;
}

}  // namespace korin
