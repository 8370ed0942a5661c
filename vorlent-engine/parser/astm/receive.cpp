#include "parser/astm/receive.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend.hpp"
#include "bidi/hub.hpp"
#include "bidi/service.hpp"
#include "net/late_answers.hpp"
#include "protocol/ascii.hpp"
#include "protocol/astm.hpp"
#include "protocol/biomerieux.hpp"
#include "parser/astm/helpers.hpp"
#include "rt/channel.hpp"
#include "rt/watch.hpp"
#include "util/uuid.hpp"

namespace vorlent::parser::astm {

namespace asio = boost::asio;
namespace ascii = protocol::ascii;
namespace biomerieux = protocol::biomerieux;
using net::connection::Connection;
using net::connection::Result;
using Kind = ProtocolError::Kind;
using protocol::astm::ACK;
using protocol::astm::ENQ;
using protocol::astm::EOT;
using protocol::astm::NAK;

namespace {


bool bioemerieux_framed(const Connection& conn, std::string_view text) {
  return conn.config->format == "biomerieux" && biomerieux::is_rs232(text);
}

// A record (CR-separated line) that starts with "Q" is a query.
bool has_query_record(std::string_view message) {
  std::size_t start = 0;
  while (start <= message.size()) {
    const std::size_t end = message.find('\r', start);
    const std::string_view record =
        message.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!record.empty() && record.front() == 'Q') return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

enum class ReceivePhase { Establishment, Transfer, Termination };

// STX and the bioMérieux record separator: where a frame can begin.
constexpr std::string_view kFrameStarts("\x02\x1e", 2);

}  // namespace

FrameCheck validate_frame(const Connection& conn, std::string_view frame, std::uint32_t expected) {
  const auto& cfg = *conn.config;
  FrameCheck check;
  const auto sum = bioemerieux_framed(conn, frame)
                       ? biomerieux::validate_frame_checksum(frame)
                       : protocol::astm::validate_frame_checksum(frame, cfg.include_stx_checksum,
                                                                 cfg.include_etx_checksum);
  if (sum) check.checksum = sum->valid ? FrameVerdict::Valid : FrameVerdict::Invalid;

  if (cfg.validate_frame_sequence) {
    const auto number = protocol::astm::extract_frame_sequence(frame);
    const bool valid = number && *number == expected % 8;
    check.sequence = valid ? FrameVerdict::Valid : FrameVerdict::Invalid;
    check.next_expected = valid ? (expected + 1) % 8 : expected % 8;
  }
  return check;
}

namespace {

// `text` without its empty transmissions (an ENQ followed at once by the EOT).
std::string without_empty_sessions(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ENQ && i + 1 < text.size() && text[i + 1] == EOT) {
      ++i;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::string strip_empty_sessions(const Connection& /*conn*/, std::string_view text) {
  std::string out = without_empty_sessions(text);
  const std::size_t first = out.find(ENQ);
  if (first != std::string::npos) out.erase(0, first);
  return out;
}

namespace {

// ---- The receive budget ------------------------------------------------------------------

// What one message may hold of the budget at most: its bytes twice (the frames being read and
// the record text made of them) and two reads, at the message limit.
constexpr std::size_t kMostPerMessage = 2 * net::connection::kMaxMessageBytes + 2 * net::connection::kReadChunk;

struct AstmReceiveRoom {
  std::mutex lock;
  std::size_t size = kDefaultReceiveBudget;
  std::size_t in_use = 0;
  std::size_t peak = 0;
  std::uint64_t next_ticket = 1;
  // Shares held, in the order of their first step: the first is the head of the line.
  std::map<std::uint64_t, std::size_t> holders;
  // Counts the times bytes were given back: waiting steps look again.
  rt::WatchSender<std::uint64_t> given_back = rt::watch_channel<std::uint64_t>(0).first;
};

AstmReceiveRoom& astm_room() {
  static AstmReceiveRoom room;
  return room;
}

std::size_t most_per_message(const AstmReceiveRoom& room) { return std::min(room.size, kMostPerMessage); }

// A connection's share of the ASTM receive budget. A step that raises it is granted only when
// it fits what is free and leaves free what the head of the line (the oldest share) may still
// take: the head can always be read to its end and give its share back, and once it has, what
// is free covers the next head's most. So every message being read is read in the end.
class AstmReceiveShare {
 public:
  AstmReceiveShare() = default;
  AstmReceiveShare(const AstmReceiveShare&) = delete;
  AstmReceiveShare& operator=(const AstmReceiveShare&) = delete;
  ~AstmReceiveShare() { (void)set(0); }

  std::size_t held() const { return held_; }

  // Holds `bytes` from now on: always granted when lower; false, with nothing changed, when a
  // raise may not be granted now.
  bool set(std::size_t bytes) {
    AstmReceiveRoom& room = astm_room();
    bool gave_back = false;
    {
      const std::lock_guard guard(room.lock);
      bytes = std::min(bytes, most_per_message(room));
      if (bytes <= held_) {
        gave_back = bytes < held_;
        room.in_use -= held_ - bytes;
        held_ = bytes;
        if (held_ == 0) {
          if (ticket_ != 0) room.holders.erase(ticket_);
          ticket_ = 0;
        } else {
          room.holders[ticket_] = held_;
        }
      } else {
        const std::size_t more = bytes - held_;
        if (room.in_use + more > room.size) return false;
        if (!room.holders.empty() && room.holders.begin()->first != ticket_) {
          const std::size_t head_held = room.holders.begin()->second;
          const std::size_t head_left = most_per_message(room) - std::min(head_held, most_per_message(room));
          if (room.size - (room.in_use + more) < head_left) return false;
        }
        if (ticket_ == 0) ticket_ = room.next_ticket++;
        room.in_use += more;
        held_ = bytes;
        room.holders[ticket_] = held_;
        room.peak = std::max(room.peak, room.in_use);
      }
    }
    if (gave_back) room.given_back.send_modify([](std::uint64_t& n) { ++n; });
    return true;
  }

 private:
  std::uint64_t ticket_ = 0;
  std::size_t held_ = 0;
};

// A frame as the log shows it: whole up to 64 KiB, else its start and its size (a large frame
// is not copied for a log line).
std::string frame_for_log(std::string_view frame) {
  constexpr std::size_t kShown = 64 * 1024;
  if (frame.size() <= kShown) return ascii::latin1_to_utf8(frame);
  return fmt::format("{}... ({} bytes)", ascii::latin1_to_utf8(frame.substr(0, kShown)), frame.size());
}

// A message of a transmission forwarded on an endpoint that waits for the cloud's answers, as
// its answer needs it: its request id, whether it holds a query record, its forward, the
// answers registered for it before it went and whether its record is registered in the hub.
struct Exchange {
  std::string request_id;
  bool query = false;
  backend::Forwarding forward;
  std::optional<rt::Receiver<std::string>> responses;
  bool registered = false;
};

// A message without a query record calls for an answer only when the cloud confirmed it (not
// refusing it: then it is kept in the queue) and marked it bidirectional.
bool marked_bidirectional(const backend::Forwarding& forward, const backend::Forwarding::Outcome& created) {
  return created && (*created)->bidirectional && !forward.refused();
}

// Answers that came for an exchange before it took them on its connection.
struct Earlier {
  // Its queue, no longer registered.
  rt::Receiver<std::string> responses;
  // How long after the confirmation that marks the message bidirectional its answer is taken.
  backend::Duration limit;
  // What its connection owes the analyzer: settled once the answer's time is over.
  std::shared_ptr<net::connection::LateAnswers> late;
};

// A message whose answer its connection takes whenever it comes (registered as an
// asynchronous request): every message of an asynchronous endpoint, and on an endpoint that
// waits for its answers, a message without a query record whose confirmation was not there at
// its exchange's turn (`earlier`). The answers that came for the latter before go to the
// connection first, in the order they came (the first: it takes one answer), and it is let go
// once its answer's time is over.
// One that calls for no answer (no query record, not marked bidirectional by the cloud) is let
// go once its confirmation says so, whenever that comes (within the request's limit). A message
// whose confirmation is not there yet waits for it here, on a task of its own: nothing the
// connection does waits for it.
asio::awaitable<void> let_go_unless_bidirectional(bidi::BidiHubPtr hub, std::string request_id,
                                                  backend::Forwarding forward,
                                                  std::optional<Earlier> earlier = std::nullopt) {
  if (earlier) {
    // (the queue ends once a dispatch that took it before it was deregistered has sent)
    for (;;) {
      auto receiving = earlier->responses.recv();
      std::optional<std::string> text = co_await std::move(receiving);
      if (!text) break;
      hub->push_async_response(request_id, std::move(*text));
    }
  }
  bool marked = false;
  {
    const backend::Forwarding kept = std::move(forward);  // (let go with what it holds below)
    auto waiting = kept.outcome();
    const backend::Forwarding::Outcome created = co_await std::move(waiting);
    marked = marked_bidirectional(kept, created);
  }
  if (marked && earlier) {
    // An answer that comes later finds no one, and is logged as dropped.
    asio::steady_timer timer(co_await asio::this_coro::executor, earlier->limit);
    auto pausing = timer.async_wait(asio::use_awaitable);
    co_await std::move(pausing);
  }
  if (!marked || earlier) hub->expire_async_request(request_id);
  if (earlier) earlier->late->settle(request_id);
}

class Receive {
 public:
  Receive(Connection& conn, AstmTimings timings)
      : conn_(conn),
        timings_(timings),
        receive_timeout_(std::chrono::seconds(conn.config->tcp_receive_message_timeout.value_or(30))) {}
  Receive(const Receive&) = delete;
  Receive& operator=(const Receive&) = delete;
  ~Receive() { release_registrations(); }

  asio::awaitable<Result<void>> run(std::string text);

  // Frames are being received and what arrived of a message (or the wait for its first frame)
  // would be dropped were the transmission to end now: messages whose end was acknowledged
  // went on already (confirmed by the cloud or in the offline queue).
  bool holds_partial() const {
    if (phase_ != ReceivePhase::Transfer) return false;
    return handed_ == 0 || records_.size() != 0 || !message_.empty();
  }

 private:
  // Handles `chunk` and every chunk after it until the transmission ends.
  asio::awaitable<Result<void>> receive_loop(std::string chunk);
  // Handles the complete frames `chunk` completes. `answer`: each is answered with ACK or NAK
  // (not after the analyzer's EOT: it would read the answer as that of its next ENQ).
  asio::awaitable<Result<void>> frames(std::string_view chunk, bool answer);
  // The EOT came; `rest` followed it (the next transmission's).
  asio::awaitable<Result<void>> finish(std::string rest);
  // The transmission ends without its EOT (time-out, closed connection) after messages of it
  // were handed on: those are kept, what followed the last is dropped.
  Result<void> end_without_eot(std::string_view why);
  // Hands on one message that ended (its record text, or for a bioMérieux endpoint its frames
  // scrubbed) before the ACK of the frame that ends it: once this completes the cloud
  // confirmed it or it is written and synced to the offline queue (at once when it finds no
  // room among the messages waiting for the cloud, or when the cloud refuses it: the flush
  // offers it again).
  // When it could not be kept: false (bioMérieux framing: the frame is refused, and the
  // analyzer sends it again) or the error that ends the transmission unacknowledged. An
  // empty text is not a message: nothing is handed on.
  asio::awaitable<Result<bool>> hand_on(std::string text);
  // Drops the bidirectional registrations of the messages whose exchange is not run.
  void release_registrations();
  void release(Exchange& exchange);
  // Once the cloud confirmed a message that calls for an answer, its record is registered in
  // the hub, not only when its exchange's turn comes after the EOT: a status or an answer the
  // cloud sends while earlier exchanges run reaches it.
  void register_record(Exchange& exchange);
  // A message without a query record whose confirmation was not there at its exchange's turn:
  // should the cloud mark it bidirectional, its answer goes to the analyzer once the line is
  // free, as an asynchronous endpoint sends it (the connection takes the cloud's answers from
  // now on). Nothing waits for its confirmation.
  void answer_later(Exchange& exchange, const asio::any_io_executor& executor);
  // After the EOT: the exchanges of the messages that call for an answer, in order.
  asio::awaitable<Result<void>> answer_exchanges();
  // Before a read: the share of the receive budget covers what the buffers may hold after it,
  // waiting (without reading) for room when it does not. False when nothing was given back
  // for the receive time-out while it waited.
  asio::awaitable<bool> room_for_read();
  // What the buffers hold now, as the receive budget counts it (0 below the threshold).
  std::size_t receive_need(std::size_t extra) const;
  // Gives back what the buffers no longer hold (a large buffer emptied gives its memory back).
  void settle_room();

  Connection& conn_;
  AstmTimings timings_;
  std::chrono::steady_clock::duration receive_timeout_;

  // bioMérieux endpoints: the accepted frames of the message being received.
  std::string message_;
  // ASTM framing: the record text of the message being received (since the last message's
  // end), and where messages end.
  protocol::astm::RecordText records_;
  protocol::astm::MessageEnds ends_;
  // The last frame accepted ended with ETB (an intermediate frame).
  bool last_frame_etb_ = false;
  std::string frame_buffer_;
  std::uint32_t expected_ = 1;
  std::optional<std::string> last_sent_;
  // The frame accepted last (its size and digest), while no other frame followed it.
  std::optional<std::pair<std::size_t, std::size_t>> last_accepted_;
  AstmReceiveShare room_;

  static std::pair<std::size_t, std::size_t> frame_key(std::string_view frame) {
    return {frame.size(), std::hash<std::string_view>{}(frame)};
  }
  bool repeats_last_accepted(std::string_view frame) const {
    return last_accepted_ && *last_accepted_ == frame_key(frame) &&
           protocol::astm::extract_frame_sequence(frame).has_value();
  }
  bool uses_records() const { return conn_.config->format != "biomerieux"; }
  std::uint32_t nak_count_ = 0;
  ReceivePhase phase_ = ReceivePhase::Establishment;
  // Messages of this transmission handed on (confirmed, or in the offline queue).
  std::size_t handed_ = 0;
  // An endpoint that waits for the cloud's answers: every message handed on, in order, which
  // may call for an answer after the EOT (it holds a query record, or the cloud marks it
  // bidirectional).
  std::vector<Exchange> exchanges_;
};

asio::awaitable<Result<void>> Receive::run(std::string text) {
  std::string chunk;
  const std::size_t enq = text.find(ENQ);
  if (enq != std::string::npos && enq + 1 < text.size()) {
    // Data came with the ENQ: the analyzer did not wait for its ACK.
    chunk = text.substr(enq + 1);
    phase_ = ReceivePhase::Transfer;
  } else {
    chunk = std::move(text);
  }
  conn_.log("{{{ START: ASTM LLP PARSER }}}", "info");
  auto receiving = receive_loop(std::move(chunk));
  co_return co_await std::move(receiving);
}

asio::awaitable<Result<void>> Receive::receive_loop(std::string chunk) {
  for (;;) {
    if (auto over =
            conn_.over_message_limit(message_.size() + records_.size() + frame_buffer_.size() + chunk.size())) {
      co_return *over;
    }
    if (contains(chunk, NAK)) {
      ++nak_count_;
      if (nak_count_ > 5) {
        const std::string eot(1, EOT);
        auto sending = send_and_remember(conn_, eot, last_sent_);
        auto sent = co_await std::move(sending);
        if (!sent) co_return sent.error();
        co_return ProtocolError(Kind::TerminationPhaseDetected);
      }
      asio::steady_timer timer(co_await asio::this_coro::executor, timings_.nak_retry_delay);
      auto pausing = timer.async_wait(asio::use_awaitable);
      co_await std::move(pausing);
      if (last_sent_ && *last_sent_ != std::string_view(&ACK, 1)) {
        conn_.log("...resending last message", "info");
        auto writing = net::connection::send_astm_text(conn_, *last_sent_);
        auto written = co_await std::move(writing);
        if (!written) co_return written.error();
      }
    } else if (contains(chunk, ACK)) {
      conn_.log("Received <ACK>, ignoring excessive ACK", "info");
    } else if (contains(chunk, EOT)) {
      if (phase_ == ReceivePhase::Establishment) co_return ProtocolError(Kind::EotReceivedInEstablishmentPhase);
      // Empty transmissions in the chunk are left out, as the whole transmission would be;
      // what comes before the EOT is handled as frames (a frame whose end came with the EOT
      // is checked and its records kept), what follows it is the next transmission's.
      std::string cleaned = without_empty_sessions(chunk);
      const std::size_t eot = std::min(cleaned.find(EOT), cleaned.size());
      std::string rest = eot < cleaned.size() ? cleaned.substr(eot + 1) : std::string();
      if (phase_ == ReceivePhase::Transfer) {
        cleaned.resize(eot);
        auto handling = frames(cleaned, false);
        auto handled = co_await std::move(handling);
        if (!handled) co_return handled.error();
      }
      phase_ = ReceivePhase::Termination;
      auto finishing = finish(std::move(rest));
      co_return co_await std::move(finishing);
    } else if (contains(chunk, ENQ)) {
      if (phase_ == ReceivePhase::Establishment) {
        const std::string ack(1, ACK);
        auto sending = send_and_remember(conn_, ack, last_sent_);
        auto sent = co_await std::move(sending);
        if (!sent) co_return sent.error();
        phase_ = ReceivePhase::Transfer;
      } else if (phase_ == ReceivePhase::Transfer) {
        co_return ProtocolError(Kind::EnqReceivedInTransferPhase);
      }
    } else if (phase_ == ReceivePhase::Transfer) {
      auto handling = frames(chunk, true);
      auto handled = co_await std::move(handling);
      if (!handled) co_return handled.error();
    }

    auto making_room = room_for_read();
    const bool room = co_await std::move(making_room);
    Result<std::optional<std::string>> read = std::optional<std::string>();
    if (room) {
      auto reading = read_with_timeout(conn_, receive_timeout_, net::connection::kReadChunk);
      read = co_await std::move(reading);
    } else {
      conn_.log("No room was given back in the receive budget within the time limit", "error");
    }
    if (!read) {
      if (read.error().is(Kind::ConnectionClosed) && phase_ != ReceivePhase::Establishment && handed_ != 0) {
        co_return end_without_eot("Connection closed before the <EOT>");
      }
      co_return read.error();
    }
    if (!*read) {
      // A stop that ended the read looks like its time running out.
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        co_return ProtocolError(boost::system::error_code(asio::error::operation_aborted));
      }
      if (phase_ != ReceivePhase::Establishment && handed_ != 0) {
        co_return end_without_eot("No <EOT> received within timeout");
      }
      conn_.log("No response received within timeout. Discarding partial message.", "error");
      co_return ProtocolError(Kind::TimedOutReceivingMessage);
    }
    chunk = std::move(**read);
  }
}

std::size_t Receive::receive_need(std::size_t extra) const {
  const std::size_t held = message_.size() + records_.size() + frame_buffer_.size() + extra;
  const std::size_t need = 2 * held + 2 * net::connection::kReadChunk;
  return need <= kLargeReceive ? 0 : need;
}

asio::awaitable<bool> Receive::room_for_read() {
  const std::size_t need = receive_need(0);
  if (need <= room_.held()) co_return true;
  // Steps that follow what arrived: twice the share, at least 2 MiB.
  const std::size_t want = std::max(need, std::max(2 * room_.held(), 2 * kLargeReceive));
  if (room_.held() == 0) {
    // The buffers of a large message reserve their address space once: pages are used only as
    // bytes arrive, and no step copies what arrived.
    frame_buffer_.reserve(std::min(conn_.message_limit, net::connection::kMaxMessageBytes) + net::connection::kReadChunk);
    records_.reserve(std::min(conn_.message_limit, net::connection::kMaxMessageBytes));
  }
  auto given_back = astm_room().given_back.subscribe();
  if (room_.set(want) || room_.set(need)) co_return true;
  conn_.log("Waiting for room in the process's ASTM receive budget before reading on", "info");
  const auto limit = std::chrono::steady_clock::now() + receive_timeout_;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= limit) co_return false;
    timer.expires_at(limit);
    auto changing = given_back.changed();
    auto expiring = timer.async_wait(asio::use_awaitable);
    auto racing = rt::race(std::move(changing), std::move(expiring));
    auto raced = co_await std::move(racing);
    if (raced.index() == 1) co_return false;
    if (room_.set(need)) co_return true;
  }
}

void Receive::settle_room() {
  if (frame_buffer_.capacity() > 2 * kLargeReceive && frame_buffer_.size() <= kLargeReceive) {
    frame_buffer_.shrink_to_fit();
  }
  const std::size_t need = receive_need(0);
  if (need < room_.held()) (void)room_.set(need);
}

void Receive::release(Exchange& exchange) {
  const bidi::BidiHubPtr hub = conn_.backend().bidi_hub();
  if (exchange.responses) {
    hub->deregister(exchange.request_id);
    bidi::log_unsent_answers(*exchange.responses, exchange.request_id, "its exchange ended without it");
    exchange.responses.reset();
  }
}

void Receive::answer_later(Exchange& exchange, const asio::any_io_executor& executor) {
  if (!exchange.responses) return;  // (nothing registered for it)
  const bidi::BidiHubPtr hub = conn_.backend().bidi_hub();
  std::shared_ptr<net::connection::LateAnswers> late = conn_.take_late_answers();
  late->owe(exchange.request_id);
  // Registered before the exchange's queue is let go: an answer finds one or the other. The
  // exchange takes one answer, as one that waits at its turn does: a copy after it is dropped.
  hub->register_async_request(exchange.request_id, conn_.session_id(), true);
  hub->deregister(exchange.request_id);
  Earlier earlier{std::move(*exchange.responses), conn_.backend().request_limit(), std::move(late)};
  exchange.responses.reset();
  asio::co_spawn(executor,
                 let_go_unless_bidirectional(hub, exchange.request_id, std::move(exchange.forward), std::move(earlier)),
                 asio::detached);
}

void Receive::release_registrations() {
  for (Exchange& exchange : exchanges_) release(exchange);
  exchanges_.clear();
}

void Receive::register_record(Exchange& exchange) {
  if (exchange.registered || !exchange.responses) return;
  const std::optional<backend::Forwarding::Outcome> created = exchange.forward.ready();
  if (!created || !*created || exchange.forward.refused()) return;
  const bidi::MessageRecordPtr& record = **created;
  if (!exchange.query && !record->bidirectional) return;
  conn_.backend().bidi_hub()->register_record(exchange.request_id, record);
  exchange.registered = true;
  // An answer that came before the record was there is in the exchange's queue, but flagged no
  // record: the record is flagged now, and the answers stay queued in the order they came.
  if (exchange.responses->has_queued()) record->notify_bidirectional_response();
}

asio::awaitable<Result<bool>> Receive::hand_on(std::string text) {
  const auto& cfg = *conn_.config;
  if (text.empty()) co_return Result<bool>(true);
  // Each message of a transmission goes under a request id of its own.
  if (handed_ != 0) conn_.request_id = util::uuid_v4();
  const std::string request_id = conn_.request_id;
  const bool bidirectional = cfg.enable_bidirectional_response;
  const bool asynchronous = bidirectional && cfg.tcp_send_async_responses;
  const bool query = bidirectional && has_query_record(text);
  const bidi::BidiHubPtr hub = bidirectional ? conn_.backend().bidi_hub() : nullptr;
  // An asynchronous endpoint takes the cloud's answer to a message whenever it comes: every
  // message is registered before it goes, so an answer pushed at once is not missed, whether
  // the message holds a query or the cloud marks it bidirectional in its confirmation.
  if (asynchronous) hub->register_async_request(request_id, conn_.session_id());
  // (analyzer bytes: the text sent is at most this, before its conversion to UTF-8)
  std::optional<backend::WaitingShare> room = conn_.backend().waiting_room(text.size());
  if (!room) {
    // No room among the messages waiting for the cloud: the message goes to the offline queue
    // before the analyzer is told it arrived, so a stop never has more to write than that
    // budget. A stop meanwhile withdraws it (the analyzer, without its ACK, sends it again).
    auto queueing = conn_.backend().queue_message(cfg.id, std::move(text), cfg.format, request_id,
                                                  conn_.session_id(), std::nullopt,
                                                  "no room for more messages waiting for the cloud",
                                                  backend::DataText::Analyzer, backend::AtStop::Withdraw);
    auto queued = co_await std::move(queueing);
    if (!queued) {
      if (asynchronous) hub->expire_async_request(request_id);
      conn_.log(fmt::format("Could not queue a message that found no room to wait for the cloud; its last frame is "
                            "not acknowledged: {}",
                            ascii::log_text(queued.error().to_string())),
                "error");
      if (!uses_records()) co_return Result<bool>(false);
      co_return ProtocolError::io(IoError(make_error_code(boost::system::errc::io_error),
                                          "the message could not be kept: " + queued.error().to_string()));
    }
    // (a query's answer comes once the flush has sent it)
    if (asynchronous && !query) hub->expire_async_request(request_id);
    conn_.message_record = *queued;
    ++handed_;
    co_return Result<bool>(true);
  }
  std::optional<rt::Receiver<std::string>> responses;
  // Registered before the message goes: an answer the cloud pushes at once is not missed.
  if (bidirectional && !asynchronous) responses.emplace(hub->pre_register_service(request_id));
  auto forwarding = conn_.backend().forward_kept(cfg.id, std::move(text), cfg.format, request_id,
                                                 conn_.session_id(), std::move(*room), timings_.confirm_wait);
  auto forwarded = co_await std::move(forwarding);
  if (!forwarded) {
    if (responses) hub->deregister(request_id);
    if (asynchronous) hub->expire_async_request(request_id);
    conn_.log(fmt::format("Could not keep a message the cloud did not confirm in time; its last frame is not "
                          "acknowledged: {}",
                          ascii::log_text(forwarded.error().to_string())),
              "error");
    if (!uses_records()) co_return Result<bool>(false);
    co_return ProtocolError::io(IoError(make_error_code(boost::system::errc::io_error),
                                        "the message could not be kept: " + forwarded.error().to_string()));
  }
  if (const auto created = forwarded->ready(); created && *created) conn_.message_record = **created;
  if (asynchronous && !query) {
    if (const auto created = forwarded->ready()) {
      if (!marked_bidirectional(*forwarded, *created)) hub->expire_async_request(request_id);
    } else {
      const asio::any_io_executor executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor, let_go_unless_bidirectional(hub, request_id, std::move(*forwarded)), asio::detached);
    }
  } else if (!asynchronous && bidirectional) {
    exchanges_.push_back(Exchange{request_id, query, std::move(*forwarded), std::move(responses)});
    register_record(exchanges_.back());
  }
  ++handed_;
  co_return Result<bool>(true);
}

Result<void> Receive::end_without_eot(std::string_view why) {
  if (records_.size() != 0 || !message_.empty()) {
    conn_.log(fmt::format("{}, after a terminator record was acknowledged: the records received after it are "
                          "dropped (their message has no terminator record)",
                          why),
              "warn");
  } else {
    conn_.log(fmt::format("{}, after the terminator record was acknowledged: the message went on already", why),
              "warn");
  }
  release_registrations();
  return Result<void>{};
}

asio::awaitable<Result<void>> Receive::frames(std::string_view chunk, bool answer) {
  const auto& cfg = *conn_.config;
  frame_buffer_ += chunk;
  // An ASTM frame ends with CR LF: a chunk without LF completes none, so a long
  // partial frame is not scanned again for every chunk.
  if (cfg.format != "biomerieux" && !contains(chunk, protocol::astm::LF)) co_return Result<void>{};
  const bool bio = bioemerieux_framed(conn_, frame_buffer_);
  // The complete frames: ASTM ones seen in place in the buffer (which stays as it is until they
  // are all handled), bioMérieux ones copied.
  std::vector<std::string> copies;
  std::vector<std::string_view> found;
  std::size_t handled_to = 0;
  if (bio) {
    copies = biomerieux::extract_complete_frames(frame_buffer_);
    found.assign(copies.begin(), copies.end());
  } else {
    while (const auto span = protocol::astm::next_complete_frame(frame_buffer_, handled_to)) {
      found.push_back(std::string_view(frame_buffer_).substr(span->begin, span->size));
      handled_to = span->begin + span->size;
    }
  }
  // A bioMérieux frame leaves the buffer once handled (its first occurrence).
  auto drop_from_buffer = [&](std::string_view frame) {
    if (!bio) return;
    const std::size_t at = frame_buffer_.find(frame);
    if (at != std::string::npos) frame_buffer_.erase(at, frame.size());
  };
  auto answering = [&](bool ack) -> asio::awaitable<Result<void>> {
    if (!answer) co_return Result<void>{};
    const std::string reply(1, ack ? ACK : NAK);
    auto sending = send_and_remember(conn_, reply, last_sent_);
    auto sent = co_await std::move(sending);
    if (!sent) co_return sent.error();
    co_return Result<void>{};
  };
  for (const std::string_view frame : found) {
    if (!bio && repeats_last_accepted(frame)) {
      // Our ACK of this frame was lost and the analyzer sent it again: the same
      // number twice in a row is a retransmission, never a new frame.
      auto sending = answering(true);
      auto sent = co_await std::move(sending);
      if (!sent) co_return sent.error();
      conn_.log(fmt::format("Repeated frame acknowledged again, not adding it twice: {}", frame_for_log(frame)), "warn");
      continue;
    }
    const FrameCheck check = validate_frame(conn_, frame, expected_);
    bool accepted = (!cfg.validate_frame_checksum || check.checksum == FrameVerdict::Valid) &&
                    (!cfg.validate_frame_sequence || check.sequence == FrameVerdict::Valid);
    if (accepted && uses_records()) {
      // The frame's records join the message's; each message that ends in it (where its
      // terminator record ends) is handed on before the frame's ACK, and what follows starts
      // the next one.
      const protocol::astm::FrameBody body = protocol::astm::frame_body(frame);
      std::size_t from = 0;
      while (const auto end = ends_.next_end(body.text, from, body.last)) {
        records_.add_text(body.text.substr(from, *end - from));
        from = *end;
        auto handing = hand_on(records_.take());
        auto handed = co_await std::move(handing);
        if (!handed) co_return handed.error();
      }
      records_.add_text(body.text.substr(from));
      last_frame_etb_ = !body.last;
    } else if (accepted) {
      // bioMérieux endpoints: a bioMérieux frame is a block of its own; ASTM frames end their
      // message with the frame in which its terminator record ends.
      const std::size_t before = message_.size();
      message_ += frame;
      bool ends = bio;
      if (!bio) {
        const protocol::astm::FrameBody body = protocol::astm::frame_body(frame);
        for (std::size_t from = 0; const auto end = ends_.next_end(body.text, from, body.last);) {
          ends = true;
          from = *end;
        }
      }
      if (ends) {
        auto handing = hand_on(biomerieux::scrub(message_));
        auto handed = co_await std::move(handing);
        if (!handed) co_return handed.error();
        accepted = *handed;
        if (accepted) message_.clear();
        else message_.resize(before);
      }
    }
    auto sending = answering(accepted);
    auto sent = co_await std::move(sending);
    if (!sent) co_return sent.error();
    last_accepted_ = accepted ? std::optional(frame_key(frame)) : std::nullopt;
    if (accepted) {
      if (check.next_expected) expected_ = *check.next_expected;
      conn_.log(fmt::format("Added valid frame to message: {}", frame_for_log(frame)), "debug");
    } else {
      conn_.log(fmt::format("Skipping frame, not adding to message: {}", frame_for_log(frame)), "warn");
    }
    drop_from_buffer(frame);
  }
  if (!bio) frame_buffer_.erase(0, handled_to);
  // Bytes before the first frame start can never become part of a frame.
  const std::size_t start = frame_buffer_.find_first_of(kFrameStarts);
  frame_buffer_.erase(0, start == std::string::npos ? frame_buffer_.size() : start);
  settle_room();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Receive::finish(std::string rest) {
  const auto& cfg = *conn_.config;
  conn_.log("{{{ END: ASTM LLP PARSER }}}", "info");
  if (!frame_buffer_.empty()) {
    conn_.log(fmt::format("Transmission ended inside a frame; dropping the incomplete frame: {}",
                          frame_for_log(frame_buffer_)),
              "warn");
  }
  // What follows the last message's end goes as a message of its own (a transmission without
  // a terminator record, or one the analyzer gave up in the middle of).
  const bool cut = records_.size() != 0 && last_frame_etb_;
  std::string last = uses_records() ? records_.take() : biomerieux::scrub(message_);
  message_ = std::string();
  frame_buffer_ = std::string();
  if (cut) {
    // The analyzer gave up in the middle of its message (after refused frames). Every
    // frame it sent was acknowledged, so the analyzer may count them as delivered:
    // what arrived is forwarded, and the log says that it is incomplete.
    conn_.log("Transmission ended after an intermediate frame. Forwarding the frames received so far.", "warn");
  }
  if (!last.empty()) {
    auto handing = hand_on(std::move(last));
    auto handed = co_await std::move(handing);
    if (!handed || !*handed) {
      conn_.pending = ascii::latin1_encode(rest);
      if (!handed) co_return handed.error();
      co_return ProtocolError::io(IoError(make_error_code(boost::system::errc::io_error), "the message could not be kept"));
    }
  }
  // The buffers are done with: their share of the receive budget goes back.
  settle_room();
  conn_.pending = ascii::latin1_encode(rest);
  if (handed_ == 0) {
    conn_.log("Aborting triggering orchestration as message is empty", "info");
    co_return Result<void>{};
  }
  // The messages are confirmed or kept: the connection waits on the cloud only where the
  // analyzer waits for an answer.
  if (!cfg.enable_bidirectional_response || exchanges_.empty()) co_return Result<void>{};
  auto answering = answer_exchanges();
  co_return co_await std::move(answering);
}

asio::awaitable<Result<void>> Receive::answer_exchanges() {
  const auto& cfg = *conn_.config;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Confirmations that came since their messages were handed on.
  for (Exchange& exchange : exchanges_) register_record(exchange);
  std::optional<ProtocolError> failed;
  // (each stays in `exchanges_` until the end, so a stop meanwhile lets go of what is left)
  for (Exchange& exchange : exchanges_) {
    if (failed) {
      // An exchange before it ended the connection's turn (the analyzer's own traffic, a
      // closed connection): this one is not run.
      if (exchange.query) {
        conn_.log(fmt::format("A query of the transmission is not answered (request_id={}): an earlier exchange "
                              "ended with an error",
                              exchange.request_id),
                  "warn");
      }
      release(exchange);
      continue;
    }
    std::optional<backend::Forwarding::Outcome> created = exchange.forward.ready();
    if (!exchange.query) {
      // A message without a query record calls for an answer only when the cloud marked it
      // bidirectional, which its confirmation says. One the cloud has not confirmed yet (it
      // is in the offline queue, and its ACK went) is not waited for: the queries after it
      // wait only for their own exchanges, and its answer, if any, comes later.
      if (!created) {
        conn_.log(fmt::format("The cloud has not confirmed message request_id={} yet; the transmission's answers "
                              "do not wait for it, and its own answer, if the cloud marks it bidirectional, goes to "
                              "the analyzer once the line is free",
                              exchange.request_id),
                  "info");
        answer_later(exchange, executor);
        continue;
      }
      if (!marked_bidirectional(exchange.forward, *created)) {
        release(exchange);
        continue;
      }
    } else if (!created) {
      auto waiting = exchange.forward.outcome();
      created.emplace(co_await std::move(waiting));
      register_record(exchange);
    }
    if (!*created) {
      release(exchange);
      failed = created->error();
      continue;
    }
    const bidi::MessageRecordPtr record = **created;
    conn_.message_record = record;
    if (exchange.forward.refused()) {
      // The cloud refused the query (it is kept in the queue): no answer comes now, and the
      // analyzer is told as for a failed one.
      release(exchange);
      std::vector<std::string> texts = error_response(conn_);
      conn_.log(fmt::format("The cloud refused a query (request_id={}); it is kept in the offline queue and "
                            "answered as failed",
                            exchange.request_id),
                "warn");
      if (texts.empty()) continue;
      auto looping = astm_bidirectional_loop(conn_, std::move(texts), BidiOrigin(AstmBidiAsync{}), timings_);
      auto looped = co_await std::move(looping);
      if (!looped) failed = looped.error();
      continue;
    }
    register_record(exchange);
    bidi::BidiService service{exchange.request_id, std::nullopt, std::nullopt,
                              std::chrono::seconds(cfg.timeout_seconds.value_or(10)), std::move(*exchange.responses)};
    exchange.responses.reset();
    AstmBidiService origin{std::move(service), record};
    std::vector<std::string> no_texts;
    auto looping = astm_bidirectional_loop(conn_, std::move(no_texts), BidiOrigin(std::move(origin)), timings_);
    auto looped = co_await std::move(looping);
    if (!looped) failed = looped.error();
  }
  release_registrations();
  if (failed) co_return *failed;
  co_return Result<void>{};
}

}  // namespace

namespace {
std::atomic<std::int64_t> confirm_wait_ns{std::chrono::nanoseconds(std::chrono::seconds(4)).count()};
}  // namespace

std::chrono::steady_clock::duration default_confirm_wait() {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::nanoseconds(confirm_wait_ns.load(std::memory_order_relaxed)));
}

void set_confirm_wait(std::chrono::steady_clock::duration wait) {
  confirm_wait_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count(), std::memory_order_relaxed);
}

std::size_t set_receive_budget(std::size_t bytes) {
  AstmReceiveRoom& room = astm_room();
  std::size_t before = 0;
  {
    const std::lock_guard guard(room.lock);
    before = std::exchange(room.size, bytes);
  }
  room.given_back.send_modify([](std::uint64_t& n) { ++n; });
  return before;
}

std::size_t receive_budget_in_use() {
  AstmReceiveRoom& room = astm_room();
  const std::lock_guard guard(room.lock);
  return room.in_use;
}

std::size_t take_receive_peak() {
  AstmReceiveRoom& room = astm_room();
  const std::lock_guard guard(room.lock);
  return std::exchange(room.peak, room.in_use);
}

asio::awaitable<Result<void>> parse_astm_stream(std::string text, Connection& conn, AstmTimings timings) {
  Receive receive(conn, timings);
  std::optional<Result<void>> outcome;
  std::exception_ptr stopped;
  try {
    auto running = receive.run(std::move(text));
    outcome.emplace(co_await std::move(running));
  } catch (...) {
    if (!rt::is_cancellation(std::current_exception())) throw;
    stopped = std::current_exception();
  }
  if (outcome) {
    const bool aborted = !*outcome && outcome->error().is(Kind::Io) &&
                         outcome->error().io_error() == asio::error::operation_aborted;
    if (!aborted) co_return std::move(*outcome);
  }
  // The endpoint stops. Messages whose end was acknowledged went on already (confirmed by the
  // cloud, or in the offline queue); what arrived of a message without its terminator record
  // is dropped.
  if (receive.holds_partial()) {
    conn.log("Stopping: the transmission in progress is discarded (its terminator record was not received)", "warn");
  }
  if (stopped) std::rethrow_exception(stopped);
  co_return std::move(*outcome);
}

}  // namespace vorlent::parser::astm
