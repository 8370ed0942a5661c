// The cloud link over wss: the test cloud behind a TLS front (socat) that shows a certificate
// for "localhost" only, issued for this test and trusted through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud.hpp"
#include "ws/client.hpp"
#include "ws/harness.hpp"

namespace {

namespace json = boost::json;
using vorlent::test::ChildProcess;
using vorlent::test::TempDir;
using vorlent::testing::Runtime;
using vorlent::testing::TestCloud;
using vorlent::ws::WsClient;
using vorlent::ws::WsError;
using namespace std::chrono_literals;

// A free port on 127.0.0.1 for the TLS front to listen on.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// TLS on 127.0.0.1 in front of the test cloud's plain WebSocket port.
struct TlsCloud {
  TestCloud cloud;
  TempDir dir;
  std::uint16_t port = 0;
  std::unique_ptr<ChildProcess> front;

  TlsCloud() {
    const auto cert = dir / "cert.pem";
    const auto key = dir / "key.pem";
    const std::string make_cert =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost -keyout '" + key.string() + "' -out '" + cert.string() + "' 2>/dev/null";
    if (std::system(make_cert.c_str()) != 0) throw std::runtime_error("openssl could not make the certificate");
    ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
    port = free_port();
    const std::string listen = "OPENSSL-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,cert=" +
                               cert.string() + ",key=" + key.string() + ",verify=0";
    const std::string to = "TCP:127.0.0.1:" + std::to_string(cloud.port());
    front = std::make_unique<ChildProcess>("/usr/bin/socat", std::vector<std::string>{"-d", "-d", listen, to},
                                           ChildProcess::Env{{"PATH", "/usr/bin:/bin"}});
    if (!front->wait_stderr("listening on", 10s)) throw std::runtime_error("the TLS front did not start");
  }

  std::string url(const std::string& host) const { return "wss://" + host + ":" + std::to_string(port) + "/cable"; }
};

boost::system::result<std::shared_ptr<WsClient>, vorlent::ws::WsError> connect(
    Runtime& rt, const std::string& url, std::chrono::milliseconds step = 5000ms) {
  WsClient::Options options;
  options.step_limit = step;
  return rt.run(WsClient::connect(url, "key", "TCPServerChannel", {{"endpoint_id", "e-1"}}, std::nullopt, nullptr,
                                  options));
}

// Over TLS the link subscribes, gets replies, answers the cloud's pings, and its batched
// frames arrive whole and in order.
TEST(Tls, TheLinkRunsOverVerifiedTls) {
  TlsCloud tls;
  Runtime rt;
  auto r = connect(rt, tls.url("localhost"));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  auto client = *r;
  ASSERT_TRUE(tls.cloud.wait_action("refresh_broadcast_token", 5s));
  EXPECT_EQ(tls.cloud.upgrade_targets().at(0), "/cable?license_key=key");

  tls.cloud.reply("lookup", json::object{{"found", true}});
  auto answer = rt.run(client->request_within("lookup", json::object{{"id", 7}}, 5000ms));
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  EXPECT_EQ(json::serialize(*answer), R"({"found":true})");

  constexpr int kRounds = 5;
  constexpr int kPerRound = 40;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) {
      const int n = round * kPerRound + i;
      // Sizes on both sides of the 4 KiB masking buffer and of a 16 KiB TLS record.
      client->fire_and_forget("burst", json::object{{"n", n}, {"pad", std::string(static_cast<std::size_t>(n % 5) * 5000, 'x')}});
    }
    tls.cloud.ping_control("p" + std::to_string(round));
    ASSERT_TRUE(tls.cloud.wait_pongs(static_cast<std::size_t>(round) + 1, 5s)) << round;
  }
  auto is_burst = [](const TestCloud::Frame& f) { return f.text.find(R"(\"action\":\"burst\")") != std::string::npos; };
  ASSERT_TRUE(tls.cloud.wait_count(is_burst, kRounds * kPerRound, 10s));
  int next = 0;
  for (const auto& f : tls.cloud.frames()) {
    if (!is_burst(f)) continue;
    auto data = json::parse(json::parse(f.text).as_object().at("data").as_string()).as_object();
    ASSERT_EQ(data.at("n").as_int64(), next);
    EXPECT_EQ(data.at("pad").as_string().size(), static_cast<std::size_t>(next % 5) * 5000);
    ++next;
  }
  EXPECT_EQ(next, kRounds * kPerRound);
  EXPECT_EQ(tls.cloud.pongs().size(), static_cast<std::size_t>(kRounds));
  EXPECT_FALSE(client->cancel().is_cancelled());
}

// The certificate must name the host the URL names: one for "localhost" is refused for
// 127.0.0.1, though the same CA issued it.
TEST(Tls, ACertificateForAnotherHostIsRefused) {
  TlsCloud tls;
  Runtime rt;
  auto r = connect(rt, tls.url("127.0.0.1"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_offline()) << r.error().to_string();
  EXPECT_NE(r.error().to_string().find("TLS handshake with 127.0.0.1"), std::string::npos) << r.error().to_string();
  EXPECT_EQ(tls.cloud.upgrade_targets().size(), 0u);
}

// A link the cloud ends with a close frame goes through the TLS close and is reported as
// over; one the cloud leaves silent ends at the step limit.
TEST(Tls, CloseFrameAndStepLimit) {
  struct Case {
    const char* name;
    std::function<void(TestCloud&)> setup;
    WsError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"closed after the welcome", [](TestCloud& c) { c.set_greeting({R"({"type":"welcome"})"}, true); },
       WsError::Kind::Disconnected, "websocket disconnected"},
      {"silent after the upgrade", [](TestCloud& c) { c.set_greeting({}); }, WsError::Kind::Connect,
       "timed out after 300ms waiting for the welcome"},
  };
  Runtime rt;
  for (const auto& c : cases) {
    TlsCloud tls;
    c.setup(tls.cloud);
    auto r = connect(rt, tls.url("localhost"), 300ms);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().to_string();
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << c.name << ": " << r.error().to_string();
  }
}

}  // namespace
