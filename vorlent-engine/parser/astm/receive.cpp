#include "parser/astm/receive.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "backend.hpp"
#include "bidi/hub.hpp"
#include "protocol/ascii.hpp"
#include "protocol/astm.hpp"
#include "protocol/biomerieux.hpp"
#include "parser/astm/helpers.hpp"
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

// True when the last complete ASTM frame of the transmission is an intermediate
// one (ETB): the sender ended it before the message's last frame.
bool cut_off(std::string_view format, std::string_view transmission) {
  if (format == "biomerieux") return false;
  const auto frames = protocol::astm::extract_complete_frames(transmission);
  if (frames.empty()) return false;
  const std::string& last = frames.back();
  // STX ... terminator, two checksum digits, CR LF.
  return last.size() >= 5 && last[last.size() - 5] == protocol::astm::ETB;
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

std::string strip_empty_sessions(const Connection& /*conn*/, std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ENQ && i + 1 < text.size() && text[i + 1] == EOT) {
      ++i;
      continue;
    }
    out.push_back(text[i]);
  }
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

class Receive {
 public:
  Receive(Connection& conn, AstmTimings timings)
      : conn_(conn),
        timings_(timings),
        receive_timeout_(std::chrono::seconds(conn.config->tcp_receive_message_timeout.value_or(30))) {}

  asio::awaitable<Result<void>> run(std::string text);

  // True when the stop that interrupted run() leaves a message to pass on: its accepted
  // frames hold the message's end and it was not handed to the backend yet.
  bool keeps_message_at_stop() const { return open() && holds_end(); }
  // Frames are being received and the message was not handed to the backend yet.
  bool open() const { return !forwarding_ && phase_ != ReceivePhase::Establishment; }
  // After a stop interrupted run(): waits (boundedly) for the transmission's EOT, passes the
  // message on as if the EOT had come, and ends with the stop (operation_aborted).
  asio::awaitable<Result<void>> end_at_stop();

 private:
  // Handles `chunk` (or, with `read_first`, first reads one) and every chunk after it until
  // the transmission ends.
  asio::awaitable<Result<void>> receive_loop(std::string chunk, bool read_first);
  asio::awaitable<Result<void>> frames(std::string_view chunk);
  asio::awaitable<Result<void>> finish();
  // The transmission ends without its EOT (time-out, closed connection, stop) after the
  // analyzer had the ACK of the message's end: the message is passed on as if the EOT had
  // come, with `why` logged.
  asio::awaitable<Result<void>> finish_without_eot(std::string_view why);
  // The accepted frames hold the message's end: the terminator (L) record, or for the
  // bioMérieux framing a whole block. The analyzer had its ACK and sends none of it again.
  bool holds_end() const { return end_acked_; }
  // Before the ACK of the frame that ends the message (`frame`, accepted; with ASTM framing
  // already in `records_`): the message gets its place, a share of the budget of messages
  // waiting for the cloud or, when none is free, the offline queue (written and synced).
  // When it could be given neither: false (bioMérieux framing: the frame is refused, and the
  // analyzer sends it again) or the error that ends the transmission unacknowledged (the
  // record text went to the failed write; the analyzer sends the whole message again).
  asio::awaitable<Result<bool>> place_message(std::string_view frame);
  // Before a read: the share of the receive budget covers what the buffers may hold after it,
  // waiting (without reading) for room when it does not. False when nothing was given back
  // for the receive time-out (or the stop's limit) while it waited.
  asio::awaitable<bool> room_for_read();
  // What the buffers hold now, as the receive budget counts it (0 below the threshold).
  std::size_t receive_need(std::size_t extra) const;
  // Gives back what the buffers no longer hold (a large buffer emptied gives its memory back).
  void settle_room();

  Connection& conn_;
  AstmTimings timings_;
  std::chrono::steady_clock::duration receive_timeout_;

  // The text up to the ENQ, then (bioMérieux framing) the accepted frames, then the chunk
  // that carries the EOT. ASTM frames go to `records_` instead, as their record text.
  std::string message_;
  // Where the chunk that carries the EOT begins in `message_`.
  std::size_t eot_chunk_at_ = std::string::npos;
  protocol::astm::RecordText records_;
  // Frames were added to `records_` (since the last message went to the queue).
  bool records_added_ = false;
  // The last frame added ended with ETB (an intermediate frame).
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
  // The message was handed to the backend: it is the backend's to keep from then on.
  bool forwarding_ = false;
  // The records of the accepted frames so far ended with a record's end.
  bool at_record_start_ = true;
  // The frame that ends the message was acknowledged (after the message got its place).
  bool end_acked_ = false;
  // The message's share of the budget of messages waiting for the cloud, taken before the
  // ACK of its end: create_message takes it over.
  std::optional<backend::WaitingShare> share_;
  // Messages of this transmission already written to the offline queue before their end was
  // acknowledged.
  std::size_t queued_ = 0;
  // A stop came while the transmission was open: reads wait only until `stop_deadline_`.
  bool stopping_ = false;
  std::chrono::steady_clock::time_point stop_deadline_;
};

asio::awaitable<Result<void>> Receive::run(std::string text) {
  std::string chunk;
  const std::size_t enq = text.find(ENQ);
  message_ = text.substr(0, enq == std::string::npos ? text.size() : enq + 1);
  if (enq != std::string::npos && enq + 1 < text.size()) {
    // Data came with the ENQ: the analyzer did not wait for its ACK.
    chunk = text.substr(enq + 1);
    phase_ = ReceivePhase::Transfer;
  } else {
    chunk = std::move(text);
  }
  conn_.log("{{{ START: ASTM LLP PARSER }}}", "info");
  auto receiving = receive_loop(std::move(chunk), false);
  co_return co_await std::move(receiving);
}

asio::awaitable<Result<void>> Receive::receive_loop(std::string chunk, bool read_first) {
  for (;;) {
    if (!read_first) {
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
        if (phase_ == ReceivePhase::Transfer) {
          eot_chunk_at_ = message_.size();
          message_ += chunk;
          phase_ = ReceivePhase::Termination;
        }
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
        auto handling = frames(chunk);
        auto handled = co_await std::move(handling);
        if (!handled) co_return handled.error();
      }

      if (contains(chunk, EOT)) {
        auto finishing = finish();
        co_return co_await std::move(finishing);
      }
    }
    read_first = false;
    auto making_room = room_for_read();
    const bool room = co_await std::move(making_room);
    const auto timeout =
        stopping_ ? std::max(stop_deadline_ - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())
                  : receive_timeout_;
    Result<std::optional<std::string>> read = std::optional<std::string>();
    if (room) {
      auto reading = read_with_timeout(conn_, timeout, net::connection::kReadChunk);
      read = co_await std::move(reading);
    } else {
      conn_.log("No room was given back in the receive budget within the time limit", "error");
    }
    if (!read) {
      // The analyzer had the ACK of the message's end: a connection that closes (or a stop
      // that comes again) before the EOT does not drop it.
      const ProtocolError& error = read.error();
      const bool aborted = error.is(Kind::Io) && error.io_error() == asio::error::operation_aborted;
      if ((error.is(Kind::ConnectionClosed) || (stopping_ && aborted)) && phase_ != ReceivePhase::Establishment &&
          holds_end()) {
        auto finishing = finish_without_eot(stopping_ ? "The endpoint stopped before the <EOT>"
                                                    : "Connection closed before the <EOT>");
        co_return co_await std::move(finishing);
      }
      co_return read.error();
    }
    if (!*read) {
      // A stop that ended the read looks like its time running out.
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        co_return ProtocolError(boost::system::error_code(asio::error::operation_aborted));
      }
      if (phase_ != ReceivePhase::Establishment && holds_end()) {
        auto finishing =
            finish_without_eot(stopping_ ? "No <EOT> came within the stop's limit" : "No <EOT> received within timeout");
        co_return co_await std::move(finishing);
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
  const auto limit = stopping_ ? stop_deadline_ : std::chrono::steady_clock::now() + receive_timeout_;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= limit) co_return false;
    timer.expires_at(stopping_ ? limit : std::min(limit, now + receive_timeout_));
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

asio::awaitable<Result<bool>> Receive::place_message(std::string_view frame) {
  const auto& cfg = *conn_.config;
  // The message as it is forwarded were the EOT to come now: the records with this frame's.
  std::string bio_text;
  std::size_t size = 0;
  if (uses_records()) {
    size = records_.size();
  } else {
    std::string transmission;
    transmission.reserve(message_.size() + frame.size() + 1);
    transmission = message_;
    transmission += frame;
    transmission.push_back(EOT);
    const std::string cleaned = strip_empty_sessions(conn_, transmission);
    const auto block = protocol::astm::extract_first_llp_segment(cleaned, false);
    bio_text = block ? biomerieux::scrub(*block) : std::string();
    size = bio_text.size();
  }
  // (analyzer bytes: the text sent is at most this, before its conversion to UTF-8)
  std::optional<backend::WaitingShare> room = conn_.backend().waiting_room(size);
  if (room) {
    share_ = std::move(room);
    co_return Result<bool>(true);
  }
  // No room among the messages waiting for the cloud: the message goes to the offline queue
  // before the analyzer is told it arrived, so a stop never has more to write than that
  // budget. A stop meanwhile withdraws it (the analyzer, without its ACK, sends it again).
  std::string text = uses_records() ? records_.take() : std::move(bio_text);
  auto queueing = conn_.backend().queue_message(cfg.id, std::move(text), cfg.format, conn_.request_id,
                                                conn_.session_id(), std::nullopt,
                                                "no room for more messages waiting for the cloud",
                                                backend::DataText::Analyzer, backend::AtStop::Withdraw);
  auto queued = co_await std::move(queueing);
  if (!queued) {
    conn_.log(fmt::format("Could not queue a message that found no room to wait for the cloud; its last frame is not "
                          "acknowledged: {}",
                          ascii::log_text(queued.error().to_string())),
              "error");
    if (!uses_records()) co_return Result<bool>(false);
    co_return ProtocolError::io(IoError(make_error_code(boost::system::errc::io_error),
                                        "the message could not be kept: " + queued.error().to_string()));
  }
  conn_.message_record = *queued;
  ++queued_;
  co_return Result<bool>(true);
}

asio::awaitable<Result<void>> Receive::finish_without_eot(std::string_view why) {
  conn_.log(fmt::format("{}, after the terminator record was acknowledged: forwarding the message as received", why),
            "warn");
  if (eot_chunk_at_ == std::string::npos) eot_chunk_at_ = message_.size();
  message_.push_back(EOT);
  phase_ = ReceivePhase::Termination;
  auto finishing = finish();
  co_return co_await std::move(finishing);
}

asio::awaitable<Result<void>> Receive::end_at_stop() {
  // The stop's cancellation is spent: the waits below are bounded by the stop's own limits.
  co_await asio::this_coro::reset_cancellation_state();
  stopping_ = true;
  stop_deadline_ = std::chrono::steady_clock::now() + std::min(timings_.stop_eot_wait, receive_timeout_);
  conn_.log("Stopping: waiting for the <EOT> of a transmission whose terminator record was acknowledged", "info");
  Result<void> ended;
  try {
    auto receiving = receive_loop({}, true);
    ended = co_await std::move(receiving);
  } catch (...) {
    // The stop's cancellation came again (an endpoint and its transport both stopping).
    if (!rt::is_cancellation(std::current_exception())) throw;
  }
  if (!forwarding_) {
    // However the transmission ended (a second cancellation, a protocol error), its message
    // had its ACK.
    co_await asio::this_coro::reset_cancellation_state();
    auto finishing = finish_without_eot("The endpoint stopped before the <EOT>");
    ended = co_await std::move(finishing);
  }
  if (!ended) conn_.log(fmt::format("Error: {}", ascii::log_text(ended.error().to_string())), "error");
  // The connection ends with the stop, as a stop ends it anywhere else.
  co_return ProtocolError(boost::system::error_code(asio::error::operation_aborted));
}

asio::awaitable<Result<void>> Receive::frames(std::string_view chunk) {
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
  for (const std::string_view frame : found) {
    if (!bio && repeats_last_accepted(frame)) {
      // Our ACK of this frame was lost and the analyzer sent it again: the same
      // number twice in a row is a retransmission, never a new frame.
      const std::string ack(1, ACK);
      auto sending = send_and_remember(conn_, ack, last_sent_);
      auto sent = co_await std::move(sending);
      if (!sent) co_return sent.error();
      conn_.log(fmt::format("Repeated frame acknowledged again, not adding it twice: {}", frame_for_log(frame)), "warn");
      continue;
    }
    const FrameCheck check = validate_frame(conn_, frame, expected_);
    bool accepted = (!cfg.validate_frame_checksum || check.checksum == FrameVerdict::Valid) &&
                    (!cfg.validate_frame_sequence || check.sequence == FrameVerdict::Valid);
    // ASTM framing: the frame's records join the message's as it is accepted (taken back if
    // it is refused after all).
    const bool to_records = accepted && !bio && uses_records();
    const protocol::astm::RecordText::Mark before = records_.mark();
    if (to_records) records_.add_frame(frame);
    bool placed_queued = false;
    if (accepted && end_acked_) {
      // Frames after the message's end (more records of the same transmission) are counted
      // with it.
      if (share_) share_->grow(frame.size());
    } else if (accepted) {
      bool record_start = at_record_start_;
      const bool ends = bio || protocol::astm::starts_terminator_record(frame, record_start);
      if (ends) {
        const std::size_t queued_before = queued_;
        auto placing = place_message(frame);
        auto placed = co_await std::move(placing);
        if (!placed) co_return placed.error();
        accepted = *placed;
        placed_queued = queued_ != queued_before;
      }
      if (accepted) at_record_start_ = record_start;
    }
    if (to_records && !accepted) records_.back_to(before);
    const std::string answer(1, accepted ? ACK : NAK);
    auto sending = send_and_remember(conn_, answer, last_sent_);
    auto sent = co_await std::move(sending);
    if (!sent) co_return sent.error();
    last_accepted_ = accepted ? std::optional(frame_key(frame)) : std::nullopt;
    if (accepted) {
      if (check.next_expected) expected_ = *check.next_expected;
      conn_.log(fmt::format("Added valid frame to message: {}", frame_for_log(frame)), "debug");
    } else {
      conn_.log(fmt::format("Skipping frame, not adding to message: {}", frame_for_log(frame)), "warn");
    }
    if (placed_queued) {
      // The message is in the queue: the transmission goes on with a new one, if any.
      if (!uses_records()) message_.assign(1, ENQ);
      records_added_ = false;
      at_record_start_ = true;
      conn_.request_id = util::uuid_v4();
    } else if (accepted) {
      if (share_) end_acked_ = true;
      if (to_records) {
        records_added_ = true;
        last_frame_etb_ = frame.size() >= 5 && frame[frame.size() - 5] == protocol::astm::ETB;
      } else {
        message_ += frame;
      }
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

asio::awaitable<Result<void>> Receive::finish() {
  const auto& cfg = *conn_.config;
  conn_.log("{{{ END: ASTM LLP PARSER }}}", "info");
  std::string message;
  std::string rest;
  bool cut = false;
  if (records_added_) {
    // ASTM frames were accepted: their records are made already. The chunk that carries the
    // EOT adds the frames before its EOT (empty transmissions in it left out), as the whole
    // transmission would; what follows that EOT is the next one's.
    const std::string_view chunk =
        eot_chunk_at_ < message_.size() ? std::string_view(message_).substr(eot_chunk_at_) : std::string_view();
    std::string cleaned;
    cleaned.reserve(chunk.size());
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      if (chunk[i] == ENQ && i + 1 < chunk.size() && chunk[i + 1] == EOT) {
        ++i;
        continue;
      }
      cleaned.push_back(chunk[i]);
    }
    const std::size_t eot = std::min(cleaned.find(EOT), cleaned.size());
    const std::string_view inside = std::string_view(cleaned).substr(0, eot);
    records_.add_frames_in(inside);
    const auto in_chunk = protocol::astm::extract_complete_frames(inside);
    cut = in_chunk.empty() ? last_frame_etb_
                           : in_chunk.back().size() >= 5 && in_chunk.back()[in_chunk.back().size() - 5] == protocol::astm::ETB;
    if (eot < cleaned.size()) rest = cleaned.substr(eot + 1);
    message = records_.take();
  } else {
    const std::string cleaned = strip_empty_sessions(conn_, message_);
    const auto block = protocol::astm::extract_first_llp_segment(cleaned, false);
    if (queued_ != 0 && (!block || protocol::astm::to_astm(*block).empty())) {
      // Its message went to the offline queue before its end was acknowledged, and nothing
      // followed it.
      rest = cleaned;
      if (block) rest.erase(rest.find(*block), block->size());
      conn_.pending = ascii::latin1_encode(rest);
      forwarding_ = true;
      co_return Result<void>{};
    }
    if (!block) {
      conn_.log("Aborting triggering orchestration as message is empty", "info");
      // What followed the empty transmission (the start of the next one) is kept
      // for the next session.
      conn_.pending = ascii::latin1_encode(cleaned);
      co_return Result<void>{};
    }
    rest = cleaned;
    rest.erase(rest.find(*block), block->size());
    cut = cut_off(cfg.format, *block);
    // Only the transmission itself makes the message: text after its EOT belongs
    // to the next one.
    message = cfg.format == "biomerieux" ? biomerieux::scrub(*block) : protocol::astm::to_astm(cleaned);
  }

  if (cut) {
    // The analyzer gave up in the middle of its message (after refused frames). Every
    // frame it sent was acknowledged, so the analyzer may count them as delivered:
    // what arrived is forwarded, and the log says that it is incomplete.
    conn_.log("Transmission ended after an intermediate frame. Forwarding the frames received so far.", "warn");
  }
  // The buffers are done with: their share of the receive budget goes back before the cloud is
  // asked (the message's text is the budget of messages waiting for the cloud's from now on).
  message_ = std::string();
  frame_buffer_ = std::string();
  settle_room();
  const bool query_records = has_query_record(message);

  forwarding_ = true;
  if (stopping_) {
    // The endpoint stops: no exchange follows. The cloud has a short while to take the
    // message; past it the request is given up and the message goes to the offline queue.
    auto creating = conn_.backend().create_message(cfg.id, std::move(message), cfg.format, conn_.request_id,
                                                   conn_.session_id(), std::nullopt, backend::DataText::Analyzer,
                                                   backend::LinkLoss::Queue, backend::WhenOffline::Queue,
                                                   std::move(share_));
    asio::steady_timer limit(co_await asio::this_coro::executor, timings_.stop_forward_wait);
    auto expiring = limit.async_wait(asio::use_awaitable);
    auto racing = rt::race(std::move(creating), std::move(expiring));
    auto raced = co_await std::move(racing);
    conn_.pending = ascii::latin1_encode(rest);
    if (raced.index() == 0) {
      auto& created = std::get<0>(raced);
      if (!created) co_return created.error();
      conn_.message_record = *created;
    }
    co_return Result<void>{};
  }

  const bidi::BidiHubPtr hub = conn_.backend().bidi_hub();
  const bool waiting_kind = cfg.enable_bidirectional_response && !cfg.tcp_send_async_responses;
  std::optional<rt::Receiver<std::string>> responses;
  if (waiting_kind) responses.emplace(hub->pre_register_service(conn_.request_id));

  // Every frame has had its ACK: a message the cloud link loses while it waits
  // for the answer goes to the offline queue rather than being dropped.
  auto creating = conn_.backend().create_message(cfg.id, std::move(message), cfg.format, conn_.request_id,
                                                 conn_.session_id(), std::nullopt, backend::DataText::Analyzer,
                                                 backend::LinkLoss::Queue, backend::WhenOffline::Queue,
                                                 std::move(share_));
  auto created = co_await std::move(creating);
  if (!created) {
    if (waiting_kind) hub->deregister(conn_.request_id);
    conn_.pending = ascii::latin1_encode(rest);
    co_return created.error();
  }
  const bidi::MessageRecordPtr record = *created;
  conn_.message_record = record;
  const bool query = query_records || record->bidirectional;
  conn_.pending = ascii::latin1_encode(rest);

  if (cfg.enable_bidirectional_response && cfg.tcp_send_async_responses && query) {
    hub->register_async_request(conn_.request_id, conn_.session_id());
    co_return Result<void>{};
  }
  if (!waiting_kind) co_return Result<void>{};
  if (!query) {
    hub->deregister(conn_.request_id);
    co_return Result<void>{};
  }
  hub->register_record(conn_.request_id, record);
  bidi::BidiService service{conn_.request_id, std::nullopt, std::nullopt,
                            std::chrono::seconds(cfg.timeout_seconds.value_or(10)),
                            std::move(*responses)};
  AstmBidiService origin{std::move(service), record};
  std::vector<std::string> no_texts;
  auto looping = astm_bidirectional_loop(conn_, std::move(no_texts), BidiOrigin(std::move(origin)), timings_);
  co_return co_await std::move(looping);
}

}  // namespace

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
  // The endpoint stops. A transmission whose accepted frames hold the message's end is not
  // dropped: the analyzer had its ACK and will not send it again. One cut before that is.
  if (!receive.keeps_message_at_stop()) {
    if (receive.open()) {
      conn.log("Stopping: the transmission in progress is discarded (its terminator record was not received)", "warn");
    }
    if (stopped) std::rethrow_exception(stopped);
    co_return std::move(*outcome);
  }
  // Awaiting in a cancelled coroutine throws; the stop's own waits are bounded.
  const auto not_throwing = asio::this_coro::throw_if_cancelled(false);
  co_await not_throwing;
  auto ending = receive.end_at_stop();
  auto ended = co_await std::move(ending);
  const auto throwing_again = asio::this_coro::throw_if_cancelled(true);
  co_await throwing_again;
  co_return ended;
}

}  // namespace vorlent::parser::astm
