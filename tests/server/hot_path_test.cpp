// The message path on the process runtime: HL7 messages over fresh connections, served by the
// workers, are acknowledged without a single exception being thrown (expected outcomes are
// values; an exception costs a process-wide lock while it unwinds).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <typeinfo>

#include "config/endpoint.hpp"
#include "rt/workers.hpp"
#include "server.hpp"
#include "support/mllp_peer.hpp"

namespace {
std::atomic<int> g_throws{0};
}

// Counts every exception this test program throws, then throws it as usual.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, std::type_info*, void (*)(void*));
  static const auto real = reinterpret_cast<Throw>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  g_throws.fetch_add(1);
  real(object, type, destroy);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1

namespace {

namespace asio = boost::asio;
using vorlent::server::EndpointServer;

std::string send_one(unsigned short port, const std::string& control_id) {
  const int fd = vorlent::test::connect_loopback(port);
  if (fd < 0) return "no connection";
  std::string reply = "no reply";
  if (vorlent::test::write_all(fd, vorlent::test::mllp_frame(vorlent::test::hl7_result_message(control_id)))) {
    reply = vorlent::test::read_mllp_reply(fd).value_or("no reply");
  }
  ::close(fd);
  return reply;
}

TEST(HotPath, MessagesServedOnTheWorkersThrowNothing) {
  vorlent::rt::Workers workers(2);
  workers.start();
  vorlent::rt::set_process_workers(&workers);
  auto cfg = vorlent::config::EndpointConfig::from_json(boost::json::parse(
      R"({"id":"hot","name":"Hot","format":"hl7","receiving_tcp_server_port":0,"tcp_nodelay":"enabled"})"));
  ASSERT_TRUE(cfg.has_value());
  std::optional<EndpointServer> started;
  auto start = [&]() -> asio::awaitable<void> {
    auto server = co_await EndpointServer::start_local(*cfg);
    if (server) started.emplace(std::move(*server));
  };
  asio::co_spawn(workers.context(0), start(), asio::use_future).get();
  ASSERT_TRUE(started.has_value());
  const unsigned short port = started->port();

  EXPECT_NE(send_one(port, "WARM").find("MSA|AA|WARM"), std::string::npos);  // first-use set-up
  const int before = g_throws.load();
  for (int i = 0; i < 20; ++i) {
    const std::string id = "HOT" + std::to_string(i);
    EXPECT_NE(send_one(port, id).find("MSA|AA|" + id), std::string::npos) << id;
  }
  EXPECT_EQ(g_throws.load() - before, 0);

  asio::co_spawn(workers.context(0), EndpointServer::stop(std::move(*started)), asio::use_future).get();
  vorlent::rt::set_process_workers(nullptr);
}

}  // namespace
