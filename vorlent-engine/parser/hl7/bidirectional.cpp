/*
 * Turns the packets of one exchange into a queue of Packets, each pairing the bytes to write with
 * the UTF-8 text recorded as sent. The queue is written one framed message at a time, with one
 * reply read and checked for each. When a query's exchange starts with no packets and async
 * responses are off, the loop first waits for the cloud's answer. If the orchestration failed or
 * was finalised without an answer, it queues the AE packets built from the query instead.
 * Exchanges and the error that stops the queue become JSON entries, posted as one bidirectional
 * result under the origin's action run id.
 */
#include "parser/hl7/bidirectional.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "bidi/hub.hpp"
#include "bidi/service.hpp"
#include "parser/error_hash.hpp"
#include "parser/hl7/reply.hpp"
#include "protocol/ascii.hpp"

namespace vorlent::parser::hl7 {

namespace asio = boost::asio;
namespace json = boost::json;
namespace ascii = protocol::ascii;
using net::connection::Connection;
using protocol::hl7::Message;

namespace {

// One packet to send: the bytes for the analyzer and the text recorded as "sent"
// (UTF-8).
struct Packet {
  std::string bytes;
  std::string sent;
};

// Cloud text is converted to instrument bytes for the wire and kept unchanged as the sent record.
Packet from_cloud(std::string utf8) {
  return Packet{ascii::utf8_to_instrument_bytes(utf8), std::move(utf8)};
}

// Bytes already in instrument form, such as the failure answers, are written unchanged; their
// recorded text is the Latin-1 bytes converted to UTF-8.
Packet from_analyzer(std::string bytes) {
  std::string sent = ascii::latin1_to_utf8(bytes);
  return Packet{std::move(bytes), std::move(sent)};
}

// The reply is stored converted from Latin-1 to UTF-8; a null received marks a frame that got no
// reply in time.
json::value exchange_entry(const std::string& sent, const std::optional<std::string>& received) {
  json::object entry;
  entry["sent"] = sent;
  if (received) {
    entry["received"] = ascii::latin1_to_utf8(*received);
  } else {
    entry["received"] = nullptr;
  }
  return entry;
}

std::vector<Packet> failure_packets(const Message& query) {
  std::vector<Packet> out;
  for (auto& text : hl7_failure_response(query)) out.push_back(from_analyzer(std::move(text)));
  return out;
}

}  // namespace

asio::awaitable<void> hl7_bidirectional_loop(Connection& conn, std::vector<std::string> packets,
                                             Hl7BidiOrigin origin) {
  conn.log("+++ START: BI-DIRECTIONAL LOOP +++", "info");

  std::vector<Packet> queue;
  for (auto& p : packets) queue.push_back(from_cloud(std::move(p)));
  std::vector<json::value> entries;
  std::optional<ProtocolError> flow_error;
  // Without tcp_send_message_timeout each reply may take 30 seconds.
  const auto reply_timeout =
      std::chrono::seconds(conn.config->tcp_send_message_timeout.value_or(30));
  const bool async_responses = conn.config->tcp_send_async_responses;
  auto* service = std::get_if<Hl7BidiService>(&origin);

  // Wait for the cloud, once, when there is nothing to send yet.
  if (queue.empty() && !async_responses && service != nullptr) {
    auto waiting = service->record->wait();
    const bidi::WaitOutcome outcome = co_await std::move(waiting);
    // Disconnected or Failed means no answer is coming, so the query is answered with the failure
    // packets.
    if (outcome == bidi::WaitOutcome::Disconnected || outcome == bidi::WaitOutcome::Failed) {
      conn.log("Orchestration failed / disconnected — starting failure flow", "warn");
      queue = failure_packets(service->query);
    } else {
      auto answering = bidi::await_bidi_response(service->service);
      bidi::BidiResponse response = co_await std::move(answering);
      // Only string elements become packets. An empty or erroring answer before every
      // orchestration run is finalised leaves the queue empty, so nothing is sent or posted.
      if (!response.message.empty() && !response.has_error()) {
        conn.log(fmt::format("Received {} packet(s) to send", response.message.size()), "info");
        for (const auto& element : response.message) {
          if (element.is_string()) queue.push_back(from_cloud(std::string(element.get_string())));
        }
      } else if (service->record->all_orchestration_runs_finalised()) {
        conn.log("Orchestration finalised but no bidirectional response — failure flow", "debug");
        queue = failure_packets(service->query);
      }
    }
  }

  // Each packet is written only after the previous reply was read and checked; the first error
  // stops the rest.
  for (std::size_t next = 0; next < queue.size(); ++next) {
    const Packet& current = queue[next];
    const auto mode = conn.config->hl7_checksum_mode;
    auto framed = reframe(current.bytes, mode);
    // A packet that cannot be framed is never written; only its FrameError entry is recorded.
    if (!framed) {
      const std::string text = framed.error().to_string();
      conn.log(fmt::format("Not sending HL7 frame: {}", text), "error");
      entries.emplace_back(error_hash("FrameError", text));
      flow_error = ProtocolError(framed.error());
      break;
    }
    auto writing = conn.write_chunk(*framed);
    auto written = co_await std::move(writing);
    // A failed write or read ends the run without any entry for this packet.
    if (!written) {
      flow_error = written.error();
      break;
    }
    auto reading = conn.read_with_timeout(reply_timeout, net::connection::kReadChunk);
    auto read = co_await std::move(reading);
    if (!read) {
      flow_error = read.error();
      break;
    }
    // An empty read means the timeout passed: the packet is recorded with a null reply, then the
    // NoResponseToSentFrame entry.
    if (!*read) {
      conn.log("No response received within timeout after sending bidirectional response", "error");
      entries.push_back(exchange_entry(current.sent, std::nullopt));
      entries.emplace_back(error_hash("NoResponseToSentFrame", "No response to sent frame"));
      flow_error = ProtocolError(ProtocolError::Kind::NoResponseToSentFrame);
      break;
    }
    // Line feeds are stripped before the reply is recorded or parsed.
    std::string reply;
    reply.reserve((*read)->size());
    for (char c : **read) {
      if (c != '\n') reply.push_back(c);
    }
    // A reply made only of line feeds counts as none: no entry, and the next packet is sent.
    if (reply.empty()) continue;
    entries.push_back(exchange_entry(current.sent, reply));

    auto parsed = parse_reply(reply, conn.config->hl7_checksum_mode);
    // A reply that fails to parse is recorded as a ChecksumMismatch entry after its exchange
    // entry.
    if (!parsed) {
      const std::string text = parsed.error().to_string();
      entries.emplace_back(error_hash("ChecksumMismatch", text));
      flow_error = ProtocolError::hl7_response_error(text);
      break;
    }
    // A reply that parses to nothing lets the loop go on; one carrying an error stops it.
    if (*parsed && (*parsed)->has_error()) {
      const std::string text = ascii::latin1_to_utf8((*parsed)->error_message().value_or(""));
      entries.emplace_back(error_hash("HL7ResponseError", fmt::format("HL7 response contains error: {}", text)));
      flow_error = ProtocolError::hl7_response_error(text);
      break;
    }
  }

  // Nothing is posted when no entry was made, as with an empty queue.
  if (!entries.empty()) {
    std::optional<std::string> action_run_id;
    if (service != nullptr) {
      action_run_id = service->service.action_run_id;
    } else {
      action_run_id = std::get<Hl7BidiAsync>(origin).action_run_id;
    }
    conn.backend().send_bidirectional_result(std::move(action_run_id), std::move(entries));
  }
  if (service != nullptr) {
    // The exchange's own request id: the cloud may have named another exchange's in the record.
    conn.backend().bidi_hub()->deregister(service->service.request_id);
    // Answers still left in the exchange's queue are logged as never sent.
    bidi::log_unsent_answers(service->service.responses, service->service.request_id, "its exchange ended without it");
  }
  conn.log("+++ END: BI-DIRECTIONAL LOOP +++", "info");
  if (flow_error) {
    conn.log(fmt::format("Bidirectional flow ended with error: {}", flow_error->to_string()), "warn");
  }
}

}  // namespace vorlent::parser::hl7
