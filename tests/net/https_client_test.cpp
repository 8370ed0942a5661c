#include "net/https_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "net/http_target.hpp"
#include "rt/workers.hpp"
#include "support/fake_https.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace https = vorlent::net::https;
using vorlent::testing::FakeHttps;
using Answer = FakeHttps::Answer;

class HttpsClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FakeHttps::trust_test_ca(); }

  https::Outcome put(const std::string& url, https::Headers headers, https::Limits limits = {},
                     vorlent::rt::CancellationToken cancel = {}) {
    return rt.run(https::put_file(url, std::move(headers), upload, limits, std::move(cancel)));
  }
  https::Outcome get(const std::string& url, https::Limits limits = {}, vorlent::rt::CancellationToken cancel = {}) {
    return rt.run(https::get_to_file(url, {}, download, limits, std::move(cancel)));
  }

  // Bytes that are not the same in every 4096-byte block.
  static std::string bulk(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
    return s;
  }

  vorlent::testing::Runtime rt;
  vorlent::test::TempDir dir;
  std::filesystem::path upload = dir / "object.bulk";
  std::filesystem::path download = dir / "fetched.bulk";
};

// The PUT carries Host, Content-Length and the given headers, with the file as its body, over a
// connection verified by address and by name.
TEST_F(HttpsClient, PutStreamsTheFileWithItsHeaders) {
  const std::string bytes = bulk(100'000);
  vorlent::test::write_bytes(upload, bytes);
  FakeHttps store;
  for (const std::string& url : {store.url("/bucket/1.2.3?X-Sig=a%2Fb&e=1"), store.localhost_url("/bucket/1.2.3?X-Sig=a%2Fb&e=1")}) {
    SCOPED_TRACE(url);
    const auto outcome = put(url, {{"Content-Type", "application/octet-stream"}, {"x-amz-meta-sop", "1.2.3"}});
    ASSERT_TRUE(outcome.ok()) << *outcome.error;
    EXPECT_EQ(outcome.answer.status, 200u);
    EXPECT_EQ(outcome.answer.reason, "OK");
    EXPECT_EQ(outcome.failure, https::Failure::None);
  }
  const auto requests = store.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& req : requests) {
    EXPECT_EQ(req.method, "PUT");
    EXPECT_EQ(req.target, "/bucket/1.2.3?X-Sig=a%2Fb&e=1");
    EXPECT_EQ(req.body, bytes);
    ASSERT_EQ(req.header_lines.size(), 4u);
    EXPECT_EQ(req.header_lines[0].first, "Host");
    EXPECT_EQ(req.header_lines[1], (std::pair<std::string, std::string>{"Content-Length", "100000"}));
    EXPECT_EQ(req.header_lines[2], (std::pair<std::string, std::string>{"Content-Type", "application/octet-stream"}));
    EXPECT_EQ(req.header_lines[3], (std::pair<std::string, std::string>{"x-amz-meta-sop", "1.2.3"}));
  }
  EXPECT_EQ(requests[0].headers.at("host"), "127.0.0.1:" + std::to_string(store.port()));
  EXPECT_EQ(requests[1].headers.at("host"), "localhost:" + std::to_string(store.port()));
}

TEST_F(HttpsClient, GetStreamsATwoHundredBodyIntoAPrivateFile) {
  const std::string bytes = bulk(300'000);
  FakeHttps store;
  store.put_object("/bulk/9?sig=x", bytes);
  const auto outcome = get(store.url("/bulk/9?sig=x"));
  ASSERT_TRUE(outcome.ok()) << *outcome.error;
  EXPECT_EQ(outcome.answer.status, 200u);
  EXPECT_EQ(outcome.answer.body_bytes, bytes.size());
  EXPECT_TRUE(outcome.answer.body.empty());
  EXPECT_EQ(vorlent::test::read_bytes(download), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(download.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(store.requests().size(), 1u);
  EXPECT_EQ(store.requests()[0].method, "GET");
}

// A refusal is an answer: its status, its reason phrase and the first bytes of its body are
// kept; a GET leaves no file, not even one that was there before.
TEST_F(HttpsClient, ANonTwoHundredAnswerKeepsStatusReasonAndTheStartOfItsBody) {
  vorlent::test::write_bytes(upload, bulk(5000));
  const std::string text(500, 'd');
  FakeHttps store;
  store.script({Answer::with(403, text), Answer::with(404, "no such key")});
  https::Limits limits;
  limits.kept_error_body = 200;
  const auto refused = put(store.url("/b/1"), {}, limits);
  ASSERT_TRUE(refused.ok()) << *refused.error;
  EXPECT_EQ(refused.answer.status, 403u);
  EXPECT_EQ(refused.answer.reason, "Forbidden");
  EXPECT_EQ(refused.answer.body, text.substr(0, 200));

  vorlent::test::write_bytes(download, "stale");
  const auto missing = get(store.url("/b/2"));
  ASSERT_TRUE(missing.ok()) << *missing.error;
  EXPECT_EQ(missing.answer.status, 404u);
  EXPECT_EQ(missing.answer.reason, "Not Found");
  EXPECT_EQ(missing.answer.body, "no such key");
  EXPECT_EQ(missing.answer.body_bytes, 0u);
  EXPECT_FALSE(std::filesystem::exists(download));
}

// A store that refuses as soon as it has the head answers before the body is sent: the answer
// is reported, not the broken send.
TEST_F(HttpsClient, AnEarlyRefusalOfALargePutIsReportedAsTheAnswer) {
  vorlent::test::write_bytes(upload, bulk(8 << 20));
  FakeHttps store;
  Answer early = Answer::with(413, "too big");
  early.before_body = true;
  store.script({early});
  const auto outcome = put(store.url("/b/1"), {});
  ASSERT_TRUE(outcome.ok()) << *outcome.error;
  EXPECT_EQ(outcome.answer.status, 413u);
  EXPECT_EQ(outcome.answer.body, "too big");
}

// Bodies above Beast's default 8 MiB are read under the caller's limits alone: a 2xx GET body
// whole into the file, and a refusal's long body still gives the refusal.
TEST_F(HttpsClient, BodiesAboveEightMebibytesAreRead) {
  const std::string large = bulk((8 << 20) + 12'000);
  vorlent::test::write_bytes(upload, bulk(1000));
  FakeHttps store;
  store.script({Answer::with(200, large), Answer::with(403, std::string((8 << 20) + 1, 'x'))});
  const auto fetched = get(store.url("/bulk/large"));
  ASSERT_TRUE(fetched.ok()) << *fetched.error;
  EXPECT_EQ(fetched.answer.body_bytes, large.size());
  EXPECT_TRUE(vorlent::test::read_bytes(download) == large);

  https::Limits limits;
  limits.kept_error_body = 100;
  const auto refused = put(store.url("/b/1"), {}, limits);
  ASSERT_TRUE(refused.ok()) << *refused.error;
  EXPECT_EQ(refused.answer.status, 403u);
  EXPECT_EQ(refused.answer.body, std::string(100, 'x'));
}

TEST_F(HttpsClient, RefusesBadUrlsAndHeadersBeforeConnecting) {
  vorlent::test::write_bytes(upload, "x");
  FakeHttps store;
  const std::string good = store.url("/b/1");
  const std::string http_url = "http://127.0.0.1:" + std::to_string(store.port()) + "/b/1";
  struct Case {
    std::string url;
    https::Headers headers;
    std::string error;
  } cases[] = {
      {http_url, {}, "only https URLs are accepted, not 'http'"},
      {"ftp://127.0.0.1/x", {}, "only https URLs are accepted, not 'ftp'"},
      {"not a url", {}, "not a valid URL"},
      {"https:///path-only", {}, "the URL names no host"},
      {"https://127.0.0.1:70000/x", {}, "the URL's port is not valid"},
      {good, {{"X-Evil\r\nHost", "a"}}, "a header name holds CR or LF"},
      {good, {{"X-Meta", "a\r\nX-Injected: 1"}}, "the value of header 'X-Meta' holds CR or LF"},
      {good, {{"X-Meta", "a\nb"}}, "the value of header 'X-Meta' holds CR or LF"},
      {good, {{"Bad Name", "a"}}, "a header name holds characters not allowed in one"},
      {good, {{"", "a"}}, "a header has an empty name"},
      {good, {{"Transfer-Encoding", "chunked"}}, "the header Transfer-Encoding is not accepted"},
      {good, {{"Content-Length", "7"}}, "the header Content-Length does not match the request's body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " / " + c.error);
    const auto put_outcome = put(c.url, c.headers);
    EXPECT_EQ(put_outcome.error.value_or("(none)"), c.error);
    EXPECT_EQ(put_outcome.failure, https::Failure::Refused);
    if (c.error.find("Content-Length") == std::string::npos) {
      const auto get_outcome = rt.run(https::get_to_file(c.url, c.headers, download, {}, {}));
      EXPECT_EQ(get_outcome.error.value_or("(none)"), c.error);
    }
  }
  // A Content-Length equal to the file's size is the one the client sends anyway.
  EXPECT_TRUE(put(good, {{"content-length", "1"}}).ok());
  EXPECT_EQ(store.requests().size(), 1u);
}

// The server's certificate must chain to a trusted CA and name the host.
TEST_F(HttpsClient, RefusesAServerItCannotVerify) {
  vorlent::test::write_bytes(upload, "x");
  FakeHttps self_signed(FakeHttps::Certificate::SelfSigned);
  FakeHttps other_host(FakeHttps::Certificate::OtherHost);
  for (FakeHttps* server : {&self_signed, &other_host}) {
    const auto outcome = put(server->url("/b/1"), {});
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.failure, https::Failure::Connect);
    EXPECT_NE(outcome.error->find("TLS handshake with 127.0.0.1"), std::string::npos) << *outcome.error;
    EXPECT_NE(outcome.error->find("certificate verify failed"), std::string::npos) << *outcome.error;
    EXPECT_TRUE(server->requests().empty());
  }

  // Without the test CA in SSL_CERT_FILE the system trust store does not know it.
  FakeHttps trusted;
  ::unsetenv("SSL_CERT_FILE");
  const auto outcome = get(trusted.url("/b/1"));
  FakeHttps::trust_test_ca();
  ASSERT_FALSE(outcome.ok());
  EXPECT_NE(outcome.error->find("certificate verify failed"), std::string::npos) << *outcome.error;
  EXPECT_TRUE(trusted.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(download));
}

// A body over the limit, and one cut short, leave no file behind.
TEST_F(HttpsClient, AGetThatFailsLeavesNoFile) {
  FakeHttps store;
  Answer short_body = Answer::with(200, std::string(1000, 'a'));
  short_body.declared_length = 5000;
  short_body.close_short = true;
  store.script({Answer::with(200, std::string(4097, 'a')), short_body});
  store.put_object("/chunky", std::string(64 * 1024, 'b'));
  https::Limits limits;
  limits.max_body_bytes = 4096;

  vorlent::test::write_bytes(download, "stale");
  const auto declared = get(store.url("/big"), limits);
  EXPECT_EQ(declared.failure, https::Failure::TooLarge);
  EXPECT_EQ(declared.error.value_or(""), "the answer's body is larger than 4096 bytes");
  EXPECT_FALSE(std::filesystem::exists(download));

  const auto cut = get(store.url("/cut"));
  EXPECT_EQ(cut.failure, https::Failure::Transfer) << cut.error.value_or("");
  EXPECT_FALSE(std::filesystem::exists(download));

  limits.max_body_bytes = 64 * 1024;
  const auto exact = get(store.url("/chunky"), limits);
  EXPECT_TRUE(exact.ok()) << exact.error.value_or("");
  EXPECT_EQ(std::filesystem::file_size(download), 64u * 1024);
}

// A server that goes quiet is left at the limits or when the token is cancelled; the socket is
// closed, so nothing waits on.
TEST_F(HttpsClient, LimitsAndCancellationEndAQuietServer) {
  vorlent::test::write_bytes(upload, bulk(10'000));
  FakeHttps store;
  Answer stalled = Answer::with(200, std::string(1000, 'a'));
  stalled.declared_length = 100'000;
  store.script({Answer::none(), stalled, Answer::none()});
  https::Limits limits;
  limits.total = 300ms;

  auto started = std::chrono::steady_clock::now();
  const auto silent = put(store.url("/b/1"), {}, limits);
  EXPECT_EQ(silent.failure, https::Failure::TimedOut);
  EXPECT_EQ(silent.error.value_or(""), "timed out after 300ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);

  const auto trickle = get(store.url("/b/2"), limits);
  EXPECT_EQ(trickle.failure, https::Failure::TimedOut);
  EXPECT_FALSE(std::filesystem::exists(download));

  vorlent::rt::CancellationToken cancel;
  std::thread stopper([cancel] {
    std::this_thread::sleep_for(200ms);
    cancel.cancel();
  });
  started = std::chrono::steady_clock::now();
  const auto cancelled = get(store.url("/b/3"), {}, cancel);
  stopper.join();
  EXPECT_EQ(cancelled.failure, https::Failure::Cancelled);
  EXPECT_EQ(cancelled.error.value_or(""), "cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(get(store.url("/b/4"), {}, cancel).failure, https::Failure::Cancelled);
}

// The head limit bounds the wait for an answer's head only: a server that never answers is
// left at it, one whose head comes in time is read to the end past it.
TEST_F(HttpsClient, TheHeadLimitEndsAServerThatNeverAnswers) {
  // A head a loaded machine still reads within the limit; the body comes after the limit.
  const auto head = vorlent::testing::limit_from_env("VORLENT_HTTPS_HEAD_LIMIT_MS", 2000ms);
  FakeHttps store;
  Answer slow_body = Answer::with(200, bulk(3 << 20));
  slow_body.body_delay = head + 500ms;
  store.script({Answer::none(), slow_body});
  https::Limits limits;
  limits.head = head;
  const auto started = std::chrono::steady_clock::now();
  const auto silent = get(store.url("/b/1"), limits);
  EXPECT_EQ(silent.failure, https::Failure::TimedOut);
  EXPECT_EQ(silent.error.value_or(""), "timed out after " + vorlent::net::limit_text(head) + " waiting for the answer");
  EXPECT_LT(std::chrono::steady_clock::now() - started, head + 30s);

  const auto fetched = get(store.url("/b/2"), limits);
  ASSERT_TRUE(fetched.ok()) << *fetched.error;
  EXPECT_EQ(fetched.answer.body_bytes, 3u << 20);
}

// On a worker the transfer runs on the worker's own thread, without a strand: the same
// transfer and the same stop.
TEST_F(HttpsClient, RunsOnAWorker) {
  FakeHttps store;
  store.script({Answer::with(200, bulk(50'000)), Answer::none()});
  vorlent::rt::Workers workers(1);
  workers.start();
  auto on_worker = [&](boost::asio::awaitable<https::Outcome> op) {
    return boost::asio::co_spawn(workers.context(0), std::move(op), boost::asio::use_future).get();
  };
  const auto fetched = on_worker(https::get_to_file(store.url("/bulk/1"), {}, download, {}, {}));
  ASSERT_TRUE(fetched.ok()) << *fetched.error;
  EXPECT_EQ(vorlent::test::read_bytes(download), bulk(50'000));

  vorlent::rt::CancellationToken cancel;
  std::thread stopper([cancel] {
    std::this_thread::sleep_for(200ms);
    cancel.cancel();
  });
  const auto cancelled = on_worker(https::get_to_file(store.url("/bulk/2"), {}, download, {}, cancel));
  stopper.join();
  EXPECT_EQ(cancelled.failure, https::Failure::Cancelled);
  EXPECT_FALSE(std::filesystem::exists(download));
  workers.stop();
}

// A peer that takes the TCP connection but never answers the handshake is left at the connect
// limit.
TEST_F(HttpsClient, TheConnectLimitCoversTheHandshake) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  https::Limits limits;
  limits.connect = 300ms;
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = get("https://127.0.0.1:" + port + "/x", limits);
  ::close(fd);
  EXPECT_EQ(outcome.failure, https::Failure::TimedOut);
  EXPECT_EQ(outcome.error.value_or(""), "timed out after 300ms connecting to 127.0.0.1:" + port);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

}  // namespace

namespace {

// Retry-After as seconds or as an HTTP date, read against a fixed "now".
TEST(RetryAfter, SecondsOrAnHttpDate) {
  using std::chrono::seconds;
  // Sun, 06 Nov 1994 08:49:37 GMT
  const auto now = std::chrono::system_clock::time_point(seconds(784111777));
  struct Case {
    const char* value;
    std::optional<seconds> wait;
  };
  const Case cases[] = {
      {"120", seconds(120)},
      {" 0 ", seconds(0)},
      {"99999999999999999999999", seconds(std::int64_t{1} << 40)},
      {"Sun, 06 Nov 1994 08:50:37 GMT", seconds(60)},
      {"Sun, 06 Nov 1994 08:49:37 GMT", seconds(0)},
      {"Sat, 05 Nov 1994 08:49:37 GMT", seconds(0)},  // past: no wait
      {"Mon, 01 Jan 2001 00:00:00 GMT", seconds(978307200 - 784111777)},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:5/:37 GMT", std::nullopt},  // a byte below '0' is no digit
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(https::parse_retry_after(c.value, now), c.wait) << c.value;
  }
}

}  // namespace
