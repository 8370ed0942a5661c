/*
 * Drives one ASTM bidirectional send exchange with an analyzer. Run holds a queue of texts and
 * moves through Cycle, Next, Neutral, WaitCloud, Continue and End in run(): it writes a text,
 * reads the reply and classifies it by ENQ, ACK, NAK and EOT against the current phase. Each
 * exchange or error becomes a JSON entry. end() reports the entries to the backend unless a
 * refusal will be offered again, deregisters a service exchange and returns any pending error.
 * When the queue runs dry, a service run may wait once for the cloud's answer and send that too.
 */
#include "parser/astm/bidirectional.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <deque>
#include <utility>

#include "bidi/hub.hpp"
#include "bidi/service.hpp"
#include "parser/astm/helpers.hpp"
#include "parser/astm/session.hpp"
#include "protocol/ascii.hpp"
#include "protocol/astm.hpp"

namespace vorlent::parser::astm {

namespace asio = boost::asio;
namespace json = boost::json;
namespace ascii = protocol::ascii;
using net::connection::Connection;
using net::connection::Result;
using Kind = ProtocolError::Kind;
using protocol::astm::ACK;
using protocol::astm::ENQ;
using protocol::astm::EOT;
using protocol::astm::NAK;

namespace {


// Drops every line feed but keeps carriage returns, so "\x06\n" becomes "\x06" before the reply is
// classified or logged.
std::string without_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\n') out.push_back(c);
  }
  return out;
}

// A null "received" marks a text that got no reply, such as the final one of a terminating
// session.
json::value exchange_entry(std::string_view sent, const std::optional<std::string>& received) {
  json::object entry;
  // What went out holds cloud text: characters above U+00FF went as their UTF-8 bytes.
  entry["sent"] = ascii::instrument_bytes_to_utf8(sent);
  if (received) {
    entry["received"] = ascii::latin1_to_utf8(*received);
  } else {
    entry["received"] = nullptr;
  }
  return entry;
}

// Both the debug text and the display text pass through log_text before entering the entry.
json::value error_entry(const ProtocolError& error) {
  return error_hash(ascii::log_text(error.debug_string()), ascii::log_text(error.to_string()));
}

// With use_awaitable, a failed or cancelled wait surfaces as an exception in the caller.
asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto waiting = timer.async_wait(asio::use_awaitable);
  co_await std::move(waiting);
}

// Neutral: before any ENQ has been written. Establishment: the ENQ went out and ACK is awaited.
// Transfer: the analyzer accepted it. Nothing in this run moves the phase back to Neutral.
enum class Phase { Neutral, Establishment, Transfer };

// Outcome of the neutral check: nothing (go on with the ENQ) or an error
// (GotoNextLoop when the analyzer accepted the contention handling's ENQ).
using NeutralResult = std::optional<ProtocolError>;

}  // namespace

// An error means the connection failed; a value without text means nothing arrived within
// `timeout`.
asio::awaitable<Result<std::optional<std::string>>> read_with_timeout(
    Connection& conn, std::chrono::steady_clock::duration timeout, std::size_t max) {
  // Analyzer text is kept as its bytes (one character a byte).
  auto reading = conn.read_with_timeout(timeout, max);
  co_return co_await std::move(reading);
}

asio::awaitable<Result<void>> send_and_remember(Connection& conn, std::string_view text,
                                                std::optional<std::string>& last_sent) {
  // last_sent_ is set before the write, so it names the text even when the write fails.
  last_sent = std::string(text);
  auto writing = net::connection::send_astm_text(conn, text);
  co_return co_await std::move(writing);
}

std::vector<std::string> error_response(const Connection& conn) {
  const auto& cfg = *conn.config;
  // Only the exact strategy "nack" produces a reply; an unset strategy compares unequal and gives
  // an empty list, which ends the run without sending.
  if (cfg.astm_error_response_strategy != std::optional<std::string>("nack")) return {};
  // NAK and EOT go out together as one text, which also makes note_written terminate the session.
  if (cfg.send_eot_after_nack_for_terminating_session) return {std::string{NAK, EOT}};
  return {std::string(1, NAK)};
}

namespace {

class Run {
 public:
  // The reply timeout comes from tcp_send_message_timeout, 30 seconds when unset.
  Run(Connection& conn, std::vector<std::string> texts, BidiOrigin origin, AstmTimings timings)
      : conn_(conn),
        queue_(std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end())),
        origin_(std::move(origin)),
        timings_(timings),
        reply_timeout_(std::chrono::seconds(conn.config->tcp_send_message_timeout.value_or(30))),
        async_responses_(conn.config->tcp_send_async_responses) {}

  asio::awaitable<Result<void>> run();

 private:
  enum class Step { Cycle, Next, Neutral, WaitCloud, Continue, End };

  // The result is nullopt only when a retransmission or EOT write failed, and then write_error is
  // set.
  asio::awaitable<std::optional<Step>> cycle(std::optional<ProtocolError>& write_error);
  asio::awaitable<Step> next(std::optional<ProtocolError>& write_error);
  asio::awaitable<Step> neutral(std::optional<ProtocolError>& write_error);
  // Sends the current text; End with the write error when it failed.
  asio::awaitable<Step> write_current(std::optional<ProtocolError>& write_error);
  asio::awaitable<NeutralResult> neutral_check();
  asio::awaitable<Step> wait_cloud();
  asio::awaitable<Step> continue_();
  Result<void> end();

  // After writing `current_`: the session ends when it carried ACK or EOT or
  // was the last text.
  void note_written() {
    // Sending "\x06", an EOT, or the last queued text means no further reply is awaited.
    if (contains(current_, ACK) || contains(current_, EOT) || queue_.empty()) terminating_ = true;
  }
  // Hands analyzer bytes to the receive side as pending input.
  void put_back(const std::string& text) { conn_.pending = ascii::latin1_encode(text); }

  Connection& conn_;
  std::deque<std::string> queue_;
  BidiOrigin origin_;
  AstmTimings timings_;
  std::chrono::steady_clock::duration reply_timeout_;
  bool async_responses_;

  // The text taken from the queue; cleared when a neutral check keeps its ENQ from being written.
  std::string current_;
  // The last text written through send_and_remember; retransmissions after a NAK leave it
  // unchanged.
  std::optional<std::string> last_sent_;
  // The latest reply without line feeds; it stays empty while the phase is Neutral.
  std::string reply_;
  std::vector<json::value> entries_;
  std::optional<ProtocolError> pending_error_;
  Phase phase_ = Phase::Neutral;
  // Counts NAKs in Transfer phase over the whole run; it is never reset.
  std::uint32_t nak_count_ = 0;
  bool terminating_ = false;
  // Makes the cloud wait happen at most once per run.
  bool waited_ = false;
};

asio::awaitable<Result<void>> Run::run() {
  conn_.log("+++ START: BI-DIRECTIONAL LOOP +++", "info");
  Step step = Step::Cycle;
  std::optional<ProtocolError> write_error;
  for (;;) {
    switch (step) {
      case Step::Cycle: {
        auto cycling = cycle(write_error);
        auto s = co_await std::move(cycling);
        // The only way cycle signals a write failure; write_error was set inside it.
        if (!s) co_return *write_error;
        step = *s;
        break;
      }
      case Step::Next: {
        auto going = next(write_error);
        step = co_await std::move(going);
        // next and neutral report write failures through write_error rather than their returned
        // step.
        if (write_error) co_return *write_error;
        break;
      }
      case Step::Neutral: {
        auto checking = neutral(write_error);
        step = co_await std::move(checking);
        if (write_error) co_return *write_error;
        break;
      }
      case Step::WaitCloud: {
        auto waiting = wait_cloud();
        step = co_await std::move(waiting);
        break;
      }
      case Step::Continue: {
        auto continuing = continue_();
        step = co_await std::move(continuing);
        break;
      }
      case Step::End:
        co_return end();
    }
  }
}

asio::awaitable<std::optional<Run::Step>> Run::cycle(std::optional<ProtocolError>& write_error) {
  // A fresh cycle clears termination; a sixth NAK can set it again below.
  terminating_ = false;
  for (;;) {
    // No reply yet, as on the first pass, means the next text can go out.
    if (reply_.empty()) co_return Step::Next;
    // NAK is checked before ENQ, ACK and EOT, so a reply holding several is treated as a NAK.
    if (contains(reply_, NAK)) {
      if (phase_ == Phase::Establishment) {
        pending_error_ = ProtocolError(Kind::NackReceivedInEstablishmentPhase);
        co_return Step::Continue;
      }
      if (phase_ == Phase::Transfer) {
        ++nak_count_;
        // Up to five NAKs: pause, resend the last text unless it was a lone ACK, then read again.
        // The sixth sends EOT and terminates.
        if (nak_count_ <= 5) {
          auto pausing = sleep(timings_.nak_retry_delay);
          co_await std::move(pausing);
          // send_astm_text is called directly so that last_sent_ keeps the text that was refused.
          if (last_sent_ && *last_sent_ != std::string_view(&ACK, 1)) {
            auto writing = net::connection::send_astm_text(conn_, *last_sent_);
            auto written = co_await std::move(writing);
            if (!written) {
              write_error = written.error();
              co_return std::nullopt;
            }
          }
          co_return Step::Continue;
        }
        const std::string eot(1, EOT);
        auto writing = send_and_remember(conn_, eot, last_sent_);
        auto written = co_await std::move(writing);
        if (!written) {
          write_error = written.error();
          co_return std::nullopt;
        }
        terminating_ = true;
        co_return Step::Continue;
      }
    }
    if (contains(reply_, ENQ)) {
      pending_error_ = ProtocolError(phase_ == Phase::Transfer ? Kind::EnqReceivedInTransferPhase
                                                               : Kind::ContentionDetected);
      co_return Step::Continue;
    }
    // The loop then looks at the same reply in Transfer phase. For "\x06": first pass switches the
    // phase, second pass finds no NAK, ENQ or EOT, and returns Next.
    if (contains(reply_, ACK) && phase_ == Phase::Establishment) {
      phase_ = Phase::Transfer;
      continue;
    }
    if (contains(reply_, EOT)) {
      pending_error_ = ProtocolError(phase_ == Phase::Transfer ? Kind::EotReceivedInTransferPhase
                                                               : Kind::EotReceivedInEstablishmentPhase);
      co_return Step::Continue;
    }
    // Any other reply, including ACK in Transfer phase, moves on to the next text.
    co_return Step::Next;
  }
}

asio::awaitable<Run::Step> Run::next(std::optional<ProtocolError>& write_error) {
  if (queue_.empty()) {
    // The cloud is awaited only for a run that is not async, not answering asynchronously, and has
    // not waited yet.
    if (async_responses_ || std::holds_alternative<AstmBidiAsync>(origin_) || waited_) {
      co_return Step::End;
    }
    co_return Step::WaitCloud;
  }
  current_ = std::move(queue_.front());
  queue_.pop_front();
  // A lone ENQ in Neutral phase first checks whether the analyzer wants the line.
  if (current_ == std::string_view(&ENQ, 1) && phase_ == Phase::Neutral) co_return Step::Neutral;
  auto writing = write_current(write_error);
  co_return co_await std::move(writing);
}

asio::awaitable<Run::Step> Run::write_current(std::optional<ProtocolError>& write_error) {
  auto writing = send_and_remember(conn_, current_, last_sent_);
  auto written = co_await std::move(writing);
  if (!written) {
    write_error = written.error();
    co_return Step::End;
  }
  note_written();
  co_return Step::Continue;
}

asio::awaitable<NeutralResult> Run::neutral_check() {
  // Bytes already received but not yet handled count as seen, just like bytes that arrive during
  // the listen window.
  std::string seen = std::move(conn_.pending);
  // Leaves pending clearly empty after the move, so put_back is the only way bytes return to it.
  conn_.pending.clear();
  auto listening = conn_.read_with_timeout(timings_.neutral_listen, net::connection::kReadChunk);
  auto listened = co_await std::move(listening);
  if (!listened) co_return listened.error();
  if (*listened) seen += **listened;

  // A quiet line lets the caller write the queued ENQ.
  if (seen.empty()) co_return std::nullopt;
  if (contains(seen, ENQ)) {
    const std::string shown = ascii::latin1_to_utf8(seen);
    conn_.log(fmt::format("Received {} from the analyzer in neutral phase", shown), "info");
    // Without contention handling, the analyzer's transmission goes to the receive side and the
    // run ends with ContentionDetected.
    if (!conn_.config->astm_enable_enq_contention_handling) {
      // The analyzer wants to send: its transmission goes to the receive side.
      put_back(seen);
      co_return ProtocolError(Kind::ContentionDetected);
    }
    conn_.log(fmt::format("Received {} while busy, sending <NACK> then <ENQ> to switch to sending "
                          "mode and clear the buffer",
                          shown),
              "info");
    // NAK and ENQ are written separately, but recorded below as one exchange.
    for (char c : {NAK, ENQ}) {
      const std::string one(1, c);
      auto writing = net::connection::send_astm_text(conn_, one);
      auto written = co_await std::move(writing);
      if (!written) co_return written.error();
    }
    auto reading = read_with_timeout(conn_, reply_timeout_, net::connection::kReadChunk);
    auto read = co_await std::move(reading);
    if (!read) co_return read.error();
    if (!*read) co_return ProtocolError(Kind::NoResponseToSentFrame);
    const std::string answer = without_lf(**read);
    entries_.push_back(exchange_entry(std::string{NAK, ENQ}, answer));
    // The analyzer took this run's ENQ, so the caller skips writing its own and goes straight to
    // Transfer.
    if (contains(answer, ACK)) co_return ProtocolError(Kind::GotoNextLoop);
    if (contains(answer, NAK)) co_return ProtocolError(Kind::NackReceivedInEstablishmentPhase);
    if (contains(answer, EOT)) co_return ProtocolError(Kind::EotReceivedInEstablishmentPhase);
    // Any other answer acts like a quiet line, so the queued ENQ is then written as well.
    co_return std::nullopt;
  }
  // Non-ENQ bytes go back to pending. The error is chosen in order: EOT, then NAK, otherwise
  // UnexpectedMessageReceived.
  put_back(seen);
  if (contains(seen, EOT)) co_return ProtocolError(Kind::EotReceivedBeforeEstablishmentPhase);
  if (contains(seen, NAK)) co_return ProtocolError(Kind::NackReceivedBeforeEstablishmentPhase);
  co_return ProtocolError(Kind::UnexpectedMessageReceived);
}

asio::awaitable<Run::Step> Run::neutral(std::optional<ProtocolError>& write_error) {
  auto checking = neutral_check();
  NeutralResult result = co_await std::move(checking);
  if (!result) {
    phase_ = Phase::Establishment;
    auto writing = write_current(write_error);
    co_return co_await std::move(writing);
  }
  // The queued ENQ was not written, so it must not be mistaken for the current text.
  current_.clear();
  if (result->is(Kind::GotoNextLoop)) {
    // The analyzer accepted the ENQ the contention handling sent.
    phase_ = Phase::Transfer;
    // reply_ is still empty, so Cycle passes straight to Next and the first frame goes out in
    // Transfer phase.
    co_return Step::Cycle;
  }
  pending_error_ = std::move(*result);
  co_return Step::Continue;
}

asio::awaitable<Run::Step> Run::wait_cloud() {
  waited_ = true;
  // Reached only when origin_ is not AstmBidiAsync, as checked in next().
  auto& origin = std::get<AstmBidiService>(origin_);
  auto waiting = origin.record->wait();
  const bidi::WaitOutcome outcome = co_await std::move(waiting);
  std::vector<std::string> texts;
  // A lost or failed exchange falls back to the configured error reply, which may be empty.
  if (outcome == bidi::WaitOutcome::Disconnected || outcome == bidi::WaitOutcome::Failed) {
    texts = error_response(conn_);
  } else {
    auto answering = bidi::await_bidi_response(origin.service);
    bidi::BidiResponse response = co_await std::move(answering);
    if (response.has_error()) {
      // A failed response gives the error reply only when every orchestration run of the record is
      // finalised; otherwise nothing is sent.
      if (origin.record->all_orchestration_runs_finalised()) texts = error_response(conn_);
    } else {
      std::vector<std::string> packets;
      for (const auto& element : response.message) {
        // Only string elements become packets; other JSON values are skipped.
        if (element.is_string()) packets.push_back(ascii::utf8_to_instrument_bytes(element.get_string()));
      }
      texts = astm_normalize_send(packets);
    }
  }
  // Nothing to send ends the run.
  if (texts.empty()) co_return Step::End;
  // The queue is empty here, so assigning simply loads the cloud's texts.
  queue_.assign(std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
  co_return Step::Next;
}

asio::awaitable<Run::Step> Run::continue_() {
  // Termination is checked before a pending error, so a final text is recorded with a null reply
  // and no read is done.
  if (terminating_) {
    if (last_sent_) {
      entries_.push_back(exchange_entry(*last_sent_, std::nullopt));
      last_sent_.reset();
    }
    co_return Step::End;
  }
  if (pending_error_) {
    entries_.push_back(error_entry(*pending_error_));
    co_return Step::End;
  }
  // In Neutral phase nothing is read. A first text other than ENQ is followed at once by the next,
  // with reply_ still empty.
  if (phase_ != Phase::Neutral) {
    auto reading = read_with_timeout(conn_, reply_timeout_, net::connection::kReadChunk);
    auto read = co_await std::move(reading);
    if (!read) {
      // A failed read adds its own entry and ends with the read's error.
      entries_.emplace_back(error_hash("ConnectionClosed", "client disconnected"));
      pending_error_ = read.error();
      co_return Step::End;
    }
    if (!*read) {
      conn_.log("No response received within timeout; transitioning to termination", "error");
      entries_.emplace_back(error_hash("NoResponseToSentFrame", "No response to sent frame"));
      pending_error_ = ProtocolError(Kind::NoResponseToSentFrame);
      co_return Step::End;
    }
    reply_ = without_lf(**read);
  }
  // Lone ACK and NAK sends are not recorded as exchanges of their own.
  if (last_sent_ && *last_sent_ != std::string_view(&ACK, 1) &&
      *last_sent_ != std::string_view(&NAK, 1)) {
    entries_.push_back(exchange_entry(*last_sent_, reply_));
  }
  co_return Step::Cycle;
}

Result<void> Run::end() {
  auto* service = std::get_if<AstmBidiService>(&origin_);
  // An answer the analyzer refused that is offered again later (run_astm_session): this run is
  // not its exchange's end.
  const auto* pushed = std::get_if<AstmBidiAsync>(&origin_);
  const bool offered_again = async_responses_ || (pushed != nullptr && pushed->offered_again);
  // For example, with async_responses_ set and a send refusal pending, the entries are held back
  // because the answer will be offered again.
  const bool held_back = offered_again && pending_error_ && is_send_refusal(*pending_error_);
  if (!entries_.empty() && !held_back) {
    std::optional<std::string> action_run_id =
        service != nullptr ? service->service.action_run_id
                           : std::get<AstmBidiAsync>(origin_).action_run_id;
    conn_.backend().send_bidirectional_result(std::move(action_run_id), std::move(entries_));
  }
  // Only service runs are registered with the hub, so only they are deregistered.
  if (service != nullptr) {
    // The exchange's own request id: the cloud may have named another exchange's in the record.
    conn_.backend().bidi_hub()->deregister(service->service.request_id);
    bidi::log_unsent_answers(service->service.responses, service->service.request_id, "its exchange ended without it");
  }
  conn_.log("+++ END: BI-DIRECTIONAL LOOP +++", "info");
  // An error already recorded as an entry is still returned to the caller.
  if (pending_error_) {
    conn_.log(fmt::format("ASTM bidirectional flow ended: {}", ascii::log_text(pending_error_->to_string())),
              "warn");
    return *pending_error_;
  }
  return {};
}

}  // namespace

asio::awaitable<Result<void>> astm_bidirectional_loop(Connection& conn, std::vector<std::string> texts,
                                                      BidiOrigin origin, AstmTimings timings) {
  // The Run lives in this coroutine frame, so the references it holds stay valid across every
  // await.
  Run run(conn, std::move(texts), std::move(origin), timings);
  auto running = run.run();
  co_return co_await std::move(running);
}

}  // namespace vorlent::parser::astm
