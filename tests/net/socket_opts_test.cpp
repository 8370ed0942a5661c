/*
 * Checks socket_opts::apply, which sets TCP_NODELAY and SO_KEEPALIVE on an accepted socket from
 * two optional setting strings, and checks how its errors read. Any word other than exactly
 * "enabled" or "disabled", or a missing setting, leaves that option as it was. A failed setsockopt
 * returns an error that names the option and the value tried, and a Connection's
 * apply_socket_options reports the same text as an Io error.
 */
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <optional>
#include <string>

#include "backend.hpp"
#include "config/live.hpp"
#include "logging.hpp"
#include "net/connection.hpp"
#include "net/socket_opts.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using vorlent::net::socket_opts::apply;

// Only the accepted server socket is configured and read back; the client just completes the
// connection.
struct LoopbackPair {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  tcp::socket client{io};
  tcp::socket server{io};
  LoopbackPair() {
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
};

// Folds the read-back value to 0 or 1, since an enabled option may read as any nonzero value. A
// failing getsockopt fails the test.
int get(tcp::socket& s, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(s.native_handle(), level, name, &v, &len), 0);
  return v != 0 ? 1 : 0;
}

TEST(SocketOpts, SetsOnlyExactSwitchWords) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt nodelay, keepalive;
    int start_nodelay, start_keepalive;  // written before apply
    int want_nodelay, want_keepalive;
  };
  // Each row seeds start values that differ from what an exact word would set where that matters.
  // So a word that must change nothing, such as "ENABLED", "yes", "" or a word with spaces, shows
  // up as the start value kept, as does a missing setting.
  const Case cases[] = {
      {"enabled", std::nullopt, 0, 0, 1, 0},
      {"enabled", std::nullopt, 0, 1, 1, 1},  // keep-alive keeps the system's value
      {"disabled", "disabled", 1, 1, 0, 0},
      {std::nullopt, "enabled", 0, 0, 0, 1},
      {"ENABLED", "Enabled", 0, 0, 0, 0},
      {"yes", "true", 1, 1, 1, 1},
      {"", "1", 0, 1, 0, 1},
      {"enabled ", " disabled", 0, 1, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nodelay.value_or("(none)") + " / " + c.keepalive.value_or("(none)"));
    LoopbackPair p;
    // Seeding both options first makes an untouched option read back as its seeded value rather
    // than the system default.
    p.server.set_option(tcp::no_delay(c.start_nodelay != 0));
    p.server.set_option(asio::socket_base::keep_alive(c.start_keepalive != 0));
    auto r = apply(p.server, c.nodelay, c.keepalive);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(get(p.server, IPPROTO_TCP, TCP_NODELAY), c.want_nodelay);
    EXPECT_EQ(get(p.server, SOL_SOCKET, SO_KEEPALIVE), c.want_keepalive);
  }
}

TEST(SocketOpts, FailureNamesTheSettingTried) {
  struct Case { const char* nodelay; const char* keepalive; const char* prefix; };
  // TCP_NODELAY is tried before SO_KEEPALIVE, and the first failure is returned. A word that sets
  // nothing ("other", or no setting) skips that option, so the keep-alive attempt is the one
  // reported.
  const Case cases[] = {
      {"enabled", "enabled", "setsockopt TCP_NODELAY=1: "},
      {"disabled", "enabled", "setsockopt TCP_NODELAY=0: "},
      {"other", "enabled", "setsockopt SO_KEEPALIVE=1: "},
      {nullptr, "disabled", "setsockopt SO_KEEPALIVE=0: "},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    tcp::socket closed(io);  // no descriptor: every setsockopt fails with EBADF
    auto nd = c.nodelay ? std::optional<std::string>(c.nodelay) : std::nullopt;
    auto r = apply(closed, nd, std::string(c.keepalive));
    ASSERT_FALSE(r.has_value());
    // The error keeps the system code, and its text is the prefix followed by that code's message.
    EXPECT_EQ(r.error().code(), boost::system::error_code(EBADF, boost::system::system_category()));
    EXPECT_EQ(r.error().to_string(), std::string(c.prefix) + r.error().code().message());
  }
  asio::io_context io;
  tcp::socket closed(io);
  EXPECT_TRUE(apply(closed, std::nullopt, "enabled?").has_value());  // nothing to set, nothing fails
}

// The connection loop reports a failed option with the setting's label ("Error: {}").
TEST(SocketOpts, ConnectionErrorKeepsTheSettingInItsText) {
  asio::io_context io;
  // tcp_nodelay is enabled, so the expected error names TCP_NODELAY=1.
  vorlent::config::EndpointConfig cfg;
  cfg.id = "ep-1";
  cfg.tcp_nodelay = "enabled";
  // The byte stream wraps a socket that was never opened, so setting an option on it fails.
  vorlent::net::connection::Connection conn(
      vorlent::net::connection::byte_stream(tcp::socket(io)), vorlent::config::LiveConfig(cfg),
      std::make_shared<const vorlent::logging::Logger>(), vorlent::backend::Backend::local(), "10.0.0.7:4000",
      "6f1f4c52-9c55-4a54-8e07-3c1f0a2d7b10");
  auto r = conn.apply_socket_options();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(vorlent::ProtocolError::Kind::Io));
  // The connection passes apply's text through unchanged, with the system message carried in its
  // Io error.
  EXPECT_EQ(r.error().to_string(), "setsockopt TCP_NODELAY=1: " + r.error().io_error().message());
}

}  // namespace
