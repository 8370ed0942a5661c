// The in-memory buffer of log lines that a process ships to the ingest service.
//
// Log sinks and the endpoint line logger hold a shared handle and `push` finished lines into
// it from any thread. The shipping task (`run`) empties the buffer every 100 ms with one POST
// (`flush`), authorised by the bearer token the cloud hands out over the WebSocket; a batch
// that must be retried goes back with `requeue_front`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broadcast_token.hpp"
#include "rt/cancel.hpp"

namespace vorlent::broadcaster {

// At most this many lines stay buffered after a batch is put back.
inline constexpr std::size_t kMaxBufferedLines = 5000;

// Time limits of one ingest POST.
struct IngestLimits {
  std::chrono::steady_clock::duration total = std::chrono::seconds(5);    // the whole request
  std::chrono::steady_clock::duration connect = std::chrono::seconds(5);  // resolve, connect, TLS
};

// What one POST came to.
struct IngestOutcome {
  enum class Kind {
    Status,         // the service answered: `status` and `reason`
    ConnectFailed,  // no connection could be made (resolve, TCP, TLS, or its time limit)
    Failed,         // anything else: the time limit, a failure after connecting, a bad URL
  };
  Kind kind = Kind::Failed;
  unsigned status = 0;
  std::string reason;  // the status line's reason phrase (or the standard one when absent)
  std::string error;   // Kind::ConnectFailed / Failed: what went wrong, never the URL's query
};

// The HTTP client of one broadcaster: POSTs over a kept connection when one is idle (for
// at most 30 s), else over a new one. All posts of one client run on one strand.
class IngestClient {
 public:
  IngestClient();
  ~IngestClient();
  IngestClient(const IngestClient&) = delete;
  IngestClient& operator=(const IngestClient&) = delete;

  // As post_ingest below.
  boost::asio::awaitable<IngestOutcome> post(std::string url, std::string token, std::string body,
                                             IngestLimits limits);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One POST over a new connection: `body` as application/json to `url` (http:// or https://, TLS verified against the
// system trust store with SNI and a host-name check) with "Authorization: Bearer <token>".
// Only the answer's status is read.
boost::asio::awaitable<IngestOutcome> post_ingest(std::string url, std::string token, std::string body,
                                                  IngestLimits limits);

// {"messages":[...]} with the lines as JSON strings, oldest first, compact; written into
// `out` (cleared first). False when the JSON writer fails (nothing usable in `out`).
bool encode_ingest_body(const std::vector<std::string>& lines, std::string& out);

class AnyCableBroadcaster {
 public:
  // A broadcaster whose token never arrives (lines wait in the buffer).
  explicit AnyCableBroadcaster(std::string ingest_url);
  // Reads the current token from `token_rx`; raises `mint` when it needs a (new) one.
  AnyCableBroadcaster(std::string ingest_url, rt::WatchReceiver<std::optional<Token>> token_rx, rt::Notify mint);
  AnyCableBroadcaster(std::string ingest_url, const BroadcastChannel& channel)
      : AnyCableBroadcaster(std::move(ingest_url), channel.token_rx, channel.mint_signal) {}

  // The URL every ingest POST goes to.
  const std::string& ingest_url() const { return ingest_url_; }

  // Appends a copy of one complete line. Any thread; never blocks on I/O; no size limit.
  void push(std::string_view line);

  // Takes every buffered line out, oldest first, leaving the buffer empty.
  std::vector<std::string> take_all();

  // Puts `batch` back ahead of the lines pushed since it was taken, then keeps only the
  // newest kMaxBufferedLines lines.
  void requeue_front(std::vector<std::string> batch);

  // Number of lines waiting.
  std::size_t len() const;

  // One shipping pass: takes the whole buffer and POSTs it with the current token. Lines
  // stay buffered while there is no token, after a 401 (until a new token arrives), a 5xx, a
  // failure to connect and a request that failed after connecting (broken off, timed out);
  // a 403 or another status drops the batch. After a 5xx or a failure the next POST waits
  // out the retry pause (5 s): an unreachable service is not sent the whole buffer ten times
  // a second. Safe to run alongside another pass: each line is taken by one pass.
  boost::asio::awaitable<void> flush();

  // The shipping task: a pass every 100 ms (counted from the end of the previous one), and a
  // last pass when `cancel` fires.
  static boost::asio::awaitable<void> run(std::shared_ptr<AnyCableBroadcaster> self, rt::CancellationToken cancel);

  void set_limits(IngestLimits limits) { limits_ = limits; }
  void set_period(std::chrono::steady_clock::duration period) { period_ = period; }
  // While the service stays unreachable or unavailable, its warning is repeated at most
  // this often (it is logged at once whenever the trouble starts or changes).
  void set_trouble_log_interval(std::chrono::steady_clock::duration interval) { trouble_interval_ = interval; }
  // After a pass that got a 5xx or failed, passes within this pause post nothing: they
  // only keep the buffer within its cap.
  void set_retry_pause(std::chrono::steady_clock::duration pause) { retry_pause_ = pause; }

 private:
  const std::string ingest_url_;
  rt::WatchReceiver<std::optional<Token>> token_rx_;
  rt::Notify mint_;
  IngestLimits limits_;
  std::chrono::steady_clock::duration period_ = std::chrono::milliseconds(100);

  IngestClient http_;
  std::mutex strand_lock_;
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand_;  // where posts run

  mutable std::mutex buffer_lock_;  // the broadcast buffer lock
  std::vector<std::string> buffer_;

  std::mutex rejected_lock_;
  std::optional<std::string> rejected_token_;  // the token the service last refused (401)

  // Whether a pass that ended in `trouble` (a state the lines wait out: no connection,
  // 503) is to be logged: when it differs from the last one, or the last warning is
  // older than the interval. Empty `trouble` ends it (a pass that got an answer).
  enum class TroubleLog { Log, Quiet, Recovered };
  TroubleLog note_trouble(std::string trouble);

  std::mutex trouble_lock_;
  std::string trouble_;  // empty while the service answers
  std::chrono::steady_clock::time_point trouble_logged_at_;
  std::chrono::steady_clock::duration trouble_interval_ = std::chrono::minutes(1);
  std::chrono::steady_clock::duration retry_pause_ = std::chrono::seconds(5);
  // When the last pass got a 5xx or failed; guarded by trouble_lock_.
  std::optional<std::chrono::steady_clock::time_point> troubled_at_;
};

// The shared handle held by the log sinks, the line logger and the shipping task.
using SharedBroadcaster = std::shared_ptr<AnyCableBroadcaster>;

}  // namespace vorlent::broadcaster
