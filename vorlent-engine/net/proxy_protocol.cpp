#include "net/proxy_protocol.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/socket.h>

#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <cerrno>
#include <span>
#include <vector>

#include "net/proxy_header.hpp"

namespace vorlent::net::proxy_protocol {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// True once the socket is readable, false when it failed or nothing came within `limit`.
asio::awaitable<bool> readable_within(tcp::socket& s, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(s.get_executor(), limit);
  auto readable = s.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  auto expire = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto first = co_await (std::move(readable) || std::move(expire));
  if (first.index() != 0) co_return false;
  auto [ec] = std::get<0>(first);
  co_return !ec;
}

// Peeks at up to `buf.size()` bytes once some are there; 0 on error, end of stream or when
// nothing came within `limit`. It waits for readability and then peeks without waiting: a
// waiting peek that meets the end of the stream leaves the socket marked as drained, and a
// later read would then wait for an edge that never comes (the peer has gone).
asio::awaitable<std::size_t> peek_first(tcp::socket& s, std::span<std::uint8_t> buf,
                                        std::chrono::steady_clock::duration limit) {
  if (!co_await readable_within(s, limit)) co_return 0;
  ssize_t there;
  do {
    there = ::recv(s.native_handle(), buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
  } while (there < 0 && errno == EINTR);
  co_return there > 0 ? static_cast<std::size_t>(there) : 0;
}

// Reads exactly `buf.size()` bytes; false when the stream failed or ended first.
asio::awaitable<bool> read_exactly(tcp::socket& s, std::span<std::uint8_t> buf) {
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(buf.data(), buf.size()),
                                           asio::as_tuple(asio::use_awaitable));
  co_return !ec && n == buf.size();
}

}  // namespace

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto addr = endpoint.address();
  std::string host;
  if (addr.is_v4()) {
    host = proxy_header::format_ipv4(addr.to_v4().to_bytes());
  } else {
    host = proxy_header::format_ipv6(addr.to_v6().to_bytes());
  }
  return host + ":" + std::to_string(endpoint.port());
}

asio::awaitable<std::string> read_header(tcp::socket& stream, const tcp::endpoint& peer,
                                         rt::CancellationToken token,
                                         std::chrono::steady_clock::duration first_bytes_limit) {
  std::string fallback = endpoint_text(peer);

  std::array<std::uint8_t, proxy_header::kPrefixLength> prefix{};
  // Most peers have sent their first bytes by the time they are accepted: look without
  // waiting first, and arm the wait only when nothing is there yet.
  ssize_t there;
  do {
    there = ::recv(stream.native_handle(), prefix.data(), prefix.size(), MSG_PEEK | MSG_DONTWAIT);
  } while (there < 0 && errno == EINTR);
  if (there == 0 || (there < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) co_return fallback;
  if (there < 0) {
    auto first = peek_first(stream, prefix, first_bytes_limit);
    const auto seen = co_await rt::until_cancelled(token, std::move(first));
    if (!seen || *seen < prefix.size()) co_return fallback;
  } else if (static_cast<std::size_t>(there) < prefix.size()) {
    co_return fallback;
  }
  const auto length = proxy_header::header_length(prefix);
  if (!length) co_return fallback;

  // What the socket holds now, without waiting for more.
  std::vector<std::uint8_t> header(*length, 0);
  ssize_t held;
  do {
    held = ::recv(stream.native_handle(), header.data(), header.size(), MSG_PEEK | MSG_DONTWAIT);
  } while (held < 0 && errno == EINTR);
  if (held < 0 || static_cast<std::size_t>(held) < header.size()) co_return fallback;

  auto client = proxy_header::client_address(header);
  auto consume = read_exactly(stream, header);
  const auto consumed = co_await rt::until_cancelled(token, std::move(consume));
  if (!consumed || !*consumed) co_return fallback;
  co_return client ? std::move(*client) : std::move(fallback);
}

namespace {

// One non-blocking read into the calling thread's scratch buffer of `max` bytes: the bytes
// read, or nothing when none are there yet (`ended`: the stream ended or failed).
std::optional<std::string_view> read_now(tcp::socket& s, std::size_t max, bool& ended) {
  thread_local std::unique_ptr<char[]> scratch;
  thread_local std::size_t scratch_size = 0;
  if (scratch_size < max) {
    scratch = std::make_unique_for_overwrite<char[]>(max);
    scratch_size = max;
  }
  ssize_t n;
  do {
    n = ::recv(s.native_handle(), scratch.get(), max, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return std::string_view(scratch.get(), static_cast<std::size_t>(n));
  ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  return std::nullopt;
}

}  // namespace

asio::awaitable<FirstBytes> read_header_and_first_bytes(tcp::socket& stream, const tcp::endpoint& peer,
                                                        rt::CancellationToken token,
                                                        std::chrono::steady_clock::duration first_bytes_limit,
                                                        std::size_t max) {
  FirstBytes out{endpoint_text(peer), {}};
  if (max == 0) co_return out;
  bool ended = false;
  auto got = read_now(stream, max, ended);
  if (!got && !ended) {
    // Nothing yet: wait for the first bytes (as read_header waits), then read them.
    auto first = readable_within(stream, first_bytes_limit);
    const auto seen = co_await rt::until_cancelled(token, std::move(first));
    if (!seen || !*seen) co_return out;
    got = read_now(stream, max, ended);
  }
  if (!got) co_return out;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(got->data()), got->size());
  const auto length = proxy_header::header_length(bytes);
  if (length && *length <= bytes.size()) {
    if (auto client = proxy_header::client_address(bytes.first(*length))) out.client = std::move(*client);
    got->remove_prefix(*length);
  }
  out.bytes.assign(got->data(), got->size());
  co_return out;
}

}  // namespace vorlent::net::proxy_protocol
