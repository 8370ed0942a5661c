// Byte I/O of a connection over a socket pair: reads bounded in size and time,
// no byte lost when a time limit fires, asynchronous cloud messages held back
// while the analyzer talks, configuration snapshots, log lines.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "backend.hpp"
#include "bidi/hub.hpp"
#include "config/live.hpp"
#include "logging.hpp"
#include "net/connection.hpp"
#include "support/connection_harness.hpp"

namespace vorlent::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::local::stream_protocol;
using net::connection::Connection;
using net::connection::NextInput;

// Suspends only the calling coroutine on a steady timer of the same executor, so other coroutines
// on io keep running meanwhile.
asio::awaitable<void> sleep(std::chrono::milliseconds ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, ms);
  co_await t.async_wait(asio::use_awaitable);
}

// bytes is taken by value, so the buffer lives in the coroutine frame across the suspension of
// async_write.
asio::awaitable<void> write(stream_protocol::socket& s, std::string bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
}

// A connection on one end of a socket pair; the test plays the analyzer on the other.
struct Pair {
  // A single io_context driven by the test thread, so every coroutine here runs on that thread.
  asio::io_context io;
  // The analyzer's end of the pair; the other end is moved into the Connection.
  stream_protocol::socket peer{io};
  // The connection reads its configuration from live. Tests call live.apply to play a pushed
  // change.
  config::LiveConfig live;
  backend::Backend backend = backend::Backend::local();
  std::unique_ptr<Connection> conn;
  // Filled by the log tap in the order the connection emits lines; logged() searches it.
  std::vector<LogLine> lines;

  // The Connection gets a local backend, a fixed label and session-1, the session id that the
  // async tests register their requests against.
  explicit Pair(config::EndpointConfig cfg = endpoint_config("hl7")) : live(std::move(cfg)) {
    stream_protocol::socket mine(io);
    asio::local::connect_pair(mine, peer);
    conn = std::make_unique<Connection>(net::connection::byte_stream(std::move(mine)), live,
                                        std::make_shared<const logging::Logger>(), backend,
                                        std::string("serial:/dev/ttyTEST"), "session-1");
    conn->set_log_tap([this](std::string_view level, std::string_view message) {
      lines.push_back(LogLine{std::string(level), std::string(message)});
    });
  }

  // Runs `task` to completion, at most 10 s.
  template <class T>
  T run(asio::awaitable<T> task) {
    // io stops once it runs out of work, and further runs return at once until restart. Without
    // this, a second run on the same Pair would never make progress.
    io.restart();
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Drives the loop in 10 ms slices and checks the future between them, so a task that never
    // finishes throws after 10 s instead of hanging the suite.
    while (f.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
      io.run_one_for(10ms);
    }
    if (f.wait_for(0s) != std::future_status::ready) throw std::runtime_error("task did not finish");
    return f.get();
  }

  // The level must match exactly; the text only needs to occur somewhere in the message.
  bool logged(std::string_view level, std::string_view text) const {
    for (const auto& l : lines) {
      if (l.level == level && l.message.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// The peer sends 14 bytes. A read of 10 returns exactly 10, and a read of 100 returns the
// remaining 4. The final byte 0xE9 is not valid UTF-8 on its own: the returned data keeps it raw,
// while the received log line shows it as 0xC3 0xA9.
TEST(ConnectionIo, ReadTakesAtMostTheAskedSizeAndLogsBytesAsUtf8) {
  Pair p;
  auto chunks = p.run([&]() -> asio::awaitable<std::vector<std::string>> {
    co_await write(p.peer, "0123456789caf\xe9");
    std::vector<std::string> out;
    auto first = co_await p.conn->read_chunk(10);
    auto second = co_await p.conn->read_chunk(100);
    out.push_back(first ? *first : "error");
    out.push_back(second ? *second : "error");
    co_return out;
  }());
  EXPECT_EQ(chunks, (std::vector<std::string>{"0123456789", "caf\xe9"}));
  EXPECT_TRUE(p.logged("received", "caf\xc3\xa9"));
}

TEST(ConnectionIo, TimedReadsNeverLoseBytes) {
  Pair p;
  std::string sent;
  std::mt19937 rng(7);
  // Fixed seeds make any failure repeat. The text is 300 runs of 1 to 40 copies of one letter.
  for (int i = 0; i < 300; ++i) sent += std::string(1 + rng() % 40, static_cast<char>('a' + i % 26));
  auto received = p.run([&]() -> asio::awaitable<std::string> {
    // The analyzer sends in small pieces with gaps around the reader's limit.
    asio::co_spawn(
        p.io,
        [&]() -> asio::awaitable<void> {
          std::mt19937 gaps(11);
          std::size_t at = 0;
          while (at < sent.size()) {
            // Pieces of 1 to 50 bytes with 0 to 2 ms gaps, against read limits of 0.5 to 1.5 ms,
            // so limits often expire while a piece is on its way.
            const std::size_t n = std::min<std::size_t>(1 + gaps() % 50, sent.size() - at);
            co_await write(p.peer, sent.substr(at, n));
            at += n;
            co_await sleep(std::chrono::milliseconds(gaps() % 3));
          }
        },
        asio::detached);
    std::string got;
    int timeouts = 0;
    // At most 5000 timed-out reads, so losing a byte ends in a mismatch rather than an endless
    // loop.
    while (got.size() < sent.size() && timeouts < 5000) {
      // The limit varies as 500 + got.size() % 1000 microseconds, with at most 64 bytes per read.
      // The outer result carries an error, and the inner optional is empty when the limit fired.
      // Bytes dropped by a timed-out read would make got differ from sent.
      auto r = co_await p.conn->read_with_timeout(std::chrono::microseconds(500 + got.size() % 1000), 64);
      if (!r) break;
      if (*r) {
        got += **r;
      } else {
        ++timeouts;
      }
    }
    co_return got;
  }());
  EXPECT_EQ(received, sent);
}

TEST(ConnectionIo, EndOfStreamIsConnectionClosedWithTheRightLine) {
  // Closing the peer makes the next read report ConnectionClosed. The log line depends on whether
  // data came first: a debug line for a close before any byte, an info line after data.
  for (const bool data_first : {false, true}) {
    Pair p;
    auto closed = p.run([&]() -> asio::awaitable<bool> {
      if (data_first) {
        co_await write(p.peer, "x");
        (void)co_await p.conn->read_chunk(10);
      }
      p.peer.close();
      auto r = co_await p.conn->read_chunk(10);
      co_return !r && r.error().is(ProtocolError::Kind::ConnectionClosed);
    }());
    EXPECT_TRUE(closed);
    if (data_first) {
      EXPECT_TRUE(p.logged("info", "Connection closed by client or network"));
    } else {
      EXPECT_TRUE(p.logged("debug", "Connection closed by client before sending any data (load balancer probe)"));
    }
  }
}

TEST(ConnectionIo, WriteAddsLineFeedOnTheWireOnly) {
  auto cfg = endpoint_config("hl7");
  cfg.enable_line_feed = true;
  Pair p(cfg);
  auto wire = p.run([&]() -> asio::awaitable<std::string> {
    // write_chunk takes the raw bytes. With enable_line_feed a newline is added on the wire only,
    // and the sent log line has no newline and shows 0xE9 as 0xC3 0xA9.
    auto w = co_await p.conn->write_chunk("caf\xe9");
    if (!w) co_return "write failed";
    char buf[16];
    const std::size_t n = co_await p.peer.async_read_some(asio::buffer(buf), asio::use_awaitable);
    co_return std::string(buf, n);
  }());
  EXPECT_EQ(wire, "caf\xe9\n");
  ASSERT_FALSE(p.lines.empty());
  EXPECT_EQ(p.lines.back().level, "sent");
  EXPECT_EQ(p.lines.back().message, "caf\xc3\xa9");
}

TEST(ConnectionIo, AsyncMessageWaitsForAnalyzerSilence) {
  auto cfg = endpoint_config("astm");
  cfg.tcp_send_async_responses = true;
  Pair p(cfg);
  // With tcp_send_async_responses on, async_rx is only present after refresh_config.
  p.conn->refresh_config();
  ASSERT_TRUE(p.conn->async_rx.has_value());
  auto hub = p.backend.bidi_hub();
  // Registered for session-1, the session this Connection was built with, so the hub routes pushes
  // for req-1 here.
  hub->register_async_request("req-1", "session-1");
  auto kinds = p.run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto take = [&]() -> asio::awaitable<bool> {
      auto next = co_await p.conn->next_input(100);
      if (!next) co_return false;
      // Async messages are marked with msg: so the expected sequence can tell them from analyzer
      // bytes.
      out.push_back(next->kind == NextInput::Kind::AsyncMessage ? "msg:" + next->data : next->data);
      co_return true;
    };
    // The cloud's message waits while the analyzer has something to say.
    hub->push_async_response("req-1", "first");
    // Each round writes before taking, so pending analyzer bytes win over the held first message
    // three times.
    for (int i = 0; i < 3; ++i) {
      co_await write(p.peer, "b" + std::to_string(i));
      if (!co_await take()) co_return out;
    }
    // Silence: the held message goes out.
    if (!co_await take()) co_return out;
    // A message that arrives while the connection waits for the analyzer.
    asio::co_spawn(
        p.io,
        [&]() -> asio::awaitable<void> {
          co_await sleep(10ms);
          hub->push_async_response("req-1", "second");
        },
        asio::detached);
    // This take starts with nothing pending. The message pushed after 10 ms must end the wait, so
    // next_input watches the hub while it waits for bytes.
    if (!co_await take()) co_return out;
    co_return out;
  }());
  EXPECT_EQ(kinds, (std::vector<std::string>{"b0", "b1", "b2", "msg:first", "msg:second"}));
}

TEST(ConnectionIo, TurningAsyncOffDropsTheConsumerAndTheHeldMessage) {
  auto cfg = endpoint_config("astm");
  cfg.tcp_send_async_responses = true;
  Pair p(cfg);
  p.conn->refresh_config();
  p.conn->held_async = "held";
  auto off = cfg;
  off.tcp_send_async_responses = false;
  // Turning async off through live and then calling refresh_config must drop both async_rx and the
  // held message.
  ASSERT_TRUE(p.live.apply(off).has_value());
  p.conn->refresh_config();
  EXPECT_FALSE(p.conn->async_rx.has_value());
  EXPECT_FALSE(p.conn->held_async.has_value());
  // The hub no longer delivers to this connection.
  p.backend.bidi_hub()->register_async_request("req-2", "session-1");
  p.backend.bidi_hub()->push_async_response("req-2", "lost on purpose");
  auto r = p.run([&]() -> asio::awaitable<std::string> {
    co_await write(p.peer, "bytes");
    auto next = co_await p.conn->next_input(100);
    co_return next && next->kind == NextInput::Kind::Bytes ? next->data : "other";
  }());
  EXPECT_EQ(r, "bytes");
}

TEST(ConnectionIo, ConfigChangeWhileWaitingAppliesExceptFormat) {
  auto cfg = endpoint_config("hl7");
  Pair p(cfg);
  p.conn->refresh_config();
  auto changed = cfg;
  // Format and timeout change together. The read adopts neither: the config keeps hl7 and no
  // timeout.
  changed.format = "astm";
  changed.timeout_seconds = 42;
  ASSERT_TRUE(p.live.apply(changed).has_value());
  p.run([&]() -> asio::awaitable<int> {
    co_await write(p.peer, "x");
    (void)co_await p.conn->read_chunk(10);
    co_return 0;
  }());
  EXPECT_EQ(p.conn->config->format, "hl7");
  EXPECT_EQ(p.conn->config->timeout_seconds, std::nullopt);

  auto timeout_only = cfg;
  timeout_only.timeout_seconds = 42;
  ASSERT_TRUE(p.live.apply(timeout_only).has_value());
  p.conn->refresh_config();
  // An older snapshot is put back after refresh_config, so only the next read can bring in the
  // timeout of 42 from live.
  p.conn->config = std::make_shared<const config::EndpointConfig>(cfg);  // an older snapshot
  p.run([&]() -> asio::awaitable<int> {
    co_await write(p.peer, "y");
    (void)co_await p.conn->read_chunk(10);
    co_return 0;
  }());
  // With format unchanged, the read took the newer timeout from live.
  EXPECT_EQ(p.conn->config->timeout_seconds, std::optional<std::uint64_t>(42));
}

TEST(ConnectionIo, Rfc3339Times) {
  using std::chrono::system_clock;
  const auto epoch_plus = [](std::int64_t s) { return system_clock::time_point(std::chrono::seconds(s)); };
  struct Case {
    std::string text;
    std::optional<system_clock::time_point> want;
  };
  // Z, a numeric offset, fractional seconds and a space instead of T are accepted, and the +02:00
  // and -00:30 rows name the same instant as the Z row. A missing offset, month 13, free text or
  // an empty string give nullopt.
  const std::vector<Case> cases = {
      {"2024-05-01T10:00:00Z", epoch_plus(1714557600)},
      {"2024-05-01T12:00:00+02:00", epoch_plus(1714557600)},
      {"2024-05-01T09:30:00-00:30", epoch_plus(1714557600)},
      {"2024-05-01T10:00:00.5Z", epoch_plus(1714557600) + std::chrono::milliseconds(500)},
      {"2024-05-01 10:00:00Z", epoch_plus(1714557600)},
      {"2024-05-01T10:00:00", std::nullopt},
      {"2024-13-01T10:00:00Z", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(net::connection::parse_rfc3339(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace vorlent::test
