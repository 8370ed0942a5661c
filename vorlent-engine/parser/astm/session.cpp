/*
 * Runs one ASTM session on a connection. It takes bytes left pending, or waits for analyzer bytes
 * or a cloud message, then answers a healthcheck probe, passes a transmission holding an ENQ to
 * parse_astm_stream, or sends a pushed cloud message through the bidirectional loop.
 * run_astm_session then settles the outcome: analyzer refusals, receive timeouts and termination
 * end quietly, and some transfer-phase errors are answered with an EOT. An ENQ the analyzer
 * refuses records a time on the connection and the endpoint, and wait_for_input then reads only
 * analyzer bytes until that back-off has passed.
 */
#include "parser/astm/session.hpp"

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "bidi/hub.hpp"
#include "bidi/service.hpp"
#include "net/late_answers.hpp"
#include "parser/astm/bidirectional.hpp"
#include "parser/astm/helpers.hpp"
#include "parser/astm/receive.hpp"
#include "protocol/ascii.hpp"

namespace vorlent::parser::astm {

namespace asio = boost::asio;
namespace ascii = protocol::ascii;
using net::connection::Connection;
using net::connection::NextInput;
using net::connection::Result;
using Kind = ProtocolError::Kind;

namespace {

constexpr char kEnq = '\x05';
constexpr char kEot = '\x04';

// The refusals that start the ENQ back-off (the analyzer said no to our ENQ).
bool enq_refused(const ProtocolError& e) {
  // Only contention and the two NAK kinds start the back-off; EOT refusals and unexpected messages
  // are still send refusals but do not.
  return e.is(Kind::ContentionDetected) || e.is(Kind::NackReceivedInEstablishmentPhase) ||
         e.is(Kind::NackReceivedBeforeEstablishmentPhase);
}

// A cloud message pushed to this connection: send its frames to the analyzer.
asio::awaitable<Result<void>> send_async_message(Connection& conn, std::string text) {
  // Without a request_id the message cannot be expired or settled, so it is dropped without an
  // error.
  const bidi::BidiResponse response = bidi::BidiResponse::parse(text);
  if (!response.request_id) {
    conn.log("discarding async response: no request_id", "warn");
    co_return Result<void>{};
  }
  std::vector<std::string> packets;
  // Non-string elements are skipped, so a message with no strings sends nothing yet still counts
  // as answered.
  for (const auto& element : response.message) {
    if (element.is_string()) {
      packets.push_back(ascii::utf8_to_instrument_bytes(std::string_view(element.get_string())));
    }
  }
  const auto hub = conn.backend().bidi_hub();
  // A late answer that went (or had nothing to send) is owed no more.
  auto answered = [&] {
    hub->expire_async_request(*response.request_id);
    if (const auto& late = conn.late_answers()) late->settle(*response.request_id);
  };
  if (packets.empty()) {
    answered();
    co_return Result<void>{};
  }
  std::vector<std::string> texts = astm_normalize_send(packets);
  AstmBidiAsync origin{response.action_run_id, true};
  auto running = astm_bidirectional_loop(conn, std::move(texts), std::move(origin));
  Result<void> sent = co_await std::move(running);
  if (sent) {
    answered();
    co_return Result<void>{};
  }
  // On a refusal the original text goes to held_async and the session ends without error;
  // answered() is not called, so the request is neither expired nor settled.
  if (is_send_refusal(sent.error())) {
    conn.log(fmt::format("Unable to send async bidirectional message, putting message back at front of "
                         "queue. Error: {}",
                         sent.error().to_string()),
             "warn");
    if (enq_refused(sent.error())) record_enq_nack(conn);
    conn.held_async = std::move(text);
    co_return Result<void>{};
  }
  // Other errors go back to the caller, where settle_session_result decides them.
  co_return sent.error();
}

// Waits for the start of a transmission or a cloud message (while the connection takes them:
// an asynchronous endpoint, or late answers). A connection that closes after each message and
// stays open only for the late answers it owes stops waiting (Settled) once it owes none.
asio::awaitable<Result<NextInput>> wait_for_input(Connection& conn) {
  // Without async_rx only analyzer bytes are awaited, with no back-off or late-answer handling.
  if (!conn.async_rx) {
    auto reading = conn.read_chunk(net::connection::kReadChunk);
    auto read = co_await std::move(reading);
    if (!read) co_return read.error();
    co_return NextInput{NextInput::Kind::Bytes, std::move(*read)};
  }
  const net::connection::LateAnswers* settling =
      conn.config->always_open_connection ? nullptr : conn.late_answers().get();
  for (;;) {
    if (settling != nullptr && !conn.owes_late_answers()) co_return NextInput{NextInput::Kind::Settled, {}};
    const auto backoff = enq_backoff_remaining(conn);
    if (!backoff) {
      auto next = conn.next_input(net::connection::kReadChunk, settling);
      auto input = co_await std::move(next);
      // A Settled from next_input only loops back; the check at the top of the loop alone decides
      // whether nothing more is owed.
      if (input && input->kind == NextInput::Kind::Settled) continue;
      co_return input;
    }
    // During the back-off only analyzer bytes are taken.
    auto reading = conn.read_with_timeout(*backoff, net::connection::kReadChunk);
    auto read = co_await std::move(reading);
    if (!read) co_return read.error();
    // An empty read means the back-off timed out with no bytes, and the loop rechecks it before
    // falling through to next_input.
    if (*read) co_return NextInput{NextInput::Kind::Bytes, std::move(**read)};
  }
}

asio::awaitable<Result<void>> session(Connection& conn) {
  // clear() is needed because a moved-from string is left in an unspecified state, and the
  // leftovers must not be handled twice.
  std::string text = std::move(conn.pending);
  conn.pending.clear();
  // Leftovers without an ENQ are dropped (logged when non-empty), and the next input replaces
  // them.
  if (text.find(kEnq) == std::string::npos) {
    if (!text.empty()) {
      conn.log(fmt::format("The start block does not have an <ENQ>, ignoring message: {}",
                           ascii::latin1_to_utf8(text)),
               "warn");
    }
    auto waiting = wait_for_input(conn);
    auto input = co_await std::move(waiting);
    if (!input) co_return input.error();
    // Nothing more is owed to the analyzer: the connection closes as after its message.
    if (input->kind == NextInput::Kind::Settled) co_return Result<void>{};
    if (input->kind == NextInput::Kind::AsyncMessage) {
      auto sending = send_async_message(conn, std::move(input->data));
      co_return co_await std::move(sending);
    }
    text = std::move(input->data);
  }

  // For example, "ab<ENQ><EOT><ENQ>H|..." becomes "<ENQ>H|...": the empty pair goes first, then
  // what precedes the remaining ENQ.
  text = strip_empty_sessions(conn, text);
  if (text.starts_with(net::connection::kProbeWord)) {
    conn.log("Responding to healthcheck...", "info");
    auto answering = send_astm_text(conn, net::connection::kProbeAnswer);
    auto answered = co_await std::move(answering);
    if (!answered) co_return answered.error();
    // The probe is answered, then this error ends the session; settle_session_result's default
    // case returns it unchanged.
    co_return ProtocolError(Kind::HealthcheckClosed);
  }
  if (text.find(kEnq) != std::string::npos) {
    auto receiving = parse_astm_stream(std::move(text), conn);
    co_return co_await std::move(receiving);
  }
  conn.log("The start block does not have an <ENQ>, ignoring message", "warn");
  conn.pending.clear();
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> run_astm_session(Connection& conn) {
  // session itself settles nothing; each of its results is settled here.
  auto running = session(conn);
  Result<void> result = co_await std::move(running);
  auto settling = settle_session_result(std::move(result), conn);
  co_return co_await std::move(settling);
}

// These kinds mean the analyzer turned down or broke into our send, so the session treats them as
// no error.
bool is_send_refusal(const ProtocolError& e) {
  switch (e.kind()) {
    case Kind::ContentionDetected:
    case Kind::EotReceivedInEstablishmentPhase:
    case Kind::EotReceivedBeforeEstablishmentPhase:
    case Kind::NackReceivedInEstablishmentPhase:
    case Kind::NackReceivedBeforeEstablishmentPhase:
    case Kind::UnexpectedMessageReceived:
      return true;
    default:
      return false;
  }
}

// For example, NoResponseToSentFrame sends an EOT and returns the result of that send, while
// TimedOutReceivingMessage returns success and HealthcheckClosed is returned as it came.
asio::awaitable<Result<void>> settle_session_result(Result<void> result, Connection& conn) {
  if (result) co_return result;
  if (is_send_refusal(result.error())) co_return Result<void>{};
  switch (result.error().kind()) {
    case Kind::TimedOutReceivingMessage:
    case Kind::TerminationPhaseDetected:
      co_return Result<void>{};
    case Kind::NoResponseToSentFrame:
    case Kind::EnqReceivedInTransferPhase:
    case Kind::EotReceivedInTransferPhase: {
      const std::string eot(1, kEot);
      auto sending = send_astm_text(conn, eot);
      co_return co_await std::move(sending);
    }
    default:
      co_return result;
  }
}

// With the default 10 s and a refusal at 12:00:00, a call at 12:00:04 returns 6 s, and one at
// 12:00:10 or later returns nullopt; the sum uses the system clock, so a wall-clock change moves
// it.
std::optional<std::chrono::steady_clock::duration> enq_backoff_remaining(const Connection& conn) {
  if (!conn.enq_last_nacked_at) return std::nullopt;
  const auto wait = std::chrono::seconds(conn.config->wait_seconds_before_resending_enq_after_nack.value_or(10));
  const auto left = *conn.enq_last_nacked_at + wait - std::chrono::system_clock::now();
  if (left <= std::chrono::system_clock::duration::zero()) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
}

// The time is kept on the connection for enq_backoff_remaining and written to the endpoint as UTC
// to whole seconds; tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1.
void record_enq_nack(Connection& conn) {
  const auto now = std::chrono::system_clock::now();
  conn.enq_last_nacked_at = now;
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  conn.backend().update_endpoint_field(
      conn.config->id, "enq_last_nacked_at",
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec));
}

}  // namespace vorlent::parser::astm
