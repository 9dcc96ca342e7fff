// The client's blocking HTTP request against loopback HTTP and HTTPS servers made by the test.
#include "platform/http_request.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_peer.h"
#include "tests/support/test_pki.h"

namespace {

using orvane::platform::HttpRequest;
using orvane::platform::HttpResponse;
using testsupport::HttpPeer;
using testsupport::HttpReply;

// Ten seconds, far longer than any loopback exchange here needs; the tests that want a time-out to
// fire pass 300 ms instead.
constexpr std::uint32_t kTimeoutMs = 10000;

// A peer that remembers the last request it saw.
class Recorder {
 public:
  // Without a handler every request gets the default answer from Handle. peer_ is declared last,
  // so it is built after the mutex, last_ and count_ that its handler touches through this.
  explicit Recorder(HttpPeer::Handler reply = nullptr, SSL_CTX* tls = nullptr)
      : reply_(std::move(reply)),
        peer_([this](const testsupport::HttpRequest& r) { return Handle(r); }, tls) {}

  std::string Url(const std::string& path) const { return peer_.Url(path); }
  // Returns a copy taken under mutex_, the lock Handle writes under, so a request being recorded
  // at the same moment is never read half-written.
  testsupport::HttpRequest Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }
  int Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  // The request is recorded under the lock, but the reply is built outside it, so a slow custom
  // handler does not block Last or Count. The default body, for example "answer to GET /a/b?x=1",
  // is what the tests compare against.
  HttpReply Handle(const testsupport::HttpRequest& r) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last_ = r;
      ++count_;
    }
    if (reply_) return reply_(r);
    HttpReply reply;
    reply.body = "answer to " + r.method + " " + r.path;
    return reply;
  }

  HttpPeer::Handler reply_;
  std::mutex mutex_;
  testsupport::HttpRequest last_;
  // Counts every request handled, including those answered with raw or custom replies; a zero
  // proves nothing reached the peer.
  int count_ = 0;
  HttpPeer peer_;
};

// Builds a reply with only the status and body set; every other HttpReply field keeps its default.
HttpReply Body(int status, std::string body) {
  HttpReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// Every case goes to one Recorder, checking that method, path with query, body and header lines
// arrive unchanged.
TEST(HttpRequestTest, SendsMethodObjectHeadersAndBodyAsGiven) {
  struct Case {
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    std::string body;
  };
  // The PUT body is built with an explicit length of 7 so the embedded NUL and "ary" are kept; a
  // plain literal would end at "bin".
  const Case cases[] = {
      {"GET", "/a/b?x=1", {}, ""},
      {"GET", "/manifest.json", {"Accept: application/json"}, ""},
      {"POST", "/token", {"Content-Type: application/x-www-form-urlencoded", "X-Trace: 7"}, "a=1&b=%20"},
      {"POST", "/empty", {}, ""},
      {"PUT", "/put", {"X-Trace: 8"}, std::string("bin\0ary", 7)},
      {"DELETE", "/item/3", {}, ""},
  };
  Recorder peer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The arguments are method, address, header lines, body, time-out in ms, size limit (0 here)
    // and an optional progress counter.
    const HttpResponse r = HttpRequest(c.method, peer.Url(c.path), c.headers, c.body, kTimeoutMs, 0, nullptr);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "answer to " + c.method + " " + c.path);
    const testsupport::HttpRequest seen = peer.Last();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.path, c.path);
    EXPECT_EQ(seen.body, c.body);
    // The client adds this user agent itself, although no case lists it.
    EXPECT_EQ(seen.headers.at("user-agent"), "Quillon");
    for (const std::string& line : c.headers) {
      // The name is lower-cased to look it up in seen.headers, and the value starts two characters
      // past the colon, after the ": " every case uses. For example, "X-Trace: 7" gives name
      // "x-trace" and value "7".
      const std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(seen.headers.at(name), line.substr(colon + 2)) << name;
    }
    // Only the caller's lines and what the exchange itself needs go out.
    for (const auto& [name, value] : seen.headers) {
      // content-length is allowed on POST, PUT and DELETE, even with an empty body such as POST
      // /empty, but a GET must carry none.
      const bool own = name == "host" || name == "user-agent" || (name == "content-length" && c.method != "GET");
      bool given = false;
      for (const std::string& line : c.headers) {
        std::string lower = line;
        for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        // rfind with position 0 is a prefix test, so the header counts as given when some
        // lower-cased caller line starts with "name:".
        given = given || lower.rfind(name + ":", 0) == 0;
      }
      EXPECT_TRUE(own || given) << "unexpected header " << name << ": " << value;
    }
  }
}

// 404 and 500 are not errors: status and body pass through, and error stays empty.
TEST(HttpRequestTest, EveryCompletedAnswerIsReturnedWhateverItsStatus) {
  for (int status : {200, 204, 404, 500}) {
    SCOPED_TRACE(status);
    // A 204 answer is given no body.
    const std::string body = status == 204 ? "" : "status " + std::to_string(status);
    Recorder peer([&](const testsupport::HttpRequest&) { return Body(status, body); });
    const HttpResponse r = HttpRequest("GET", peer.Url("/x"), {}, "", kTimeoutMs, 0, nullptr);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.error, "");
  }
}

// A limit of 0 means no limit (300000 bytes accepted). Otherwise a body equal to the limit passes
// (65536/65536) and one byte more fails (65537). An empty body passes even a limit of 1.
TEST(HttpRequestTest, SizeLimitAndProgress) {
  struct Case {
    std::uint64_t limit;
    std::size_t size;
    bool accepted;
  };
  const Case cases[] = {
      {65536, 65536, true}, {65536, 65537, false}, {0, 300000, true}, {1, 0, true}, {1, 2, false},
      {100000, 400000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " / " + std::to_string(c.size));
    std::string body(c.size, '\0');
    // Bytes follow i*7 + (i>>8), so they vary, include NULs and do not repeat every 256 bytes; any
    // shifted or dropped byte makes the body differ.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + (i >> 8));
    Recorder peer([&](const testsupport::HttpRequest&) { return Body(200, body); });
    std::atomic<std::uint64_t> progress{0};
    const HttpResponse r = HttpRequest("GET", peer.Url("/big"), {}, "", kTimeoutMs, c.limit, &progress);
    if (c.accepted) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.error, "");
      // EXPECT_TRUE rather than EXPECT_EQ, so a failure prints only the size instead of up to
      // 400000 bytes.
      EXPECT_TRUE(r.body == body) << "body of " << r.body.size() << " bytes differs";
      EXPECT_EQ(progress.load(), c.size);
    } else {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.error, "the answer is larger than expected");
      EXPECT_EQ(r.body, "");
      // Progress past the limit but within the size shows that reading stops after the limit is
      // crossed, not before. For 100000/400000, it lies between 100001 and 400000.
      EXPECT_GT(progress.load(), c.limit);
      EXPECT_LE(progress.load(), c.size);
    }
  }
}

// The peer promises 1000 bytes, sends 400 and closes. The client still reports 200 with the 400
// bytes and no error, and progress ends at 400.
TEST(HttpRequestTest, ABodyCutShortKeepsTheStatusAndTheBytesRead) {
  const std::string part(400, 'p');
  Recorder peer([&](const testsupport::HttpRequest&) {
    HttpReply reply;
    reply.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" + part;
    return reply;
  });
  std::atomic<std::uint64_t> progress{0};
  const HttpResponse r = HttpRequest("GET", peer.Url("/cut"), {}, "", kTimeoutMs, 0, &progress);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, part);
  EXPECT_EQ(progress.load(), part.size());
}

// After 300 of the 1000 promised bytes the peer holds the connection for 8000 ms. The 300 ms
// time-out ends the read, yet the result is 206 with 300 bytes and no error, unlike a time-out
// before the status line.
TEST(HttpRequestTest, ABodyThatStallsMidwayKeepsTheStatusAndTheBytesRead) {
  const std::string part(300, 's');
  Recorder peer([&](const testsupport::HttpRequest&) {
    HttpReply reply;
    reply.raw = "HTTP/1.1 206 Partial\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" + part;
    reply.hold_ms = 8000;
    return reply;
  });
  const HttpResponse r = HttpRequest("GET", peer.Url("/stall"), {}, "", 300, 0, nullptr);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, part);
}

TEST(HttpRequestTest, AddressesThatCannotBeSplitSendNothing) {
  Recorder peer;
  const std::string hostPort = peer.Url("").substr(std::string("http://").size());
  const std::string cases[] = {
      hostPort + "/x",           // no scheme
      "ftp://" + hostPort + "/x",  // not http
      "",
      "http://",
      "http://" + hostPort + ":99999/x",  // port out of range
  };
  for (const std::string& url : cases) {
    SCOPED_TRACE(url);
    const HttpResponse r = HttpRequest("GET", url, {}, "", kTimeoutMs, 0, nullptr);
    EXPECT_EQ(r.error, "invalid url");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "");
  }
  // No address in the list may produce a request at the peer.
  EXPECT_EQ(peer.Count(), 0);
}

// A header value taken from a server's answer (a token, say) must not be able to add lines of its
// own to the request: a line holding a line break or a NUL is refused and nothing is sent.
TEST(HttpRequestTest, HeaderLinesWithLineBreaksAreRefused) {
  Recorder peer;
  const std::string cases[] = {
      "Authorization: Bearer abc\r\nX-Injected: 1",
      "Authorization: Bearer abc\nX-Injected: 1",
      "Authorization: Bearer abc\rX-Injected: 1",
      std::string("Authorization: Bearer abc\0X-Injected: 1", 39),
  };
  for (const std::string& line : cases) {
    SCOPED_TRACE(line);
    // The valid Accept line comes first, so the bad line makes the whole request fail rather than
    // being dropped alone. The error differs from "invalid url".
    const HttpResponse r = HttpRequest("GET", peer.Url("/x"), {"Accept: application/json", line}, "", kTimeoutMs, 0,
                                       nullptr);
    EXPECT_EQ(r.error, "could not open request");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(peer.Count(), 0);
}

// Only the prefix "request failed (error " and the closing ")" are checked, not the code between
// them; status must be 0 and body empty.
void ExpectRequestFailed(const HttpResponse& r) {
  EXPECT_EQ(r.error.rfind("request failed (error ", 0), 0u) << r.error;
  EXPECT_EQ(r.error.back(), ')') << r.error;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, "");
}

TEST(HttpRequestTest, NoAnswerIsARequestFailure) {
  std::string closedUrl;
  {
    // The block ends the Recorder before the request, so closedUrl names a peer that is gone.
    Recorder gone;
    closedUrl = gone.Url("/x");
  }
  ExpectRequestFailed(HttpRequest("GET", closedUrl, {}, "", kTimeoutMs, 0, nullptr));

  // An answer that comes later than the time-out allows.
  Recorder slow([](const testsupport::HttpRequest&) {
    HttpReply reply = Body(200, "too late");
    reply.delay_ms = 8000;
    return reply;
  });
  // 8000 ms of delay against a 300 ms time-out, with no status line yet, is a failure, not an
  // empty answer.
  ExpectRequestFailed(HttpRequest("GET", slow.Url("/slow"), {}, "", 300, 0, nullptr));

  // Something that is not HTTP.
  Recorder garbage([](const testsupport::HttpRequest&) {
    HttpReply reply;
    reply.raw = "hello there\r\n\r\n";
    return reply;
  });
  ExpectRequestFailed(HttpRequest("GET", garbage.Url("/g"), {}, "", kTimeoutMs, 0, nullptr));
}

// /start redirects once to /final, while /loop redirects to itself forever. The client follows the
// first redirect and gives up on the second with a request failure.
TEST(HttpRequestTest, RedirectsAreFollowedWithinLimits) {
  Recorder peer([](const testsupport::HttpRequest& r) {
    HttpReply reply;
    if (r.path == "/final") return Body(200, "final");
    if (r.path == "/loop") {
      reply.raw = "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      return reply;
    }
    reply.raw = "HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    return reply;
  });
  const HttpResponse moved = HttpRequest("GET", peer.Url("/start"), {}, "", kTimeoutMs, 0, nullptr);
  EXPECT_EQ(moved.error, "");
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body, "final");
  // Shows the second request went to the Location target.
  EXPECT_EQ(peer.Last().path, "/final");

  ExpectRequestFailed(HttpRequest("GET", peer.Url("/loop"), {}, "", kTimeoutMs, 0, nullptr));
}

// ---- HTTPS ----

class HttpsRequestTest : public ::testing::Test {
 protected:
  // A root certificate signs a leaf for "leaf.test", and the server context presents the leaf. The
  // root's PEM goes into a mkstemp file that a test can later hand to SetHttpTrustFile.
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // the test server writes to clients that may have gone
    root_ = testsupport::MakeCert("Quillon Test Root", nullptr, true, "");
    leaf_ = testsupport::MakeCert("leaf.test", root_.get(), false, "");
    tls_ = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(SSL_CTX_use_certificate(tls_, leaf_->cert), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(tls_, leaf_->key), 1);
    char path[] = "/tmp/quillon-test-ca-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The whole PEM must go out in one write; a short write fails the setup.
    ASSERT_EQ(write(fd, root_->pem.data(), root_->pem.size()), static_cast<ssize_t>(root_->pem.size()));
    close(fd);
    caPath_ = path;
  }

  // The trust file is set back to an empty path before the file it named is unlinked; then the
  // server context is freed.
  void TearDown() override {
    orvane::platform::SetHttpTrustFile("");
    unlink(caPath_.c_str());
    SSL_CTX_free(tls_);
  }

  std::unique_ptr<testsupport::TestCert> root_, leaf_;
  SSL_CTX* tls_ = nullptr;
  std::string caPath_;
};

// The same address fails before SetHttpTrustFile and succeeds after it, so the root file is what
// makes the leaf trusted.
TEST_F(HttpsRequestTest, TrustedServerAnswersAndAnUntrustedOneFails) {
  Recorder peer(nullptr, tls_);
  ExpectRequestFailed(HttpRequest("GET", peer.Url("/a/b?x=1"), {}, "", kTimeoutMs, 0, nullptr));

  orvane::platform::SetHttpTrustFile(caPath_);
  const HttpResponse r = HttpRequest("GET", peer.Url("/a/b?x=1"), {}, "", kTimeoutMs, 0, nullptr);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "answer to GET /a/b?x=1");
  EXPECT_EQ(peer.Last().path, "/a/b?x=1");
}

// The HTTPS peer redirects to a plain-HTTP address. The 302 comes back as the result with no
// error, and the plain peer's zero count shows no request followed.
TEST_F(HttpsRequestTest, NoRedirectFromHttpsDownToHttp) {
  orvane::platform::SetHttpTrustFile(caPath_);
  Recorder plain;
  Recorder secure(
      [&](const testsupport::HttpRequest&) {
        HttpReply reply;
        reply.raw = "HTTP/1.1 302 Found\r\nLocation: " + plain.Url("/plain") +
                    "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        return reply;
      },
      tls_);
  // The redirect itself comes back as the answer.
  const HttpResponse r = HttpRequest("GET", secure.Url("/start"), {}, "", kTimeoutMs, 0, nullptr);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(plain.Count(), 0);
}

// 4 threads × 3 requests give 12, and each path is distinct, so an answer delivered to the wrong
// call would not count as good.
TEST(HttpRequestTest, CallsOnSeveralThreadsAtOnce) {
  Recorder peer;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        const HttpResponse r = HttpRequest("GET", peer.Url(path), {}, "", kTimeoutMs, 0, nullptr);
        if (r.status == 200 && r.body == "answer to GET " + path) ++good;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), 12);
}

// ---- Text helpers ----

TEST(UrlEncodeTest, PercentEncodesAllButUnreservedBytes) {
  // Letters, digits and "~.-_" stay as they are. Every other byte, including NUL, 0xFF and each
  // byte of a multi-byte UTF-8 character, becomes % with two upper-case hex digits.
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"a b", "a%20b"},
      {"a/b", "a%2Fb"},
      {"~.-_", "~.-_"},
      {"AZaz09", "AZaz09"},
      {"a+b=c&d?", "a%2Bb%3Dc%26d%3F"},
      {"%", "%25"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("\0\xff", 2), "%00%FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(orvane::platform::UrlEncode(c.in), c.out) << c.in;
}

// Output is UTF-16, so a four-byte sequence becomes a surrogate pair. The overlong pair gives one
// U+FFFD per byte, while the encoded surrogate and the cut-short sequence give one each.
TEST(Utf8ToWideTest, ConvertsAndReplacesMalformedSequences) {
  struct Case {
    std::string in;
    std::u16string out;
  };
  const Case cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x8E\xAE", u"\U0001F3AE"},
      {"a\xFFz", u"a\uFFFDz"},
      {"\xC0\xAF", u"\uFFFD\uFFFD"},  // overlong
      {"\xED\xA0\x80", u"\uFFFD"},    // a surrogate written as UTF-8
      {"\xE2\x82", u"\uFFFD"},        // cut short
  };
  for (const Case& c : cases) EXPECT_TRUE(orvane::platform::Utf8ToWide(c.in) == c.out) << c.in;
}

}  // namespace
