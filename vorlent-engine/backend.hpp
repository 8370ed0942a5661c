// The endpoint's view of the cloud. Per-endpoint code (connection loops,
// health reporters, DICOM services) talks to a Backend, never to the WebSocket
// client directly. Two variants:
// - WsBackend: everything goes to the cloud over the endpoint's current
//   WsClient; a message that cannot reach the cloud waits in the offline queue;
// - LocalBackend (offline `--local` runs): sends nothing, keeps what it is given
//   in memory and has its own bidirectional hub.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bidi/hub.hpp"
#include "config/dicom.hpp"
#include "config/live.hpp"
#include "config/runtime.hpp"
#include "bidi/message_record.hpp"
#include "error.hpp"
#include "logging.hpp"
#include "queue.hpp"
#include "queue_flush.hpp"
#include "rt/async_mutex.hpp"
#include "rt/channel.hpp"
#include "rt/notify.hpp"
#include "waiting_room.hpp"

namespace vorlent::ws {
class WsClient;
}

namespace vorlent::backend {

using Duration = std::chrono::steady_clock::duration;

// What the data of a created message is: analyzer text (raw bytes, one character
// a byte, converted to UTF-8 for the cloud) or text that already is UTF-8 (JSON
// documents built by the DICOM services).
enum class DataText { Analyzer, Utf8 };

// What create_message does when the cloud link breaks while the request waits
// for its answer (the server error "websocket disconnected"): fail (the sender
// has not been told the message arrived and sends it again), or keep the message
// in the offline queue as if the cloud had been away (the sender was already
// told it arrived, so a failure would lose it).
enum class LinkLoss { Fail, Queue };

// What queue_message does when a stop comes while its message waits for its write: waits on
// (its sender is told once it is written) or withdraws it when it was not taken yet (its
// sender was not told it arrived, and will send it again).
enum class AtStop { Write, Withdraw };

// What create_message does when the cloud is away (it cannot be reached, does
// not answer in time, or the link is gone): keep the message in the offline
// queue and succeed, or fail. A device's query or retrieval fails: the device
// has long stopped waiting by the time a queued message reaches the cloud.
enum class WhenOffline { Queue, Fail };

// What create_message does when the cloud answers with an error (or a reply it cannot read):
// fail (the sender is told it was refused: HL7's "AE"), or keep the message in the offline
// queue, where the flush offers it again, and succeed (a sender that has no way to hear of a
// refusal, and is told the message arrived once it is kept).
enum class OnRefusal { Fail, Keep };

// The arguments of one message creation, as the local backend keeps them.
struct CreatedMessage {
  std::string endpoint_id;
  std::string data;
  std::string format;
  std::string request_id;
  std::string session_id;
  std::optional<std::string> filename;
  // Filled only by the DICOM report.
  std::optional<std::string> blob_signed_id;
  std::optional<std::string> move_action_run_id;
};

// One bidirectional result the local backend would have sent.
struct CapturedResult {
  std::vector<boost::json::value> result;
  std::optional<std::string> action_run_id;
};

// What the local backend would have sent. Each list keeps the most recent
// `kLocalRecordLimit` entries and drops the oldest first, so a local endpoint
// that serves an analyzer for weeks holds a bounded amount of memory.
inline constexpr std::size_t kLocalRecordLimit = 1000;
// The created messages kept hold at most this much data besides the newest one
// (large messages are not kept by the thousand).
inline constexpr std::size_t kLocalRecordBytes = std::size_t{64} << 20;

class LocalBackend {
 public:
  // `bidirectional`: what the records of created messages say (off by default),
  // so that bidirectional exchanges can be exercised without a cloud.
  // `record_limit`: how many entries each list keeps (the most recent ones).
  explicit LocalBackend(bool bidirectional = false, std::size_t record_limit = kLocalRecordLimit);

  // Keeps the message and gives a record with a fresh local id. Never fails.
  bidi::MessageRecordPtr create_message(CreatedMessage message);
  void report_healthcheck(bool success, std::optional<std::string> error);
  void update_endpoint_field(std::string field, std::string value);
  void send_bidirectional_result(std::optional<std::string> action_run_id,
                                 std::vector<boost::json::value> result);
  const bidi::BidiHubPtr& hub() const { return hub_; }

  // Copies of what was kept (the most recent entries), in call order.
  std::vector<CreatedMessage> captured() const;
  std::vector<CapturedResult> results() const;
  std::vector<std::pair<bool, std::optional<std::string>>> healthchecks() const;
  std::vector<std::pair<std::string, std::string>> field_updates() const;

 private:
  bidi::BidiHubPtr hub_;
  bool bidirectional_;
  std::size_t record_limit_;
  mutable std::mutex captured_lock_;
  std::deque<CreatedMessage> captured_;
  std::size_t captured_bytes_ = 0;
  mutable std::mutex results_lock_;
  std::deque<CapturedResult> results_;
  mutable std::mutex healthchecks_lock_;
  std::deque<std::pair<bool, std::optional<std::string>>> healthchecks_;
  mutable std::mutex field_updates_lock_;
  std::deque<std::pair<std::string, std::string>> field_updates_;
};

// Time limits of the cloud backend and its link task (shorter in tests).
struct Timings {
  Duration request_limit = std::chrono::seconds(120);  // create_message, fetch_endpoint_config
  Duration reconnect_delay = std::chrono::seconds(3);  // before each reconnect attempt
  // While the link is up, how often a queue that still holds messages (they
  // timed out while the link stayed up) is offered to the cloud again.
  Duration requeue_interval = std::chrono::seconds(120);
  // How much of the queue file a flush reads (and holds) at a time.
  std::size_t flush_batch_bytes = 1 << 20;
  // How many queued messages a flush keeps waiting for the cloud at once (within its share
  // of the budget of waiting messages).
  std::size_t flush_in_flight = 256;
  // How long a start waits for an earlier process of the same endpoint, still stopping,
  // to let go of the queue before its first flush.
  Duration claim_wait = std::chrono::seconds(30);
};

class WsBackend {
 public:
  WsBackend(std::shared_ptr<ws::WsClient> client, std::shared_ptr<queue::OfflineQueue> queue,
            Timings timings = {});
  static std::shared_ptr<WsBackend> make(std::shared_ptr<ws::WsClient> client,
                                         std::shared_ptr<queue::OfflineQueue> queue,
                                         Timings timings = {});

  // The current client (a snapshot; never waits for the link task).
  std::shared_ptr<ws::WsClient> client() const { return client_.load(std::memory_order_acquire); }
  // Installs a reconnected client (the link task is the only caller).
  void install(std::shared_ptr<ws::WsClient> client) {
    client_.store(std::move(client), std::memory_order_release);
  }
  const std::shared_ptr<queue::OfflineQueue>& queue() const { return queue_; }
  const Timings& timings() const { return timings_; }
  // Held by the flush of the offline queue: one flush at a time.
  const rt::AsyncMutex& flush_lock() const { return flush_lock_; }
  // Keeps the process's claim on the queue for as long as the backend is used.
  void keep_claim(queue::QueueClaim claim) { claim_.emplace(std::move(claim)); }

  // One message handed to create_message that the cloud has not confirmed, nor was it queued
  // or refused yet.
  struct Held {
    enum class State { Waiting, Queueing, Queued, Failed };
    std::uint64_t seq = 0;  // arrival order
    queue::QueuedMessage message;
    // The sender was already told the message arrived: a stop keeps it in the queue.
    bool keep_at_stop = false;
    // Guarded by the backend's held lock.
    State state = State::Waiting;
    boost::system::error_code error;  // why the append failed (Failed)
    // To be written by the spill writer (with every other message waiting for it).
    bool spill = false;
    // Called once the message is written (true) or its write failed (false), by whichever
    // batch took it, outside the held lock.
    std::function<void(bool)> on_written;
    // The cloud refused it and it was kept in the queue for that (set before its write).
    bool refused = false;
    // How many messages the queue held just after its write, when the write could tell
    // (set before it is woken; for its log line).
    std::optional<std::size_t> queue_len;
  };

  // Messages handed to create_message that are not yet confirmed by the cloud, queued or
  // refused: a stop queues those the sender was told about at once (keep_in_queue) and waits
  // for the others (Backend::settled). Held by create_message for the whole call; its
  // message's data counts against the process's budget of waiting messages until then.
  class InHand {
   public:
    // A `share` taken before is counted for the message (its size made good), in place of
    // trying the budget now; without `budget` the message is not counted (it goes to the queue
    // in any case).
    InHand(std::shared_ptr<WsBackend> backend, queue::QueuedMessage message, bool keep_at_stop,
           boost::asio::any_io_executor executor, std::optional<WaitingShare> share = std::nullopt,
           bool budget = true);
    InHand(const InHand&) = delete;
    InHand& operator=(const InHand&) = delete;
    ~InHand();

    const std::shared_ptr<Held>& held() const { return held_; }
    // Whether the message fits the budget; one that does not is queued instead of sent.
    bool counted() const { return counted_; }

   private:
    std::shared_ptr<WsBackend> backend_;
    std::shared_ptr<Held> held_;
    boost::asio::any_io_executor executor_;  // where a flush for queued messages runs
    bool counted_ = false;
  };
  std::size_t in_hand() const { return in_hand_.load(); }
  // Messages in hand that are neither queued nor being written to the queue, and those being
  // written.
  struct Unsettled {
    std::size_t waiting = 0;
    std::size_t queueing = 0;
  };
  Unsettled unsettled() const;
  // Completes once the count of messages in hand may have dropped to 0 since the last call.
  boost::asio::awaitable<void> maybe_settled();

  // Appends to the queue, in the order they came, with synced writes of at most a quarter of the
  // budget of messages waiting for the cloud each (one message at least), the messages in hand
  // that are neither queued nor being queued: `only` (nothing else), or every one a stop keeps
  // (when `only` is null). Blocking (file I/O); batches are written in the order they were
  // taken, and a message taken by an earlier batch has been written (or failed) once this
  // returns. Gives how many this call appended, or the append's error.
  boost::system::result<std::size_t> keep_in_queue(const std::shared_ptr<Held>& only);

  // Writes a message in hand to the offline queue (synced) as a group commit: every message
  // waiting for a spill write goes with one append and one sync, up to a quarter of the
  // budget of messages waiting for the cloud a write (8 MiB; one message at least), by one
  // writer at a time on the blocking pool. Completes
  // once `held` is written (true) or its write failed (false: `held->error`); a stop's
  // batch that took it meanwhile counts as its write. With `cancellable` a cancellation ends
  // the wait (the caller's InHand then withdraws a message not taken yet; one being written
  // is written); otherwise the wait goes on through it and the caller learns the outcome.
  static boost::asio::awaitable<bool> spill(std::shared_ptr<WsBackend> backend, std::shared_ptr<Held> held,
                                            bool cancellable);
  // A stop's batch goes first: the spill writer ends after its current write and the stop's
  // batch runs; `resume_spills` starts the writer again for what still waits.
  void hold_spills();
  static void resume_spills(const std::shared_ptr<WsBackend>& backend);

  // A message that found no room was queued (its line is written): the next room that comes
  // starts a flush on `executor`, at once when no message waits.
  static void note_spilled(const std::shared_ptr<WsBackend>& backend, const boost::asio::any_io_executor& executor);
  // Starts a flush of its own on `executor` (one at a time) when messages that found the
  // budget full were queued, and flushes again while more were queued meanwhile.
  static void offer_spilled(const std::shared_ptr<WsBackend>& backend, const boost::asio::any_io_executor& executor);

 private:
  // The flush offer_spilled starts: again while more were queued meanwhile.
  static boost::asio::awaitable<void> offer_spilled_messages(std::shared_ptr<WsBackend> backend);
  // Posts the spill writer's loop to the blocking pool.
  static void start_writing(const std::shared_ptr<WsBackend>& backend);
  // The spill writer's loop (blocking pool).
  static void write_spills(const std::shared_ptr<WsBackend>& backend);
  // Asks the spill writer for `held`, to call `on_written` once done: its outcome at once when
  // a batch took it already (then `on_written` is not kept).
  static std::optional<bool> ask_spill(const std::shared_ptr<WsBackend>& backend, const std::shared_ptr<Held>& held,
                                       std::function<void(bool)> on_written);
  // Marks the batch written (or failed) and wakes the spills that wait for it; under the
  // held lock.
  void settle_batch(const std::vector<std::shared_ptr<Held>>& batch, const boost::system::result<void>& appended,
                    std::optional<std::size_t> queue_len);
  // Appends `messages` to the queue; `queue_len` gets the queue's count after it when that is
  // known without counting (and a log line would give it).
  boost::system::result<void> append_to_queue(const std::vector<const queue::QueuedMessage*>& messages,
                                              std::optional<std::size_t>& queue_len);

  bool spill_writing_ = false;       // guarded by the held lock
  std::atomic<int> spills_held_{0};  // stops whose batch goes first

  std::atomic<bool> spill_pending_{false};
  std::atomic<bool> spill_offering_{false};
  std::atomic<std::shared_ptr<ws::WsClient>> client_;
  std::shared_ptr<queue::OfflineQueue> queue_;
  Timings timings_;
  rt::AsyncMutex flush_lock_;
  std::optional<queue::QueueClaim> claim_;
  std::atomic<std::size_t> in_hand_{0};
  std::atomic<bool> settle_awaited_{false};  // a stop waits: the last message given back wakes it
  rt::Notify settled_;
  mutable std::mutex held_lock_;  // "held lock"
  std::map<std::uint64_t, std::weak_ptr<Held>> held_;
  std::uint64_t next_seq_ = 0;
  std::mutex keeping_;  // one batch written at a time, in the order they were taken
};

// A message handed on by `Backend::forward_kept`: its create_message runs on a task of its
// own, which goes on after its sender was told the message arrived.
class Forwarding {
 public:
  using Outcome = boost::system::result<bidi::MessageRecordPtr, ProtocolError>;
  struct State;
  explicit Forwarding(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Waits for the end of the message's create_message: the cloud's record (or the queue's,
  // when it went there) or the cloud's refusal; an error as well when the task ended without
  // one (a stop), the message then being in the queue or its sender not told.
  boost::asio::awaitable<Outcome> outcome() const;
  // The outcome when the create_message has ended already.
  std::optional<Outcome> ready() const;
  // The cloud refused the message and it was kept in the offline queue for that (its outcome
  // is then the queue's record), where the flush offers it again.
  bool refused() const;

 private:
  std::shared_ptr<State> state_;
};

// The facade; copies share the same backend.
class Backend {
 public:
  Backend(std::shared_ptr<LocalBackend> local);  // NOLINT(google-explicit-constructor)
  Backend(std::shared_ptr<WsBackend> ws);        // NOLINT(google-explicit-constructor)
  // A new default local backend.
  static Backend local();

  // Hands one received message to the backend. Cloud: "create_message" within
  // the request limit; when the cloud is away (connect error, time-out, link
  // already gone) the message goes to the offline queue and the call succeeds
  // with a record holding a fresh local id. Protocol and server errors fail
  // (nothing is queued), and so does a link that breaks while the request waits
  // unless `link_loss` says Queue. With `when_offline` Fail nothing is ever
  // queued: what would have been is a failure. With `on_refusal` Keep (and a queue) a
  // message the cloud answers with an error is written to the queue as well, logged as
  // refused, and the call succeeds. Every failure is ProtocolError::Ws.
  boost::asio::awaitable<boost::system::result<bidi::MessageRecordPtr, ProtocolError>>
  create_message(std::string endpoint_id, std::string data, std::string format,
                 std::string request_id, std::string session_id,
                 std::optional<std::string> filename, DataText text = DataText::Analyzer,
                 LinkLoss link_loss = LinkLoss::Fail, WhenOffline when_offline = WhenOffline::Queue,
                 std::optional<WaitingShare> share = std::nullopt,
                 std::function<void(const std::shared_ptr<WsBackend::Held>&)> on_hand = nullptr,
                 OnRefusal on_refusal = OnRefusal::Fail) const;

  // Forwards a message whose sender is told it arrived once this completes: its
  // create_message (link loss and an absent cloud queue it) starts on a task of its own on the
  // caller's executor, counted with `share`, and this completes once the cloud confirmed it
  // or, when it has not within `confirm_wait`, once the message is written and synced to the
  // offline queue (the group commit of `WsBackend::spill`, same request id; the request goes
  // on, and a later confirmation leaves the queued copy, which the flush sends again). A
  // message the cloud refuses is kept in the queue as well (written and synced before this
  // completes when the refusal comes within `confirm_wait`; one written already is kept
  // once), logged as refused, and the flush offers it again (`Forwarding::refused`). Fails
  // (ProtocolError::Ws) when the message could be neither confirmed nor kept (the queue write
  // failed, or a refusal with no queue to keep it in): its sender must not be told it arrived.
  // Without a queue it completes at `confirm_wait` when the cloud did not answer; locally at
  // once. When the cloud answers within `confirm_wait` the caller resumes in the turn of the
  // forward that took the answer.
  boost::asio::awaitable<boost::system::result<Forwarding, ProtocolError>> forward_kept(
      std::string endpoint_id, std::string data, std::string format, std::string request_id,
      std::string session_id, WaitingShare share, Duration confirm_wait) const;

  // Room among the messages waiting for the cloud for a message of `bytes` (analyzer bytes),
  // taken before its sender is told it arrived: a share for the create_message that follows,
  // or nothing when it does not fit (the message then goes to the queue with queue_message
  // before its sender is told). A backend that keeps messages locally, or has no queue to
  // keep them in, always gives one (it counts nothing locally).
  std::optional<WaitingShare> waiting_room(std::size_t bytes) const;

  // Writes one received message to the offline queue at once, without asking the
  // cloud (the queue sends it at its next flush), synced before it returns (with the other
  // messages waiting for a write: WsBackend::spill); the
  // record holds a fresh local id. `reason` says why, for the queue's log line.
  // A local backend keeps it as create_message does. Fails (ProtocolError::Ws)
  // when the backend has no queue or the append failed.
  boost::asio::awaitable<boost::system::result<bidi::MessageRecordPtr, ProtocolError>>
  queue_message(std::string endpoint_id, std::string data, std::string format, std::string request_id,
                std::string session_id, std::optional<std::string> filename, std::string reason,
                DataText text = DataText::Analyzer, AtStop at_stop = AtStop::Write) const;

  // False while the cloud link is down (the current client's connection has
  // ended and no new one is installed yet). A local backend is always linked.
  bool link_up() const;

  // ---- DICOM reporting ----------------------------------------------------
  // Asks the cloud where an object's bulk file goes ("request_upload_url" with
  // endpoint_id, sop_instance_uid, byte_size and checksum, within the request
  // limit). A local backend cannot: it fails at once. Failures are
  // ProtocolError::Ws (an unreadable reply: "websocket protocol error: ...").
  boost::asio::awaitable<boost::system::result<config::UploadTarget, ProtocolError>> request_upload_url(
      std::string endpoint_id, std::string sop_instance_uid, std::string checksum, std::uint64_t byte_size) const;

  // Reports one received DICOM object ("create_message" of format "dicom" with
  // its DICOM JSON, file name, bulk blob id and C-MOVE action run id, null when
  // absent). Never queued offline: a failure is ProtocolError::Ws. A local
  // backend keeps the message and never fails.
  boost::asio::awaitable<boost::system::result<bidi::MessageRecordPtr, ProtocolError>> create_dicom_message(
      std::string endpoint_id, std::string metadata, std::string request_id, std::string session_id,
      std::string filename, std::optional<std::string> blob_signed_id,
      std::optional<std::string> move_action_run_id) const;

  // One-way reports: return at once, never wait for the network, report nothing.
  void report_healthcheck(const std::string& endpoint_id, bool success,
                          std::optional<std::string> error) const;
  void update_endpoint_field(const std::string& endpoint_id, const std::string& field,
                             const std::string& value) const;
  void send_bidirectional_result(std::optional<std::string> action_run_id,
                                 std::vector<boost::json::value> result) const;

  // The endpoint's hub (the same one before and after a reconnect).
  bidi::BidiHubPtr bidi_hub() const;
  // The time limit of a cloud request (create_message): the cloud's; the default one locally.
  Duration request_limit() const;

  // A stop's first step: appends every message in hand whose sender was told it arrived (and
  // that the cloud has not confirmed) to the offline queue, at once, with synced writes of a
  // quarter of the budget at most each (a process killed meanwhile keeps what was written)
  // in the order they came; waits for nothing else. A confirmation that comes later ends
  // only what is queued already (the queued copy goes out again under the same request id).
  // Gives how many it appended; an append that failed is logged. Local: 0.
  boost::asio::awaitable<std::size_t> keep_in_hand() const;

  // Waits until every message handed to create_message is confirmed by the cloud, queued or
  // refused, at most `limit`, and gives those still neither (0 when all settled). A local
  // backend keeps what it is given at once: nothing.
  boost::asio::awaitable<WsBackend::Unsettled> settled(Duration limit) const;

  // Sends the queued messages in file order with the current client, many waiting for the
  // cloud at once (within half the budget of waiting messages, which live sends share), and
  // keeps in the queue, in their order, every message the cloud did not confirm (and
  // whatever was appended meanwhile). Once the cloud is found away (no answer in time, the
  // link lost) nothing more is sent: the messages on their way are waited for and the rest
  // is kept. Local, or no queue: (0, 0). A queue file that cannot be read (or, while another
  // process's flush holds the queue, counted) sends nothing and gives no count of what remains
  // (said at warn, with the error); a flush skipped for one of this process that runs gives none
  // either.
  // Flushes of one queue never overlap (both would send the same messages).
  boost::asio::awaitable<FlushCounts> flush_offline_queue(WhileFlushing while_flushing = WhileFlushing::Wait) const;

  const std::shared_ptr<LocalBackend>* as_local() const {
    return std::get_if<std::shared_ptr<LocalBackend>>(&variant_);
  }
  const std::shared_ptr<WsBackend>* as_ws() const {
    return std::get_if<std::shared_ptr<WsBackend>>(&variant_);
  }

 private:
  std::variant<std::shared_ptr<LocalBackend>, std::shared_ptr<WsBackend>> variant_;
};

// Outcome of applying one configuration update: applied (true), unchanged
// (false), or why it was refused.
using ConfigUpdateOutcome = boost::system::result<bool, config::ConfigUpdateError>;

// Reports an applied update in the endpoint's log ("Applied updated endpoint
// settings without a restart") and a refused one as the warning "ignored a
// config update: {}"; an unchanged configuration is not reported.
void note_config_update(const config::LiveConfig& live, const logging::Logger& logger,
                        const ConfigUpdateOutcome& outcome);

// The endpoint's link task; runs until cancelled. While the link is up it
// applies the configuration updates the cloud pushes (and every
// `requeue_interval` starts a flush of its own that offers a queue still holding
// messages again, unless a flush is running). When the socket is
// lost it reconnects every `reconnect_delay` with the endpoint's hub and
// broadcast channel, registers the process id, installs the new client,
// flushes the offline queue and re-reads the configuration.
boost::asio::awaitable<void> run_ws_reconnect(config::RuntimeConfig runtime,
                                              std::shared_ptr<WsBackend> backend,
                                              config::LiveConfig live,
                                              std::shared_ptr<logging::Logger> logger);

// The health-marker line a supervised endpoint process prints on standard
// output: 0x01 "VORLENT_HEALTH up" or "down" TAB error, then LF. Line breaks in
// the error become blanks so the marker stays one line, and the line is cut to
// PIPE_BUF bytes so one write delivers it whole.
std::string health_marker_line(bool success, const std::optional<std::string>& error);

}  // namespace vorlent::backend
