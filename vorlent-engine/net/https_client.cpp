// The one HTTP client of the process. A connection (name lookup, TCP connect and, over TLS,
// the handshake) is opened by one routine for every request; a passing limit or a stop closes
// its socket, and the pending step then ends with an error that is reported as the time-out
// or the stop.
// Bulk-data transfers: one request per connection, over verified TLS only: the connection
// within the connect limit, then the request and its answer within what is left of the total
// limit. POSTs: over TLS or plain HTTP, on a kept connection when one is idle.
#include "net/https_client.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/container/static_vector.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/sockios.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <variant>

#include "net/either_stream.hpp"
#include "net/http_target.hpp"
#include "net/resolve.hpp"
#include "rt/on_strand.hpp"
#include "rt/workers.hpp"

namespace vorlent::net::https {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

Outcome failure(Failure kind, std::string text) {
  Outcome o;
  o.error = std::move(text);
  o.failure = kind;
  return o;
}

// Where the request goes. Error texts name the host and port at most: a signed URL's query
// is a credential.
using Target = net::HttpTarget;
using ParsedTarget = boost::system::result<Target, std::string>;

ParsedTarget refuse(std::string text) { return ParsedTarget(boost::system::in_place_error, std::move(text)); }

ParsedTarget parse_target(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return refuse("not a valid URL");
  const boost::urls::url_view url = *parsed;
  if (url.scheme_id() != boost::urls::scheme::https) {
    return refuse(fmt::format("only https URLs are accepted, not '{}'", std::string{url.scheme()}));
  }
  if (!url.has_authority() || url.encoded_host().empty()) return refuse("the URL names no host");
  if (url.host_type() == boost::urls::host_type::ipvfuture) return refuse("the URL names no usable host");
  if (url.has_port() && url.port_number() == 0) return refuse("the URL's port is not valid");
  Target t = net::http_target(url, "443");
  if (t.host.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return refuse("the URL names no usable host");
  }
  return t;
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Header names must be HTTP tokens and values must not hold CR, LF or NUL: a line break
// would let a value add headers of its own or end the request head. Values are never quoted
// in texts (a signature or token may be among them). The request's framing is ours alone:
// Transfer-Encoding is refused, and Content-Length only when it differs from the body's size.
std::optional<std::string> check_headers(const Headers& headers, std::optional<std::uint64_t> body_size) {
  for (const auto& [name, value] : headers) {
    if (name.empty()) return std::string("a header has an empty name");
    if (name.find_first_of(std::string_view("\r\n", 2)) != std::string::npos) {
      return std::string("a header name holds CR or LF");
    }
    if (!std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); })) {
      return std::string("a header name holds characters not allowed in one");
    }
    if (value.find_first_of(std::string_view("\r\n", 2)) != std::string::npos) {
      return fmt::format("the value of header '{}' holds CR or LF", name);
    }
    if (value.find('\0') != std::string::npos) return fmt::format("the value of header '{}' holds a NUL byte", name);
    if (iequals(name, "transfer-encoding")) return std::string("the header Transfer-Encoding is not accepted");
    if (iequals(name, "content-length") && (!body_size || value != std::to_string(*body_size))) {
      return std::string("the header Content-Length does not match the request's body");
    }
  }
  return std::nullopt;
}

template <class Body>
void add_headers(http::request<Body>& req, const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (iequals(name, "content-length")) continue;  // equal to ours (checked)
    if (iequals(name, "host")) {
      req.set(http::field::host, value);
    } else {
      req.insert(name, value);
    }
  }
}

enum class Stop { None, ConnectLimit, HeadLimit, TotalLimit, Cancelled };

// One connection, plain or TLS, and what may end it early. Touched only on its executor (a
// strand, or a worker's single thread).
struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(asio::any_io_executor ex) : executor(ex), deadline(ex), lookup_wait(ex) {
    lookup_wait.expires_at(Clock::time_point::max());
  }

  asio::any_io_executor executor;
  asio::steady_timer deadline;
  asio::steady_timer lookup_wait;          // cancelled by stop(): ends a pending name lookup
  std::unique_ptr<ssl::context> tls_ctx;   // outlives the stream that uses it
  std::unique_ptr<TlsStream> tls;          // over TLS
  std::unique_ptr<beast::tcp_stream> plain;  // over plain HTTP
  Stop stopped = Stop::None;
  std::uint64_t generation = 0;
  // Bytes written that the peer had not acknowledged when a limit or the token stopped the
  // connection.
  std::uint64_t unacknowledged_at_stop = 0;

  beast::tcp_stream* lowest() { return tls ? &beast::get_lowest_layer(*tls) : plain.get(); }

  // Bytes written to the socket that its peer has not acknowledged yet; nothing once closed.
  std::optional<std::uint64_t> unacknowledged() {
    auto* tcp_stream = lowest();
    if (!tcp_stream || !tcp_stream->socket().is_open()) return std::nullopt;
    int n = 0;
    if (::ioctl(tcp_stream->socket().native_handle(), SIOCOUTQ, &n) != 0 || n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
  }

  // Whether something (an answer, an end, an error) waits to be read.
  bool readable() {
    auto* tcp_stream = lowest();
    if (!tcp_stream || !tcp_stream->socket().is_open()) return true;
    pollfd p{tcp_stream->socket().native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
  }

  // Closes the connection. One stopped early (a limit, the token) is reset, so that what
  // is still in our socket's buffer is dropped rather than sent: a request cut off by its
  // limit never arrives whole later.
  void stop(Stop why) {
    if (stopped == Stop::None) stopped = why;
    lookup_wait.expires_at(Clock::time_point::min());  // also ends a wait not yet begun
    auto* tcp_stream = lowest();
    if (!tcp_stream) return;
    error_code ec;
    auto& sock = tcp_stream->socket();
    if (!sock.is_open()) return;
    if (why != Stop::None) {
      unacknowledged_at_stop = unacknowledged().value_or(0);
      sock.set_option(asio::socket_base::linger(true, 0), ec);
    } else {
      sock.shutdown(tcp::socket::shutdown_both, ec);
    }
    sock.close(ec);
  }

  // Stops the connection with `why` at `when`, replacing an earlier arming.
  void arm(Clock::time_point when, Stop why) {
    const auto gen = ++generation;
    deadline.expires_at(when);
    deadline.async_wait([weak = weak_from_this(), gen, why](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->generation != gen) return;
      self->stop(why);
    });
  }

  void disarm() {
    ++generation;
    deadline.cancel();
  }
};

// The connection's stream as the HTTP code sees it, TLS or plain: Beast's HTTP operations are
// compiled once for both, and the streams' own reads and writes once for all of them.
using ConnStream = net::EitherStream<Conn>;

// Why a connection could not be opened: the step that failed, and the text to report unless
// the connection was stopped (a stop is reported as the stop, unless `stands`).
struct OpenError {
  std::string step;
  std::string text;
  bool stands = false;
};

// Name lookup, TCP connect and, when `tls`, the TLS handshake (system trust store, SNI,
// host-name check), within whatever the caller armed on `conn`; disarms it when done.
asio::awaitable<std::optional<OpenError>> open(Conn& conn, const net::HttpTarget& t, bool tls) {
  // The system lookup cannot be interrupted: a stop abandons it to finish on its own.
  std::string step = fmt::format("resolve {}", t.host);
  auto looking = net::resolve(t.host, t.port, net::system_lookup);
  auto waiting = conn.lookup_wait.async_wait(use_tuple);
  auto raced = co_await rt::race(std::move(looking), std::move(waiting));
  if (raced.index() == 1 || conn.stopped != Stop::None) {
    if (conn.stopped == Stop::None) conn.stopped = Stop::Cancelled;
    co_return OpenError{std::move(step), {}};
  }
  const net::LookupResult& looked_up = std::get<0>(raced);
  if (!looked_up) {
    std::string text = fmt::format("{}: {}", step, looked_up.error().message());
    co_return OpenError{std::move(step), std::move(text)};
  }

  if (tls) {
    conn.tls_ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    conn.tls_ctx->set_default_verify_paths();
    conn.tls_ctx->set_verify_mode(ssl::verify_peer);
    conn.tls = std::make_unique<TlsStream>(conn.executor, *conn.tls_ctx);
  } else {
    conn.plain = std::make_unique<beast::tcp_stream>(conn.executor);
  }
  step = fmt::format("connect {}:{}", t.host, t.port);
  auto [cec, ep] = co_await conn.lowest()->async_connect(*looked_up, use_tuple);
  (void)ep;
  if (cec) {
    std::string text = fmt::format("{}: {}", step, cec.message());
    co_return OpenError{std::move(step), std::move(text)};
  }
  if (tls) {
    auto& stream = *conn.tls;
    if (t.host_is_name && !SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str())) {
      co_return OpenError{std::move(step), "TLS: cannot set the server name", true};
    }
    stream.set_verify_callback(ssl::host_name_verification(t.host));
    step = fmt::format("TLS handshake with {}", t.host);
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
    if (hec) {
      std::string text = fmt::format("{}: {}", step, hec.message());
      co_return OpenError{std::move(step), std::move(text)};
    }
  }
  conn.disarm();
  if (conn.stopped != Stop::None) co_return OpenError{std::move(step), {}};
  co_return std::nullopt;
}

// A file descriptor closed on scope exit.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The standard phrase when the server sent none.
std::string reason_of(const http::response_header<>& head) {
  std::string reason{head.reason()};
  if (reason.empty()) {
    const std::string_view standard = http::obsolete_reason(head.result());
    if (standard != "<unknown-status>") reason = std::string{standard};
  }
  return reason;
}

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

struct Job {
  http::verb method = http::verb::get;
  Target target;
  Headers headers;
  std::filesystem::path file;
  Limits limits;
  rt::CancellationToken cancel;
};

// One request on one connection, run on one executor at a time.
class Exchange {
 public:
  Exchange(Job job, asio::any_io_executor ex)
      : job_(std::move(job)), t_(job_.target), started_(Clock::now()), conn_(std::make_shared<Conn>(ex)) {}

  asio::awaitable<Outcome> run() {
    // A stop from the token reaches the connection on its own executor.
    auto on_cancel = job_.cancel.on_cancel([weak = std::weak_ptr<Conn>(conn_), ex = conn_->executor] {
      asio::post(ex, [weak] {
        if (auto c = weak.lock()) c->stop(Stop::Cancelled);
      });
    });
    if (job_.cancel.is_cancelled()) co_return stopped_outcome(Stop::Cancelled);
    Outcome outcome;
    auto connecting = connect();
    if (auto failed = co_await std::move(connecting)) {
      outcome = std::move(*failed);
    } else {
      arm_until_head();
      if (job_.method == http::verb::put) {
        auto putting = put();
        outcome = co_await std::move(putting);
      } else {
        auto getting = get();
        outcome = co_await std::move(getting);
      }
    }
    conn_->disarm();
    conn_->stop(Stop::None);
    co_return outcome;
  }

 private:
  Outcome stopped_outcome(Stop why) const {
    switch (why) {
      case Stop::ConnectLimit:
        return failure(Failure::TimedOut, fmt::format("timed out after {} connecting to {}:{}",
                                                      limit_text(job_.limits.connect), t_.host, t_.port));
      case Stop::HeadLimit:
        return failure(Failure::TimedOut, fmt::format("timed out after {} waiting for the answer", limit_text(*job_.limits.head)));
      case Stop::TotalLimit:
        return failure(Failure::TimedOut, fmt::format("timed out after {}", limit_text(*job_.limits.total)));
      case Stop::Cancelled:
        return failure(Failure::Cancelled, "cancelled");
      case Stop::None:
        break;
    }
    return failure(Failure::Transfer, "stopped");
  }

  // The failure of a step: the stop's own text when the connection was stopped.
  Outcome step_failed(Failure kind, std::string_view step, const error_code& ec) const {
    if (conn_->stopped != Stop::None) return stopped_outcome(conn_->stopped);
    return failure(kind, fmt::format("{}: {}", step, ec.message()));
  }

  // Name lookup, TCP connect and TLS handshake within the earliest of the limits.
  asio::awaitable<std::optional<Outcome>> connect() {
    auto connect_by = started_ + job_.limits.connect;
    Stop connect_stop = Stop::ConnectLimit;
    if (job_.limits.head && started_ + *job_.limits.head < connect_by) {
      connect_by = started_ + *job_.limits.head;
      connect_stop = Stop::HeadLimit;
    }
    if (job_.limits.total && started_ + *job_.limits.total < connect_by) {
      connect_by = started_ + *job_.limits.total;
      connect_stop = Stop::TotalLimit;
    }
    conn_->arm(connect_by, connect_stop);
    auto opening = open(*conn_, t_, true);
    auto failed = co_await std::move(opening);
    if (!failed) co_return std::nullopt;
    if (conn_->stopped != Stop::None && !failed->stands) co_return stopped_outcome(conn_->stopped);
    co_return failure(Failure::Connect, std::move(failed->text));
  }

  // The earlier of the head and total limits, for the request and the answer's head.
  void arm_until_head() {
    std::optional<Clock::time_point> when;
    Stop why = Stop::None;
    if (job_.limits.head) {
      when = started_ + *job_.limits.head;
      why = Stop::HeadLimit;
    }
    if (job_.limits.total && (!when || started_ + *job_.limits.total <= *when)) {
      when = started_ + *job_.limits.total;
      why = Stop::TotalLimit;
    }
    if (when) conn_->arm(*when, why);
  }

  // Reads the answer's head into `parser`; the body then has the total limit alone. The body
  // limit is lifted before the head is read: Beast checks a declared Content-Length against
  // its default 8 MiB while reading the head, and the caller decides what a body may hold.
  template <class Parser>
  asio::awaitable<std::optional<Outcome>> read_head(Parser& parser) {
    parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(io_, buffer_, parser, use_tuple);
    (void)n;
    if (ec) co_return step_failed(Failure::Transfer, fmt::format("reading the answer from {}:{}", t_.host, t_.port), ec);
    if (job_.limits.head) {
      if (job_.limits.total) {
        conn_->arm(started_ + *job_.limits.total, Stop::TotalLimit);
      } else {
        conn_->disarm();
      }
    }
    co_return std::nullopt;
  }

  // Reads the body of a non-2xx answer, keeping its first kept_error_body bytes; stops
  // reading once they are in.
  asio::awaitable<Outcome> error_answer(http::response_parser<http::buffer_body>& parser) {
    Outcome o;
    o.answer.status = parser.get().result_int();
    o.answer.reason = reason_of(parser.get().base());
    parser.body_limit(boost::none);
    std::array<char, 16384> chunk;
    while (!parser.is_done() && o.answer.body.size() < job_.limits.kept_error_body) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      auto [ec, n] = co_await http::async_read(io_, buffer_, parser, use_tuple);
      (void)n;
      const std::size_t got = chunk.size() - parser.get().body().size;
      const std::size_t room = job_.limits.kept_error_body - o.answer.body.size();
      o.answer.body.append(chunk.data(), std::min(got, room));
      if (ec && ec != http::error::need_buffer) break;  // what arrived is kept
    }
    co_return o;
  }

  asio::awaitable<Outcome> put() {
    http::request<http::file_body> req{http::verb::put, t_.target, 11};
    error_code fec;
    req.body().open(job_.file.c_str(), beast::file_mode::scan, fec);
    if (fec) co_return failure(Failure::File, fmt::format("cannot read {}: {}", job_.file.string(), fec.message()));
    req.set(http::field::host, t_.host_header);
    req.content_length(req.body().size());
    add_headers(req, job_.headers);

    // The body goes out in chunks of 4096 bytes read from the file as they are sent.
    auto [wec, wn] = co_await http::async_write(io_, req, use_tuple);
    (void)wn;
    http::response_parser<http::buffer_body> parser;
    if (wec) {
      // A server may answer (403, 413) and close before taking the whole body: its answer,
      // when one arrived, says more than the broken write.
      if (conn_->stopped == Stop::None) {
        auto reading = read_head(parser);
        if (!co_await std::move(reading)) {
          auto answering = error_answer(parser);
          co_return co_await std::move(answering);
        }
      }
      co_return step_failed(Failure::Transfer, fmt::format("sending the request to {}:{}", t_.host, t_.port), wec);
    }
    auto reading = read_head(parser);
    if (auto failed = co_await std::move(reading)) co_return std::move(*failed);
    if (is_success(parser.get().result_int())) {
      Outcome o;
      o.answer.status = parser.get().result_int();
      o.answer.reason = reason_of(parser.get().base());
      co_return o;
    }
    auto answering = error_answer(parser);
    co_return co_await std::move(answering);
  }

  asio::awaitable<Outcome> get() {
    http::request<http::empty_body> req{http::verb::get, t_.target, 11};
    req.set(http::field::host, t_.host_header);
    add_headers(req, job_.headers);
    auto [wec, wn] = co_await http::async_write(io_, req, use_tuple);
    (void)wn;
    if (wec) co_return step_failed(Failure::Transfer, fmt::format("sending the request to {}:{}", t_.host, t_.port), wec);

    http::response_parser<http::buffer_body> parser;
    auto reading = read_head(parser);
    if (auto failed = co_await std::move(reading)) co_return std::move(*failed);
    if (!is_success(parser.get().result_int())) {
      auto answering = error_answer(parser);
      co_return co_await std::move(answering);
    }

    // A declared length over the limit fails before anything is written.
    const std::uint64_t limit = job_.limits.max_body_bytes;
    if (parser.content_length() && *parser.content_length() > limit) co_return too_large();
    parser.body_limit(limit);

    Fd out(::open(job_.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.fd < 0) {
      co_return failure(Failure::File, fmt::format("cannot create {}: {}", job_.file.string(), errno_text(errno)));
    }
    Outcome o;
    o.answer.status = parser.get().result_int();
    o.answer.reason = reason_of(parser.get().base());
    std::array<char, 65536> chunk;
    while (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      auto [ec, n] = co_await http::async_read(io_, buffer_, parser, use_tuple);
      (void)n;
      const std::size_t got = chunk.size() - parser.get().body().size;
      if (got > 0) {
        if (!write_all(out.fd, chunk.data(), got)) {
          co_return failure(Failure::File, fmt::format("cannot write {}: {}", job_.file.string(), errno_text(errno)));
        }
        o.answer.body_bytes += got;
      }
      if (ec == http::error::body_limit) co_return too_large();
      if (ec && ec != http::error::need_buffer) {
        co_return step_failed(Failure::Transfer, fmt::format("reading the answer from {}:{}", t_.host, t_.port), ec);
      }
    }
    if (::close(out.fd) != 0) {
      out.fd = -1;
      co_return failure(Failure::File, fmt::format("cannot write {}: {}", job_.file.string(), errno_text(errno)));
    }
    out.fd = -1;
    co_return o;
  }

  Outcome too_large() const {
    return failure(Failure::TooLarge, fmt::format("the answer's body is larger than {} bytes", job_.limits.max_body_bytes));
  }

  Job job_;
  const Target& t_;
  Clock::time_point started_;
  std::shared_ptr<Conn> conn_;
  ConnStream io_{*conn_};
  beast::flat_buffer buffer_;
};

asio::awaitable<Outcome> run_exchange(Job job) {
  auto ex = co_await asio::this_coro::executor;
  // Timers, the token's stop and the transfer touch the socket one at a time: on a worker
  // its single thread does that, elsewhere a strand.
  if (rt::on_worker_thread()) {
    Exchange exchange(std::move(job), ex);
    co_return co_await exchange.run();
  }
  auto strand = asio::make_strand(ex);
  auto body = [](Job job, asio::any_io_executor strand) -> asio::awaitable<Outcome> {
    Exchange exchange(std::move(job), strand);
    co_return co_await exchange.run();
  }(std::move(job), strand);
  co_return co_await rt::on_strand(strand, std::move(body));
}

// What one POST on one connection came to.
struct PostExchange {
  error_code ec;
  bool answered = false;  // some of the answer arrived
  bool sent = false;      // the peer acknowledged the whole request
  std::uint64_t acknowledged = 0;  // bytes of the request the peer acknowledged
  Clock::duration send_time{};
  Clock::duration answer_time{};
  unsigned status = 0;
  std::string reason;
  std::optional<std::chrono::seconds> retry_after;
  bool reusable = false;  // the whole answer was read and the server keeps the connection
};

// Writes the request within the send limit, waits until the peer has acknowledged all of it
// (a written request may still sit in our socket's buffer), then reads the answer within the
// answer limit. An answer that comes before the whole request is read at once.
asio::awaitable<PostExchange> post_on(Conn& conn, const http::request<http::string_body>& req, const PostLimits& limits) {
  PostExchange x;
  ConnStream stream(conn);
  const auto writing_from = Clock::now();
  conn.arm(writing_from + limits.send, Stop::TotalLimit);
  auto [wec, wn] = co_await http::async_write(stream, req, use_tuple);
  if (!wec) {
    asio::steady_timer pause(conn.executor);
    auto step = std::chrono::milliseconds(1);
    for (;;) {
      const auto left = conn.unacknowledged();
      if (!left) break;  // stopped
      x.acknowledged = wn - std::min<std::uint64_t>(wn, *left);
      if (*left == 0) {
        x.sent = true;
        break;
      }
      if (conn.readable()) break;
      pause.expires_after(step);
      co_await pause.async_wait(use_tuple);
      step = std::min(step * 2, std::chrono::milliseconds(50));
    }
  }
  if (conn.stopped != Stop::None) {
    x.acknowledged = wn - std::min<std::uint64_t>(wn, conn.unacknowledged_at_stop);
    x.send_time = Clock::now() - writing_from;
    x.ec = wec ? wec : error_code(asio::error::timed_out);
    co_return x;
  }
  const auto answer_from = Clock::now();
  x.send_time = answer_from - writing_from;
  conn.arm(answer_from + limits.answer, Stop::HeadLimit);
  // A server may answer (408, 413) and close before it took the whole request: its answer,
  // when one came, says more than the broken write.
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(64 * 1024);
  auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
  x.answered = hn > 0 || buffer.size() > 0;
  if (hec) {
    x.ec = wec ? wec : hec;
    co_return x;
  }
  x.answer_time = Clock::now() - answer_from;
  if (!x.sent && !wec && conn.unacknowledged() == std::optional<std::uint64_t>(0)) {
    // The answer came with the acknowledgement of the request's last bytes.
    x.sent = true;
    x.acknowledged = wn;
  }
  x.status = parser.get().result_int();
  x.reason = std::string(http::obsolete_reason(parser.get().result()));
  if (x.reason.empty() || x.reason == "<unknown-status>") x.reason = std::string(parser.get().reason());
  if (auto it = parser.get().find(http::field::retry_after); it != parser.get().end()) {
    x.retry_after = parse_retry_after(it->value(), std::chrono::system_clock::now());
  }
  if (!wec && parser.get().keep_alive()) {
    // The body is read (and dropped) only to keep the connection usable.
    std::array<char, 16384> chunk;
    error_code bec;
    while (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
      (void)n;
      if (ec && ec != http::error::need_buffer) {
        bec = ec;
        break;
      }
    }
    x.reusable = !bec && buffer.size() == 0;
  }
  co_return x;
}

std::optional<int> two_digits(std::string_view s, std::size_t at) {
  const auto digit = [&](std::size_t i) { return s[i] >= '0' && s[i] <= '9'; };
  if (!digit(at) || !digit(at + 1)) return std::nullopt;
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

}  // namespace

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // More seconds than fit are simply very many: the caller bounds the wait.
    constexpr std::int64_t kMany = std::int64_t{1} << 40;
    std::int64_t n = 0;
    for (char c : value) n = std::min(kMany, n * 10 + (c - '0'));
    return std::chrono::seconds(n);
  }
  // An HTTP date in its one current form: "Sun, 06 Nov 1994 08:49:37 GMT".
  if (value.size() != 29 || value.substr(3, 2) != ", " || value[7] != ' ' || value[11] != ' ' ||
      value[16] != ' ' || value[19] != ':' || value[22] != ':' || value.substr(25) != " GMT") {
    return std::nullopt;
  }
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const auto month_at = kMonths.find(value.substr(8, 3));
  const auto day = two_digits(value, 5), century = two_digits(value, 12), year = two_digits(value, 14);
  const auto hour = two_digits(value, 17), minute = two_digits(value, 20), second = two_digits(value, 23);
  if (month_at == std::string_view::npos || month_at % 3 != 0 || !day || !century || !year || !hour || !minute ||
      !second || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(*century * 100 + *year),
                                         std::chrono::month(static_cast<unsigned>(month_at / 3 + 1)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  const auto at = std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
                  std::chrono::seconds(*second);
  const auto wait = std::chrono::ceil<std::chrono::seconds>(at - now);
  return std::max(wait, std::chrono::seconds(0));
}

namespace {

std::string post_key(const PostTarget& t) { return fmt::format("{}://{}:{}", t.tls ? "https" : "http", t.host, t.port); }

PostOutcome post_failed(PostOutcome::Kind kind, std::string text) {
  PostOutcome o;
  o.kind = kind;
  o.error = std::move(text);
  return o;
}

// Opens a connection within `limit`.
asio::awaitable<boost::system::result<std::shared_ptr<Conn>, PostOutcome>> open_for_post(const PostTarget& t,
                                                                                         Clock::duration limit) {
  using Result = boost::system::result<std::shared_ptr<Conn>, PostOutcome>;
  auto conn = std::make_shared<Conn>(co_await asio::this_coro::executor);
  conn->arm(Clock::now() + limit, Stop::ConnectLimit);
  auto opening = open(*conn, t, t.tls);
  auto failed = co_await std::move(opening);
  if (!failed) co_return Result(std::move(conn));
  conn->disarm();
  conn->stop(Stop::None);
  if (conn->stopped != Stop::None && !failed->stands) {
    co_return Result(post_failed(PostOutcome::Kind::ConnectFailed,
                                 fmt::format("{}: timed out after {}", failed->step, net::limit_text(limit))));
  }
  co_return Result(post_failed(PostOutcome::Kind::ConnectFailed, std::move(failed->text)));
}

}  // namespace

// At most one idle connection is kept, for at most kIdleLimit.
struct Poster::State {
  static constexpr std::chrono::seconds kIdleLimit{30};
  std::mutex mutex;
  std::shared_ptr<Conn> idle;
  std::string idle_key;
  Clock::time_point idle_since;

  std::shared_ptr<Conn> take(const std::string& key) {
    std::lock_guard lock(mutex);
    auto conn = std::move(idle);
    idle.reset();
    if (!conn || idle_key != key || Clock::now() - idle_since > kIdleLimit) return nullptr;
    return conn;
  }
  void keep(std::shared_ptr<Conn> conn, std::string key) {
    std::lock_guard lock(mutex);
    idle = std::move(conn);
    idle_key = std::move(key);
    idle_since = Clock::now();
  }
};

Poster::Poster() : state_(std::make_shared<State>()) {}
Poster::~Poster() = default;

asio::awaitable<PostOutcome> Poster::post(PostTarget t, Headers headers, std::string body, PostLimits limits) {
  using Kind = PostOutcome::Kind;
  // The same header rules as the transfers: a token or value holding a line break would
  // otherwise add headers of its own to the request.
  if (auto bad = check_headers(headers, std::nullopt)) co_return post_failed(Kind::Refused, std::move(*bad));

  http::request<http::string_body> req{http::verb::post, t.target, 11};
  req.set(http::field::host, t.host_header);
  for (const auto& [name, value] : headers) req.insert(name, value);
  req.keep_alive(true);
  req.body() = std::move(body);
  req.prepare_payload();

  // A kept connection the server has closed meanwhile fails before any answer: the request
  // then goes once more over a new connection.
  const std::string key = post_key(t);
  std::shared_ptr<Conn> conn = state_->take(key);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool reused = conn != nullptr;
    if (!conn) {
      auto opening = open_for_post(t, limits.connect);
      auto opened = co_await std::move(opening);
      if (!opened) co_return opened.error();
      conn = std::move(*opened);
    }
    conn->stopped = Stop::None;
    auto exchanging = post_on(*conn, req, limits);
    PostExchange x = co_await std::move(exchanging);
    const bool timed_out = conn->stopped != Stop::None;
    conn->disarm();
    if (!x.ec) {
      if (x.reusable && !timed_out) {
        state_->keep(std::move(conn), key);
      } else {
        conn->stop(Stop::None);
      }
      PostOutcome o;
      o.kind = Kind::Status;
      o.status = x.status;
      o.reason = std::move(x.reason);
      o.retry_after = x.retry_after;
      o.body_sent = x.sent;
      o.bytes_sent = x.acknowledged;
      o.send_time = x.send_time;
      o.answer_time = x.answer_time;
      co_return o;
    }
    conn->stop(Stop::None);
    conn.reset();
    if (reused && !x.answered && !x.sent && !timed_out) continue;
    PostOutcome o;
    if (timed_out) {
      o = post_failed(Kind::Failed, x.sent ? fmt::format("no answer within {} of the request", net::limit_text(limits.answer))
                                           : fmt::format("sending the request timed out after {} ({} bytes of it "
                                                         "acknowledged)",
                                                         net::limit_text(limits.send), x.acknowledged));
      o.timed_out = true;
    } else {
      o = post_failed(Kind::Failed, fmt::format("request to {}:{} failed: {}", t.host, t.port, x.ec.message()));
    }
    o.body_sent = x.sent;
    o.bytes_sent = x.acknowledged;
    o.send_time = x.send_time;
    co_return o;
  }
  co_return post_failed(Kind::Failed, "request failed");
}

asio::awaitable<Outcome> put_file(std::string url, Headers headers, std::filesystem::path file, Limits limits,
                                  rt::CancellationToken cancel) {
  auto target = parse_target(url);
  if (!target) co_return failure(Failure::Refused, target.error());
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    co_return failure(Failure::File, fmt::format("cannot read {}: {}", file.string(), errno_text(errno)));
  }
  if (!S_ISREG(st.st_mode)) co_return failure(Failure::File, fmt::format("cannot read {}: not a regular file", file.string()));
  if (auto bad = check_headers(headers, static_cast<std::uint64_t>(st.st_size))) co_return failure(Failure::Refused, *bad);
  Job job{http::verb::put, std::move(*target), std::move(headers), std::move(file), limits, std::move(cancel)};
  auto running = run_exchange(std::move(job));
  co_return co_await std::move(running);
}

asio::awaitable<Outcome> get_to_file(std::string url, Headers headers, std::filesystem::path file, Limits limits,
                                     rt::CancellationToken cancel) {
  auto target = parse_target(url);
  if (!target) co_return failure(Failure::Refused, target.error());
  if (auto bad = check_headers(headers, std::nullopt)) co_return failure(Failure::Refused, *bad);
  Job job{http::verb::get, std::move(*target), std::move(headers), file, limits, std::move(cancel)};
  auto running = run_exchange(std::move(job));
  Outcome outcome = co_await std::move(running);
  // The file holds a whole 2xx body or is not there.
  if (!outcome.ok() || !is_success(outcome.answer.status)) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
  }
  co_return outcome;
}

}  // namespace vorlent::net::https
