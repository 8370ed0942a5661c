/*
 * Exercises the WebSocket client's connect path against a local test cloud: the URL it builds, the
 * subscribe and token-request frames it sends, the handshake errors it returns, the options set on
 * its socket, and the same link carried over TLS. Each test builds a TestCloud, may reconfigure
 * its greeting, subscription or subprotocol answer, then runs WsClient::connect to completion on a
 * Runtime and inspects both the result and what the cloud recorded. Several tests also check that
 * neither the license key nor the broadcast token shows up in errors or logs. The TLS tests put a
 * socat process in front of the cloud's plain port, using a certificate made at test time.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <future>
#include <thread>

#include "net/http_target.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud.hpp"
#include "ws/client.hpp"
#include "ws/harness.hpp"

namespace {

namespace json = boost::json;
using vorlent::test::ChildProcess;
using vorlent::test::TempDir;
using vorlent::testing::LogCapture;
using vorlent::testing::Runtime;
using vorlent::testing::TestCloud;
using vorlent::ws::WsClient;
using vorlent::ws::WsError;
using namespace std::chrono_literals;

using Result = boost::system::result<std::shared_ptr<WsClient>, WsError>;

// Key used by every WsClient::connect call here; its '&' and space must be percent-encoded in the
// upgrade target, and its word "secret" is what the leak checks search errors and logs for.
constexpr const char* kKey = "k3y&secret value";

// Runs one connect to completion on rt and returns its result; by default it subscribes to
// TCPServerChannel with endpoint_id 42, passes no earlier broadcast channel (std::nullopt) and no
// hub (nullptr), and bounds each handshake step by step, 2000 ms unless a test chooses another
// limit.
Result connect(Runtime& rt, const std::string& url, std::string channel = "TCPServerChannel",
               vorlent::ws::protocol::Params params = {{"endpoint_id", "42"}},
               std::chrono::milliseconds step = 2000ms) {
  WsClient::Options options;
  options.step_limit = step;
  return rt.run(WsClient::connect(url, kKey, std::move(channel), std::move(params), std::nullopt,
                                  nullptr, options));
}

// The key is appended as the license_key query value with reserved characters percent-encoded and
// -_.~ left as they are; non-ASCII bytes are encoded one byte at a time, an empty key still yields
// the parameter, and a base that already has a query gets '&' rather than '?'.
TEST(CableUrl, LicenseKeyIsPercentEncodedAsQueryValue) {
  struct Case {
    const char* base;
    const char* key;
    const char* expected;
  };
  const Case cases[] = {
      {"ws://192.0.2.10:8080/cable", "abcXYZ019", "ws://192.0.2.10:8080/cable?license_key=abcXYZ019"},
      {"ws://192.0.2.10:8080/cable", "", "ws://192.0.2.10:8080/cable?license_key="},
      {"ws://h/cable", "a&b c=d/e+f", "ws://h/cable?license_key=a%26b%20c%3Dd%2Fe%2Bf"},
      {"ws://h/cable", "caf\xC3\xA9-_.~", "ws://h/cable?license_key=caf%C3%A9-_.~"},
      {"ws://192.0.2.10/cable?x=1", "k", "ws://192.0.2.10/cable?x=1&license_key=k"},
  };
  // Streaming c.key makes a failing case name itself.
  for (const auto& c : cases) EXPECT_EQ(WsClient::cable_url(c.base, c.key), c.expected) << c.key;
}

// One upgrade request, a subscribe frame followed by one refresh_broadcast_token message, and the
// cloud's reply published as the current token.
TEST(Connect, SubscribesAsksForTokenAndPublishesIt) {
  TestCloud cloud;
  Runtime rt;
  auto r = connect(rt, cloud.url());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  auto client = *r;

  // The upgrade request: the encoded key in the query, exactly one subprotocol header.
  ASSERT_EQ(cloud.upgrade_targets().size(), 1u);
  // '&' becomes %26 and the space %20, so the whole key stays a single query value.
  EXPECT_EQ(cloud.upgrade_targets()[0], "/cable?license_key=k3y%26secret%20value");
  EXPECT_EQ(cloud.requested_subprotocols(), std::vector<std::string>{"actioncable-v1-ext-json"});

  // First the subscription, then one token request carrying the echoed identifier.
  auto refresh = cloud.wait_action("refresh_broadcast_token", 5s);
  ASSERT_TRUE(refresh);
  const auto frames = cloud.frames();
  ASSERT_GE(frames.size(), 2u);
  // The identifier is the channel params serialized to JSON and then embedded as a string, so its
  // quotes appear escaped; channel comes first, then the params.
  EXPECT_EQ(frames[0].text,
            R"({"command":"subscribe","identifier":"{\"channel\":\"TCPServerChannel\",\"endpoint_id\":\"42\"}"})");
  // identifier() returns the same JSON without the outer escaping.
  EXPECT_EQ(client->identifier(), R"({"channel":"TCPServerChannel","endpoint_id":"42"})");
  const std::string cid{refresh->at("correlation_id").as_string()};
  // Only the length is pinned because the id is generated per request; the exact value comes from
  // what the cloud received.
  EXPECT_EQ(cid.size(), 36u);
  // data is also JSON inside a string, with correlation_id before action.
  EXPECT_EQ(frames[1].text,
            R"({"command":"message","identifier":"{\"channel\":\"TCPServerChannel\",\"endpoint_id\":\"42\"}","data":"{\"correlation_id\":\")" +
                cid + R"(\",\"action\":\"refresh_broadcast_token\"}"})");

  // The cloud's answer becomes the current token.
  auto rx = client->broadcast().token_rx;
  // borrow() gives the current optional token and changed() suspends until the next update, so the
  // loop ends on the first non-empty value even if it was published before the wait began.
  auto token = rt.run([&]() -> boost::asio::awaitable<std::optional<vorlent::Token>> {
    while (!rx.borrow()) co_await rx.changed();
    co_return rx.borrow();
  }());
  ASSERT_TRUE(token);
  EXPECT_EQ(token->token, "test-token-1");
  EXPECT_EQ(token->expires_in, 3600u);
  // A successful connect leaves the client's cancel token untriggered.
  EXPECT_FALSE(client->cancel().is_cancelled());
}

// Params enter the identifier in the order given, not sorted: connector_id stays ahead of
// app_version.
TEST(Connect, SupervisorChannelParamsInOrder) {
  TestCloud cloud;
  Runtime rt;
  auto r = connect(rt, cloud.url(), "TCPSupervisorChannel",
                   {{"connector_id", "c1"}, {"app_version", "v3.0.0-rc1"}});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(cloud.frames().at(0).text,
            R"({"command":"subscribe","identifier":"{\"channel\":\"TCPSupervisorChannel\",\"connector_id\":\"c1\",\"app_version\":\"v3.0.0-rc1\"}"})");
}

TEST(Connect, PingBeforeWelcomeAndBeforeConfirmationIsAnsweredDirectly) {
  TestCloud cloud;
  // A ping before the welcome, two empty-ish frames, a non-JSON frame, the welcome, then a ping
  // before the confirmation; connect must skip the junk and answer both pings.
  cloud.set_greeting({R"({"type":"ping","message":1700000000})", "", "not json", "  ",
                      R"({"type":"welcome"})", R"({"type":"ping","message":1})"});
  Runtime rt;
  auto r = connect(rt, cloud.url());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  auto is_pong = [](const TestCloud::Frame& f) { return f.text == R"({"command":"pong"})"; };
  // The second pong went out before the confirmation was read; the server may record it later.
  EXPECT_TRUE(cloud.wait_count(is_pong, 2, 5s));
  // The pause lets any extra pong arrive, so the exact count of two also catches a ping answered
  // twice.
  std::this_thread::sleep_for(100ms);
  int pongs = 0;
  for (const auto& f : cloud.frames()) pongs += is_pong(f);
  EXPECT_EQ(pongs, 2);
}

// Each case breaks the handshake at one point and checks the error kind, that the text contains
// the expected part, that it never contains the key, and that the attempt ends within one step
// limit plus 5 s.
TEST(Connect, HandshakeFailures) {
  // Each step before the one a case leaves silent must end within it: a limit a loaded
  // machine (or the sanitizer build) finishes a loopback step within.
  const auto step = vorlent::testing::limit_from_env("VORLENT_WS_STEP_LIMIT_MS", 3000ms);
  struct Case {
    const char* name;
    std::function<void(TestCloud&)> setup;
    WsError::Kind kind;
    std::string text;  // display text, or a part of it for connect errors
  };
  // Protocol errors quote the received type as Some(..) or None; a first message that is not an
  // object has no type, hence None.
  const Case cases[] = {
      {"disconnect instead of welcome",
       [](TestCloud& c) { c.set_greeting({R"({"type":"disconnect","reason":"unauthorized"})"}); },
       WsError::Kind::Protocol, R"(websocket protocol error: expected welcome, got Some("disconnect"))"},
      {"first message not an object",
       [](TestCloud& c) { c.set_greeting({"42"}); }, WsError::Kind::Protocol,
       "websocket protocol error: expected welcome, got None"},
      {"closed after the upgrade", [](TestCloud& c) { c.set_greeting({}, true); },
       WsError::Kind::Disconnected, "websocket disconnected"},
      {"closed after the welcome",
       [](TestCloud& c) { c.set_greeting({R"({"type":"welcome"})"}, true); },
       WsError::Kind::Disconnected, "websocket disconnected"},
      {"rejected", [](TestCloud& c) { c.set_subscription(TestCloud::Subscription::Reject); },
       WsError::Kind::Protocol, "websocket protocol error: subscription to TCPServerChannel rejected"},
      {"channel message before the confirmation",
       [](TestCloud& c) {
         // A message with an identifier but no type counts as None where the confirmation is
         // expected.
         c.set_greeting({R"({"type":"welcome"})", R"({"identifier":"x","message":{"a":1}})"});
       },
       WsError::Kind::Protocol, "websocket protocol error: expected confirm_subscription, got None"},
      {"no subprotocol in the answer",
       [](TestCloud& c) { c.set_subprotocol(TestCloud::Subprotocol::Omit); },
       WsError::Kind::Connect, "did not accept the subprotocol actioncable-v1-ext-json"},
      {"another subprotocol in the answer",
       [](TestCloud& c) { c.set_subprotocol(TestCloud::Subprotocol::Other); },
       WsError::Kind::Connect, "did not accept the subprotocol actioncable-v1-ext-json"},
      {"silent before the upgrade answer", [](TestCloud& c) { c.set_silent_upgrade(true); },
       WsError::Kind::Connect, "timed out after " + vorlent::net::limit_text(step) + " in the WebSocket upgrade"},
      {"silent after the upgrade", [](TestCloud& c) { c.set_greeting({}); },
       WsError::Kind::Connect, "timed out after " + vorlent::net::limit_text(step) + " waiting for the welcome"},
      {"silent after the subscription",
       [](TestCloud& c) { c.set_subscription(TestCloud::Subscription::Silent); },
       WsError::Kind::Connect, "timed out after " + vorlent::net::limit_text(step) + " waiting for the subscription confirmation"},
  };
  // One Runtime serves every case; each case gets a fresh cloud so setup does not carry over.
  Runtime rt;
  for (const auto& c : cases) {
    TestCloud cloud;
    c.setup(cloud);
    const auto start = std::chrono::steady_clock::now();
    // The same step is given to the client and built into the expected timeout text, so both name
    // the same limit.
    auto r = connect(rt, cloud.url(), "TCPServerChannel", {{"endpoint_id", "42"}}, step);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().to_string();
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos)
        << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r.error().to_string().find("secret"), std::string::npos) << c.name;
    // A silent step must end at its limit rather than hang; the 5 s margin covers the steps that
    // finish normally before it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, step + 5s) << c.name;
  }
}

// A name server that never answers: the lookup is abandoned at the step limit.
TEST(Connect, AHangingNameLookupIsBoundedByTheStepLimit) {
  Runtime rt;
  WsClient::Options options;
  options.step_limit = 300ms;
  // The lookup answers only once the connect has given up on it.
  std::promise<void> answer;
  // The injected resolver blocks until the promise is set, so connect can only finish by
  // abandoning the lookup at the 300 ms limit.
  options.lookup = [answered = answer.get_future().share()](const std::string&,
                                                            const std::string&) -> vorlent::net::LookupResult {
    answered.wait();
    // Once released it fails with host_unreachable, after connect has already returned its
    // timeout.
    return boost::system::errc::make_error_code(boost::system::errc::host_unreachable);
  };
  // Declared after answer, so it is destroyed first and sets the value while the promise still
  // exists, releasing the blocked lookup even when an assertion returns early.
  struct Answer {
    std::promise<void>& answer;
    ~Answer() { answer.set_value(); }
  } const answer_at_end{answer};
  auto r = rt.run(WsClient::connect("ws://cloud.invalid:1/cable", kKey, "TCPServerChannel", {{"endpoint_id", "42"}},
                                    std::nullopt, nullptr, options));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), WsError::Kind::Connect);
  // The text names the limit and the host being resolved.
  EXPECT_NE(r.error().to_string().find("timed out after 300ms resolving cloud.invalid"), std::string::npos)
      << r.error().to_string();
}

// The options of this process's sockets connected to `port` (the link's end, not the
// cloud's), each read back with getsockopt.
struct LinkSocketOptions {
  // Raw getsockopt results; -1 means the read failed.
  int keepalive, idle, interval, count, nodelay;
};
// Scans this process's descriptors through /proc/self/fd and keeps IPv4 sockets whose peer port is
// port; descriptors that are not connected sockets fail getpeername and are skipped.
std::vector<LinkSocketOptions> link_sockets_to(unsigned short port) {
  std::vector<LinkSocketOptions> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // Entry names under /proc/self/fd are descriptor numbers.
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
    // The cloud's accepted socket has the client's ephemeral port as peer, so only the client end
    // matches.
    if (ntohs(peer.sin_port) != port) continue;  // the cloud's own end, or another socket
    auto option = [fd](int level, int name) {
      // v keeps -1 if getsockopt fails, so a failed read is visible instead of a stale value.
      int v = -1;
      socklen_t l = sizeof v;
      ::getsockopt(fd, level, name, &v, &l);
      return v;
    };
    found.push_back({option(SOL_SOCKET, SO_KEEPALIVE), option(IPPROTO_TCP, TCP_KEEPIDLE),
                     option(IPPROTO_TCP, TCP_KEEPINTVL), option(IPPROTO_TCP, TCP_KEEPCNT),
                     option(IPPROTO_TCP, TCP_NODELAY)});
  }
  return found;
}

// The link's socket probes a silent cloud (keep-alive on, 30 s idle, every 10 s, 3
// probes) and sends each frame at once: a frame written in two parts does not wait for
// the cloud's delayed acknowledgement of the first (TCP_NODELAY).
TEST(Connect, TheCloudSocketUsesKeepAliveAndNoDelay) {
  Runtime rt;
  TestCloud cloud;
  auto r = connect(rt, cloud.url());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // Exactly one socket must lead to the cloud, the client's link.
  const auto found = link_sockets_to(cloud.port());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].keepalive, 1);
  // Idle and interval are in seconds; count is how many unanswered probes end the connection.
  EXPECT_EQ(found[0].idle, 30);
  EXPECT_EQ(found[0].interval, 10);
  EXPECT_EQ(found[0].count, 3);
  EXPECT_EQ(found[0].nodelay, 1);
  (*r)->cancel().cancel();
}

// Wrong scheme, TLS against a plain server, a closed port, an unparsable string and an
// unresolvable host: each must fail as a Connect error quoting neither the key nor the license_key
// parameter, so the encoded URL never appears.
TEST(Connect, UnusableUrlsFailWithoutQuotingTheKey) {
  // A port nobody listens on.
  boost::asio::io_context io;
  // Port 0 lets the kernel pick a free port; closing the acceptor leaves it with no listener.
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = a.local_endpoint().port();
  a.close();
  TestCloud plain;
  Runtime rt;
  const std::string urls[] = {
      "http://127.0.0.1/cable",
      fmt::format("wss://127.0.0.1:{}/cable", plain.port()),  // TLS against a plain server
      fmt::format("ws://127.0.0.1:{}/cable", port),
      "not a url at all",
      "ws://no-such-host.invalid/cable",
  };
  for (const auto& url : urls) {
    auto r = connect(rt, url, "TCPServerChannel", {{"endpoint_id", "42"}}, 3000ms);
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error().kind(), WsError::Kind::Connect) << url << ": " << r.error().to_string();
    EXPECT_EQ(r.error().to_string().find("secret"), std::string::npos) << r.error().to_string();
    EXPECT_EQ(r.error().to_string().find("license_key"), std::string::npos) << r.error().to_string();
  }
}

// Later frames carry the identifier from the confirmation, not the one sent: with no identifier in
// the confirmation, identifier() is empty and so is the register_pid frame's.
TEST(Connect, ConfirmationIdentifierIsWhatLaterFramesCarry) {
  struct Case {
    TestCloud::ConfirmIdentifier mode;
    std::string custom;
    std::string expected;
  };
  const Case cases[] = {
      {TestCloud::ConfirmIdentifier::None, "", ""},
      {TestCloud::ConfirmIdentifier::Custom, R"({"channel":"Other"})", R"({"channel":"Other"})"},
  };
  Runtime rt;
  for (const auto& c : cases) {
    TestCloud cloud;
    cloud.set_confirm_identifier(c.mode, c.custom);
    auto r = connect(rt, cloud.url());
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ((*r)->identifier(), c.expected);
    (*r)->register_pid("42", 4242);
    auto f = cloud.wait_frame(
        [](const TestCloud::Frame& f) { return f.text.find("register_pid") != std::string::npos; }, 5s);
    ASSERT_TRUE(f);
    auto frame = json::parse(f->text).as_object();
    EXPECT_EQ(frame.at("identifier").as_string(), c.expected);
    // endpoint_id as a string, pid as a number, action last.
    EXPECT_EQ(frame.at("data").as_string(), R"({"endpoint_id":"42","pid":4242,"action":"register_pid"})");
  }
}

TEST(Connect, ReconnectKeepsBroadcastChannelAndAsksForANewToken) {
  TestCloud cloud;
  Runtime rt;
  auto first = connect(rt, cloud.url());
  ASSERT_TRUE(first.has_value());
  // The first client's broadcast channel and hub are kept to hand to the second connect.
  auto channel = (*first)->broadcast();
  auto hub = (*first)->bidi_hub();
  ASSERT_TRUE(cloud.wait_action("refresh_broadcast_token", 5s));
  cloud.drop_connections();
  // Dropping the cloud's connections must trigger the first client's cancel token; waiting for it
  // keeps the two links from overlapping.
  rt.run([&]() -> boost::asio::awaitable<void> { co_await (*first)->cancel().cancelled(); }());

  // The second link's token request gets no answer, so any token read afterwards can only be the
  // one kept from the first link.
  cloud.on("refresh_broadcast_token", [](const json::object&) { return TestCloud::Reply::drop(); });
  auto second = rt.run(WsClient::connect(cloud.url(), kKey, "TCPServerChannel",
                                         {{"endpoint_id", "42"}}, channel, hub));
  ASSERT_TRUE(second.has_value());
  // The second client reuses the hub it was given.
  EXPECT_EQ((*second)->bidi_hub(), hub);
  ASSERT_TRUE(cloud.wait_action("refresh_broadcast_token", 5s, 1));
  // The token from before the reconnect is still current.
  auto current = (*second)->broadcast().token_rx.borrow();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->token, "test-token-1");
}

TEST(Connect, LogsNeitherLicenseKeyNorToken) {
  LogCapture log;
  TestCloud cloud;
  Runtime rt;
  auto r = connect(rt, cloud.url());
  ASSERT_TRUE(r.has_value());
  // The cloud's token answer carries action broadcast_token; once it is logged, the token has
  // passed through the logger.
  ASSERT_TRUE(log.wait_for(R"("action":"broadcast_token")"));
  (*r)->fire_and_forget("report", json::object{{"license_key", kKey}});
  // The outgoing report holds the key in its payload, so it must be logged with the key hidden.
  ASSERT_TRUE(log.wait_for("-> {\"command\":\"message\""));
  const std::string text = log.text();
  // Inbound frames are logged with a "<- " prefix, so logging is active and the absence checks
  // below mean something.
  EXPECT_NE(text.find("<- "), std::string::npos) << text;
  EXPECT_EQ(text.find("test-token-1"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

// A free port on 127.0.0.1 for the TLS front to listen on.
std::uint16_t free_port() {
  // Binding to port 0 on loopback makes the kernel choose a port; getsockname reads which one.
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

// TLS on 127.0.0.1 in front of the test cloud's plain WebSocket port, showing a certificate
// for "localhost" only, made for the test and trusted through SSL_CERT_FILE.
struct TlsCloud {
  // Declared first, so it exists before the front needs its port and is destroyed after the socat
  // process.
  TestCloud cloud;
  // Holds the certificate and key files.
  TempDir dir;
  std::uint16_t port = 0;
  std::unique_ptr<ChildProcess> front;

  TlsCloud() {
    const auto cert = dir / "cert.pem";
    const auto key = dir / "key.pem";
    // A self-signed P-256 certificate valid two days, naming localhost in both CN and
    // subjectAltName, with an unencrypted key; openssl's stderr is discarded.
    const std::string make_cert =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost -keyout '" + key.string() + "' -out '" + cert.string() + "' 2>/dev/null";
    if (std::system(make_cert.c_str()) != 0) throw std::runtime_error("openssl could not make the certificate");
    ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
    port = free_port();
    // socat terminates TLS on port with fork, so each connection gets its own child forwarding
    // plain bytes to the cloud; verify=0 asks for no client certificate.
    const std::string listen = "OPENSSL-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,cert=" +
                               cert.string() + ",key=" + key.string() + ",verify=0";
    const std::string to = "TCP:127.0.0.1:" + std::to_string(cloud.port());
    // -d -d raises socat's logging so its "listening on" notice reaches stderr.
    front = std::make_unique<ChildProcess>("/usr/bin/socat", std::vector<std::string>{"-d", "-d", listen, to},
                                           ChildProcess::Env{{"PATH", "/usr/bin:/bin"}});
    // Waits up to 10 s for socat to listen before any client connects.
    if (!front->wait_stderr("listening on", 10s)) throw std::runtime_error("the TLS front did not start");
  }

  // host picks the name the client checks the certificate against; the port is always the front's.
  std::string url(const std::string& host) const { return "wss://" + host + ":" + std::to_string(port) + "/cable"; }
};

// Over TLS the link subscribes, gets replies, answers the cloud's pings, and its batched
// frames arrive whole and in order.
TEST(Tls, TheLinkRunsOverVerifiedTls) {
  TlsCloud tls;
  Runtime rt;
  auto r = connect(rt, tls.url("localhost"));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  auto client = *r;
  ASSERT_TRUE(tls.cloud.wait_action("refresh_broadcast_token", 5s));
  EXPECT_EQ(tls.cloud.upgrade_targets().at(0), "/cable?license_key=k3y%26secret%20value");
  // The link socket here leads to the TLS front, not to the cloud.
  const auto sockets = link_sockets_to(static_cast<unsigned short>(tls.port));
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_EQ(sockets[0].nodelay, 1);

  // The cloud answers the next lookup with found:true, which request_within returns as the reply
  // data.
  tls.cloud.reply("lookup", json::object{{"found", true}});
  auto answer = rt.run(client->request_within("lookup", json::object{{"id", 7}}, 5000ms));
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  EXPECT_EQ(json::serialize(*answer), R"({"found":true})");

  // 200 frames in 5 rounds; after each round a ping must get its pong while data writes are still
  // queued.
  constexpr int kRounds = 5;
  constexpr int kPerRound = 40;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) {
      const int n = round * kPerRound + i;
      // Sizes on both sides of the 4 KiB masking buffer and of a 16 KiB TLS record.
      client->fire_and_forget("burst", json::object{{"n", n}, {"pad", std::string(static_cast<std::size_t>(n % 5) * 5000, 'x')}});
    }
    // wait_pongs(round + 1) counts every pong so far, so each round needs one new pong.
    tls.cloud.ping_control("p" + std::to_string(round));
    ASSERT_TRUE(tls.cloud.wait_pongs(static_cast<std::size_t>(round) + 1, 5s)) << round;
  }
  // The action sits inside the data string, so the match uses the escaped quotes.
  auto is_burst = [](const TestCloud::Frame& f) { return f.text.find(R"(\"action\":\"burst\")") != std::string::npos; };
  ASSERT_TRUE(tls.cloud.wait_count(is_burst, kRounds * kPerRound, 10s));
  // Frames must arrive in send order with full pads: n = 7 has 7 % 5 * 5000 = 10000 bytes.
  int next = 0;
  for (const auto& f : tls.cloud.frames()) {
    if (!is_burst(f)) continue;
    auto data = json::parse(json::parse(f.text).as_object().at("data").as_string()).as_object();
    ASSERT_EQ(data.at("n").as_int64(), next);
    EXPECT_EQ(data.at("pad").as_string().size(), static_cast<std::size_t>(next % 5) * 5000);
    ++next;
  }
  EXPECT_EQ(next, kRounds * kPerRound);
  // One pong per ping, no more.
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
  // No upgrade reached the cloud, so the target with the key was never sent.
  EXPECT_EQ(tls.cloud.upgrade_targets().size(), 0u);
}

// A link the cloud ends with a close frame goes through the TLS close and is reported as
// over; one the cloud leaves silent ends at the step limit.
TEST(Tls, CloseFrameAndStepLimit) {
  // The TLS handshake is a step too: the limit is one a loaded machine finishes it within.
  const auto step = vorlent::testing::limit_from_env("VORLENT_WS_STEP_LIMIT_MS", 3000ms);
  struct Case {
    const char* name;
    std::function<void(TestCloud&)> setup;
    WsError::Kind kind;
    std::string text;
  };
  // A close after the welcome must surface as Disconnected once the TLS close completes; silence
  // after the upgrade must end at the step limit.
  const Case cases[] = {
      {"closed after the welcome", [](TestCloud& c) { c.set_greeting({R"({"type":"welcome"})"}, true); },
       WsError::Kind::Disconnected, "websocket disconnected"},
      {"silent after the upgrade", [](TestCloud& c) { c.set_greeting({}); }, WsError::Kind::Connect,
       "timed out after " + vorlent::net::limit_text(step) + " waiting for the welcome"},
  };
  Runtime rt;
  for (const auto& c : cases) {
    // A fresh TLS front and cloud per case, so one case's greeting does not leak into the next.
    TlsCloud tls;
    c.setup(tls.cloud);
    auto r = connect(rt, tls.url("localhost"), "TCPServerChannel", {{"endpoint_id", "42"}}, step);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().to_string();
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << c.name << ": " << r.error().to_string();
  }
}

}  // namespace
