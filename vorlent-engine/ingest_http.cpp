// The HTTP side of log shipping: one POST of a batch to the ingest service, over plain
// HTTP or verified TLS. Everything Beast and OpenSSL of the shipper stays in this file.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <memory>
#include <variant>

#include "broadcaster.hpp"
#include "net/http_target.hpp"
#include "net/resolve.hpp"
#include "rt/cancel.hpp"

namespace vorlent::broadcaster {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Results come back as tuples holding the error instead of exceptions, so each step checks its own
// error_code.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// The connection of one request and the deadline that closes it.
struct Conn {
  explicit Conn(const asio::any_io_executor& ex) : timer(ex), tcp_stream(ex) {}

  asio::steady_timer timer;
  beast::tcp_stream tcp_stream;
  // Declared before `tls`, so it is destroyed after the stream built on it.
  std::unique_ptr<ssl::context> tls_ctx;
  std::unique_ptr<TlsStream> tls;
  bool deadline_passed = false;
  // Counts arms. A timer callback compares its own number with this one, so a wait from an earlier
  // arm cannot close a connection that was re-armed or disarmed.
  std::uint64_t generation = 0;

  void close() {
    error_code ec;
    // Under TLS the plain tcp_stream is unused, so the socket is taken from the TLS stream's
    // lowest layer. Errors of the shutdown and close are ignored.
    auto& sock = tls ? beast::get_lowest_layer(*tls).socket() : tcp_stream.socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  // Closes the connection (and ends the pending step) when `limit` passes.
  static void arm(const std::shared_ptr<Conn>& self, std::chrono::steady_clock::duration limit) {
    self->deadline_passed = false;
    // Re-arming cancels the previous wait and bumps the generation. The callback holds only a weak
    // pointer, so a pending timer does not keep the connection alive.
    const auto gen = ++self->generation;
    self->timer.expires_after(limit);
    std::weak_ptr<Conn> weak = self;
    self->timer.async_wait([weak, gen](error_code ec) {
      auto s = weak.lock();
      // The callback does nothing when the wait was cancelled, when the Conn is gone, or when a
      // newer arm or disarm changed the generation.
      if (ec || !s || s->generation != gen) return;
      s->deadline_passed = true;
      s->close();
    });
  }
};

IngestOutcome failed(IngestOutcome::Kind kind, std::string text) {
  IngestOutcome o;
  o.kind = kind;
  o.error = std::move(text);
  return o;
}


}  // namespace

namespace {

// Where the POSTs go.
struct Target : net::HttpTarget {
  bool tls = false;
  // Scheme, host and port together decide whether an idle connection may serve the next POST.
  std::string key() const { return fmt::format("{}://{}:{}", tls ? "https" : "http", host, port); }
};

// Error texts name the host and port at most: the URL's query may carry a credential.
boost::system::result<Target, std::string> parse_target(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::string("the ingest URL is not a valid URL");
  const boost::urls::url_view url = *parsed;
  const std::string scheme{url.scheme()};
  const bool tls = scheme == "https";
  if (!tls && scheme != "http") return fmt::format("unsupported URL scheme '{}' (expected http or https)", scheme);
  if (!url.has_authority() || url.host().empty()) return std::string("the ingest URL names no host");
  // The second argument is the port used when the URL names none: 443 for https, 80 for http.
  Target t{net::http_target(url, tls ? "443" : "80")};
  t.tls = tls;
  return t;
}

// Opens a connection (name lookup, TCP connect, TLS handshake) within `limit`.
asio::awaitable<boost::system::result<std::shared_ptr<Conn>, IngestOutcome>> open(const Target& t,
                                                                                   std::chrono::steady_clock::duration limit) {
  using Result = boost::system::result<std::shared_ptr<Conn>, IngestOutcome>;
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<Conn>(ex);
  Conn::arm(conn, limit);
  auto connect_failed = [&](std::string_view step, const error_code& ec) {
    // Closing at the deadline makes the pending step fail with an ordinary error; deadline_passed
    // is what tells a timeout apart from a real failure.
    if (conn->deadline_passed) {
      return Result(failed(IngestOutcome::Kind::ConnectFailed, fmt::format("{}: timed out after {}", step, net::limit_text(limit))));
    }
    return Result(failed(IngestOutcome::Kind::ConnectFailed, fmt::format("{}: {}", step, ec.message())));
  };
  // The lookup cannot be interrupted: at the limit it is abandoned to finish on its own.
  asio::steady_timer lookup_limit(ex, limit);
  auto looking = net::resolve(t.host, t.port, net::system_lookup);
  auto expiring = lookup_limit.async_wait(asio::use_awaitable);
  // Index 1 means the lookup timer fired first; the lookup is then left running on its own.
  auto raced = co_await rt::race(std::move(looking), std::move(expiring));
  if (raced.index() == 1) {
    co_return Result(failed(IngestOutcome::Kind::ConnectFailed,
                            fmt::format("resolve {}: timed out after {}", t.host, net::limit_text(limit))));
  }
  lookup_limit.cancel();
  const net::LookupResult& looked_up = std::get<0>(raced);
  if (!looked_up) co_return connect_failed(fmt::format("resolve {}", t.host), looked_up.error());
  const net::Endpoints& endpoints = *looked_up;
  if (t.tls) {
    conn->tls_ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    conn->tls_ctx->set_default_verify_paths();
    // The peer's certificate must verify against the system's default CA paths.
    conn->tls_ctx->set_verify_mode(ssl::verify_peer);
    conn->tls = std::make_unique<TlsStream>(ex, *conn->tls_ctx);
  }
  beast::tcp_stream& lowest = conn->tls ? beast::get_lowest_layer(*conn->tls) : conn->tcp_stream;
  auto [cec, ep] = co_await lowest.async_connect(endpoints, use_tuple);
  (void)ep;
  if (cec) co_return connect_failed(fmt::format("connect {}:{}", t.host, t.port), cec);
  if (conn->tls) {
    // SNI is sent only when the host is a name and not an address literal.
    if (t.host_is_name && !SSL_set_tlsext_host_name(conn->tls->native_handle(), t.host.c_str())) {
      co_return Result(failed(IngestOutcome::Kind::ConnectFailed, "TLS: cannot set the server name"));
    }
    conn->tls->set_verify_callback(ssl::host_name_verification(t.host));
    auto [hec] = co_await conn->tls->async_handshake(ssl::stream_base::client, use_tuple);
    if (hec) co_return connect_failed(fmt::format("TLS handshake with {}", t.host), hec);
  }
  // Bumping the generation makes an already-queued timer callback a no-op before the wait is
  // cancelled, so the open connection is not closed later.
  ++conn->generation;  // disarm
  conn->timer.cancel();
  co_return Result(conn);
}

// What one request on one connection came to.
struct Exchange {
  error_code ec;
  bool answered = false;  // some of the answer arrived
  unsigned status = 0;
  std::string reason;
  bool reusable = false;  // the whole answer was read and the service keeps the connection
};

template <class Stream>
asio::awaitable<Exchange> exchange_on(Stream& stream, const http::request<http::string_body>& req) {
  Exchange x;
  auto [wec, wn] = co_await http::async_write(stream, req, use_tuple);
  if (wec) {
    x.ec = wec;
    co_return x;
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A body above 64 KiB fails the body read, which only makes the connection not reusable; the
  // status is still reported.
  parser.body_limit(64 * 1024);
  auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
  // True when any header bytes arrived, even if the read then failed. post retries a reused
  // connection only when this is false.
  x.answered = hn > 0 || buffer.size() > 0;
  if (hec) {
    x.ec = hec;
    co_return x;
  }
  x.status = parser.get().result_int();
  x.reason = std::string(http::obsolete_reason(parser.get().result()));
  // Codes without a standard phrase fall back to the reason text the server sent.
  if (x.reason.empty() || x.reason == "<unknown-status>") x.reason = std::string(parser.get().reason());
  if (parser.get().keep_alive()) {
    // The body is read (and dropped) only to keep the connection usable.
    auto [bec, bn] = co_await http::async_read(stream, buffer, parser, use_tuple);
    // Leftover bytes in the buffer after the body belong to no request, so the connection is then
    // not kept.
    x.reusable = !bec && buffer.size() == 0;
  }
  co_return x;
}

}  // namespace

// At most one idle connection is kept, for at most kIdleLimit.
struct IngestClient::State {
  static constexpr std::chrono::seconds kIdleLimit{30};
  std::mutex mutex;
  std::shared_ptr<Conn> idle;
  std::string idle_key;
  std::chrono::steady_clock::time_point idle_since;

  std::shared_ptr<Conn> take(const std::string& key) {
    std::lock_guard lock(mutex);
    auto conn = std::move(idle);
    idle.reset();
    // The slot is always emptied. A connection for another key, or one idle for more than 30 s, is
    // dropped and a new one is opened instead.
    if (!conn || idle_key != key || std::chrono::steady_clock::now() - idle_since > kIdleLimit) return nullptr;
    return conn;
  }
  void keep(std::shared_ptr<Conn> conn, std::string key) {
    std::lock_guard lock(mutex);
    idle = std::move(conn);
    idle_key = std::move(key);
    idle_since = std::chrono::steady_clock::now();
  }
};

IngestClient::IngestClient() : state_(std::make_shared<State>()) {}
IngestClient::~IngestClient() = default;

asio::awaitable<IngestOutcome> IngestClient::post(std::string url, std::string token, std::string body,
                                                  IngestLimits limits) {
  using Kind = IngestOutcome::Kind;
  auto parsed = parse_target(url);
  if (!parsed) co_return failed(Kind::Failed, parsed.error());
  const Target t = std::move(*parsed);
  const auto started = std::chrono::steady_clock::now();

  http::request<http::string_body> req{http::verb::post, t.target, 11};
  req.set(http::field::host, t.host_header);
  req.set(http::field::user_agent, "vorlent");
  req.set(http::field::content_type, "application/json");
  // The token goes out as a bearer credential on every attempt.
  req.set(http::field::authorization, "Bearer " + token);
  req.keep_alive(true);
  req.body() = std::move(body);
  // Sets Content-Length from the body.
  req.prepare_payload();

  // A kept connection the service has closed meanwhile fails before any answer: the request
  // then goes once more over a new connection.
  std::shared_ptr<Conn> conn = state_->take(t.key());
  // At most two passes; the second happens only after a reused connection failed before any
  // answer.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool reused = conn != nullptr;
    if (!conn) {
      // The connect limit is capped by the total limit, so connecting alone cannot exceed the
      // total.
      auto opening = open(t, std::min(limits.connect, limits.total));
      auto opened = co_await std::move(opening);
      if (!opened) co_return opened.error();
      conn = std::move(*opened);
    }
    // The total counts from the start, including connect time: with a total of 30 s and 2 s spent
    // connecting, the exchange is armed for 28 s. The limit is at least 1 ms, so an exhausted
    // budget still arms a positive timer.
    const auto left = limits.total - (std::chrono::steady_clock::now() - started);
    Conn::arm(conn, left > std::chrono::steady_clock::duration::zero() ? left : std::chrono::milliseconds(1));
    Exchange x;
    if (conn->tls) {
      auto exchanging = exchange_on(*conn->tls, req);
      x = co_await std::move(exchanging);
    } else {
      auto exchanging = exchange_on(conn->tcp_stream, req);
      x = co_await std::move(exchanging);
    }
    // Read before disarming, since the disarm below makes later deadline checks meaningless.
    const bool timed_out = conn->deadline_passed;
    ++conn->generation;
    conn->timer.cancel();
    if (!x.ec) {
      // Any HTTP status, including 4xx and 5xx, is a Status outcome. The connection is kept only
      // when it is reusable and did not time out.
      if (x.reusable && !timed_out) {
        state_->keep(std::move(conn), t.key());
      } else {
        conn->close();
      }
      IngestOutcome o;
      o.kind = Kind::Status;
      o.status = x.status;
      o.reason = std::move(x.reason);
      co_return o;
    }
    conn->close();
    conn.reset();
    // A fresh connection, a partial answer or a timeout ends the call. Only a stale reused
    // connection earns a retry.
    if (reused && !x.answered && !timed_out) continue;
    if (timed_out) co_return failed(Kind::Failed, fmt::format("request timed out after {}", net::limit_text(limits.total)));
    co_return failed(Kind::Failed, fmt::format("request to {}:{} failed: {}", t.host, t.port, x.ec.message()));
  }
  // The second pass always returns inside the loop, because its connection is new and `reused` is
  // false.
  co_return failed(Kind::Failed, "request failed");
}

asio::awaitable<IngestOutcome> post_ingest(std::string url, std::string token, std::string body, IngestLimits limits) {
  // This client lives for this one call only, so no idle connection is kept between calls.
  IngestClient client;
  auto posting = client.post(std::move(url), std::move(token), std::move(body), limits);
  co_return co_await std::move(posting);
}

}  // namespace vorlent::broadcaster
