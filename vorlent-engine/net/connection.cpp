/*
 * Puts the connection's byte sources (TCP sockets, serial ports, device descriptors and local
 * sockets) behind ByteStream, parses RFC 3339 timestamps and implements Connection, the
 * per-connection state the protocol sessions read and write through. run_connection runs serve,
 * which before each session refreshes the configuration snapshot, sets socket options and hands
 * the connection to the HL7 or ASTM session; after_session then decides whether another session
 * follows. Sessions pull input through next_input, which merges analyzer bytes with the cloud's
 * asynchronous answers from the hub queue, holding one answer in held_async until the analyzer
 * goes quiet. Reads share one growable buffer per connection, and a spare buffer per thread
 * outlives the connection for the next one.
 */
#include "net/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "bidi/hub.hpp"
#include "bidi/service.hpp"
#include "net/socket_opts.hpp"
#include "parser/astm/session.hpp"
#include "parser/hl7/receive.hpp"
#include "protocol/ascii.hpp"
#include "rt/on_strand.hpp"
#include "rt/timed_io.hpp"
#include "rt/workers.hpp"
#include "util/uuid.hpp"

namespace vorlent::net::connection {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Adapts an asio stream by passing each read or write on as one asio operation; as_tuple turns
// failures into IoResult values rather than exceptions. Here it wraps only serial ports,
// descriptors and local sockets, so tcp_socket gives nullptr and apply_socket_options leaves these
// streams alone.
template <class S>
class AsioByteStream final : public ByteStream {
 public:
  explicit AsioByteStream(S stream) : stream_(std::move(stream)) {}
  // Closing on destruction releases the descriptor together with the stream; close ignores errors
  // and does nothing on a stream that is already closed.
  ~AsioByteStream() override { close(); }

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await stream_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
    co_return IoResult{ec, n};
  }

  asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override {
    auto [ec, n] = co_await stream_.async_write_some(buffer, asio::as_tuple(asio::use_awaitable));
    co_return IoResult{ec, n};
  }

  asio::ip::tcp::socket* tcp_socket() override {
    if constexpr (std::is_same_v<S, asio::ip::tcp::socket>) {
      return &stream_;
    } else {
      return nullptr;
    }
  }

  void close() override {
    error_code ignored;
    if (stream_.is_open()) stream_.close(ignored);
  }

 private:
  S stream_;
};

// A TCP socket read and written by direct non-blocking calls: data that is there already, or
// room to write, is taken at once, and only a call that would block waits for readiness. So a
// step whose bytes are ready costs its system call and no trip through the event loop (off the
// process workers, a call that would block goes on as asio's own read or write). The
// first reads are served from `first` (bytes read off the socket before the stream was made)
// until it is used up.
class TcpByteStream final : public ByteStream {
 public:
  // `first` holds bytes read off the socket before this stream existed; they are handed out before
  // the socket is read.
  TcpByteStream(asio::ip::tcp::socket socket, std::string first) : socket_(std::move(socket)), first_(std::move(first)) {}
  ~TcpByteStream() override { close(); }

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
    // Without this, recv of zero bytes returns 0, which the loop below would report as eof.
    if (buffer.size() == 0) co_return IoResult{error_code(), 0};
    if (first_taken_ < first_.size()) {
      // With 10 first bytes and 4-byte buffers, three reads return 4, 4 and 2 bytes, and the third
      // frees the string.
      const std::size_t n = std::min(buffer.size(), first_.size() - first_taken_);
      std::memcpy(buffer.data(), first_.data() + first_taken_, n);
      first_taken_ += n;
      if (first_taken_ == first_.size()) {
        // Resetting the count and swapping in an empty string frees the storage, and the check
        // above then sends every later read to the socket.
        first_taken_ = 0;
        std::string().swap(first_);
      }
      co_return IoResult{error_code(), n};
    }
    for (;;) {
      // MSG_DONTWAIT keeps this call non-blocking whatever mode the socket is in.
      const ssize_t n = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) co_return IoResult{error_code(), static_cast<std::size_t>(n)};
      // recv returns 0 when the peer has shut down its side; finish_read treats eof as a closed
      // connection.
      if (n == 0) co_return IoResult{asio::error::eof, 0};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return IoResult{error_code(errno, asio::error::get_system_category()), 0};
      if (!rt::on_worker_thread()) {
        // Another thread may run this context's event loop: its read registers under asio's
        // own lock, so no readiness slips between the try and the wait.
        auto [ec, taken] = co_await socket_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
        co_return IoResult{ec, taken};
      }
      // On a worker, wait for readiness and loop to retry recv; a wakeup with nothing to read only
      // meets EAGAIN again and waits again.
      auto [ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return IoResult{ec, 0};
    }
  }

  asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override {
    if (buffer.size() == 0) co_return IoResult{error_code(), 0};
    for (;;) {
      // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE; a
      // partial count is returned as is, and write_chunk loops for the rest.
      const ssize_t n = ::send(socket_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) co_return IoResult{error_code(), static_cast<std::size_t>(n)};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return IoResult{error_code(errno, asio::error::get_system_category()), 0};
      if (!rt::on_worker_thread()) {
        auto [ec, taken] = co_await socket_.async_write_some(buffer, asio::as_tuple(asio::use_awaitable));
        co_return IoResult{ec, taken};
      }
      auto [ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return IoResult{ec, 0};
    }
  }

  asio::ip::tcp::socket* tcp_socket() override { return &socket_; }

  void close() override {
    error_code ignored;
    if (socket_.is_open()) socket_.close(ignored);
  }

 private:
  asio::ip::tcp::socket socket_;
  std::string first_;
  std::size_t first_taken_ = 0;
};

// Picks AsioByteStream for the stream's own type, so each wrapped kind keeps its own asio calls.
template <class S>
std::unique_ptr<ByteStream> wrap(S stream) {
  return std::make_unique<AsioByteStream<S>>(std::move(stream));
}

// Outcome of an operation of a parallel group that threw before it could start
// (cancelled at once): nothing read.
IoResult aborted_read() { return IoResult{asio::error::operation_aborted, 0}; }

}  // namespace

// TCP sockets get the direct non-blocking stream (here with no bytes read ahead); the other kinds
// go through the asio adapter.
std::unique_ptr<ByteStream> byte_stream(asio::ip::tcp::socket socket) { return byte_stream(std::move(socket), {}); }
std::unique_ptr<ByteStream> byte_stream(asio::ip::tcp::socket socket, std::string first_bytes) {
  return std::make_unique<TcpByteStream>(std::move(socket), std::move(first_bytes));
}
std::unique_ptr<ByteStream> byte_stream(asio::serial_port port) { return wrap(std::move(port)); }
std::unique_ptr<ByteStream> byte_stream(asio::posix::stream_descriptor device) {
  return wrap(std::move(device));
}
std::unique_ptr<ByteStream> byte_stream(asio::local::stream_protocol::socket socket) {
  return wrap(std::move(socket));
}

// ---- RFC 3339 --------------------------------------------------------------

namespace {

// Reads exactly `count` decimal digits starting at `pos`, e.g. "07" gives 7; it fails on a
// non-digit or a field running past the end, leaving `out` unchanged.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  out = value;
  return true;
}

}  // namespace

// Accepts only the full form with a zone designator. The fraction is padded or cut to nanoseconds
// and the offset is subtracted to give UTC, e.g. ".5+02:00" adds 500000000 ns and takes 120
// minutes off the local time.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // 20 is the shortest valid length: 19 characters of date and time plus 'Z'.
  if (text.size() < 20) return std::nullopt;
  if (!digits(text, 0, 4, year) || text[4] != '-' || !digits(text, 5, 2, month) || text[7] != '-' ||
      !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
      !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) ||
      text[16] != ':' || !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  // Second 60 allows a leap second. The day is checked against 31 only, so a day past the month's
  // end is carried into the next month by timegm rather than rejected.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::chrono::nanoseconds fraction{0};
  if (text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t nanos = 0;
    std::size_t used = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are consumed but ignored, so the fraction is truncated, not
      // rounded.
      if (used < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++used;
      }
      ++pos;
    }
    // A '.' with no digit after it is rejected.
    if (pos == start) return std::nullopt;
    // Scales to nanoseconds: ".25" reads as 25 with two digits used, then becomes 250000000.
    for (; used < 9; ++used) nanos *= 10;
    fraction = std::chrono::nanoseconds(nanos);
  }
  // Without a zone designator the text is rejected.
  if (pos >= text.size()) return std::nullopt;
  int offset_minutes = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int oh = 0, om = 0;
    // The offset must be exactly sign, two digits, ':' and two digits; the length check comes
    // before text[pos + 3] is read.
    if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // "-05:30" gives -330 minutes.
    offset_minutes = (oh * 60 + om) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Any character after the offset rejects the whole text.
  if (pos != text.size()) return std::nullopt;

  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const std::time_t t = ::timegm(&tm);
  // Subtracting the offset turns local time into UTC: 12:00 at "+02:00" becomes 10:00.
  auto when = std::chrono::system_clock::from_time_t(t) - std::chrono::minutes(offset_minutes);
  // The fraction is added last, then cast to the clock's own resolution, which truncates it on a
  // clock coarser than nanoseconds.
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(when + fraction);
}

// ---- Connection --------------------------------------------------------------

Connection::Connection(std::unique_ptr<ByteStream> stream, config::LiveConfig live_config,
                       std::shared_ptr<const logging::Logger> logger, backend::Backend backend,
                       std::optional<std::string> client, std::string session_id)
    : stream_(std::move(stream)),
      live_config_(std::move(live_config)),
      logger_(std::move(logger)),
      backend_(std::move(backend)),
      client_(std::move(client)),
      session_id_(std::move(session_id)) {
  // The snapshot must be taken before enq_last_nacked_at is read from it; a value that does not
  // parse leaves the member empty.
  take_config();
  if (config->enq_last_nacked_at) enq_last_nacked_at = parse_rfc3339(*config->enq_last_nacked_at);
}

namespace {

// One read buffer of kReadChunk bytes per thread, kept from a connection that ended for the
// next one, so a connection per message does not allocate (and free) one each time.
thread_local std::unique_ptr<char[]> t_spare_read_buffer;

}  // namespace

// Only a buffer of exactly kReadChunk bytes goes back, and only when the thread holds no spare; a
// larger buffer is freed.
Connection::~Connection() {
  if (read_capacity_ == kReadChunk && !t_spare_read_buffer) t_spare_read_buffer = std::move(read_buffer_);
}

// Grows only: once the capacity reaches `max`, every later read reuses the buffer. A replaced
// buffer's contents are not kept.
char* Connection::read_buffer(std::size_t max) {
  // Not zero-filled: a read only ever hands out the bytes it received.
  if (read_capacity_ < max) {
    // The spare is kReadChunk bytes long, so it serves only reads that fit in it.
    if (max <= kReadChunk && t_spare_read_buffer) {
      read_buffer_ = std::move(t_spare_read_buffer);
      read_capacity_ = kReadChunk;
    } else {
      // At least kReadChunk bytes, so later small reads reuse the buffer and the destructor can
      // hand it on as a spare.
      const std::size_t size = std::max(max, kReadChunk);
      read_buffer_ = std::make_unique_for_overwrite<char[]>(size);
      read_capacity_ = size;
    }
  }
  return read_buffer_.get();
}

// Both checks are needed: the pointer shows the snapshot is unchanged, and the generation catches
// a change that was published after it.
bool Connection::config_is_current() const {
  return config.get() == taken_config_ && live_config_.generation() == taken_generation_;
}

void Connection::take_config() {
  // The generation first: the snapshot loaded after it is at least as new.
  taken_generation_ = live_config_.generation();
  config = live_config_.current();
  taken_config_ = config.get();
}

// Runs at the start of each session. It also keeps the hub consumer registered exactly while the
// endpoint sends asynchronous answers or late answers exist.
void Connection::refresh_config() {
  // Most exchanges meet the configuration they already hold: nothing to take.
  if (!config_is_current()) take_config();
  // finish_read acts on this with the session's first received bytes, so a compatible change made
  // while the connection waited is in force for that exchange.
  reload_pending_ = true;
  if (config->tcp_send_async_responses || late_answers_ != nullptr) {
    if (!async_rx) async_rx.emplace(backend_.bidi_hub()->register_async_consumer(session_id_));
  } else if (async_rx) {
    drop_async_consumer("the endpoint no longer sends asynchronous answers");
  }
}

// Created on first use. Registering the consumer here lets answers queue from now on, and
// refresh_config keeps it registered because late_answers_ is no longer null.
std::shared_ptr<LateAnswers> Connection::take_late_answers() {
  if (late_answers_ == nullptr) late_answers_ = std::make_shared<LateAnswers>();
  if (!async_rx) async_rx.emplace(backend_.bidi_hub()->register_async_consumer(session_id_));
  return late_answers_;
}

// after_session keeps a closing connection open while this is true; the held message and the queue
// count only when late answers exist.
bool Connection::owes_late_answers() const {
  if (late_answers_ == nullptr) return false;
  return late_answers_->owes_any() || held_async.has_value() || (async_rx && async_rx->has_queued());
}

// Deregisters first so the hub stops adding messages, then logs and drops the held message and
// every message still queued until try_recv comes back empty.
void Connection::drop_async_consumer(std::string_view why) {
  if (!async_rx) return;
  backend_.bidi_hub()->deregister_async_consumer(session_id_);
  std::optional<std::string> unsent = std::move(held_async);
  held_async.reset();
  for (; unsent; unsent = async_rx->try_recv()) {
    // (the endpoint's log shows control characters by name)
    const auto request_id = bidi::BidiResponse::parse(*unsent).request_id;
    log(fmt::format("The cloud's answer to request_id={} is dropped: {}", request_id.value_or(""), why), "warn");
  }
  async_rx.reset();
}

// Takes a newer snapshot mid-session only when format and asynchronous answers are unchanged:
// format chose the session being run, and the other setting decided the consumer registration. Any
// other change waits for the next refresh_config.
void Connection::reload_config_if_compatible() {
  if (config_is_current()) return;
  // As in take_config, the generation is read before the snapshot. When the snapshot is refused,
  // the taken values stay old, so each later call checks again.
  const std::uint64_t generation = live_config_.generation();
  auto fresh = live_config_.current();
  if (fresh->format == config->format &&
      fresh->tcp_send_async_responses == config->tcp_send_async_responses) {
    config = std::move(fresh);
    taken_config_ = config.get();
    taken_generation_ = generation;
  }
}

// The tap gets every message, even when no logger is set.
void Connection::log(std::string_view message, std::string_view level) const {
  if (log_tap_) log_tap_(level, message);
  if (!logger_) return;
  std::optional<std::string_view> client;
  if (client_) client = *client_;
  std::optional<std::string_view> request;
  if (!request_id.empty()) request = request_id;
  logger_->log(*config, message, level, client, std::string_view(session_id_), request);
}

// Bytes win over any error that comes with them. Zero bytes with no error or with eof mean the
// peer closed; any other error, including cancellation, becomes an I/O error. received_any_ lasts
// for the whole connection, so a probe is one that never sent a byte.
Result<std::string> Connection::finish_read(IoResult io) {
  const auto [ec, n] = io;
  // Bytes a read took count even when it then failed or was cancelled.
  if (n > 0) {
    received_any_ = true;
    if (reload_pending_) {
      reload_pending_ = false;
      reload_config_if_compatible();
    }
    std::string bytes(read_buffer_.get(), n);
    log_bytes(bytes, "received");
    return bytes;
  }
  if (!ec || ec == asio::error::eof) {
    if (received_any_) {
      log("Connection closed by client or network", "info");
    } else {
      log("Connection closed by client before sending any data (load balancer probe)", "debug");
    }
    return ProtocolError(ProtocolError::Kind::ConnectionClosed);
  }
  return ProtocolError(ec);
}

// Waits as long as the stream does; no timeout and no hub queue are involved.
asio::awaitable<Result<std::string>> Connection::read_chunk(std::size_t max) {
  char* buffer = read_buffer(max);
  auto reading = stream_->read_some(asio::buffer(buffer, max));
  const IoResult io = co_await std::move(reading);
  co_return finish_read(io);
}

// On a worker the race runs in place; otherwise it runs on a fresh strand made from the current
// executor.
asio::awaitable<Connection::RacedRead> Connection::timed_read(
    std::size_t max, std::chrono::steady_clock::duration timeout) {
  char* buffer = read_buffer(max);
  // The race runs on a strand (a worker runs one thing at a time already), so the
  // timer's cancellation never meets the read half-started on another thread.
  auto racing = read_against_timer(*stream_, asio::buffer(buffer, max), timeout);
  if (rt::on_worker_thread()) co_return co_await std::move(racing);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await rt::on_strand(strand, std::move(racing));
}

// Races the stream's read against a timer of `timeout` and keeps the read's result as it is, for
// example 3 bytes taken as the timer fires are still delivered and not reported as a timeout.
asio::awaitable<Connection::RacedRead> Connection::read_against_timer(
    ByteStream& stream, asio::mutable_buffer buffer, std::chrono::steady_clock::duration timeout) {
  auto reading = stream.read_some(buffer);
  auto racing = rt::within_on_strand(std::move(reading), timeout);
  const rt::TimedIo timed = co_await std::move(racing);
  RacedRead out;
  out.io = timed.io;
  // A read that took bytes wins even when the timer fired at the same moment.
  out.timed_out = timed.timer_first && out.io.second == 0;
  co_return out;
}

// Uses the same strand arrangement as timed_read, for the race between the analyzer and the hub
// queue.
asio::awaitable<Connection::ReadOrMessage> Connection::read_or_message(
    std::size_t max, rt::Receiver<std::string>& rx, const LateAnswers* settling) {
  char* buffer = read_buffer(max);
  auto racing = read_against_queue(*stream_, asio::buffer(buffer, max), rx, settling);
  if (rt::on_worker_thread()) co_return co_await std::move(racing);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await rt::on_strand(strand, std::move(racing));
}

// Spawns the read, the queue wait and, when `settling` is given, the settle wait as deferred
// operations on one executor. wait_for_one cancels the rest once the first finishes, and `order`
// lists the branches in the order they completed.
asio::awaitable<Connection::ReadOrMessage> Connection::read_against_queue(
    ByteStream& stream, asio::mutable_buffer buffer, rt::Receiver<std::string>& rx, const LateAnswers* settling) {
  auto strand = co_await asio::this_coro::executor;
  auto read_op = asio::co_spawn(strand, stream.read_some(buffer), asio::deferred);
  auto recv_op = asio::co_spawn(strand, rx.recv(), asio::deferred);
  ReadOrMessage out;
  // The queue gave a value (or reported its end) unless its wait was cancelled;
  // a value taken while another branch won is kept, never dropped. Bytes a read
  // took count whichever branch won.
  if (settling == nullptr) {
    auto group = asio::experimental::make_parallel_group(std::move(read_op), std::move(recv_op));
    auto waiting = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, read_error, io, recv_error, message] = co_await std::move(waiting);
    // A read error here means the read's coroutine threw, e.g. cancelled before it began; that is
    // reported as an aborted read of zero bytes.
    out.io = read_error ? aborted_read() : io;
    // The read counts as done when it finished first or took bytes before its cancellation, e.g.
    // the queue wins while the read got 12 bytes: those bytes are still delivered.
    out.read_done = order[0] == 0 || out.io.second > 0;
    // The outer optional is empty when the queue wait was cancelled; an inner empty value means
    // the queue reported its end.
    if (!recv_error) out.message = std::move(message);
    co_return out;
  }
  auto settle_op = asio::co_spawn(strand, settling->settled(), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(read_op), std::move(recv_op), std::move(settle_op));
  auto waiting = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, read_error, io, recv_error, message, settle_error] = co_await std::move(waiting);
  out.io = read_error ? aborted_read() : io;
  out.read_done = order[0] == 0 || out.io.second > 0;
  if (!recv_error) out.message = std::move(message);
  // Settled only when the settle branch finished before the other two.
  out.settled = order[0] == 2;
  co_return out;
}

// An empty optional means the timeout passed with nothing read; a closed or failed stream comes
// back as an error.
asio::awaitable<Result<std::optional<std::string>>> Connection::read_with_timeout(
    std::chrono::steady_clock::duration timeout, std::size_t max) {
  auto racing = timed_read(max, timeout);
  RacedRead raced = co_await std::move(racing);
  if (raced.timed_out) co_return std::optional<std::string>{};
  auto read = finish_read(raced.io);
  if (!read) co_return read.error();
  co_return std::optional<std::string>(std::move(*read));
}

// Without a hub consumer this is a plain read. Otherwise a held or queued answer is taken first;
// failing that, the analyzer, the queue and the optional settle signal race. An answer goes out
// only when 50 ms pass with no analyzer bytes.
asio::awaitable<Result<NextInput>> Connection::next_input(std::size_t max, const LateAnswers* settling) {
  if (!async_rx) {
    auto reading = read_chunk(max);
    auto read = co_await std::move(reading);
    if (!read) co_return read.error();
    co_return NextInput{NextInput::Kind::Bytes, std::move(*read)};
  }

  std::optional<std::string> waiting_message;
  if (held_async) {
    waiting_message = std::move(held_async);
    held_async.reset();
  } else {
    waiting_message = async_rx->try_recv();
  }

  if (!waiting_message) {
    // The receiver is moved into a local for the race and put back as soon as the race ends,
    // before any return.
    rt::Receiver<std::string> rx = std::move(*async_rx);
    async_rx.reset();
    auto racing = read_or_message(max, rx, settling);
    ReadOrMessage raced = co_await std::move(racing);
    async_rx.emplace(std::move(rx));
    if (raced.read_done) {
      // Analyzer traffic first; a message that arrived meanwhile is held.
      if (raced.message && *raced.message) held_async = std::move(**raced.message);
      auto read = finish_read(raced.io);
      if (!read) co_return read.error();
      co_return NextInput{NextInput::Kind::Bytes, std::move(*read)};
    }
    // Settled with no answer waiting: the caller gets Settled and nothing is read.
    if (raced.settled && !raced.message) co_return NextInput{NextInput::Kind::Settled, {}};
    if (!raced.message || !*raced.message) {
      // The queue is closed (or gave nothing): read as without it.
      auto reading = read_chunk(max);
      auto read = co_await std::move(reading);
      if (!read) co_return read.error();
      co_return NextInput{NextInput::Kind::Bytes, std::move(*read)};
    }
    waiting_message = std::move(**raced.message);
  }

  // A message waits: it goes out only after 50 ms of analyzer silence.
  auto checking = read_with_timeout(std::chrono::milliseconds(50), max);
  auto checked = co_await std::move(checking);
  if (!checked) co_return checked.error();
  // Bytes arrived within the window: the answer is held, so the next call tries it again under the
  // same 50 ms rule.
  if (*checked) {
    held_async = std::move(waiting_message);
    co_return NextInput{NextInput::Kind::Bytes, std::move(**checked)};
  }
  co_return NextInput{NextInput::Kind::AsyncMessage, std::move(*waiting_message)};
}

// Non-ASCII bytes are read as Latin-1 and logged converted to UTF-8.
void Connection::log_bytes(std::string_view bytes, std::string_view level) const {
  // Plain ASCII reads the same as Latin-1 and UTF-8: no converted copy is needed.
  if (protocol::ascii::ascii_run(bytes) == bytes.size()) {
    log(bytes, level);
  } else {
    log(protocol::ascii::latin1_to_utf8(bytes), level);
  }
}

// The line feed goes on a copy, only when enabled. A write of zero bytes fails with io_error so
// the loop cannot spin, and the log shows the bytes as given, without the added line feed.
asio::awaitable<Result<void>> Connection::write_chunk(std::string_view bytes) {
  std::string with_line_feed;
  std::string_view out = bytes;
  if (config->enable_line_feed) {
    with_line_feed.reserve(bytes.size() + 1);
    with_line_feed.append(bytes);
    with_line_feed.push_back('\n');
    out = with_line_feed;
  }
  std::size_t written = 0;
  while (written < out.size()) {
    auto writing = stream_->write_some(asio::buffer(out.data() + written, out.size() - written));
    const auto [ec, n] = co_await std::move(writing);
    if (ec) co_return ProtocolError(ec);
    if (n == 0) co_return ProtocolError(make_error_code(boost::system::errc::io_error));
    written += n;
  }
  if (const error_code ec = stream_->flush()) co_return ProtocolError(ec);
  log_bytes(bytes, "sent");
  co_return Result<void>{};
}

// A count equal to the limit still passes. Going over it sets close_requested_, so after_session
// ends the connection after this session.
std::optional<ProtocolError> Connection::over_message_limit(std::size_t buffered) {
  if (buffered <= message_limit) return std::nullopt;
  log(fmt::format("Closing connection: {} bytes received without a complete message, more than "
                  "the limit of {} bytes",
                  buffered, message_limit),
      "error");
  close_requested_ = true;
  return ProtocolError(make_error_code(boost::system::errc::message_size));
}

// Non-TCP streams have no options to set. A failure clears options_applied_, so the next session
// sets both options again.
Result<void> Connection::apply_socket_options() {
  auto* socket = stream_->tcp_socket();
  if (socket == nullptr) return {};
  // Options set on this socket stay set: an exchange sets them again only when they changed.
  if (options_applied_ && applied_nodelay_ == config->tcp_nodelay && applied_keepalive_ == config->tcp_keepalive) {
    return {};
  }
  auto applied = socket_opts::apply(*socket, config->tcp_nodelay, config->tcp_keepalive);
  if (!applied) {
    options_applied_ = false;
    return ProtocolError::io(applied.error());
  }
  options_applied_ = true;
  applied_nodelay_ = config->tcp_nodelay;
  applied_keepalive_ = config->tcp_keepalive;
  return {};
}

// Records options already set on the socket, so the first session sets them only when the
// configuration differs from these values.
void Connection::socket_options_preset(std::optional<std::string> tcp_nodelay,
                                       std::optional<std::string> tcp_keepalive) {
  options_applied_ = true;
  applied_nodelay_ = std::move(tcp_nodelay);
  applied_keepalive_ = std::move(tcp_keepalive);
}

// Encodes the text as Latin-1 before writing; write_chunk may still add a line feed.
asio::awaitable<Result<void>> send_astm_text(Connection& conn, std::string_view text) {
  const std::string bytes = protocol::ascii::latin1_encode(text);
  auto writing = conn.write_chunk(bytes);
  co_return co_await std::move(writing);
}

// ---- The connection loop ------------------------------------------------------

namespace {

// After is after_session's verdict: Again runs another session on the same connection, End closes
// it.
enum class After { Again, End };

// What follows a session: another one, or the end of the connection.
After after_session(Connection& conn, const Result<void>& result) {
  // A reference into the snapshot that the session ran with; refresh_config may replace it before
  // the next session.
  const auto& cfg = *conn.config;
  // A connection that closes after each message stays open while it owes the analyzer an
  // answer that comes after its turn.
  const bool stays = cfg.always_open_connection || conn.owes_late_answers();
  // A clean session ends the connection unless it must stay open and no close was requested.
  if (result) {
    return stays && !conn.close_requested() ? After::Again : After::End;
  }
  const ProtocolError& error = result.error();
  if (error.is(ProtocolError::Kind::ConnectionClosed) ||
      error.is(ProtocolError::Kind::HealthcheckClosed)) {
    return After::End;
  }
  // The endpoint is stopping and cancelled the read or write under way.
  if (error.is(ProtocolError::Kind::Io) && error.io_error() == asio::error::operation_aborted) {
    return After::End;
  }
  conn.log(fmt::format("Error: {}", protocol::ascii::log_text(error.to_string())), "error");
  // A stream that failed stays failed: another session would only meet the same
  // error again at once.
  if (error.is(ProtocolError::Kind::Io) || conn.close_requested() ||
      cfg.close_client_connection_for_error) {
    return After::End;
  }
  return stays ? After::Again : After::End;
}

// Each pass runs one session. DICOM and unknown formats log an error and end the connection
// without running one, and the consumer is dropped however the loop ends.
asio::awaitable<void> serve(Connection& conn) {
  for (;;) {
    conn.refresh_config();
    // Set after the refresh, so every log line of this session carries its own request id.
    conn.request_id = util::uuid_v4();
    Result<void> result;
    // A failure to set options is not fatal on its own: it is judged by after_session like a
    // failed session.
    if (auto applied = conn.apply_socket_options(); !applied) {
      result = applied.error();
    } else {
      const std::string& format = conn.config->format;
      if (format == "hl7") {
        auto session = parser::hl7::parse_hl7_stream(conn);
        result = co_await std::move(session);
      } else if (format == "astm" || format == "biomerieux") {
        auto session = parser::astm::run_astm_session(conn);
        result = co_await std::move(session);
      } else if (format == "dicom") {
        conn.log("DICOM endpoints are served by the DICOM listener, not the connection loop — check "
                 "the endpoint's retrieval method and connection mode",
                 "error");
        break;
      } else {
        conn.log(fmt::format("Unsupported endpoint format: {}", protocol::ascii::log_text(format)),
                 "error");
        break;
      }
    }
    if (after_session(conn, result) == After::End) break;
  }
  conn.drop_async_consumer("its connection has closed");
  conn.log("Connection closed by server", "debug");
}

}  // namespace

// until_cancelled reports whether serve ran to its end. When the token stopped it first, serve's
// own drop never ran, so it is done here.
asio::awaitable<void> run_connection(Connection& conn, rt::CancellationToken token) {
  auto serving = serve(conn);
  auto racing = rt::until_cancelled(token, std::move(serving));
  const bool finished = co_await std::move(racing);
  // Stopped from outside: nothing more reaches the analyzer, but the hub must not keep pushing
  // to a connection that is gone.
  if (!finished) conn.drop_async_consumer("its connection was stopped");
}

// Runs run_connection with the token and returns when it does.
asio::awaitable<void> run_until_cancelled(Connection& conn, rt::CancellationToken token) {
  auto running = run_connection(conn, std::move(token));
  co_await std::move(running);
}

}  // namespace vorlent::net::connection
