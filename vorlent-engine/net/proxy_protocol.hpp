// Reading an optional PROXY protocol header (version 2, binary) at the start of an
// accepted TCP connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>

#include "rt/cancel.hpp"

namespace vorlent::net::proxy_protocol {

// How long the connection's first bytes are awaited before it goes on without a header.
inline constexpr std::chrono::seconds kFirstBytesLimit{5};

// "a.b.c.d:port", or an IPv6 address in RFC 5952 text without brackets, ":" and the port.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// Looks for a complete header at the start of `stream` and gives the client address text:
// the source address of a PROXY header over TCP/IPv4 or TCP/IPv6, otherwise `peer`'s text.
// Consumes exactly the header's bytes when the first look (waiting at most
// `first_bytes_limit` for data) and a second look show a whole header; otherwise consumes
// nothing. Cancelling `token` ends the wait (giving `peer`'s text). Never fails, logs nothing.
boost::asio::awaitable<std::string> read_header(
    boost::asio::ip::tcp::socket& stream, const boost::asio::ip::tcp::endpoint& peer,
    rt::CancellationToken token,
    std::chrono::steady_clock::duration first_bytes_limit = kFirstBytesLimit);

// What read_header_and_first_bytes found: the client address text, as read_header gives it,
// and the bytes read after any header (the protocol's first bytes; empty when nothing came
// within the limit, or the stream ended or failed, which the protocol's own read then meets).
struct FirstBytes {
  std::string client;
  std::string bytes;
};

// read_header for a caller that takes over what was read: instead of looking at the first
// bytes and leaving them in the socket, one read of at most `max` bytes (waiting at most
// `first_bytes_limit`) takes them; a whole header at their start is consumed and gives the
// client address, the same header that read_header would take. Never fails, logs nothing.
boost::asio::awaitable<FirstBytes> read_header_and_first_bytes(
    boost::asio::ip::tcp::socket& stream, const boost::asio::ip::tcp::endpoint& peer, rt::CancellationToken token,
    std::chrono::steady_clock::duration first_bytes_limit, std::size_t max);

}  // namespace vorlent::net::proxy_protocol
