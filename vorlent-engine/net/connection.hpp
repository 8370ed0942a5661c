// One analyzer connection: the byte stream (TCP socket, serial port or a serial
// device opened as a file), the endpoint's backend, logger and configuration, the
// identifiers that mark its log lines and cloud messages, the bytes received and
// not yet consumed, and the queue on which the cloud pushes asynchronous
// bidirectional answers to it. Every protocol loop reads, writes and logs through
// it.
//
// Analyzer bytes stay raw bytes (one character a byte) in `pending`, in read
// results and in what is written; log lines get them converted to UTF-8.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend.hpp"
#include "bidi/message_record.hpp"
#include "config/endpoint.hpp"
#include "config/live.hpp"
#include "error.hpp"
#include "logging.hpp"
#include "net/late_answers.hpp"
#include "rt/cancel.hpp"
#include "rt/channel.hpp"

namespace vorlent::net::connection {

// Largest read the protocol loops ask for.
inline constexpr std::size_t kReadChunk = 102400;

// Most bytes one message may take while the connection waits for its end. A peer
// that sends more without completing a message has its connection closed.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

// The health probe: a peer whose data begins with the probe word gets the answer
// word back and the connection closes. The supervisor's health check sends the
// same pair.
inline constexpr std::string_view kProbeWord = "VPING";
inline constexpr std::string_view kProbeAnswer = "VPONG";

using IoResult = std::pair<boost::system::error_code, std::size_t>;

// What the bytes of a connection's `pending` hold of a process-wide budget (a large
// message being received); given back when it is dropped.
class PendingShare {
 public:
  virtual ~PendingShare() = default;
};

// A byte stream of any kind, behind one interface. Reads and writes honour
// per-operation cancellation: a cancelled read reports the bytes it had
// already taken (bytes_transferred), so nothing is lost.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual boost::asio::awaitable<IoResult> read_some(boost::asio::mutable_buffer buffer) = 0;
  virtual boost::asio::awaitable<IoResult> write_some(boost::asio::const_buffer buffer) = 0;
  // Hands buffered bytes to the device. Sockets and file descriptors keep no
  // user-space buffer, so this does nothing for the kinds below.
  virtual boost::system::error_code flush() { return {}; }
  // The TCP socket when the stream is one (socket options apply to it only).
  virtual boost::asio::ip::tcp::socket* tcp_socket() { return nullptr; }
  virtual void close() = 0;
};

std::unique_ptr<ByteStream> byte_stream(boost::asio::ip::tcp::socket socket);
// The same for a socket whose first bytes were read already: reads hand out `first_bytes`
// before anything further from the socket.
std::unique_ptr<ByteStream> byte_stream(boost::asio::ip::tcp::socket socket, std::string first_bytes);
std::unique_ptr<ByteStream> byte_stream(boost::asio::serial_port port);
std::unique_ptr<ByteStream> byte_stream(boost::asio::posix::stream_descriptor device);
std::unique_ptr<ByteStream> byte_stream(boost::asio::local::stream_protocol::socket socket);

// What the next input of a connection is.
struct NextInput {
  // Settled: neither came, but an answer the connection owed was settled (next_input's
  // `settling`).
  enum class Kind { Bytes, AsyncMessage, Settled };
  Kind kind = Kind::Bytes;
  std::string data;  // the bytes read, or the cloud's message (UTF-8 JSON text)
};

template <class T>
using Result = boost::system::result<T, ProtocolError>;

class Connection {
 public:
  // Takes the current configuration as its snapshot and the snapshot's
  // `enq_last_nacked_at` (RFC 3339; absent when unset or unreadable). Performs no
  // I/O and registers nothing.
  Connection(std::unique_ptr<ByteStream> stream, config::LiveConfig live_config,
             std::shared_ptr<const logging::Logger> logger, backend::Backend backend,
             std::optional<std::string> client, std::string session_id);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Start of an exchange: the current configuration becomes the snapshot; the
  // asynchronous consumer is registered in the hub (tcp_send_async_responses on, or the
  // connection takes late answers) or dropped together with a held message (off).
  void refresh_config();

  // From now on the connection takes the cloud's answers pushed to it (its asynchronous
  // consumer) on an endpoint that waits for its answers too: a message of it whose exchange's
  // turn passed before the cloud confirmed it is answered that way, once the analyzer is idle.
  // Gives what the connection owes of such answers, which the tasks that wait for those
  // messages' confirmations settle.
  std::shared_ptr<LateAnswers> take_late_answers();
  // What the connection owes of answers that come after their turn (null while it took none).
  const std::shared_ptr<LateAnswers>& late_answers() const { return late_answers_; }
  // Whether an answer after its turn is still owed to the analyzer: one whose time is not over
  // yet, or one that came and was not sent (queued, or held back after the analyzer refused
  // it). A connection that closes after each message stays open meanwhile.
  bool owes_late_answers() const;
  // Lets go of the asynchronous consumer: the answers it holds, and one held back, are logged as
  // dropped (`why`).
  void drop_async_consumer(std::string_view why);

  // One line in the endpoint's log with the connection's client, session id and
  // request id (when set). `message` is UTF-8: convert analyzer bytes with
  // protocol::ascii::latin1_to_utf8 first.
  void log(std::string_view message, std::string_view level) const;

  // One read of at most `max` bytes. End of stream is ConnectionClosed (after an
  // "info" line, or a "debug" line when nothing was ever received); a stream
  // error is Io. The bytes are logged at level "received".
  boost::asio::awaitable<Result<std::string>> read_chunk(std::size_t max);

  // read_chunk within `timeout`: the bytes, the read's error, or nullopt when the
  // time ran out first. Bytes the read had taken when the time ran out are
  // returned, never dropped.
  boost::asio::awaitable<Result<std::optional<std::string>>> read_with_timeout(
      std::chrono::steady_clock::duration timeout, std::size_t max);

  // The next thing to handle: analyzer bytes, or a cloud message pushed to this
  // connection (only while the asynchronous consumer is registered). Analyzer
  // bytes always go first: a message meets 50 ms of analyzer silence before it is
  // handed out, and is held back while the analyzer talks. With `settling`, the wait
  // also ends (Settled) when one of its debts is settled meanwhile.
  boost::asio::awaitable<Result<NextInput>> next_input(std::size_t max, const LateAnswers* settling = nullptr);

  // Writes all of `bytes` (plus LF when enable_line_feed is on), flushes, and
  // logs them (without the LF) at level "sent".
  boost::asio::awaitable<Result<void>> write_chunk(std::string_view bytes);

  // Guard for a buffer that waits for the end of a message: when `buffered`
  // exceeds `message_limit`, logs why, marks the connection to be closed and
  // gives the error that ends the exchange.
  std::optional<ProtocolError> over_message_limit(std::size_t buffered);
  // True once the connection must close after the current exchange.
  bool close_requested() const { return close_requested_; }
  // Marks the connection to be closed after the current exchange (its stream
  // no longer lines up with a message's start).
  void request_close() { close_requested_ = true; }

  // Applies the endpoint's socket options (TCP only; other streams: nothing).
  Result<void> apply_socket_options();
  // The socket options the stream's socket has from the start (an accepted socket inherits
  // its listening socket's): apply_socket_options sets them only once the configuration
  // asks for something else.
  void socket_options_preset(std::optional<std::string> tcp_nodelay, std::optional<std::string> tcp_keepalive);

  const backend::Backend& backend() const { return backend_; }
  const config::LiveConfig& live_config() const { return live_config_; }
  const std::optional<std::string>& client() const { return client_; }
  const std::string& session_id() const { return session_id_; }

  // Test seam: also hands every log line (level, message) to `tap`.
  void set_log_tap(std::function<void(std::string_view, std::string_view)> tap) {
    log_tap_ = std::move(tap);
  }

  // Most bytes one message may take (kMaxMessageBytes; smaller in tests).
  std::size_t message_limit = kMaxMessageBytes;

  // ---- State the protocol loops work on ----

  // The configuration snapshot in use; every protocol setting is read from it.
  std::shared_ptr<const config::EndpointConfig> config;
  // Fresh for every exchange (set by the connection loop); empty means none.
  std::string request_id;
  // The share of a process budget `pending` holds while it holds a large message
  // (declared first: given back once the bytes are gone).
  std::unique_ptr<PendingShare> pending_share;
  // Bytes received and not consumed yet.
  std::string pending;
  // A cloud message taken from the queue but not handed out (or put back after a
  // refused send).
  std::optional<std::string> held_async;
  // The record of the last message forwarded on this connection.
  bidi::MessageRecordPtr message_record;
  // The asynchronous consumer, present while tcp_send_async_responses is on.
  std::optional<rt::Receiver<std::string>> async_rx;
  // The last time the analyzer refused the connector's ENQ.
  std::optional<std::chrono::system_clock::time_point> enq_last_nacked_at;
  // The HL7 block in `pending` is one whose forward failed: the next exchange
  // waits for the analyzer before it looks at it again.
  bool hl7_block_kept = false;

 private:
  void reload_config_if_compatible();
  // True while `config` is the configuration the endpoint holds now: the snapshot this
  // connection took, at a generation the endpoint's configuration still has.
  bool config_is_current() const;
  // Takes the endpoint's current configuration as `config`.
  void take_config();
  // log() for analyzer bytes (read as Latin-1).
  void log_bytes(std::string_view bytes, std::string_view level) const;
  // One stream read raced against a timer: the read's outcome (with whatever it
  // took) and whether the timer ended it.
  struct RacedRead {
    IoResult io;
    bool timed_out = false;
  };
  boost::asio::awaitable<RacedRead> timed_read(std::size_t max,
                                               std::chrono::steady_clock::duration timeout);
  // One stream read raced against the asynchronous queue: the read's outcome and
  // what the queue gave (nothing when the read came first; an empty optional
  // inside when the queue is closed).
  struct ReadOrMessage {
    IoResult io;
    bool read_done = false;
    std::optional<std::optional<std::string>> message;
    bool settled = false;  // the wait for a settled debt ended it
  };
  boost::asio::awaitable<ReadOrMessage> read_or_message(std::size_t max,
                                                        rt::Receiver<std::string>& rx,
                                                        const LateAnswers* settling);
  // The two races above, run on the strand they were spawned on.
  static boost::asio::awaitable<RacedRead> read_against_timer(
      ByteStream& stream, boost::asio::mutable_buffer buffer,
      std::chrono::steady_clock::duration timeout);
  static boost::asio::awaitable<ReadOrMessage> read_against_queue(
      ByteStream& stream, boost::asio::mutable_buffer buffer, rt::Receiver<std::string>& rx,
      const LateAnswers* settling);
  Result<std::string> finish_read(IoResult io);

  std::unique_ptr<ByteStream> stream_;
  config::LiveConfig live_config_;
  std::shared_ptr<const logging::Logger> logger_;
  backend::Backend backend_;
  std::optional<std::string> client_;
  std::string session_id_;
  // The snapshot this connection took last and the configuration's generation then.
  const config::EndpointConfig* taken_config_ = nullptr;
  std::uint64_t taken_generation_ = 0;
  bool reload_pending_ = false;
  std::shared_ptr<LateAnswers> late_answers_;
  bool received_any_ = false;
  bool close_requested_ = false;
  // The socket options last set on the stream (apply_socket_options).
  bool options_applied_ = false;
  std::optional<std::string> applied_nodelay_;
  std::optional<std::string> applied_keepalive_;
  char* read_buffer(std::size_t max);
  std::unique_ptr<char[]> read_buffer_;
  std::size_t read_capacity_ = 0;
  std::function<void(std::string_view, std::string_view)> log_tap_;
};

// Writes analyzer text as it is (no framing, no line end) with write_chunk.
boost::asio::awaitable<Result<void>> send_astm_text(Connection& conn, std::string_view text);

// Serves the connection from its first byte to its end: one exchange after the
// other in the endpoint's format ("hl7"; "astm" and "biomerieux"), each with a
// fresh configuration snapshot and request id, while always_open_connection keeps
// it open. Errors are logged ("Error: {}"), never returned. Returns as well when
// `token` is cancelled: the loop is dropped at its current wait and writes
// nothing more.
boost::asio::awaitable<void> run_connection(Connection& conn, rt::CancellationToken token);
// The same; the name the TCP listener and client mode use.
boost::asio::awaitable<void> run_until_cancelled(Connection& conn, rt::CancellationToken token);

// Reads an RFC 3339 date and time ("2024-05-01T10:00:00Z", "...+02:00",
// fractions of a second allowed); nothing when the text is not one.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace vorlent::net::connection
