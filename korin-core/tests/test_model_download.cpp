#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "../../tests/fixtures/file_size_limit.hpp"
#include "../../tests/fixtures/whisper_model.hpp"
#include "korin/core/http_status.hpp"
#include "korin/core/model_download.hpp"
#include "test_model_http_fixture.hpp"

namespace korin {
namespace {

namespace fs = std::filesystem;
using testing::HttpFixture;
using testing::HttpRequest;

std::string make_content(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

std::string sha256_hex(const std::string& data) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string out;
  for (unsigned char b : d) out += fmt::format("{:02x}", b);
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// WholeAs206: every request, with a Range or without, gets the whole file as a 206 from 0.
enum class Ranges { Honour, Ignore, WrongStart, WholeAs206 };

// Serves `content` the way a file host would, with scripted faults.
struct FileHost {
  std::string content;
  Ranges ranges = Ranges::Honour;
  bool length = true;
  size_t cut_at = std::string::npos;  // stop sending the body after this many bytes

  std::string operator()(const HttpRequest& req) const {
    std::string range = req.header("range");
    size_t from = 0;
    if (!range.empty() && ranges != Ranges::Ignore && ranges != Ranges::WholeAs206) from = std::stoul(range.substr(6));
    std::string body = content.substr(std::min(from, content.size()));
    std::vector<std::string> headers;
    int status = 200;
    if (ranges == Ranges::WholeAs206 || (!range.empty() && ranges != Ranges::Ignore)) {
      status = 206;
      size_t shown = ranges == Ranges::WrongStart ? from + 7 : from;
      headers.push_back(fmt::format("Content-Range: bytes {}-{}/{}", shown, content.size() - 1, content.size()));
    }
    std::string out = HttpFixture::response(status, status == 206 ? "Partial Content" : "OK", body, headers, length);
    if (cut_at != std::string::npos) out.resize(out.size() - body.size() + std::min(cut_at, body.size()));
    return out;
  }
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / fmt::format("korin-dl-{}-{}", ::getpid(), counter++);
    fs::remove_all(dir);
    dest = dir / "models" / "ggml-test.bin";
  }
  void TearDown() override { fs::remove_all(dir); }

  std::expected<fs::path, DownloadError> run(const std::string& url, const std::string& sha) {
    events.clear();
    DownloadRequest req{url, sha, "korin/test", dest};
    return download_model(req, [&](const DownloadEvent& e) { events.push_back(e); });
  }
  fs::path partial() const { return partial_path(dest); }

  static inline int counter = 0;
  fs::path dir, dest;
  std::vector<DownloadEvent> events;
  // Several of the download's 1 MiB write blocks, and a last one that is not full.
  static constexpr std::size_t kSize = 3'500'000;
  const std::string content = make_content(kSize);
};

TEST_F(DownloadTest, FreshPinnedDownloadReportsProgressVerifiesAndRenames) {
  HttpFixture server(FileHost{content});
  auto got = run(server.url("/m/ggml-test.bin"), sha256_hex(content));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, dest);
  EXPECT_EQ(read_file(dest), content);
  EXPECT_FALSE(fs::exists(partial()));
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front(), DownloadEvent(Started{0, content.size()}));
  EXPECT_EQ(events[events.size() - 2], DownloadEvent(Progress{content.size(), content.size()}));
  EXPECT_EQ(events.back(), DownloadEvent(Verified{}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/m/ggml-test.bin");
  EXPECT_EQ(reqs[0].header("user-agent"), "korin/test");
  EXPECT_EQ(reqs[0].header("range"), "");
}

// Some hosts answer a plain GET with 206 and a range over the whole file.
TEST_F(DownloadTest, A206WithTheWholeFileToAPlainRequestIsAFreshDownload) {
  for (const std::string& sha : {std::string(), sha256_hex(content)}) {
    SCOPED_TRACE(sha.empty() ? "unpinned" : "pinned");
    fs::remove_all(dir);
    FileHost host{content};
    host.ranges = Ranges::WholeAs206;
    HttpFixture server(host);
    auto got = run(server.url("/f"), sha);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(read_file(dest), content);
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(events.front(), DownloadEvent(Started{0, kSize}));
    EXPECT_EQ(events.back(), sha.empty() ? DownloadEvent(Progress{kSize, kSize}) : DownloadEvent(Verified{}));
  }
}

TEST_F(DownloadTest, UnpinnedWithoutContentLengthHasNoTotalAndNoVerifiedEvent) {
  FileHost host{content};
  host.length = false;
  HttpFixture server(host);
  auto got = run(server.url("/f"), "");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(read_file(dest), content);
  EXPECT_EQ(events.front(), DownloadEvent(Started{0, std::nullopt}));
  EXPECT_EQ(events.back(), DownloadEvent(Progress{content.size(), std::nullopt}));
}

TEST_F(DownloadTest, ResumesFromThePartialFile) {
  struct Case {
    Ranges ranges;
    std::string sent_range_of_last_request;
    size_t requests;
    Started started;
  };
  const Case cases[] = {
      // The server honours the range: only the rest is fetched.
      {Ranges::Honour, "bytes=1000-", 1, Started{1000, kSize}},
      // The server ignores it and sends the whole file: start over.
      {Ranges::Ignore, "bytes=1000-", 1, Started{0, kSize}},
      // The range starts elsewhere: appending would corrupt the file, so fetch again from zero.
      {Ranges::WrongStart, "", 2, Started{0, kSize}},
      // The whole file from 0, also to the plain request that follows: a fresh download.
      {Ranges::WholeAs206, "", 2, Started{0, kSize}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.ranges));
    fs::remove_all(dir);
    fs::create_directories(dest.parent_path());
    write_file(partial(), content.substr(0, 1000));
    FileHost host{content};
    host.ranges = c.ranges;
    HttpFixture server(host);
    auto got = run(server.url("/f"), sha256_hex(content));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(read_file(dest), content);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), c.requests);
    EXPECT_EQ(reqs.front().header("range"), "bytes=1000-");
    EXPECT_EQ(reqs.back().header("range"), c.sent_range_of_last_request);
    EXPECT_EQ(events.front(), DownloadEvent(c.started));
    EXPECT_EQ(events.back(), DownloadEvent(Verified{}));
  }
}

TEST_F(DownloadTest, CutOffBodyKeepsThePartialAndTheNextRunResumes) {
  FileHost host{content};
  host.cut_at = 2'300'000;
  {
    HttpFixture server(host);
    auto got = run(server.url("/f"), sha256_hex(content));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, DownloadError::Kind::Http);
    EXPECT_TRUE(got.error().text().starts_with("http error: ")) << got.error().text();
  }
  EXPECT_EQ(read_file(partial()), content.substr(0, 2'300'000));
  EXPECT_FALSE(fs::exists(dest));

  HttpFixture server(FileHost{content});
  auto got = run(server.url("/f"), sha256_hex(content));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(server.requests().at(0).header("range"), "bytes=2300000-");
  EXPECT_EQ(events.front(), DownloadEvent(Started{2'300'000, kSize}));
  EXPECT_EQ(read_file(dest), content);
}

TEST_F(DownloadTest, ABodyShortOfTheAnnouncedSizeIsNeverInstalled) {
  const std::string model = make_content(2'000'000);
  // The reply without its last `n` bytes: the connection closes early.
  auto cut_off = [](std::string reply, size_t n) { return reply.substr(0, reply.size() - n); };
  struct Case {
    std::string name;
    size_t partial_before;  // bytes of the model already in the partial
    std::string reply;      // the server's whole answer, to every request
    size_t requests;
    std::string message;
    size_t partial_after;  // npos: no partial left
  };
  const Case cases[] = {
      {"empty with length", 0, HttpFixture::response(200, "OK", ""), 1, "http error: the server sent an empty body",
       std::string::npos},
      {"empty without length", 0, HttpFixture::response(200, "OK", "", {}, false), 1,
       "http error: the server sent an empty body", std::string::npos},
      // Content-Length promises more than the connection delivers.
      {"cut short", 0, cut_off(HttpFixture::response(200, "OK", model.substr(0, 5000)), 4000), 1,
       "http error: incomplete transfer: received 1000 of 5000 bytes", 1000},
      // A part from the start that nobody asked for is the file's beginning, short of its total.
      {"range from zero without request", 0,
       HttpFixture::response(206, "Partial Content", model.substr(0, 1000), {"Content-Range: bytes 0-999/2000000"}), 1,
       "http error: incomplete transfer: received 1000 of 2000000 bytes", 1000},
      // A part from elsewhere that nobody asked for: fetched again once, then refused.
      {"range elsewhere without request", 0,
       HttpFixture::response(206, "Partial Content", model.substr(7, 1000), {"Content-Range: bytes 7-1006/2000000"}), 2,
       "http error: server answered a range request with the wrong range: bytes 7-1006/2000000", std::string::npos},
      // The resumed range ends long before the total the server names.
      {"resumed range short of its total", 1000,
       HttpFixture::response(206, "Partial Content", model.substr(1000, 1000),
                             {"Content-Range: bytes 1000-1999/2000000"}),
       1, "http error: incomplete transfer: received 2000 of 2000000 bytes", 2000},
  };
  for (const auto& c : cases) {
    for (const std::string& sha : {std::string(), sha256_hex(model)}) {
      SCOPED_TRACE(c.name + (sha.empty() ? " unpinned" : " pinned"));
      fs::remove_all(dir);
      fs::create_directories(dest.parent_path());
      if (c.partial_before > 0) write_file(partial(), model.substr(0, c.partial_before));
      HttpFixture server([&](const HttpRequest&) { return c.reply; });
      auto got = run(server.url("/f"), sha);
      EXPECT_FALSE(fs::exists(dest));
      EXPECT_EQ(server.requests().size(), c.requests);
      EXPECT_EQ(got ? "installed" : got.error().text(), c.message);
      if (c.partial_after == std::string::npos) {
        EXPECT_FALSE(fs::exists(partial()));
      } else {
        EXPECT_EQ(read_file(partial()), model.substr(0, c.partial_after));
      }
    }
  }
}

TEST_F(DownloadTest, ErrorStatusesFailWithTheStatusAndTheTrimmedBody) {
  struct Case {
    bool with_partial;
    int status;
    std::string reason, body, message;
    bool partial_kept;
  };
  const Case cases[] = {
      {false, 404, "Not Found", "Not Found\n", "http error: HTTP 404 Not Found: Not Found", false},
      {true, 500, "Oops", "  down \r\n", "http error: HTTP 500 Internal Server Error: down", true},
      {true, 416, "Range Not Satisfiable", "", "http error: HTTP 416 Range Not Satisfiable: ", false},
      {false, 599, "Custom", "x", "http error: HTTP 599 <unknown status code>: x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fs::remove_all(dir);
    if (c.with_partial) {
      fs::create_directories(dest.parent_path());
      write_file(partial(), "abc");
    }
    HttpFixture server([&](const HttpRequest&) { return HttpFixture::response(c.status, c.reason, c.body); });
    auto got = run(server.url("/f"), "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.message);
    EXPECT_EQ(fs::exists(partial()), c.partial_kept);
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_TRUE(events.empty());
  }
}

TEST_F(DownloadTest, DigestMismatchRemovesEverything) {
  HttpFixture server(FileHost{content});
  std::string wrong(64, 'A');
  auto got = run(server.url("/f"), wrong);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), fmt::format("sha256 mismatch for ggml-test.bin: expected {}, got {} (retryable)", wrong,
                                            sha256_hex(content)));
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(dest));
  for (const auto& e : events) EXPECT_FALSE(std::holds_alternative<Verified>(e));
}

TEST_F(DownloadTest, ExistingDestination) {
  struct Case {
    const char* label;
    std::string on_disk, sha;
    bool downloads;
  };
  std::string upper = sha256_hex(content);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string model = read_file(korin::testing::synthetic_whisper_model(korin::testing::SyntheticModel::Small));
  const Case cases[] = {
      {"pinned, digest equal ignoring case", content, upper, false},
      {"pinned, wrong digest: replaced", "stale", sha256_hex(content), true},
      // Unpinned: nothing proves the file, so only one the model check accepts counts.
      {"unpinned, a whole model", model, "", false},
      {"unpinned, empty", "", "", true},
      {"unpinned, a model cut short", model.substr(0, model.size() - 100), "", true},
      {"unpinned, not a model", "stale", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir);
    fs::create_directories(dest.parent_path());
    write_file(dest, c.on_disk);
    HttpFixture server(FileHost{content});
    auto got = run(server.url("/f"), c.sha);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(server.requests().size(), c.downloads ? 1u : 0u);
    // Compared whole, not shown: the bytes are binary.
    if (c.downloads) {
      EXPECT_TRUE(read_file(dest) == content);
    } else {
      EXPECT_TRUE(read_file(dest) == c.on_disk);
      EXPECT_EQ(events, std::vector<DownloadEvent>{AlreadyPresent{!c.sha.empty()}});
    }
    EXPECT_FALSE(fs::exists(partial()));
  }
}

// What the destination holds may be the only model the user has (one built or fetched
// elsewhere): it makes way only for a download that got through, and every failure leaves it as
// it was, with the error a run without it gives.
TEST_F(DownloadTest, AFileInPlaceOutlivesEveryFailedDownload) {
  const std::string model = read_file(korin::testing::synthetic_whisper_model(korin::testing::SyntheticModel::Small));
  const std::string wrong(64, 'a');
  // A port nothing listens on any more: the connection is refused, as with no network.
  const std::string nowhere = HttpFixture([](const HttpRequest&) { return std::string(); }).url("/f");
  // How long the refusal took is no part of the error.
  auto untimed = [](const std::string& text) { return std::regex_replace(text, std::regex(" after [0-9]+ ms"), ""); };
  FileHost cut{content};
  cut.cut_at = 1'000'000;
  struct Case {
    const char* label;
    std::string on_disk, sha;
    std::function<std::string(const HttpRequest&)> host;  // empty: nothing answers
    std::size_t size_limit;                               // 0: none
    std::string message;                                  // empty: compared with a run without the file
  };
  const Case cases[] = {
      {"pinned, another model, no network", model, sha256_hex(content), nullptr, 0, ""},
      {"unpinned, not a model, no network", "stale", "", nullptr, 0, ""},
      {"pinned, another model, 404", model, sha256_hex(content),
       [](const HttpRequest&) { return HttpFixture::response(404, "Not Found", "Not Found\n"); }, 0,
       "http error: HTTP 404 Not Found: Not Found"},
      {"pinned, another model, cut body", model, sha256_hex(content), cut, 0,
       "http error: incomplete transfer: received 1000000 of 3500000 bytes"},
      {"pinned, another model, download fails its digest", model, wrong, FileHost{content}, 0,
       fmt::format("sha256 mismatch for ggml-test.bin: expected {}, got {} (retryable)", wrong, sha256_hex(content))},
      // Both files share the disk until the rename: a full one ends the transfer as before.
      {"pinned, another model, full disk", model, sha256_hex(content), FileHost{content}, 100'000,
       io_error(partial(), EFBIG).text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto attempt = [&](bool with_file) {
      fs::remove_all(dir);
      fs::create_directories(dest.parent_path());
      if (with_file) write_file(dest, c.on_disk);
      std::optional<HttpFixture> server;
      if (c.host) server.emplace(c.host);
      std::optional<korin::testing::FileSizeLimit> full;
      if (c.size_limit != 0) full.emplace(c.size_limit);
      return run(server ? server->url("/f") : nowhere, c.sha);
    };
    auto without = attempt(false);
    ASSERT_FALSE(without);
    auto got = attempt(true);
    ASSERT_FALSE(got);
    EXPECT_EQ(untimed(got.error().text()), c.message.empty() ? untimed(without.error().text()) : c.message);
    // Compared whole, not shown: the bytes are binary.
    EXPECT_TRUE(read_file(dest) == c.on_disk);
  }
}

// A directory holds no model and cannot be replaced by one: the error names it.
TEST_F(DownloadTest, ADirectoryAtTheDestinationIsAnErrorNamingIt) {
  for (const std::string& sha : {std::string(), sha256_hex(content)}) {
    SCOPED_TRACE(sha.empty() ? "unpinned" : "pinned");
    fs::remove_all(dir);
    fs::create_directories(dest);
    HttpFixture server(FileHost{content});
    auto got = run(server.url("/f"), sha);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), io_error(dest, EISDIR).text());
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(fs::is_directory(dest));
  }
}

TEST_F(DownloadTest, NoDestinationFailsBeforeAnyTraffic) {
  HttpFixture server(FileHost{content});
  DownloadRequest req{server.url("/f"), "", "ua", std::nullopt};
  auto got = download_model(req, [](const DownloadEvent&) {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "no cache directory available");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadTest, RedirectsMustGoToHttps) {
  // Each hop redirects to the next; the first hop is plain HTTP, which loopback needs.
  HttpFixture to_http([&](const HttpRequest& req) {
    return HttpFixture::response(302, "Found", "", {"Location: http://127.0.0.1:1" + req.target});
  });
  auto got = run(to_http.url("/f"), "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "http error: refused redirect to a non-HTTPS address: http://127.0.0.1:1/f");

  // A relative Location stays on http, so the first hop is already refused.
  std::atomic<int> hops = 0;
  HttpFixture relative([&](const HttpRequest&) {
    ++hops;
    return HttpFixture::response(301, "Moved Permanently", "<html>moved</html>", {"Location: /again"});
  });
  got = run(relative.url("/f"), "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "http error: refused redirect to a non-HTTPS address: " + relative.url("/again"));
  EXPECT_EQ(hops.load(), 1);
  EXPECT_FALSE(fs::exists(partial()));
}

TEST_F(DownloadTest, TwoDownloadsOfOneModelAtOnceFetchItOnce) {
  HttpFixture server(FileHost{content});
  std::string sha = sha256_hex(content);
  std::vector<std::expected<fs::path, DownloadError>> results(2, std::unexpected(DownloadError::no_cache_dir()));
  {
    std::jthread a([&] {
      DownloadRequest r{server.url("/f"), sha, "ua", dest};
      results[0] = download_model(r, [](const DownloadEvent&) {});
    });
    std::jthread b([&] {
      DownloadRequest r{server.url("/f"), sha, "ua", dest};
      results[1] = download_model(r, [](const DownloadEvent&) {});
    });
  }
  for (const auto& r : results) ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(read_file(dest), content);
  EXPECT_FALSE(fs::exists(partial()));
}

TEST(DownloadHelpers, QuotedErrorBodyIsTrimmedSanitizedAndCapped) {
  const std::pair<std::string, std::string> cases[] = {
      {"Not Found\n", "Not Found"},
      {"\xc2\xa0 x \t", "x"},
      {"a\x1b[31mred", "a\xef\xbf\xbd[31mred"},
      {"line1\nline2", "line1 line2"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"cut \xe2\x82 short", "cut \xef\xbf\xbd short"},          // one U+FFFD for the whole cut sequence
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate: each byte on its own
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(quoted_error_body(body), want);
  std::string big = quoted_error_body(std::string(5000, 'x'));
  EXPECT_EQ(big, std::string(ERROR_BODY_LIMIT, 'x') + "…");
}

TEST(DownloadHelpers, PathsAndLabels) {
  EXPECT_EQ(partial_path("/m/ggml-base.en.bin"), fs::path("/m/ggml-base.en.bin.partial"));
  EXPECT_EQ(partial_path("/m/.."), fs::path("/m/.partial"));
  EXPECT_EQ(file_label("/m/ggml-base.en.bin"), "ggml-base.en.bin");
  EXPECT_EQ(file_label("/m/.."), "/m/..");
  EXPECT_EQ(file_label(fs::path("/m/bad\xff")), "bad\xef\xbf\xbd");
  EXPECT_EQ(http_status_text(416), "416 Range Not Satisfiable");
  EXPECT_EQ(http_status_text(299), "299 <unknown status code>");
  EXPECT_EQ(io_error("/x", ENOENT).text(), "io error on `/x`: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace korin
