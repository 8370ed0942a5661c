/*
 * Drives read_header and read_header_and_first_bytes over real loopback TCP connections.
 * Connection accepts one connection synchronously, and send writes from the client side. The
 * read_* helpers run the coroutine on the connection's io_context until its future is ready, and
 * rest closes the client's sending side and reads what is left. Each case compares the client text
 * the reader returns (a parsed header's source address, otherwise the socket peer) with the bytes
 * a later reader still finds, which shows exactly what the reader consumed. Further tests cover
 * the time limit, cancellation, a peer that closed and a peer that closes during the wait.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "net/proxy_header.hpp"
#include "support/co_run.hpp"
#include "net/proxy_protocol.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using vorlent::rt::CancellationToken;
using vorlent::net::proxy_protocol::read_header;

std::string header(std::uint8_t ver_cmd, std::uint8_t family, const std::string& block) {
  const auto& sig = vorlent::net::proxy_header::kSignature;
  std::string h(sig.begin(), sig.end());
  h += static_cast<char>(ver_cmd);
  h += static_cast<char>(family);
  // The length goes high byte first, then low byte, as the reader expects.
  h += static_cast<char>(block.size() >> 8);
  h += static_cast<char>(block.size() & 0xFF);
  return h + block;
}

const std::string kV4Block("\xC0\x00\x02\x07\x0A\x00\x00\x01\x0F\xA0\x0A\x0F", 12);
// A 16-byte source, a 16-byte zero destination and the same two ports, 36 bytes in all.
const std::string kV6Block = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01" +
                             std::string(16, '\0') + std::string("\x0F\xA0\x0A\x0F", 4);
const std::string kHl7 = "\x0bMSH|^~\\&|LAB\r\x1c\r";

// An accepted loopback connection and its peer.
struct Connection {
  asio::io_context io;
  // Port 0 lets the system pick a free loopback port, so no fixed port is needed.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  tcp::socket client{io};
  tcp::socket server{io};
  tcp::endpoint peer;
  // connect returns once the system has queued the connection, so the blocking accept that follows
  // finds it on the same thread.
  Connection() {
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server, peer);
  }
  // This is the text the reader falls back to when it finds no usable header.
  std::string peer_text() const { return "127.0.0.1:" + std::to_string(peer.port()); }

  void send(const std::string& bytes) {
    asio::write(client, asio::buffer(bytes));
    std::this_thread::sleep_for(20ms);  // let loopback deliver before the first look
  }

  std::string read_header_now(std::chrono::milliseconds limit = 2000ms, CancellationToken token = {}) {
    // use_future hands the coroutine's result, or its exception, back to the test.
    auto f = asio::co_spawn(io, read_header(server, peer, token, limit), asio::use_future);
    // An io_context whose earlier run ran out of work stays stopped, and without restart it would
    // not run the new coroutine.
    io.restart();
    return vorlent::test::run_to_result(io, f);
  }

  // read_header_and_first_bytes: the client text and the bytes it took.
  vorlent::net::proxy_protocol::FirstBytes read_first_now(std::chrono::milliseconds limit = 2000ms,
                                                         std::size_t max = 102400) {
    // A fresh token that nothing cancels, so only the limit or the peer can end the wait.
    CancellationToken token;
    auto f = asio::co_spawn(
        io, vorlent::net::proxy_protocol::read_header_and_first_bytes(server, peer, token, limit, max),
        asio::use_future);
    io.restart();
    return vorlent::test::run_to_result(io, f);
  }

  // Everything the connection loop would read after the header reader, to the end.
  std::string rest() {
    boost::system::error_code ec;
    // Closing the client's sending side ends the server's read with end-of-file instead of a wait.
    // ec absorbs that error so the bytes already read are returned.
    client.shutdown(tcp::socket::shutdown_send, ec);
    std::string out;
    asio::read(server, asio::dynamic_buffer(out), ec);
    return out;
  }
};

TEST(ProxyProtocolRead, HeaderTable) {
  // 20 of the header's 28 bytes: the fixed 16-byte part is present, the address block is not.
  const std::string truncated = header(0x21, 0x11, kV4Block).substr(0, 20);
  struct Case {
    const char* name;
    std::string sent;
    std::string client;  // "" = the socket peer
    std::string rest;
  };
  // A complete signed header is consumed even without a usable address (LOCAL, UNSPEC, a short
  // block), and the peer text is used instead. Anything that is not a complete signed header,
  // including one whose block has not all arrived, stays in the socket.
  const Case cases[] = {
      {"tcp4 then data", header(0x21, 0x11, kV4Block) + kHl7, "192.0.2.7:4000", kHl7},
      {"tcp6 then data", header(0x21, 0x21, kV6Block) + kHl7, "2001:db8::1:4000", kHl7},
      {"tcp4 with TLVs", header(0x21, 0x11, kV4Block + std::string("\x04\x00\x01Z", 4)) + "\x05",
       "192.0.2.7:4000", "\x05"},
      {"LOCAL consumed", header(0x20, 0x00, "") + kHl7, "", kHl7},
      {"UNSPEC consumed", header(0x21, 0x00, kV4Block) + kHl7, "", kHl7},
      {"short tcp4 block consumed", header(0x21, 0x11, kV4Block.substr(0, 8)) + kHl7, "", kHl7},
      {"ASTM ENQ untouched", "\x05", "", "\x05"},
      {"HL7 untouched", kHl7, "", kHl7},
      {"v1 text untouched", "PROXY TCP4 192.0.2.7 10.0.0.1 4000 2575\r\n", "",
       "PROXY TCP4 192.0.2.7 10.0.0.1 4000 2575\r\n"},
      {"fewer than 16 bytes untouched", truncated.substr(0, 10), "", truncated.substr(0, 10)},
      {"incomplete header untouched", truncated, "", truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn;
    conn.send(c.sent);
    const std::string client = conn.read_header_now();
    // An empty expected client stands for the accepted peer's own address.
    EXPECT_EQ(client, c.client.empty() ? conn.peer_text() : c.client);
    EXPECT_EQ(conn.rest(), c.rest);

    // Reading instead of looking finds the same header and hands over every byte after it.
    Connection reading;
    reading.send(c.sent);
    auto first = reading.read_first_now();
    EXPECT_EQ(first.client, c.client.empty() ? reading.peer_text() : c.client);
    // The bytes handed over plus what stayed in the socket must be exactly what followed the
    // header, with nothing lost or repeated.
    EXPECT_EQ(first.bytes + reading.rest(), c.rest);
  }
}

// The first read takes at most `max` bytes (the rest stays in the socket) and hands nothing
// over from a silent peer or one that closed.
TEST(ProxyProtocolRead, FirstBytesReadLimits) {
  {
    Connection conn;
    conn.send(header(0x21, 0x11, kV4Block) + kHl7);
    // A limit of 30 bytes covers the 28-byte header and 2 bytes of the HL7 message; the rest stays
    // in the socket.
    auto first = conn.read_first_now(2000ms, 30);
    EXPECT_EQ(first.client, "192.0.2.7:4000");
    EXPECT_EQ(first.bytes + conn.rest(), kHl7);
    EXPECT_EQ(first.bytes.size(), 2u);
  }
  {
    Connection conn;
    // With nothing sent, the 100 ms limit passes: the reader returns the peer text and no bytes,
    // and data sent afterwards is still all in the socket.
    auto first = conn.read_first_now(100ms);
    EXPECT_EQ(first.client, conn.peer_text());
    EXPECT_EQ(first.bytes, "");
    conn.send(kHl7);
    EXPECT_EQ(conn.rest(), kHl7);
  }
  {
    Connection conn;
    // With the client closed before the read, the reader meets end-of-file at once and hands over
    // nothing.
    conn.client.close();
    auto first = conn.read_first_now();
    EXPECT_EQ(first.client, conn.peer_text());
    EXPECT_EQ(first.bytes, "");
    EXPECT_EQ(conn.rest(), "");
  }
}

TEST(ProxyProtocolRead, PeerThatClosesAtOnce) {
  Connection conn;
  conn.client.close();
  EXPECT_EQ(conn.read_header_now(), conn.peer_text());
  EXPECT_EQ(conn.rest(), "");
}

TEST(ProxyProtocolRead, SilentPeerGoesOnAfterTheTimeLimit) {
  Connection conn;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(conn.read_header_now(150ms), conn.peer_text());
  const auto took = std::chrono::steady_clock::now() - start;
  // The reader must wait out the whole limit before giving up on a silent peer.
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 30s) << "not held by the silent peer";
  // A header that comes later is data for the connection loop.
  const std::string late = header(0x21, 0x11, kV4Block);
  // Once the limit has passed the reader is gone, so a signed header arriving now stays in the
  // socket as ordinary data.
  conn.send(late);
  EXPECT_EQ(conn.rest(), late);
}

TEST(ProxyProtocolRead, CancellationEndsTheWait) {
  Connection conn;
  CancellationToken token;
  // The timer runs on the same io_context as the reader, so it fires while the reader waits.
  asio::steady_timer stop(conn.io, 100ms);
  // The test relies on the handler's copy of the token reaching the wait the reader observes; with
  // a one-hour limit, only that cancellation can end the wait within 30 s.
  stop.async_wait([token](auto) { token.cancel(); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(conn.read_header_now(std::chrono::hours(1), token), conn.peer_text());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  conn.send(kHl7);
  // Cancellation consumed nothing, so data sent now arrives whole.
  EXPECT_EQ(conn.rest(), kHl7);
}

// A peer that closes while the reader waits for its first bytes: the connection loop's next
// read sees the end at once (it does not wait for readiness the wait already used up).
TEST(ProxyProtocolRead, PeerThatClosesWhileWaitedForEndsTheNextReadAtOnce) {
  Connection conn;
  // The client closes 100 ms in, while read_header is still within its 5 s limit.
  asio::steady_timer close_later(conn.io, 100ms);
  close_later.async_wait([&](auto) { conn.client.close(); });
  // Named, so that the coroutine's captures outlive it.
  auto header_then_read = [&]() -> asio::awaitable<boost::system::error_code> {
    CancellationToken token;
    co_await read_header(conn.server, conn.peer, token, 5s);
    // If the next read hung, this guard would cancel it after 3 s, and the result would then be an
    // abort rather than eof.
    asio::steady_timer guard(conn.io, 3s);
    guard.async_wait([&](auto ec) {
      // A guard that was cancelled gets an error here and leaves the socket alone.
      if (!ec) conn.server.cancel();
    });
    char byte = 0;
    auto [ec, n] = co_await conn.server.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    // Cancelling the guard once the read is done stops its handler from cancelling socket
    // operations later.
    guard.cancel();
    co_return ec;
  };
  auto f = asio::co_spawn(conn.io, header_then_read(), asio::use_future);
  conn.io.restart();
  // eof shows that the read ended because the peer closed, not because the guard cancelled it.
  EXPECT_EQ(vorlent::test::run_to_result(conn.io, f), asio::error::eof);
}

}  // namespace
