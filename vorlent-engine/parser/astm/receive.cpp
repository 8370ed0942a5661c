#include "parser/astm/receive.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <utility>
#include <vector>

#include "backend.hpp"
#include "bidi/hub.hpp"
#include "protocol/ascii.hpp"
#include "protocol/astm.hpp"
#include "protocol/biomerieux.hpp"
#include "parser/astm/helpers.hpp"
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
  // Before the ACK of the frame that ends the message (`frame`, accepted): the message gets
  // its place, a share of the budget of messages waiting for the cloud or, when none is
  // free, the offline queue (written and synced). False when it could be given neither (the
  // frame is then refused, and the analyzer sends it again).
  asio::awaitable<bool> place_message(const std::string& frame);
  // The message as it would be forwarded were the EOT to come after `extra`.
  std::string message_text(std::string_view extra) const;

  Connection& conn_;
  AstmTimings timings_;
  std::chrono::steady_clock::duration receive_timeout_;

  std::string message_;
  std::string frame_buffer_;
  std::uint32_t expected_ = 1;
  std::optional<std::string> last_sent_;
  // The frame accepted last, while no other frame followed it.
  std::optional<std::string> last_accepted_;

  bool repeats_last_accepted(const std::string& frame) const {
    return last_accepted_ && *last_accepted_ == frame &&
           protocol::astm::extract_frame_sequence(frame).has_value();
  }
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
      if (auto over = conn_.over_message_limit(message_.size() + frame_buffer_.size() + chunk.size())) {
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
    const auto timeout =
        stopping_ ? std::max(stop_deadline_ - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())
                  : receive_timeout_;
    auto reading = read_with_timeout(conn_, timeout, net::connection::kReadChunk);
    auto read = co_await std::move(reading);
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

std::string Receive::message_text(std::string_view extra) const {
  std::string transmission;
  transmission.reserve(message_.size() + extra.size() + 1);
  transmission = message_;
  transmission += extra;
  transmission.push_back(EOT);
  const std::string cleaned = strip_empty_sessions(conn_, transmission);
  if (conn_.config->format == "biomerieux") {
    const auto block = protocol::astm::extract_first_llp_segment(cleaned, false);
    return block ? biomerieux::scrub(*block) : std::string();
  }
  return protocol::astm::to_astm(cleaned);
}

asio::awaitable<bool> Receive::place_message(const std::string& frame) {
  const auto& cfg = *conn_.config;
  // (analyzer bytes: the text sent is at most this, before its conversion to UTF-8)
  std::optional<backend::WaitingShare> room = conn_.backend().waiting_room(message_.size() + frame.size());
  if (room) {
    share_ = std::move(room);
    co_return true;
  }
  // No room among the messages waiting for the cloud: the message goes to the offline queue
  // before the analyzer is told it arrived, so a stop never has more to write than that
  // budget. A stop meanwhile withdraws it (the analyzer, without its ACK, sends it again).
  auto queueing = conn_.backend().queue_message(cfg.id, message_text(frame), cfg.format, conn_.request_id,
                                                conn_.session_id(), std::nullopt,
                                                "no room for more messages waiting for the cloud",
                                                backend::DataText::Analyzer, backend::AtStop::Withdraw);
  auto queued = co_await std::move(queueing);
  if (!queued) {
    conn_.log(fmt::format("Could not queue a message that found no room to wait for the cloud; refusing its last "
                          "frame: {}",
                          ascii::log_text(queued.error().to_string())),
              "error");
    co_return false;
  }
  conn_.message_record = *queued;
  ++queued_;
  co_return true;
}

asio::awaitable<Result<void>> Receive::finish_without_eot(std::string_view why) {
  conn_.log(fmt::format("{}, after the terminator record was acknowledged: forwarding the message as received", why),
            "warn");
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
  const std::vector<std::string> found = bio ? biomerieux::extract_complete_frames(frame_buffer_)
                                             : protocol::astm::extract_complete_frames(frame_buffer_);
  for (const std::string& frame : found) {
    if (!bio && repeats_last_accepted(frame)) {
      // Our ACK of this frame was lost and the analyzer sent it again: the same
      // number twice in a row is a retransmission, never a new frame.
      const std::string ack(1, ACK);
      auto sending = send_and_remember(conn_, ack, last_sent_);
      auto sent = co_await std::move(sending);
      if (!sent) co_return sent.error();
      conn_.log(fmt::format("Repeated frame acknowledged again, not adding it twice: {}",
                            ascii::latin1_to_utf8(frame)),
                "warn");
      const std::size_t at = frame_buffer_.find(frame);
      if (at != std::string::npos) frame_buffer_.erase(at, frame.size());
      continue;
    }
    const FrameCheck check = validate_frame(conn_, frame, expected_);
    bool accepted = (!cfg.validate_frame_checksum || check.checksum == FrameVerdict::Valid) &&
                    (!cfg.validate_frame_sequence || check.sequence == FrameVerdict::Valid);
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
        accepted = co_await std::move(placing);
        placed_queued = queued_ != queued_before;
      }
      if (accepted) at_record_start_ = record_start;
    }
    const std::string answer(1, accepted ? ACK : NAK);
    auto sending = send_and_remember(conn_, answer, last_sent_);
    auto sent = co_await std::move(sending);
    if (!sent) co_return sent.error();
    last_accepted_ = accepted ? std::optional<std::string>(frame) : std::nullopt;
    if (placed_queued) {
      // The message is in the queue: the transmission goes on with a new one, if any.
      message_.assign(1, ENQ);
      at_record_start_ = true;
      conn_.request_id = util::uuid_v4();
      if (check.next_expected) expected_ = *check.next_expected;
      conn_.log(fmt::format("Added valid frame to message: {}", ascii::latin1_to_utf8(frame)), "debug");
    } else if (accepted) {
      if (share_) end_acked_ = true;
      message_ += frame;
      if (check.next_expected) expected_ = *check.next_expected;
      conn_.log(fmt::format("Added valid frame to message: {}", ascii::latin1_to_utf8(frame)), "debug");
    } else {
      conn_.log(fmt::format("Skipping frame, not adding to message: {}", ascii::latin1_to_utf8(frame)),
                "warn");
    }
    const std::size_t at = frame_buffer_.find(frame);
    if (at != std::string::npos) frame_buffer_.erase(at, frame.size());
  }
  // Bytes before the first frame start can never become part of a frame.
  const std::size_t start = frame_buffer_.find_first_of(kFrameStarts);
  frame_buffer_.erase(0, start == std::string::npos ? frame_buffer_.size() : start);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Receive::finish() {
  const auto& cfg = *conn_.config;
  conn_.log("{{{ END: ASTM LLP PARSER }}}", "info");
  const std::string cleaned = strip_empty_sessions(conn_, message_);
  const auto block = protocol::astm::extract_first_llp_segment(cleaned, false);
  if (queued_ != 0 && (!block || protocol::astm::to_astm(*block).empty())) {
    // Its message went to the offline queue before its end was acknowledged, and nothing
    // followed it.
    std::string rest = cleaned;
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
  std::string rest = cleaned;
  rest.erase(rest.find(*block), block->size());

  if (cut_off(cfg.format, *block)) {
    // The analyzer gave up in the middle of its message (after refused frames). Every
    // frame it sent was acknowledged, so the analyzer may count them as delivered:
    // what arrived is forwarded, and the log says that it is incomplete.
    conn_.log("Transmission ended after an intermediate frame. Forwarding the frames received so far.", "warn");
  }

  // Only the transmission itself makes the message: text after its EOT belongs
  // to the next one.
  const std::string message =
      cfg.format == "biomerieux" ? biomerieux::scrub(*block) : protocol::astm::to_astm(cleaned);

  forwarding_ = true;
  if (stopping_) {
    // The endpoint stops: no exchange follows. The cloud has a short while to take the
    // message; past it the request is given up and the message goes to the offline queue.
    auto creating = conn_.backend().create_message(cfg.id, message, cfg.format, conn_.request_id,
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
  auto creating = conn_.backend().create_message(cfg.id, message, cfg.format, conn_.request_id,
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
  const bool query = has_query_record(message) || record->bidirectional;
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
