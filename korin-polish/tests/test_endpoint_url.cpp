// Endpoint addresses are read once, as URLs, for both the local check and the request.
#include <gtest/gtest.h>

#include <string>

#include "endpoint_url.hpp"
#include "korin/polish/backend.hpp"
#include "korin/polish/chat.hpp"
#include "loopback_http.hpp"

namespace korin::polish {
namespace {

using namespace std::chrono_literals;

TEST(EndpointUrl, ParsedAsAnAbsoluteUrl) {
  struct Case {
    std::string text;
    std::string request;  // the address requested; "" when the client refuses it
    bool local;
  };
  const Case cases[] = {
      {"http://127.0.0.1.:18431", "http://127.0.0.1:18431/", true},  // a trailing dot ends the IPv4 address
      {"http://127.1:1/api", "http://127.0.0.1:1/api", true},
      {"http://0x7f.0.0.1:80/", "http://127.0.0.1/", true},  // the scheme's own port is dropped
      {"http://0177.0.0.1:2", "http://127.0.0.1:2/", true},  // octal
      {"http://LOCALHOST:11434/x?q=1#frag", "http://localhost:11434/x?q=1", true},
      {"http://%6cocalhost:3", "http://localhost:3/", true},
      {"http:localhost:11434", "http://localhost:11434/", true},  // slashes are optional for http
      {"https://user:pw@localhost", "https://user:pw@localhost/", true},
      {"http://[::1]:11434", "http://[::1]:11434/", true},
      {"http://[0:0:0:0:0:0:0:1]:1", "http://[::1]:1/", true},
      {"HTTP://Example.COM:8080", "http://example.com:8080/", false},
      {"http://localhost.:1", "http://localhost.:1/", false},  // a name with a dot is another name
      {"http://0.0.0.0:11434", "http://0.0.0.0:11434/", false},
      {"http://[::2]", "http://[::2]/", false},
      {"localhost:18431", "", false},  // the scheme is "localhost": no host, nothing to request
      {"ws://localhost:1", "", true},
      {"127.0.0.1:11434", "", false},  // no scheme at all
      {"http://256.0.0.1", "", false},
      {"http://1.2.3.4.5", "", false},
      {"http://example.com:65536", "", false},
      {"http://exa mple.com", "", false},
      {"http://", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_endpoint_url(c.text);
    auto request = parsed ? parsed->request_url() : std::unexpected(parsed.error());
    EXPECT_EQ(request.value_or(""), c.request) << c.text;
    EXPECT_EQ(is_local_endpoint(c.text), c.local) << c.text;
  }
  EXPECT_EQ(endpoint_host("http://127.0.0.1.:1"), "127.0.0.1");
  EXPECT_EQ(endpoint_host("localhost:18431"), std::nullopt);
}

TEST(EndpointUrl, TheChatClientRequestsWhatTheLocalCheckSaw) {
  testing::LoopbackHttp server;
  server.reply("/api/chat", {200, R"({"message":{"content":"ok"}})"});
  const std::string port = server.endpoint().substr(server.endpoint().rfind(':') + 1);
  auto request = [](const std::string& endpoint) {
    PolishConfig config;
    config.endpoint = endpoint;
    config.timeout = 2s;
    auto polisher = OllamaPolisher::create(config);
    EXPECT_TRUE(polisher);
    return (*polisher)->polish(Transcript{"hi", std::nullopt, {}}, nullptr);
  };

  auto dotted = request("http://127.0.0.1.:" + port);
  ASSERT_TRUE(dotted) << dotted.error().text();
  EXPECT_EQ(dotted->polished, "ok");

  // No scheme: refused by the client before anything is sent.
  auto schemeless = request("localhost:" + port);
  ASSERT_FALSE(schemeless);
  EXPECT_EQ(schemeless.error().stage, "polish_request");
  EXPECT_FALSE(schemeless.error().message.starts_with("connection refused")) << schemeless.error().message;
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace korin::polish
