#include "ws/transport.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/container/static_vector.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "net/either_stream.hpp"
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
using TlsStream = beast::ssl_stream<Socket>;

// What lies under the WebSocket: the TCP socket with its write coalescer and, for wss, TLS
// over it. Touched only on the transport's strand.
struct Layers {
  explicit Layers(asio::any_io_executor ex) : executor(std::move(ex)) {}

  asio::any_io_executor executor;
  std::unique_ptr<ssl::context> tls_ctx;  // outlives the stream that uses it
  std::unique_ptr<Socket> plain;          // ws
  std::unique_ptr<TlsStream> tls;         // wss

  bool opened() const { return plain || tls; }
  Socket& socket() { return tls ? tls->next_layer() : *plain; }
  beast::tcp_stream& tcp() { return socket().next_layer(); }
};

// The byte stream the WebSocket runs over, TLS or plain: Beast's WebSocket operations (the
// HTTP upgrade included) are compiled once for both; the teardowns too.
class ByteStream : public net::EitherStream<Layers> {
 public:
  using TeardownHandler = asio::any_completion_handler<void(error_code)>;
  using EitherStream::EitherStream;

  // What Beast calls to drop the connection at once (a failed operation, a time-out).
  friend void beast_close_socket(ByteStream& stream) {
    if (!stream.layers_->opened()) return;
    error_code ec;
    stream.layers_->tcp().socket().close(ec);
  }

  // What Beast calls once the closing handshake is done: for wss the TLS close_notify, then
  // the TCP shutdown.
  template <class Token>
  friend void async_teardown(beast::role_type role, ByteStream& stream, Token&& handler) {
    teardown_layers(role, *stream.layers_, TeardownHandler(recycled(std::forward<Token>(handler))));
  }

 private:
  static void teardown_layers(beast::role_type role, Layers& layers, TeardownHandler handler) {
    using beast::websocket::async_teardown;
    auto bound = asio::bind_executor(layers.executor, std::move(handler));
    if (layers.tls) {
      async_teardown(role, *layers.tls, std::move(bound));
    } else {
      async_teardown(role, *layers.plain, std::move(bound));
    }
  }
};

using WebSocket = websocket::stream<ByteStream>;

}  // namespace

struct Transport::Impl {
  explicit Impl(asio::any_io_executor ex) : strand(ex), timer(ex), layers(ex), ws(layers) {}

  asio::any_io_executor strand;
  asio::steady_timer timer;
  Layers layers;  // outlives the WebSocket over it
  WebSocket ws;
  beast::flat_buffer buffer;
  bool deadline_passed = false;
  std::string deadline_what;
  Duration deadline_limit{};
  std::uint64_t deadline_generation = 0;

  void close_socket() {
    if (!layers.opened()) return;
    error_code ec;
    auto& socket = layers.tcp().socket();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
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

  Layers& layers = impl->layers;
  if (tls) {
    layers.tls_ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    layers.tls_ctx->set_default_verify_paths();
    layers.tls_ctx->set_verify_mode(ssl::verify_peer);
    layers.tls = std::make_unique<TlsStream>(strand, *layers.tls_ctx);
  } else {
    layers.plain = std::make_unique<Socket>(strand);
  }

  Impl::arm(impl, step_limit, fmt::format("connecting to {}:{}", host, port));
  auto [cec, ep] = co_await layers.tcp().async_connect(*endpoints, use_tuple);
  (void)ep;
  if (!cec) {
    // A half-open link (a peer or a middle box gone quiet) is noticed within about a
    // minute rather than after the system's two hours. A frame written in more than one
    // write (Beast masks a large one 4 KiB at a time) goes out at once, not after the
    // cloud's delayed acknowledgement of its first part.
    auto probing = net::socket_opts::enable_keepalive(layers.tcp().socket());
    if (probing) probing = net::socket_opts::apply(layers.tcp().socket(), std::optional<std::string>("enabled"), std::nullopt);
    if (!probing) cec = probing.error().code();
  }
  if (cec) co_return Result{boost::system::in_place_error, impl->failure(fmt::format("connect {}:{}", host, port), cec)};

  if (tls) {
    auto& s = *layers.tls;
    if (http.host_is_name && !SSL_set_tlsext_host_name(s.native_handle(), host.c_str())) {
      co_return Result{boost::system::in_place_error, "TLS: cannot set the server name"};
    }
    s.set_verify_callback(ssl::host_name_verification(host));
    Impl::arm(impl, step_limit, fmt::format("in the TLS handshake with {}", host));
    auto [hec] = co_await s.async_handshake(ssl::stream_base::client, use_tuple);
    if (hec) co_return Result{boost::system::in_place_error, impl->failure(fmt::format("TLS handshake with {}", host), hec)};
  }

  Impl::arm(impl, step_limit, fmt::format("in the WebSocket upgrade with {}", host));
  impl->ws.set_option(websocket::stream_base::decorator([subprotocol](websocket::request_type& req) {
    req.set(http::field::sec_websocket_protocol, subprotocol);
    req.set(http::field::user_agent, "vorlent");
  }));
  websocket::response_type res;
  auto [uec] = co_await impl->ws.async_handshake(res, host_header, target, use_tuple);
  if (uec) {
    const unsigned status = res.result_int();
    if (!impl->deadline_passed && status != 0 && status != 101) {
      co_return Result{boost::system::in_place_error,
                       fmt::format("upgrade refused by {}: HTTP status {}", host, status)};
    }
    co_return Result{boost::system::in_place_error, impl->failure(fmt::format("WebSocket upgrade with {}", host), uec)};
  }
  impl->disarm();
  std::string answered;
  if (auto it = res.find(http::field::sec_websocket_protocol); it != res.end()) answered = std::string{it->value()};
  if (answered != subprotocol) {
    co_return Result{boost::system::in_place_error,
                     fmt::format("the server did not accept the subprotocol {} (it answered {})",
                                 subprotocol, answered.empty() ? "none" : "'" + answered + "'")};
  }
  impl->ws.text(true);
  co_return Result{std::move(transport)};
}

asio::awaitable<Incoming> Transport::read() {
  auto impl = impl_;
  auto [ec, n] = co_await impl->ws.async_read(impl->buffer, use_tuple);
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
  if (impl->ws.got_text()) {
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
  auto& socket = impl->layers.socket();
  socket.hold();
  error_code first;
  for (const auto& text : texts) {
    auto [ec, n] = co_await impl->ws.async_write(asio::buffer(text.data(), text.size()), use_tuple);
    (void)n;
    if (ec) {
      first = ec;
      break;
    }
  }
  const error_code flushed = co_await socket.flush();
  const error_code ec = first ? first : flushed;
  if (!ec) co_return std::nullopt;
  if (impl->deadline_passed) co_return impl->timeout_text();
  co_return ec.message();
}

asio::awaitable<std::optional<std::string>> Transport::write_text(std::string_view text) {
  auto impl = impl_;
  auto [ec, n] = co_await impl->ws.async_write(asio::buffer(text.data(), text.size()), use_tuple);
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
