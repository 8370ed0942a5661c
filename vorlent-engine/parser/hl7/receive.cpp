#include "parser/hl7/receive.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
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
// The budget wait in force (`set_budget_wait`).
std::atomic<std::chrono::milliseconds::rep> g_budget_wait_ms{kDefaultBudgetWait.count()};
constexpr std::string_view kFsCr = "\x1c\r";

// A process-wide budget of bytes: its size, what is taken of it now, and the
// most taken at once.
struct Budget {
  explicit Budget(std::size_t bytes) : size(bytes) {}
  std::atomic<std::size_t> size;
  std::atomic<std::size_t> in_use{0};
  std::atomic<std::size_t> peak{0};
};

Budget g_receive_budget{kDefaultReceiveBudget};
Budget g_forward_budget{kDefaultForwardBudget};

// A message's share of a budget, given back when it goes.
class BudgetShare {
 public:
  explicit BudgetShare(Budget& budget) : budget_(budget) {}
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  ~BudgetShare() { release(); }

  // Takes `bytes` (at most the whole budget) when they fit what is left of it;
  // the share holds nothing before.
  bool try_take(std::size_t bytes) noexcept {
    const std::size_t size = budget_.size.load(std::memory_order_relaxed);
    bytes = std::min(bytes, size);
    std::size_t now = budget_.in_use.load(std::memory_order_relaxed);
    do {
      if (now > size - bytes) return false;
    } while (!budget_.in_use.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    held_ = bytes;
    std::size_t peak = budget_.peak.load(std::memory_order_relaxed);
    while (peak < now + bytes && !budget_.peak.compare_exchange_weak(peak, now + bytes, std::memory_order_relaxed)) {
    }
    return true;
  }
  // Keeps at most `bytes` of the share.
  void trim(std::size_t bytes) noexcept {
    if (held_ <= bytes) return;
    budget_.in_use.fetch_sub(held_ - bytes, std::memory_order_relaxed);
    held_ = bytes;
  }
  void release() noexcept { trim(0); }

 private:
  Budget& budget_;
  std::size_t held_ = 0;
};

// What a connection's receive buffer holds of the receive budget, and the
// bytes the buffer may hold for it.
class ReceiveShare final : public net::connection::PendingShare {
 public:
  BudgetShare share{g_receive_budget};
  std::size_t room = 0;
};

ReceiveShare* receive_share(const Connection& conn) {
  return static_cast<ReceiveShare*>(conn.pending_share.get());
}

// The bytes a connection's receive buffer may hold without taking more of the
// receive budget.
std::size_t receive_room(const Connection& conn) {
  const ReceiveShare* held = receive_share(conn);
  return held ? std::max(held->room, kLargeReceive) : kLargeReceive;
}

// Whether one more read (with `extra` bytes received besides the buffer) fits
// the room the buffer has.
bool may_read(const Connection& conn, std::size_t extra) {
  return conn.pending.size() + extra + net::connection::kReadChunk <= receive_room(conn);
}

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

// The messages waiting for their share of a budget, in the order they came:
// only the first may take it, so a message that waits long is not passed by one
// that came later.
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

// Messages waiting for their share of the parse budget, and for their share of
// the forward budget.
BudgetLine& parse_line() {
  static BudgetLine line;
  return line;
}
BudgetLine& forward_line() {
  static BudgetLine line;
  return line;
}
BudgetLine& receive_line() {
  static BudgetLine line;
  return line;
}

// A place in a line, left when it goes (served, refused, or the analyzer left).
class PlaceInLine {
 public:
  explicit PlaceInLine(BudgetLine& line) : line_(line), ticket_(line.join()) {}
  PlaceInLine(const PlaceInLine&) = delete;
  PlaceInLine& operator=(const PlaceInLine&) = delete;
  ~PlaceInLine() { line_.leave(ticket_); }
  std::size_t ahead() const { return line_.ahead_of(ticket_); }

 private:
  BudgetLine& line_;
  std::uint64_t ticket_;
};

// Below this size a message takes its share at once when it fits, even while
// larger ones wait: it holds them up for no time.
constexpr std::size_t kPassesTheLine = std::size_t{1} << 20;

// Waits in `line` until it is first and `try_now` (asked only then) succeeds:
// true. False when the line has not moved for the budget wait (messages served
// before it do not count against its time, a budget that stays held does).
// While it waits it keeps reading its connection as far as the receive buffer
// has room (`may_read`): bytes the analyzer sends meanwhile are appended to
// `arrived`, and a connection that ends gives up its place (the error is
// returned; nothing was answered). Without room it waits without reading.
asio::awaitable<Result<bool>> wait_in_line(Connection& conn, BudgetLine& line, const std::function<bool()>& try_now,
                                           std::string& arrived, std::string_view served) {
  using Clock = std::chrono::steady_clock;
  const std::chrono::milliseconds budget_wait(g_budget_wait_ms.load(std::memory_order_relaxed));
  auto give_up = Clock::now() + budget_wait;
  const PlaceInLine place(line);
  std::size_t before_me = place.ahead();
  std::chrono::milliseconds pause{5};
  for (;;) {
    if (const std::size_t ahead_now = place.ahead(); ahead_now < before_me) {
      before_me = ahead_now;
      give_up = Clock::now() + budget_wait;
    }
    if (before_me == 0 && try_now()) co_return true;
    const auto now = Clock::now();
    if (now >= give_up) co_return false;
    const auto wait = std::min<Clock::duration>(pause, give_up - now);
    if (!may_read(conn, arrived.size())) {
      asio::steady_timer timer(co_await asio::this_coro::executor, wait);
      auto pausing = timer.async_wait(asio::use_awaitable);
      co_await std::move(pausing);
      pause = std::min(pause * 2, std::chrono::milliseconds(100));
      continue;
    }
    // The wait is a read of the connection: it ends early with what the
    // analyzer sends, or with the end of the connection.
    auto reading = conn.read_with_timeout(wait, net::connection::kReadChunk);
    auto read = co_await std::move(reading);
    if (!read) {
      conn.log(fmt::format("The connection ended while its message waited for memory to be {}; it was not forwarded",
                           served),
               "info");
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

using Parsed = boost::system::result<Message, Hl7Error>;

// The parse's outcome as the outcome of the wait (stated: a refusal would
// otherwise become the wait's own error).
Result<Parsed> outcome(Parsed parsed) { return Result<Parsed>(boost::system::in_place_value, std::move(parsed)); }

// Parses `text`. A message that must wait for its share of the parse budget
// waits in line (`wait_in_line`) and tries again once it is first and that much
// is free; Busy when it gives up.
asio::awaitable<Result<Parsed>> parse_within_budget(Connection& conn, std::string_view text, std::string& arrived) {
  std::size_t need = 0;
  const std::size_t ahead = text.size() < kPassesTheLine ? 0 : parse_line().ahead_of_newcomer();
  std::optional<Parsed> parsed;
  if (ahead == 0) {
    parsed.emplace(Message::parse(text, &need));
    if (*parsed || parsed->error() != Hl7Error::Busy) co_return outcome(std::move(*parsed));
    conn.log(fmt::format("Waiting for {} bytes of memory to read a message of {} bytes", need, text.size()), "info");
  } else {
    conn.log(fmt::format("Waiting behind {} message(s) for memory to read a message of {} bytes", ahead, text.size()),
             "info");
  }
  const std::function<bool()> try_now = [&] {
    const std::size_t budget = protocol::hl7::parse_budget();
    const std::size_t used = protocol::hl7::parse_memory_in_use();
    if (used > budget || budget - used < need) return false;
    parsed.emplace(Message::parse(text, &need));
    return *parsed || parsed->error() != Hl7Error::Busy;
  };
  auto waiting = wait_in_line(conn, parse_line(), try_now, arrived, "read");
  auto waited = co_await std::move(waiting);
  if (!waited) co_return waited.error();
  if (!*waited) co_return outcome(Hl7Error::Busy);
  co_return outcome(std::move(*parsed));
}

// What forwarding `size` received bytes holds: the backend's copies of them.
std::size_t forward_need(const Connection& conn, std::size_t size) {
  const std::size_t copies = conn.backend().as_local() ? 2 : 6;
  return size * copies;
}

// Takes the message's share of the forward budget, waiting in line when it
// does not fit (`wait_in_line`): false when it gives up.
asio::awaitable<Result<bool>> forward_within_budget(Connection& conn, BudgetShare& share, std::size_t size,
                                                    std::string& arrived) {
  const std::size_t need = forward_need(conn, size);
  const std::size_t ahead = size < kPassesTheLine ? 0 : forward_line().ahead_of_newcomer();
  if (ahead == 0 && share.try_take(need)) co_return true;
  conn.log(fmt::format("Waiting for {} bytes of memory to forward a message of {} bytes", need, size), "info");
  const std::function<bool()> try_now = [&] { return share.try_take(need); };
  auto waiting = wait_in_line(conn, forward_line(), try_now, arrived, "forwarded");
  co_return co_await std::move(waiting);
}

// Takes the receive budget's share for the large message whose start the
// connection's buffer holds: the most one message may hold (the message limit
// and the read that finds it over), waiting in line while that does not fit.
// The buffer is then reserved at that size, so it grows without copies. False
// when it gave up waiting.
asio::awaitable<Result<bool>> take_receive_room(Connection& conn) {
  if (!conn.pending_share) conn.pending_share = std::make_unique<ReceiveShare>();
  ReceiveShare& held = *receive_share(conn);
  held.share.release();
  held.room = 0;
  const std::size_t need = conn.message_limit + net::connection::kReadChunk;
  const std::function<bool()> try_now = [&] { return held.share.try_take(need); };
  if (receive_line().ahead_of_newcomer() != 0 || !try_now()) {
    conn.log(fmt::format("Waiting for {} bytes of memory to receive a message of more than {} bytes", need,
                         conn.pending.size()),
             "info");
    // Nothing is read while it waits: the buffer has no room for more.
    std::string arrived;
    auto waiting = wait_in_line(conn, receive_line(), try_now, arrived, "received");
    auto waited = co_await std::move(waiting);
    if (!waited) co_return waited.error();
    if (!*waited) co_return false;
  }
  held.room = need;
  conn.pending.reserve(need);
  co_return true;
}

// Once its message is read whole, a buffer keeps of its share its bytes and
// room for kLargeReceive more.
void settle_receive_share(Connection& conn) {
  ReceiveShare* held = receive_share(conn);
  if (held == nullptr || held->room == 0) return;
  held->room = std::min(held->room, conn.pending.size() + kLargeReceive);
  held->share.trim(held->room);
}

// Drops the block the exchange is done with. A buffer grown beyond
// kLargeReceive gives its memory back (what follows the block stays, in a
// buffer of its size), and its share of the receive budget with it; a smaller
// one is kept for the next message.
void drop_block(Connection& conn, const Cut& cut) {
  cut.drop(conn.pending);
  if (conn.pending.capacity() > kLargeReceive) conn.pending.shrink_to_fit();
  conn.pending_share.reset();
}

// A large message that found no memory to be received in time: the rest of its
// block is read and dropped (the bytes after its FS CR stay), then it is
// answered "AE" with its header.
asio::awaitable<Result<void>> refuse_unreceived(Connection& conn) {
  conn.log("Failed to parse HL7 message: no memory was free to receive it", "error");
  const std::string_view start = std::string_view(conn.pending).substr(conn.pending.find(kVt) + 1);
  auto ack = llp_bytes(Message::build_ack(Message::header_of(start), "AE", "Could not parse HL7 message"),
                       conn.config->hl7_checksum_mode);
  if (!ack) co_return ProtocolError(ack.error());
  std::size_t skipped = conn.pending.size();
  bool fs_last = conn.pending.ends_with(kFsCr[0]);
  conn.pending.clear();
  conn.pending.shrink_to_fit();
  conn.pending_share.reset();
  for (;;) {
    auto reading = conn.read_chunk(net::connection::kReadChunk);
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return chunk.error();
    const std::string_view bytes = *chunk;
    std::size_t after = std::string_view::npos;
    if (fs_last && bytes.starts_with(kFsCr[1])) {
      after = 1;
    } else if (const std::size_t fs = bytes.find(kFsCr); fs != std::string_view::npos) {
      after = fs + kFsCr.size();
    }
    if (after != std::string_view::npos) {
      conn.pending.assign(bytes.substr(after));
      break;
    }
    skipped += bytes.size();
    if (auto too_big = conn.over_message_limit(skipped)) co_return *too_big;
    fs_last = bytes.ends_with(kFsCr[0]);
  }
  auto writing = conn.write_chunk(*ack);
  co_return co_await std::move(writing);
}

}  // namespace

std::chrono::milliseconds set_budget_wait(std::chrono::milliseconds wait) {
  return std::chrono::milliseconds(g_budget_wait_ms.exchange(wait.count()));
}

std::size_t set_receive_budget(std::size_t bytes) { return g_receive_budget.size.exchange(bytes); }
std::size_t receive_budget() { return g_receive_budget.size.load(); }
std::size_t receive_memory_in_use() { return g_receive_budget.in_use.load(); }
std::size_t receive_memory_peak() { return g_receive_budget.peak.load(); }
void reset_receive_memory_peak() { g_receive_budget.peak.store(g_receive_budget.in_use.load()); }

std::size_t set_forward_budget(std::size_t bytes) { return g_forward_budget.size.exchange(bytes); }
std::size_t forward_budget() { return g_forward_budget.size.load(); }
std::size_t forward_memory_in_use() { return g_forward_budget.in_use.load(); }
std::size_t forward_memory_peak() { return g_forward_budget.peak.load(); }
void reset_forward_memory_peak() { g_forward_budget.peak.store(g_forward_budget.in_use.load()); }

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

    // Each read is searched once: from one byte before it, where a FS may wait for its CR.
    std::size_t search_from = 0;
    while (conn.pending.find(kFsCr, search_from) == std::string::npos) {
      if (!may_read(conn, 0)) {
        auto taking = take_receive_room(conn);
        auto taken = co_await std::move(taking);
        if (!taken) co_return taken.error();
        if (!*taken) {
          auto refusing = refuse_unreceived(conn);
          co_return co_await std::move(refusing);
        }
      }
      auto reading = conn.read_chunk(net::connection::kReadChunk);
      auto chunk = co_await std::move(reading);
      if (!chunk) co_return chunk.error();
      search_from = conn.pending.empty() ? 0 : conn.pending.size() - 1;
      conn.pending += *chunk;
      if (auto too_big = conn.over_message_limit(conn.pending.size())) co_return *too_big;
    }
  }

  settle_receive_share(conn);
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
    drop_block(conn, cut);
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
    drop_block(conn, cut);
    co_return Result<void>{};
  }
  // The message holds its share of the parse budget until it is released below,
  // before it is forwarded.
  std::optional<Message> parsed(std::move(**waited));
  const Message& message = *parsed;

  if (message.is_ack()) {
    conn.log("Ignoring an inbound ACK", "info");
    drop_block(conn, cut);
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
    drop_block(conn, cut);
    co_return Result<void>{};
  }

  // The text goes to the cloud as the message writes it: the received bytes
  // when they are that text already. The answer is made now, and the message is
  // released before the cloud is asked: its share of the parse budget is free
  // for other messages however long the cloud takes. A waiting exchange keeps
  // what its failure answer reads: a query whole, the header of anything else.
  // (An answer views its request's bytes: it is framed at once and let go.)
  // Before the text is copied the message takes its share of the forward
  // budget (a message whose text must be written anew keeps its parse share
  // while it waits), and holds it until the backend has confirmed or queued it.
  // The "AA" is written only after that, so a message that gives up waiting is
  // answered "AE" like one refused for its size, and nothing is forwarded from
  // a connection that ended while it waited.
  const bool as_received = message.received_hl7().has_value();
  const auto ack = llp_bytes(Message::build_ack(message, "AA", std::nullopt), mode);
  const bool query = message.bidirectional_enabled();
  const bool keep_whole = waiting_mode && query;
  std::optional<Message> kept_for_exchange;
  if (waiting_mode && !query) kept_for_exchange.emplace(Message::header_of(text));
  if (as_received && !keep_whole) parsed.reset();

  BudgetShare share(g_forward_budget);
  std::string arrived_meanwhile;
  auto taking = forward_within_budget(conn, share, text.size(), arrived_meanwhile);
  auto taken = co_await std::move(taking);
  if (!taken) {
    if (responses) hub->deregister(conn.request_id);
    co_return taken.error();
  }
  if (!arrived_meanwhile.empty()) {
    conn.pending += arrived_meanwhile;
    text = std::string_view(conn.pending).substr(text_at, text.size());
  }
  if (!*taken) {
    if (responses) hub->deregister(conn.request_id);
    conn.log("Failed to forward HL7 message: no memory was free to forward it", "error");
    parsed.reset();
    const Message refusal = Message::build_ack(Message::header_of(text), "AE", "Could not parse HL7 message");
    auto writing = write_ack(conn, refusal);
    auto answered = co_await std::move(writing);
    if (!answered) co_return answered.error();
    drop_block(conn, cut);
    co_return Result<void>{};
  }
  std::string data = as_received ? std::string(text) : parsed->to_hl7();
  if (keep_whole) kept_for_exchange.emplace(std::move(*parsed));
  parsed.reset();

  auto creating = conn.backend().create_message(cfg.id, std::move(data), cfg.format, conn.request_id,
                                                conn.session_id(), std::nullopt);
  auto created = co_await std::move(creating);
  share.release();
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

  drop_block(conn, cut);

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
