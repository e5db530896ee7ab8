/*
 * Sends JSON posts and plain gets through libcurl, drawing on a pool of reusable handles shared
 * between threads. Each request takes a handle, parses and rebuilds its address, sets every option
 * anew, runs the transfer and puts the handle back. The callbacks gather the body, or stop the
 * transfer once the head is in if that is all the caller asked for. Errors are returned inside the
 * exchange, which may also hold a status and a partial body.
 */
#include "http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "endpoint_url.hpp"
#include "korin/core/descriptors.hpp"

namespace korin::polish {

namespace {

// The once flag lets several threads create clients at the same time while libcurl's process-wide
// setup runs a single time.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one transfer, shared between perform() and the two callbacks. It lives on perform()'s
// stack, so the callbacks may use it only while the transfer runs.
struct Progress {
  CURL* curl = nullptr;
  bool head_received = false;
  bool read_body = true;
  bool stopped_at_head = false;
  std::string body;
};

// libcurl calls this for each header line; the blank line marks the end of a head.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* p = static_cast<Progress*>(user);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(p->curl, CURLINFO_RESPONSE_CODE, &code);
    // Interim 1xx replies end in a blank line too. They are passed over, so only the final head
    // counts.
    if (code >= 200) {
      p->head_received = true;
      if (!p->read_body) {
        // The head is all the caller wants: stop here, before the transfer waits for a body.
        p->stopped_at_head = true;
        // Returning less than was offered makes libcurl stop with CURLE_WRITE_ERROR, which
        // perform() accepts because the flag is set.
        return 0;
      }
    }
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* p = static_cast<Progress*>(user);
  if (!p->read_body) {
    p->stopped_at_head = true;
    return 0;  // aborts the transfer: the caller only wanted the head
  }
  p->body.append(data, size * count);
  return size * count;
}

}  // namespace

PipelineError map_request_error(std::string_view stage, const HttpFailure& failure) {
  if (failure.timed_out) return PipelineError::polish(stage, "timeout");
  if (failure.connect_failed) return PipelineError::polish(stage, fmt::format("connection refused: {}", failure.text));
  return PipelineError::polish(stage, failure.text);
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(std::chrono::milliseconds timeout) {
  global_init();
  std::shared_ptr<HttpClient> client(new HttpClient(timeout));
  // The first handle is made here so that a failing libcurl shows at creation. The first request
  // then finds it in the pool.
  CURL* first = curl_easy_init();
  if (first == nullptr) return fail("failed to initialise the HTTP client");
  client->idle_.push_back(first);
  return client;
}

// Cleans up idle handles only. One taken by a running request is not in the list, so requests must
// have ended before the client goes.
HttpClient::~HttpClient() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

// Creates a handle when none is idle, outside the lock, so the pool grows with the number of
// requests running at once. The result is null if libcurl cannot create one.
void* HttpClient::take_handle() {
  {
    std::lock_guard guard(mutex_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void HttpClient::give_back(void* handle) {
  std::lock_guard guard(mutex_);
  idle_.push_back(handle);
}

HttpExchange HttpClient::post_json(const std::string& url, const std::string& body, bool read_body) {
  return perform(url, &body, read_body);
}

HttpExchange HttpClient::get(const std::string& url, bool read_body) { return perform(url, nullptr, read_body); }

HttpExchange HttpClient::perform(const std::string& url, const std::string* body, bool read_body) {
  HttpExchange out;
  CURL* curl = static_cast<CURL*>(take_handle());
  if (curl == nullptr) {
    out.failure = HttpFailure{false, false, "failed to initialise the HTTP client"};
    return out;
  }
  // Read the way the local check reads it; what the transfer library would guess is not asked.
  auto parsed = parse_endpoint_url(url);
  auto target = parsed ? parsed->request_url() : std::unexpected(parsed.error());
  if (!target) {
    // Early returns after this point must give the handle back too, or it is lost to the pool.
    give_back(curl);
    out.failure = HttpFailure{false, false, fmt::format("invalid request address: {}", target.error().text())};
    return out;
  }
  // Clears the options of the previous request but keeps the handle's open connections and DNS
  // cache for reuse.
  curl_easy_reset(curl);
  Progress progress{curl, false, read_body, false, {}};
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  curl_easy_setopt(curl, CURLOPT_URL, target->c_str());
  if (body != nullptr) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // A header name with no value removes that header. Otherwise libcurl may send "Expect:
    // 100-continue" with larger bodies and wait for an answer first.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps this pointer and does not copy the data, so the body must stay alive and
    // unchanged until the transfer has ended.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // To libcurl 0 means no time limit, so a zero or negative timeout becomes 1 ms.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(timeout_.count(), 1)));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &progress);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &progress);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  const CURLcode code = curl_easy_perform(curl);
  // A kept handle keeps libcurl's connection and wake-up sockets, opened without
  // close-on-exec and out of our reach otherwise.
  set_close_on_exec_on_all();
  // The list must outlive the transfer, as libcurl only borrows it. Freeing null after a get does
  // nothing.
  curl_slist_free_all(headers);
  // The buffer belongs to this call while the handle lives on in the pool, so the pointer is
  // cleared before the handle goes back.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  out.head_received = progress.head_received;
  out.body = std::move(progress.body);
  // Both parts are needed: the error code alone could also stand for a real write failure.
  const bool stopped_at_head = code == CURLE_WRITE_ERROR && progress.stopped_at_head;
  if (code != CURLE_OK && !stopped_at_head) {
    // The buffer holds the more detailed message but may be empty, in which case the general text
    // for the code is used.
    std::string text = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
    const bool connect =
        code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY;
    out.failure = HttpFailure{code == CURLE_OPERATION_TIMEDOUT, connect, std::move(text)};
  }
  give_back(curl);
  return out;
}

}  // namespace korin::polish
