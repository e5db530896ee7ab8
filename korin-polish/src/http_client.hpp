// A small blocking HTTP client over libcurl: a pool of easy handles, so connections to a
// server are kept and reused by every request of one client, concurrent ones included.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korin/core/error.hpp"
#include "korin/core/pipeline_error.hpp"

namespace korin::polish {

// What the HTTP layer reports about a request that failed.
struct HttpFailure {
  bool timed_out = false;
  bool connect_failed = false;  // connection could not be established (refused, unresolvable, ...)
  std::string text;
};

// The failure as the chat client reports it, kind Polish with `stage`: "timeout",
// "connection refused: <text>" or the text.
PipelineError map_request_error(std::string_view stage, const HttpFailure& failure);

struct HttpExchange {
  bool head_received = false;  // a final (non-1xx) response head arrived
  long status = 0;
  std::string body;
  // Set when the exchange did not end normally.
  std::optional<HttpFailure> failure;
};

class HttpClient {
 public:
  // `timeout` bounds one request from sending it to the end of the reply body.
  static Result<std::shared_ptr<HttpClient>> create(std::chrono::milliseconds timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs `body` as application/json. With `read_body` false the exchange ends at the
  // response head and no body byte is read.
  HttpExchange post_json(const std::string& url, const std::string& body, bool read_body);
  // GETs `url`, with `read_body` as for post_json.
  HttpExchange get(const std::string& url, bool read_body);

 private:
  explicit HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  HttpExchange perform(const std::string& url, const std::string* body, bool read_body);  // body null: GET
  void* take_handle();
  void give_back(void* handle);

  std::chrono::milliseconds timeout_;
  std::mutex mutex_;
  std::vector<void*> idle_;  // CURL* kept with their connection caches
};

}  // namespace korin::polish
