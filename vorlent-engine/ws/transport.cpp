#include "ws/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <type_traits>
#include <utility>
#include <variant>

#include "net/http_target.hpp"
#include "net/socket_opts.hpp"
#include "rt/cancel.hpp"

namespace vorlent::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The layer right above the TCP stream that lets several frames leave in one write. While
// it holds, every write (the frames of a batch, and any control frame Beast writes meanwhile,
// a pong from the read side) is appended to its buffer and completes at once; flush() then
// writes the buffer to the socket, again and again while writes keep arriving, and lets
// writes through afterwards. So the socket has one writer at a time: Beast's own writes
// never meet a flush, since while one of them is under way Beast lets no frame of the batch
// start, and while the batch is held nothing of Beast's reaches the socket.
template <class Next>
class CoalescingStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;
  using lowest_layer_type = std::remove_reference_t<decltype(beast::get_lowest_layer(std::declval<Next&>()))>;

  template <class Arg>
  explicit CoalescingStream(Arg&& arg) : next_(std::forward<Arg>(arg)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return beast::get_lowest_layer(next_); }
  const lowest_layer_type& lowest_layer() const noexcept { return beast::get_lowest_layer(next_); }

  template <class MutableBuffers, class ReadToken>
  auto async_read_some(const MutableBuffers& buffers, ReadToken&& token) {
    return next_.async_read_some(buffers, std::forward<ReadToken>(token));
  }

  template <class ConstBuffers, class WriteToken>
  auto async_write_some(const ConstBuffers& buffers, WriteToken&& token) {
    return asio::async_initiate<WriteToken, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& data) {
          if (!holding_) {
            next_.async_write_some(data, std::move(handler));
            return;
          }
          std::size_t n = 0;
          for (auto it = asio::buffer_sequence_begin(data); it != asio::buffer_sequence_end(data); ++it) {
            const asio::const_buffer b(*it);
            held_.append(static_cast<const char*>(b.data()), b.size());
            n += b.size();
          }
          // A completion never runs inside its initiation.
          auto ex = asio::get_associated_executor(handler, next_.get_executor());
          asio::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(error_code{}, n); });
        },
        token, buffers);
  }

  // From now on, writes are held until flush().
  void hold() { holding_ = true; }

  // Writes everything held (and whatever arrives while it writes), then lets writes through.
  // On a failure the rest is dropped: the connection is over.
  asio::awaitable<error_code> flush() {
    error_code ec;
    while (!held_.empty() && !ec) {
      sending_.swap(held_);
      held_.clear();
      auto [wec, n] = co_await asio::async_write(next_, asio::buffer(sending_), use_tuple);
      (void)n;
      ec = wec;
      sending_.clear();
    }
    held_.clear();
    holding_ = false;
    co_return ec;
  }

 private:
  Next next_;
  bool holding_ = false;
  std::string held_;
  std::string sending_;
};

template <class Next, class TeardownHandler>
void async_teardown(beast::role_type role, CoalescingStream<Next>& stream, TeardownHandler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

template <class Next>
void teardown(beast::role_type role, CoalescingStream<Next>& stream, error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

using Socket = CoalescingStream<beast::tcp_stream>;
using PlainWs = websocket::stream<Socket>;
using TlsWs = websocket::stream<beast::ssl_stream<Socket>>;

Socket& coalescer(PlainWs& s) { return s.next_layer(); }
Socket& coalescer(TlsWs& s) { return s.next_layer().next_layer(); }

}  // namespace

struct Transport::Impl {
  explicit Impl(asio::any_io_executor ex) : strand(ex), timer(ex) {}

  asio::any_io_executor strand;
  asio::steady_timer timer;
  std::unique_ptr<ssl::context> tls_ctx;  // outlives the stream that uses it
  std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  beast::flat_buffer buffer;
  bool deadline_passed = false;
  std::string deadline_what;
  Duration deadline_limit{};
  std::uint64_t deadline_generation = 0;

  template <class F>
  auto visit(F&& f) {
    if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&ws)) return f(**p);
    return f(*std::get<std::unique_ptr<TlsWs>>(ws));
  }

  void close_socket() {
    if (std::holds_alternative<std::monostate>(ws)) return;
    visit([](auto& s) {
      error_code ec;
      beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(s).socket().close(ec);
    });
  }

  // Arms the step deadline: when it passes, the socket is closed and the next error is
  // reported as a time-out.
  static void arm(const std::shared_ptr<Impl>& self, Duration limit, std::string what) {
    self->deadline_passed = false;
    self->deadline_what = std::move(what);
    self->deadline_limit = limit;
    const auto generation = ++self->deadline_generation;
    self->timer.expires_after(limit);
    std::weak_ptr<Impl> weak = self;
    self->timer.async_wait([weak, generation](error_code ec) {
      auto s = weak.lock();
      if (ec || !s || s->deadline_generation != generation) return;
      s->deadline_passed = true;
      s->close_socket();
    });
  }

  void disarm() {
    ++deadline_generation;
    timer.cancel();
  }

  std::string timeout_text() const {
    return fmt::format("timed out after {} {}", net::limit_text(deadline_limit), deadline_what);
  }

  // The description of a failed step: the time-out when the deadline fired.
  std::string failure(std::string_view step, const error_code& ec) const {
    if (deadline_passed) return timeout_text();
    return fmt::format("{}: {}", step, ec.message());
  }
};

Transport::Transport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The socket closes when the last holder of the state lets go of it (an
// operation in flight or the deadline handler may still hold it briefly).
Transport::~Transport() = default;

asio::any_io_executor Transport::executor() const { return impl_->strand; }

asio::awaitable<boost::system::result<std::unique_ptr<Transport>, std::string>> Transport::open(
    asio::any_io_executor strand, std::string url_text, std::string subprotocol,
    Duration step_limit, net::Lookup lookup) {
  using Result = boost::system::result<std::unique_ptr<Transport>, std::string>;
  auto parsed = boost::urls::parse_uri(url_text);
  if (!parsed) co_return Result{boost::system::in_place_error, "the cloud URL is not a valid URL"};
  const boost::urls::url_view url = *parsed;
  const std::string scheme{url.scheme()};
  bool tls = false;
  if (scheme == "wss") {
    tls = true;
  } else if (scheme != "ws") {
    co_return Result{boost::system::in_place_error,
                     fmt::format("unsupported URL scheme '{}' (expected ws or wss)", scheme)};
  }
  if (!url.has_authority() || url.host().empty())
    co_return Result{boost::system::in_place_error, "the cloud URL names no host"};
  const net::HttpTarget http = net::http_target(url, tls ? "443" : "80");
  const std::string& host = http.host;
  const std::string& port = http.port;
  const std::string& host_header = http.host_header;
  const std::string& target = http.target;

  auto impl = std::make_shared<Impl>(strand);
  std::unique_ptr<Transport> transport{new Transport(impl)};

  // The system lookup cannot be cancelled: the step limit abandons it instead.
  asio::steady_timer lookup_limit(strand, step_limit);
  auto resolving = net::resolve(host, port, std::move(lookup));
  auto expiring = lookup_limit.async_wait(use_tuple);
  auto resolved = co_await rt::race(std::move(resolving), std::move(expiring));
  if (resolved.index() == 1) {
    co_return Result{boost::system::in_place_error,
                     fmt::format("timed out after {} resolving {}", net::limit_text(step_limit), host)};
  }
  const net::LookupResult& endpoints = std::get<0>(resolved);
  if (!endpoints) {
    co_return Result{boost::system::in_place_error, fmt::format("resolve {}: {}", host, endpoints.error().message())};
  }

  if (tls) {
    impl->tls_ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    impl->tls_ctx->set_default_verify_paths();
    impl->tls_ctx->set_verify_mode(ssl::verify_peer);
    impl->ws = std::make_unique<TlsWs>(strand, *impl->tls_ctx);
  } else {
    impl->ws = std::make_unique<PlainWs>(strand);
  }

  Impl::arm(impl, step_limit, fmt::format("connecting to {}:{}", host, port));
  auto tcp_connect = [&endpoints](auto& s) -> asio::awaitable<error_code> {
    auto [ec, ep] = co_await beast::get_lowest_layer(s).async_connect(*endpoints, use_tuple);
    if (!ec) {
      // A half-open link (a peer or a middle box gone quiet) is noticed within about a
      // minute rather than after the system's two hours.
      auto probing = net::socket_opts::enable_keepalive(beast::get_lowest_layer(s).socket());
      if (!probing) co_return probing.error().code();
    }
    co_return ec;
  };
  auto connecting = impl->visit(tcp_connect);
  error_code cec = co_await std::move(connecting);
  if (cec) co_return Result{boost::system::in_place_error, impl->failure(fmt::format("connect {}:{}", host, port), cec)};

  if (tls) {
    auto& s = *std::get<std::unique_ptr<TlsWs>>(impl->ws);
    if (http.host_is_name &&
        !SSL_set_tlsext_host_name(s.next_layer().native_handle(), host.c_str())) {
      co_return Result{boost::system::in_place_error, "TLS: cannot set the server name"};
    }
    s.next_layer().set_verify_callback(ssl::host_name_verification(host));
    Impl::arm(impl, step_limit, fmt::format("in the TLS handshake with {}", host));
    auto [hec] = co_await s.next_layer().async_handshake(ssl::stream_base::client, use_tuple);
    if (hec) co_return Result{boost::system::in_place_error, impl->failure(fmt::format("TLS handshake with {}", host), hec)};
  }

  Impl::arm(impl, step_limit, fmt::format("in the WebSocket upgrade with {}", host));
  error_code uec;
  std::string answered;
  unsigned status = 0;
  auto upgrade = [&](auto& s) -> asio::awaitable<void> {
    s.set_option(websocket::stream_base::decorator([subprotocol](websocket::request_type& req) {
      req.set(http::field::sec_websocket_protocol, subprotocol);
      req.set(http::field::user_agent, "vorlent");
    }));
    websocket::response_type res;
    auto [ec] = co_await s.async_handshake(res, host_header, target, use_tuple);
    uec = ec;
    status = res.result_int();
    if (auto it = res.find(http::field::sec_websocket_protocol); it != res.end())
      answered = std::string{it->value()};
  };
  auto upgrading = impl->visit(upgrade);
  co_await std::move(upgrading);
  if (uec) {
    if (!impl->deadline_passed && status != 0 && status != 101) {
      co_return Result{boost::system::in_place_error,
                       fmt::format("upgrade refused by {}: HTTP status {}", host, status)};
    }
    co_return Result{boost::system::in_place_error, impl->failure(fmt::format("WebSocket upgrade with {}", host), uec)};
  }
  impl->disarm();
  if (answered != subprotocol) {
    co_return Result{boost::system::in_place_error,
                     fmt::format("the server did not accept the subprotocol {} (it answered {})",
                                 subprotocol, answered.empty() ? "none" : "'" + answered + "'")};
  }
  impl->visit([](auto& s) { s.text(true); });
  co_return Result{std::move(transport)};
}

asio::awaitable<Incoming> Transport::read() {
  auto impl = impl_;
  auto start_read = [&impl](auto& s) { return s.async_read(impl->buffer, use_tuple); };
  auto reading = impl->visit(start_read);
  auto [ec, n] = co_await std::move(reading);
  (void)n;
  Incoming in;
  if (ec) {
    if (impl->deadline_passed) {
      in.kind = Incoming::Kind::Error;
      in.text = impl->timeout_text();
    } else if (ec == websocket::error::closed || ec == asio::error::eof) {
      in.kind = Incoming::Kind::Closed;
    } else {
      in.kind = Incoming::Kind::Error;
      in.text = ec.message();
    }
    co_return in;
  }
  const bool text = impl->visit([](auto& s) { return s.got_text(); });
  if (text) {
    in.kind = Incoming::Kind::Text;
    in.text = beast::buffers_to_string(impl->buffer.data());
  } else {
    in.kind = Incoming::Kind::Other;
  }
  impl->buffer.consume(impl->buffer.size());
  co_return in;
}

asio::awaitable<std::optional<std::string>> Transport::write_texts(std::span<const std::string> texts) {
  if (texts.size() == 1) co_return co_await write_text(texts.front());
  auto impl = impl_;
  auto write_all = [&texts](auto& s) -> asio::awaitable<error_code> {
    auto& socket = coalescer(s);
    socket.hold();
    error_code first;
    for (const auto& text : texts) {
      auto [ec, n] = co_await s.async_write(asio::buffer(text.data(), text.size()), use_tuple);
      (void)n;
      if (ec) {
        first = ec;
        break;
      }
    }
    const error_code flushed = co_await socket.flush();
    co_return first ? first : flushed;
  };
  auto writing = impl->visit(write_all);
  const error_code ec = co_await std::move(writing);
  if (!ec) co_return std::nullopt;
  if (impl->deadline_passed) co_return impl->timeout_text();
  co_return ec.message();
}

asio::awaitable<std::optional<std::string>> Transport::write_text(std::string_view text) {
  auto impl = impl_;
  auto start_write = [text](auto& s) {
    return s.async_write(asio::buffer(text.data(), text.size()), use_tuple);
  };
  auto writing = impl->visit(start_write);
  auto [ec, n] = co_await std::move(writing);
  (void)n;
  if (!ec) co_return std::nullopt;
  if (impl->deadline_passed) co_return impl->timeout_text();
  co_return ec.message();
}

void Transport::arm_deadline(Duration limit, std::string what) {
  Impl::arm(impl_, limit, std::move(what));
}

void Transport::disarm_deadline() { impl_->disarm(); }

void Transport::close() {
  asio::post(impl_->strand, [impl = impl_] { impl->close_socket(); });
}

}  // namespace vorlent::ws
