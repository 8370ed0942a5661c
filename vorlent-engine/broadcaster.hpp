// The in-memory buffer of log lines that a process ships to the ingest service.
//
// Log sinks and the endpoint line logger hold a shared handle and `push` finished lines into
// it from any thread. The shipping task (`run`) empties the buffer every 100 ms (`flush`),
// authorised by the bearer token the cloud hands out over the WebSocket, in POSTs of bounded
// size, oldest lines first; a batch that must be retried goes back with `requeue_front`.
//
// What it holds is bounded: at most kMaxBufferedBytes of lines (each line counted with
// kLineOverhead bytes on top of its text) and, once a pass has looked, at most
// kMaxBufferedLines lines; the oldest go first, counted. Besides, one batch (at most
// kMaxBatchBytes of body) is in flight.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broadcast_token.hpp"
#include "net/https_client.hpp"
#include "rt/async_mutex.hpp"
#include "rt/cancel.hpp"

namespace vorlent::broadcaster {

// At most this many lines stay buffered after a batch is put back (and when a pass begins).
inline constexpr std::size_t kMaxBufferedLines = 5000;
// The buffer's byte budget, kept at every push: the lines' text plus kLineOverhead each.
inline constexpr std::size_t kMaxBufferedBytes = 8 << 20;
inline constexpr std::size_t kLineOverhead = 64;
// The largest body one POST carries: small enough to go through a slow uplink within the
// request's time limit. A line too long to fit a batch on its own is cut when it is pushed.
inline constexpr std::size_t kMaxBatchBytes = 256 << 10;
// A batch is sized to what the uplink carries in half the send limit, at least this much.
inline constexpr std::size_t kMinBatchBytes = 2 << 10;
// The longest wait a Retry-After header is followed for, and the longest back-off.
inline constexpr std::chrono::seconds kMaxRetryAfter{300};
// A service that took a whole body but did not answer in time gets twice as long the next
// time, up to this.
inline constexpr std::chrono::seconds kMaxAnswerLimit{120};

// Time limits of one ingest POST: the connection, the request (until the service's side took
// every byte of it) and the answer (from then).
using IngestLimits = net::https::PostLimits;

// What one POST came to.
using IngestOutcome = net::https::PostOutcome;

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

  // Appends a copy of one complete line (cut to what one batch can carry), dropping the
  // oldest lines beyond the byte budget. Any thread; never blocks on I/O.
  void push(std::string_view line);

  // Takes every buffered line out, oldest first, leaving the buffer empty.
  std::vector<std::string> take_all();

  // Puts `batch` back ahead of the lines pushed since it was taken, then keeps only the
  // newest kMaxBufferedLines lines within the byte budget.
  void requeue_front(std::vector<std::string> batch);

  // Number of lines waiting, and the bytes they count for in the budget.
  std::size_t len() const;
  std::size_t buffered_bytes() const;
  // Lines dropped so far: the oldest beyond the budget, and single lines the service
  // refused as too large.
  std::size_t dropped_lines() const;

  // One shipping pass: the lines buffered when it begins go out oldest first, in POSTs of at
  // most the batch limit, each taken out only for its POST and gone only once the service
  // has accepted it. A batch stays buffered while there is no token, after a 401 (until a
  // new token arrives), a 408, a 429, a 5xx, a redirect (never followed: the token goes to
  // the ingest URL only), a failure to connect and a request that failed after connecting
  // (broken off, timed out); a 413 splits the batch, and only a line refused on its own is
  // dropped; a 403 or another status drops the batch (told once while it lasts). Batches
  // are sized to what the uplink was seen to carry, so that a POST fits its send limit; a
  // service that took a whole body but answered late gets a longer answer limit next time.
  // After a 429, a 5xx, a redirect or a failure the next POST waits out the retry pause
  // (5 s) or the service's Retry-After (at most kMaxRetryAfter); after a late answer or a
  // 408 the pause doubles with each one in a row (up to kMaxRetryAfter). One pass runs at a
  // time.
  boost::asio::awaitable<void> flush();

  // The shipping task: a pass every 100 ms (counted from the end of the previous one), and a
  // last pass when `cancel` fires.
  static boost::asio::awaitable<void> run(std::shared_ptr<AnyCableBroadcaster> self, rt::CancellationToken cancel);

  void set_limits(IngestLimits limits) {
    limits_ = limits;
    answer_limit_ = limits.answer;
  }
  void set_period(std::chrono::steady_clock::duration period) { period_ = period; }
  // While the service stays unreachable or unavailable, its warning is repeated at most
  // this often (it is logged at once whenever the trouble starts or changes).
  void set_trouble_log_interval(std::chrono::steady_clock::duration interval) { trouble_interval_ = interval; }
  // After a pass that got a 429, a 5xx, a redirect or failed, passes within this pause (or
  // the service's Retry-After, or the growing back-off after late answers) post nothing.
  void set_retry_pause(std::chrono::steady_clock::duration pause) { retry_pause_ = pause; }

 private:
  // What one POST's outcome does with its batch and with the pass.
  enum class Next {
    Continue,  // the batch is done with (accepted, or dropped): on to the next one
    Again,     // the batch went back to be sent again in smaller parts (413)
    Stop,      // the batch went back (or was dropped) and the pass ends
  };
  Next settle(const IngestOutcome& outcome, std::vector<std::string>& batch, std::size_t body_size,
              const std::string& sent_token);
  // The oldest lines that make a body of at most the batch limit (at least one line).
  std::vector<std::string> take_batch();
  // Drops the oldest lines beyond the budget (and, with `cap_lines`, beyond the line cap);
  // the caller holds buffer_lock_ and frees `dropped` after releasing it.
  void trim_locked(bool cap_lines, std::vector<std::string>& dropped);
  // Waits out the retry pause from now (or the service's Retry-After, bounded); `grow`: the
  // pause doubles with each such trouble in a row.
  void pause_for(std::optional<std::chrono::seconds> retry_after, bool grow = false);
  // Sizes the next batches to what the uplink carried for this POST.
  void fit_batch(const IngestOutcome& outcome, std::size_t body_size);
  // Whether a refusal that drops the batch (403, 404, ...) is to be told: when it begins or
  // changes, or the last warning is older than the interval; otherwise its lines are counted
  // and told with the next warning. Status 0: the refusals ended.
  bool note_refusal(unsigned status, std::size_t count);

  const std::string ingest_url_;
  rt::WatchReceiver<std::optional<Token>> token_rx_;
  rt::Notify mint_;
  IngestLimits limits_;
  // The answer limit of the next POST: limits_.answer, longer after late answers.
  std::chrono::steady_clock::duration answer_limit_ = limits_.answer;
  std::atomic<bool> stopping_{false};  // the last passes use the base limits
  std::chrono::steady_clock::duration period_ = std::chrono::milliseconds(100);

  IngestClient http_;
  std::mutex strand_lock_;
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand_;  // where posts run
  rt::AsyncMutex pass_lock_;  // one pass at a time

  mutable std::mutex buffer_lock_;  // the broadcast buffer lock
  std::deque<std::string> buffer_;
  std::size_t buffered_bytes_ = 0;  // budget bytes of `buffer_`
  std::size_t dropped_ = 0;         // lines dropped, in all
  std::size_t evicted_untold_ = 0;  // lines dropped for the budget, not yet logged

  std::mutex rejected_lock_;
  std::optional<std::string> rejected_token_;  // the token the service last refused (401, or unsendable)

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
  // When the last pass got a 429, a 5xx, a redirect or failed, and the wait the service
  // asked for; guarded by trouble_lock_.
  std::optional<std::chrono::steady_clock::time_point> troubled_at_;
  std::optional<std::chrono::seconds> retry_after_;
  unsigned backoff_ = 0;  // late answers and 408s in a row
  unsigned refused_status_ = 0;  // the refusal last told (0: none)
  std::chrono::steady_clock::time_point refused_logged_at_;
  std::size_t refused_untold_ = 0;  // lines it dropped since
  bool redirect_logged_ = false;  // a redirect was told; until another answer comes

  // Body bytes a batch may take: what the uplink carries in half the send limit (not below
  // kMinBatchBytes), at most doubled by an accepted batch, up to `batch_ceiling_`, which a
  // 413 lowers for good. Only the running pass touches them.
  std::size_t batch_limit_ = kMaxBatchBytes;
  std::size_t batch_ceiling_ = kMaxBatchBytes;
};

// The shared handle held by the log sinks, the line logger and the shipping task.
using SharedBroadcaster = std::shared_ptr<AnyCableBroadcaster>;

}  // namespace vorlent::broadcaster
