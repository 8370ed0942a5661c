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

namespace vorlent::broadcaster {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// The connection of one request and the deadline that closes it.
struct Conn {
  explicit Conn(const asio::any_io_executor& ex) : timer(ex), resolver(ex), tcp_stream(ex) {}

  asio::steady_timer timer;
  tcp::resolver resolver;
  beast::tcp_stream tcp_stream;
  std::unique_ptr<ssl::context> tls_ctx;
  std::unique_ptr<TlsStream> tls;
  bool deadline_passed = false;
  std::uint64_t generation = 0;

  void close() {
    resolver.cancel();
    error_code ec;
    auto& sock = tls ? beast::get_lowest_layer(*tls).socket() : tcp_stream.socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  // Closes the connection (and ends the pending step) when `limit` passes.
  static void arm(const std::shared_ptr<Conn>& self, std::chrono::steady_clock::duration limit) {
    self->deadline_passed = false;
    const auto gen = ++self->generation;
    self->timer.expires_after(limit);
    std::weak_ptr<Conn> weak = self;
    self->timer.async_wait([weak, gen](error_code ec) {
      auto s = weak.lock();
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

std::string describe(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

}  // namespace

asio::awaitable<IngestOutcome> post_ingest(std::string url_text, std::string token, std::string body,
                                           IngestLimits limits) {
  using Kind = IngestOutcome::Kind;
  // Error texts name the host and port at most: the URL's query may carry a credential.
  auto parsed = boost::urls::parse_uri(url_text);
  if (!parsed) co_return failed(Kind::Failed, "the ingest URL is not a valid URL");
  const boost::urls::url_view url = *parsed;
  const std::string scheme{url.scheme()};
  const bool use_tls = scheme == "https";
  if (!use_tls && scheme != "http")
    co_return failed(Kind::Failed, fmt::format("unsupported URL scheme '{}' (expected http or https)", scheme));
  if (!url.has_authority() || url.host().empty()) co_return failed(Kind::Failed, "the ingest URL names no host");
  const std::string host =
      url.host_type() == boost::urls::host_type::ipv6 ? std::string{url.encoded_host_address()} : std::string{url.host()};
  const std::string port = url.has_port() ? std::string{url.port()} : (use_tls ? "443" : "80");
  std::string host_header{url.encoded_host()};
  if (url.has_port()) host_header += ":" + port;
  std::string target{url.encoded_path()};
  if (target.empty()) target = "/";
  if (url.has_query()) {
    target += "?";
    target += url.encoded_query();
  }

  const auto started = std::chrono::steady_clock::now();
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<Conn>(ex);

  // Connecting: name lookup, TCP connect and TLS handshake, within the connect limit (and
  // the total limit, whichever is shorter).
  const auto connect_limit = std::min(limits.connect, limits.total);
  Conn::arm(conn, connect_limit);
  auto connect_failed = [&](std::string_view step, const error_code& ec) {
    if (conn->deadline_passed) {
      return failed(Kind::ConnectFailed, fmt::format("{}: timed out after {}", step, describe(connect_limit)));
    }
    return failed(Kind::ConnectFailed, fmt::format("{}: {}", step, ec.message()));
  };
  auto [rec, endpoints] = co_await conn->resolver.async_resolve(host, port, use_tuple);
  if (rec) co_return connect_failed(fmt::format("resolve {}", host), rec);

  if (use_tls) {
    conn->tls_ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    conn->tls_ctx->set_default_verify_paths();
    conn->tls_ctx->set_verify_mode(ssl::verify_peer);
    conn->tls = std::make_unique<TlsStream>(ex, *conn->tls_ctx);
  }
  beast::tcp_stream& lowest = conn->tls ? beast::get_lowest_layer(*conn->tls) : conn->tcp_stream;
  auto [cec, ep] = co_await lowest.async_connect(endpoints, use_tuple);
  (void)ep;
  if (cec) co_return connect_failed(fmt::format("connect {}:{}", host, port), cec);
  if (conn->tls) {
    if (url.host_type() == boost::urls::host_type::name &&
        !SSL_set_tlsext_host_name(conn->tls->native_handle(), host.c_str())) {
      co_return failed(Kind::ConnectFailed, "TLS: cannot set the server name");
    }
    conn->tls->set_verify_callback(ssl::host_name_verification(host));
    auto [hec] = co_await conn->tls->async_handshake(ssl::stream_base::client, use_tuple);
    if (hec) co_return connect_failed(fmt::format("TLS handshake with {}", host), hec);
  }

  // The request, within what is left of the total limit.
  const auto left = limits.total - (std::chrono::steady_clock::now() - started);
  Conn::arm(conn, left > std::chrono::steady_clock::duration::zero() ? left : std::chrono::milliseconds(1));
  http::request<http::string_body> req{http::verb::post, target, 11};
  req.set(http::field::host, host_header);
  req.set(http::field::user_agent, "vorlent");
  req.set(http::field::content_type, "application/json");
  req.set(http::field::authorization, "Bearer " + token);
  req.body() = std::move(body);
  req.prepare_payload();
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // the body is not read
  beast::flat_buffer buffer;
  error_code ec;
  if (conn->tls) {
    auto [wec, wn] = co_await http::async_write(*conn->tls, req, use_tuple);
    ec = wec;
    if (!ec) {
      auto [hec, hn] = co_await http::async_read_header(*conn->tls, buffer, parser, use_tuple);
      ec = hec;
    }
  } else {
    auto [wec, wn] = co_await http::async_write(conn->tcp_stream, req, use_tuple);
    ec = wec;
    if (!ec) {
      auto [hec, hn] = co_await http::async_read_header(conn->tcp_stream, buffer, parser, use_tuple);
      ec = hec;
    }
  }
  const bool timed_out = conn->deadline_passed;
  ++conn->generation;
  conn->timer.cancel();
  conn->close();
  if (ec) {
    if (timed_out) co_return failed(Kind::Failed, fmt::format("request timed out after {}", describe(limits.total)));
    co_return failed(Kind::Failed, fmt::format("request to {}:{} failed: {}", host, port, ec.message()));
  }
  IngestOutcome o;
  o.kind = Kind::Status;
  o.status = parser.get().result_int();
  o.reason = std::string(http::obsolete_reason(parser.get().result()));
  if (o.reason.empty() || o.reason == "<unknown-status>") o.reason = std::string(parser.get().reason());
  co_return o;
}

}  // namespace vorlent::broadcaster
