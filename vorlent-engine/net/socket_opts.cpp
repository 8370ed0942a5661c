/*
 * Sets integer socket options through setsockopt. The apply overloads map the "enabled"/"disabled"
 * settings to 1/0 and set TCP_NODELAY, then SO_KEEPALIVE, on a socket's or listener's descriptor.
 * enable_keepalive turns keep-alive on with its timing. Each path goes through set_int, which
 * turns a failed call into an IoError carrying the system message, and each sequence stops at its
 * first failure.
 */
#include "net/socket_opts.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace vorlent::net::socket_opts {
namespace {

// 1 for "enabled", 0 for "disabled", nothing for any other text (compared exactly).
std::optional<int> switch_value(const std::optional<std::string>& setting) {
  // An unset setting leaves the option as the system made it.
  if (!setting) return std::nullopt;
  // The comparison is case-sensitive, so "Enabled" also leaves the option untouched.
  if (*setting == "enabled") return 1;
  if (*setting == "disabled") return 0;
  return std::nullopt;
}

boost::system::result<void, IoError> set_int(int fd, int level, int name, const char* label, int value) {
  // setsockopt takes a pointer, so the value needs an lvalue of type int.
  const int v = value;
  if (::setsockopt(fd, level, name, &v, sizeof v) != 0) {
    // errno is captured right after the failed call, before formatting could overwrite it.
    boost::system::error_code ec(errno, boost::system::system_category());
    // Gives text such as "setsockopt TCP_NODELAY=1: Bad file descriptor".
    return IoError(ec, fmt::format("setsockopt {}={}: {}", label, value, ec.message()));
  }
  return {};
}

boost::system::result<void, IoError> set_int(boost::asio::ip::tcp::socket& socket, int level, int name,
                                             const char* label, int value) {
  return set_int(socket.native_handle(), level, name, label, value);
}

boost::system::result<void, IoError> apply_to(int fd, const std::optional<std::string>& tcp_nodelay,
                                              const std::optional<std::string>& tcp_keepalive) {
  // TCP_NODELAY goes first; when it fails, SO_KEEPALIVE is not attempted.
  if (auto v = switch_value(tcp_nodelay)) {
    auto r = set_int(fd, IPPROTO_TCP, TCP_NODELAY, "TCP_NODELAY", *v);
    if (!r) return r;
  }
  if (auto v = switch_value(tcp_keepalive)) {
    auto r = set_int(fd, SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE", *v);
    if (!r) return r;
  }
  return {};
}

}  // namespace

boost::system::result<void, IoError> apply(boost::asio::ip::tcp::socket& socket,
                                           const std::optional<std::string>& tcp_nodelay,
                                           const std::optional<std::string>& tcp_keepalive) {
  return apply_to(socket.native_handle(), tcp_nodelay, tcp_keepalive);
}

// A listener uses the same steps on its own descriptor.
boost::system::result<void, IoError> apply(boost::asio::ip::tcp::acceptor& listener,
                                           const std::optional<std::string>& tcp_nodelay,
                                           const std::optional<std::string>& tcp_keepalive) {
  return apply_to(listener.native_handle(), tcp_nodelay, tcp_keepalive);
}

// Forwards the endpoint's two settings unchanged, including unset ones.
boost::system::result<void, IoError> apply(boost::asio::ip::tcp::socket& socket,
                                           const config::EndpointConfig& config) {
  return apply(socket, config.tcp_nodelay, config.tcp_keepalive);
}

boost::system::result<void, IoError> enable_keepalive(boost::asio::ip::tcp::socket& socket, KeepAlive timing) {
  // Each later step runs only while r still holds success, so r ends with the first error.
  auto r = set_int(socket, SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE", 1);
  if (r) r = set_int(socket, IPPROTO_TCP, TCP_KEEPIDLE, "TCP_KEEPIDLE", timing.idle);
  if (r) r = set_int(socket, IPPROTO_TCP, TCP_KEEPINTVL, "TCP_KEEPINTVL", timing.interval);
  // A count of 0 skips TCP_KEEPCNT and keeps the system's count.
  if (r && timing.count > 0) r = set_int(socket, IPPROTO_TCP, TCP_KEEPCNT, "TCP_KEEPCNT", timing.count);
  return r;
}

}  // namespace vorlent::net::socket_opts
