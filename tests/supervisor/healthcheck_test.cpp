// The supervisor's health check of one endpoint: which check it gets, and the TCP probe's
// outcomes against peers that answer, stay silent, say something else or are not there.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <thread>

#include "supervisor/healthcheck.hpp"
#include "support/child_process.hpp"
#include "support/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace sup = vorlent::supervisor;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using vorlent::handle::EndpointHealth;
using vorlent::testing::Runtime;

// A listener on 127.0.0.1 that reads the probe word, writes `reply` (nothing when empty), holds
// the connection until the probe has closed it and then writes `second` (an answer too late).
class ProbePeer {
 public:
  ProbePeer(std::string reply, std::string second = {}) : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this, reply = std::move(reply), second = std::move(second)] {
      boost::system::error_code ec;
      tcp::socket s = acceptor_.accept(ec);
      if (ec) return;
      char word[5];
      asio::read(s, asio::buffer(word), ec);
      if (!reply.empty()) asio::write(s, asio::buffer(reply), ec);
      char more[16];
      while (!ec) s.read_some(asio::buffer(more), ec);  // until the probe has closed its end
      if (!second.empty()) asio::write(s, asio::buffer(second), ec);
    });
  }
  ~ProbePeer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

vorlent::ws::EndpointSummary listening_on(std::uint16_t port, std::string format = "hl7") {
  vorlent::ws::EndpointSummary s;
  s.id = "e1";
  s.format = std::move(format);
  if (port != 0) s.receiving_tcp_server_port = port;
  return s;
}

TEST(HealthCheck, ChoosesTheCheckFromTheTables) {
  Runtime rt;
  using O = sup::HealthOutcome;
  const auto closed = vorlent::test::free_tcp_port();
  EXPECT_EQ(rt.run(sup::check_endpoint(listening_on(closed), false)), (O{false, "no running child process"}));
  EXPECT_EQ(rt.run(sup::check_endpoint(std::nullopt, false)), (O{false, "no running child process"}));
  EXPECT_EQ(rt.run(sup::check_endpoint(std::nullopt, true)), (O{true, std::nullopt}));
  auto serial = listening_on(0);
  serial.retrieval_method = "receiving_connector_serial";
  EXPECT_EQ(rt.run(sup::check_endpoint(serial, true)), (O{true, std::nullopt})) << "no port: no connection";
  // An endpoint that does not listen is never probed, whatever port its row still carries
  // (another process may listen there); its child's own last report tells instead.
  auto client = listening_on(closed);
  client.tcp_connection_mode = "client";
  auto serial_with_port = listening_on(closed);
  serial_with_port.retrieval_method = "receiving_connector_serial";
  for (const auto& row : {client, serial_with_port}) {
    EXPECT_EQ(rt.run(sup::check_endpoint(row, true)), (O{true, std::nullopt}));
    EXPECT_EQ(rt.run(sup::check_endpoint(row, true, 1s, EndpointHealth::Down)), (O{false, "endpoint reports itself down"}));
  }
  EXPECT_EQ(rt.run(sup::check_endpoint(serial, true, 1s, EndpointHealth::Up)), (O{true, std::nullopt}));
  auto refused = rt.run(sup::check_endpoint(listening_on(closed), true));
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.error, "healthcheck failed: Connection refused");
}

TEST(HealthCheck, ProbeOutcomes) {
  struct Case {
    std::string reply, second;
    sup::HealthOutcome want;
  };
  const std::vector<Case> cases = {
      {"VPONG", "", {true, std::nullopt}},
      {"noise VPONG", "", {true, std::nullopt}},
      {"HELLO", "", {false, "unexpected healthcheck response"}},
      {"xx", "VPONG", {false, "unexpected healthcheck response"}},  // the answer comes too late
      {"", "", {false, "healthcheck timed out"}},
  };
  Runtime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply + "|" + c.second);
    ProbePeer peer(c.reply, c.second);
    // A peer that answers is given long; one that never does times the probe out.
    const auto limit = c.reply.empty() ? 300ms : 10s;
    EXPECT_EQ(rt.run(sup::check_endpoint(listening_on(peer.port()), true, limit)), c.want);
  }
}

}  // namespace
