#include "parser/hl7/receive.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bidi/service.hpp"
#include "parser/hl7/bidirectional.hpp"
#include "parser/hl7/reply.hpp"
#include "protocol/ascii.hpp"
#include "protocol/hl7/message.hpp"
#include "protocol/hl7/mllp.hpp"

namespace vorlent::parser::hl7 {

namespace asio = boost::asio;
namespace ascii = protocol::ascii;
using net::connection::Connection;
using net::connection::Result;
using protocol::hl7::Hl7Error;
using protocol::hl7::Message;

namespace {

constexpr char kVt = '\x0b';
// How long a message waits for its share of the parse budget while the line
// of messages waiting for it does not move; then it is answered "AE" (the
// analyzer sends it again later).
constexpr std::chrono::seconds kParseBudgetWait{30};
constexpr std::string_view kFsCr = "\x1c\r";

// The first block of `pending`: the bytes between the first VT and the first FS CR
// at or after two bytes past it (read in place), and what remains around it once
// the block is dropped. Without such a FS CR the block is empty and nothing
// remains.
struct Cut {
  std::size_t start = std::string::npos;  // VT
  std::size_t end = std::string::npos;    // FS

  std::string_view block(const std::string& pending) const {
    if (start == std::string::npos) return {};
    return std::string_view(pending).substr(start + 1, end - start - 1);
  }
  void drop(std::string& pending) const {
    if (start == std::string::npos) {
      pending.clear();
    } else {
      pending.erase(start, end + kFsCr.size() - start);
    }
  }
};

Cut cut_block(const std::string& pending) {
  const std::size_t s = pending.find(kVt);
  if (s == std::string::npos) return {};
  const std::size_t f = pending.find(kFsCr, s + 2);
  if (f == std::string::npos) return {};
  return Cut{s, f};
}

bool has_complete_block(const std::string& pending) {
  const std::size_t s = pending.find(kVt);
  return s != std::string::npos && pending.find(kFsCr, s + 2) != std::string::npos;
}

asio::awaitable<Result<void>> write_ack(Connection& conn, const Message& ack) {
  auto framed = llp_bytes(ack, conn.config->hl7_checksum_mode);
  if (!framed) co_return ProtocolError(framed.error());
  auto writing = conn.write_chunk(*framed);
  co_return co_await std::move(writing);
}

// The elements of the answer's "message" list that are strings, in order.
std::vector<std::string> string_packets(const bidi::BidiResponse& response) {
  std::vector<std::string> packets;
  for (const auto& element : response.message) {
    if (element.is_string()) packets.emplace_back(element.get_string());
  }
  return packets;
}

asio::awaitable<Result<void>> deliver_async(Connection& conn, const std::string& text) {
  const bidi::BidiResponse response = bidi::BidiResponse::parse(text);
  if (!response.request_id) {
    conn.log("discarding async response: no request_id", "warn");
    co_return Result<void>{};
  }
  std::vector<std::string> packets = string_packets(response);
  if (!packets.empty()) {
    auto running = hl7_bidirectional_loop(conn, std::move(packets), Hl7BidiAsync{response.action_run_id});
    co_await std::move(running);
  }
  conn.backend().bidi_hub()->expire_async_request(*response.request_id);
  co_return Result<void>{};
}

// The messages waiting for their share of the parse budget, in the order they
// came: only the first may take it, so a message that waits long is not passed
// by one that came later.
class BudgetLine {
 public:
  std::uint64_t join() {
    std::lock_guard guard(lock_);
    waiting_.push_back(next_);
    return next_++;
  }
  void leave(std::uint64_t ticket) {
    std::lock_guard guard(lock_);
    if (const auto at = std::find(waiting_.begin(), waiting_.end(), ticket); at != waiting_.end()) waiting_.erase(at);
  }
  // How many wait before `ticket`.
  std::size_t ahead_of(std::uint64_t ticket) {
    std::lock_guard guard(lock_);
    return static_cast<std::size_t>(std::find(waiting_.begin(), waiting_.end(), ticket) - waiting_.begin());
  }
  std::size_t ahead_of_newcomer() {
    std::lock_guard guard(lock_);
    return waiting_.size();
  }

 private:
  std::mutex lock_;
  std::deque<std::uint64_t> waiting_;
  std::uint64_t next_ = 0;
};

BudgetLine& budget_line() {
  static BudgetLine line;
  return line;
}

// A place in the line, left when it goes (read, refused, or the analyzer left).
class PlaceInLine {
 public:
  PlaceInLine() : ticket_(budget_line().join()) {}
  PlaceInLine(const PlaceInLine&) = delete;
  PlaceInLine& operator=(const PlaceInLine&) = delete;
  ~PlaceInLine() { budget_line().leave(ticket_); }
  std::size_t ahead() const { return budget_line().ahead_of(ticket_); }

 private:
  std::uint64_t ticket_;
};

// Below this size a message takes its share at once when it fits, even while
// larger ones wait: it holds them up for no time.
constexpr std::size_t kPassesTheLine = std::size_t{1} << 20;

using Parsed = boost::system::result<Message, Hl7Error>;

// The parse's outcome as the outcome of the wait (stated: a refusal would
// otherwise become the wait's own error).
Result<Parsed> outcome(Parsed parsed) { return Result<Parsed>(boost::system::in_place_value, std::move(parsed)); }

// Parses `text`. A message that must wait for its share of the parse budget
// waits in line and tries again once it is first and that much is free; it
// gives up when the line has not moved for kParseBudgetWait (messages read
// before it do not count against its time, a budget that stays held does). While it waits it keeps reading its connection: bytes the
// analyzer sends meanwhile are appended to `arrived`, and a connection that
// ends gives up its place (the error is returned; nothing was answered).
asio::awaitable<Result<Parsed>> parse_within_budget(Connection& conn, std::string_view text, std::string& arrived) {
  std::size_t need = 0;
  const std::size_t ahead = text.size() < kPassesTheLine ? 0 : budget_line().ahead_of_newcomer();
  std::optional<Parsed> parsed;
  if (ahead == 0) {
    parsed.emplace(Message::parse(text, &need));
    if (*parsed || parsed->error() != Hl7Error::Busy) co_return outcome(std::move(*parsed));
    conn.log(fmt::format("Waiting for {} bytes of memory to read a message of {} bytes", need, text.size()), "info");
  } else {
    conn.log(fmt::format("Waiting behind {} message(s) for memory to read a message of {} bytes", ahead, text.size()),
             "info");
  }
  using Clock = std::chrono::steady_clock;
  auto give_up = Clock::now() + kParseBudgetWait;
  const PlaceInLine place;
  std::size_t before_me = place.ahead();
  std::chrono::milliseconds pause{5};
  for (;;) {
    const std::size_t budget = protocol::hl7::parse_budget();
    const std::size_t used = protocol::hl7::parse_memory_in_use();
    if (const std::size_t ahead_now = place.ahead(); ahead_now < before_me) {
      before_me = ahead_now;
      give_up = Clock::now() + kParseBudgetWait;
    }
    if (before_me == 0 && used <= budget && budget - used >= need) {
      parsed.emplace(Message::parse(text, &need));
      if (*parsed || parsed->error() != Hl7Error::Busy) co_return outcome(std::move(*parsed));
    }
    const auto now = Clock::now();
    if (now >= give_up) co_return outcome(Hl7Error::Busy);
    // The wait is a read of the connection: it ends early with what the
    // analyzer sends, or with the end of the connection.
    auto reading = conn.read_with_timeout(std::min<Clock::duration>(pause, give_up - now), net::connection::kReadChunk);
    auto read = co_await std::move(reading);
    if (!read) {
      conn.log("The connection ended while its message waited for memory to be read; it was not forwarded", "info");
      co_return read.error();
    }
    if (!*read) {
      pause = std::min(pause * 2, std::chrono::milliseconds(100));
      continue;
    }
    arrived += **read;
    if (auto too_big = conn.over_message_limit(conn.pending.size() + arrived.size())) co_return *too_big;
  }
}

}  // namespace

asio::awaitable<Result<void>> send_hl7_ack(Connection& conn, std::string_view code,
                                           std::string_view text) {
  const Message empty = Message::create();
  const Message ack = Message::build_ack(empty, code, text);
  auto writing = write_ack(conn, ack);
  co_return co_await std::move(writing);
}

asio::awaitable<Result<void>> parse_hl7_stream(Connection& conn) {
  // A block that is already complete (the analyzer sent two at once) is handled
  // without waiting for more bytes; one kept after a failed forward waits for the
  // analyzer, so a failing cloud is not retried in a tight loop.
  const bool ready = has_complete_block(conn.pending) && !conn.hl7_block_kept;
  if (!ready) {
    auto first = conn.next_input(10);
    auto input = co_await std::move(first);
    if (!input) co_return input.error();
    if (input->kind == net::connection::NextInput::Kind::AsyncMessage) {
      auto delivering = deliver_async(conn, input->data);
      co_return co_await std::move(delivering);
    }
    conn.hl7_block_kept = false;
    // Line feeds are dropped; the runs between them go over whole.
    std::string_view data = input->data;
    for (std::size_t lf; (lf = data.find('\n')) != std::string_view::npos; data.remove_prefix(lf + 1)) {
      conn.pending.append(data.data(), lf);
    }
    conn.pending.append(data);
    if (auto too_big = conn.over_message_limit(conn.pending.size())) co_return *too_big;

    if (conn.pending.size() >= net::connection::kProbeWord.size() &&
        conn.pending.starts_with(net::connection::kProbeWord)) {
      conn.log("Responding to healthcheck", "info");
      auto answering = conn.write_chunk(net::connection::kProbeAnswer);
      auto answered = co_await std::move(answering);
      if (!answered) co_return answered.error();
      co_return ProtocolError(ProtocolError::Kind::HealthcheckClosed);
    }

    if (conn.pending.find(kVt) == std::string::npos) {
      auto refusing = send_hl7_ack(conn, "AR", "The start block doesnt look like an HL7 message");
      auto refused = co_await std::move(refusing);
      if (!refused) co_return refused.error();
      conn.pending.clear();
      co_return Result<void>{};
    }

    while (conn.pending.find(kFsCr) == std::string::npos) {
      auto reading = conn.read_chunk(net::connection::kReadChunk);
      auto chunk = co_await std::move(reading);
      if (!chunk) co_return chunk.error();
      conn.pending += *chunk;
      if (auto too_big = conn.over_message_limit(conn.pending.size())) co_return *too_big;
    }
  }

  // The block is read in place in conn.pending until the cut drops it.
  const Cut cut = cut_block(conn.pending);
  const std::string_view block = cut.block(conn.pending);
  const auto mode = conn.config->hl7_checksum_mode;

  auto unframed = protocol::hl7::mllp::unframe(block, mode);
  if (!unframed) {
    const std::string text = unframed.error().to_string();
    conn.log(fmt::format("Rejecting HL7 frame: {}", text), "error");
    // The answer copies the header only: read as much, whatever the rest holds.
    const Message ack = Message::build_ack(Message::header_of(block), "AE", text);
    auto writing = write_ack(conn, ack);
    auto written = co_await std::move(writing);
    if (!written) co_return written.error();
    cut.drop(conn.pending);
    co_return Result<void>{};
  }

  // The text is read in place in conn.pending; bytes the analyzer sends while
  // the message waits for memory are appended after it.
  const std::size_t text_at = static_cast<std::size_t>(unframed->data() - conn.pending.data());
  std::string_view text = *unframed;
  std::string arrived;
  auto parsing = parse_within_budget(conn, text, arrived);
  auto waited = co_await std::move(parsing);
  if (!waited) co_return waited.error();
  if (!arrived.empty()) {
    conn.pending += arrived;
    text = std::string_view(conn.pending).substr(text_at, text.size());
  }
  if (!*waited) {
    conn.log(fmt::format("Failed to parse HL7 message: {}", protocol::hl7::to_string(waited->error())), "error");
    // Refused for its size, it still tells which message it answers.
    const Message ack = Message::build_ack(Message::header_of(text), "AE", "Could not parse HL7 message");
    auto writing = write_ack(conn, ack);
    auto answered = co_await std::move(writing);
    if (!answered) co_return answered.error();
    cut.drop(conn.pending);
    co_return Result<void>{};
  }
  // The message holds its share of the parse budget until it is released below,
  // before it is forwarded.
  std::optional<Message> parsed(std::move(**waited));
  const Message& message = *parsed;

  if (message.is_ack()) {
    conn.log("Ignoring an inbound ACK", "info");
    cut.drop(conn.pending);
    co_return Result<void>{};
  }

  const auto& cfg = *conn.config;
  const bool waiting_mode = cfg.enable_bidirectional_response && !cfg.tcp_send_async_responses;
  const bool async_mode = cfg.enable_bidirectional_response && cfg.tcp_send_async_responses;
  const auto hub = conn.backend().bidi_hub();

  // The answer queue exists before the cloud hears of the message.
  std::optional<rt::Receiver<std::string>> responses;
  if (waiting_mode) responses.emplace(hub->pre_register_service(conn.request_id));

  if (cfg.enable_hl7_ihe_25_cardinality_and_usage_validation &&
      !message.valid_structure_and_cardinality()) {
    if (responses) {
      hub->deregister(conn.request_id);
      responses.reset();
    }
    const Message ack =
        Message::build_ack(message, "AE", "HL7 IHE 2.5 Cardinality and Usage Validation failed");
    auto writing = write_ack(conn, ack);
    auto written = co_await std::move(writing);
    if (!written) co_return written.error();
    cut.drop(conn.pending);
    co_return Result<void>{};
  }

  // The text goes to the cloud as the message writes it: the received bytes
  // when they are that text already. The answer is made now, and the message is
  // released before the cloud is asked: its share of the parse budget is free
  // for other messages however long the cloud takes. A waiting exchange keeps
  // what its failure answer reads: a query whole, the header of anything else.
  // (An answer views its request's bytes: it is framed at once and let go.)
  std::string data = message.received_hl7() ? std::string(text) : message.to_hl7();
  const auto ack = llp_bytes(Message::build_ack(message, "AA", std::nullopt), mode);
  const bool query = message.bidirectional_enabled();
  std::optional<Message> kept_for_exchange;
  if (waiting_mode) kept_for_exchange.emplace(query ? std::move(*parsed) : Message::header_of(text));
  parsed.reset();

  auto creating = conn.backend().create_message(cfg.id, std::move(data), cfg.format, conn.request_id,
                                                conn.session_id(), std::nullopt);
  auto created = co_await std::move(creating);
  if (!created) {
    // No answer: the analyzer sends again; the block stays for a later exchange.
    if (responses) hub->deregister(conn.request_id);
    conn.hl7_block_kept = true;
    co_return created.error();
  }
  conn.message_record = *created;
  const bool bidirectional = (*created)->bidirectional || query;

  std::optional<Hl7BidiService> exchange;
  if (async_mode && bidirectional) {
    hub->register_async_request(conn.request_id, conn.session_id());
  } else if (waiting_mode && bidirectional) {
    hub->register_record(conn.request_id, *created);
    bidi::BidiService service{conn.request_id, std::nullopt, std::nullopt,
                              std::chrono::seconds(cfg.timeout_seconds.value_or(10)),
                              std::move(*responses)};
    exchange.emplace(Hl7BidiService{std::move(service), std::move(*kept_for_exchange), *created});
  } else if (waiting_mode) {
    hub->deregister(conn.request_id);
    responses.reset();
  }
  kept_for_exchange.reset();

  cut.drop(conn.pending);

  if (!ack) {
    if (exchange) hub->deregister(conn.request_id);
    co_return ProtocolError(ack.error());
  }
  auto writing = conn.write_chunk(*ack);
  auto written = co_await std::move(writing);
  if (!written) {
    if (exchange) hub->deregister(conn.request_id);
    co_return written.error();
  }

  if (exchange) {
    auto running = hl7_bidirectional_loop(conn, {}, std::move(*exchange));
    co_await std::move(running);
  }
  co_return Result<void>{};
}

}  // namespace vorlent::parser::hl7
