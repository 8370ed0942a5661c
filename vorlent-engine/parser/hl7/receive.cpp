#include "parser/hl7/receive.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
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
#include "rt/async_mutex.hpp"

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
// The receive limit in force (`set_receive_limit`).
std::atomic<std::chrono::milliseconds::rep> g_receive_limit_ms{kDefaultReceiveLimit.count()};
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

// What a connection's receive buffer holds of the receive budget: `held`
// bytes taken now, and `most` bytes it may take at once before it is done with
// (its `held` once its message is read whole). `room` is what the buffer may
// hold (0 while it holds no share). Every share is known to the receive room,
// which grants the steps.
class ReceiveShare final : public net::connection::PendingShare {
 public:
  ReceiveShare();
  ReceiveShare(const ReceiveShare&) = delete;
  ReceiveShare& operator=(const ReceiveShare&) = delete;
  ~ReceiveShare() override;

  std::size_t room = 0;
  std::size_t held = 0;
  std::size_t most = 0;
};

// The shares of the receive budget, and how often bytes were given back (a
// step that waits, a first step too, gives up only when nothing was given back
// for the budget wait).
struct ReceiveRoom {
  std::mutex lock;
  std::vector<ReceiveShare*> shares;
  std::atomic<std::uint64_t> given_back{0};
  // Steps waiting for room: new messages wait while there are any, unless the
  // first of them has let them go first long enough (`due`).
  std::atomic<std::size_t> steps_waiting{0};
  // The first step that is owed its turn, and what it asks for: while it could
  // be granted, later steps are not (guarded by `lock`).
  ReceiveShare* due = nullptr;
  std::size_t due_held = 0;
  std::size_t due_most = 0;
};

ReceiveRoom& receive_room_state() {
  static ReceiveRoom room;
  return room;
}

ReceiveShare::ReceiveShare() {
  ReceiveRoom& room = receive_room_state();
  const std::lock_guard guard(room.lock);
  room.shares.push_back(this);
}

ReceiveShare::~ReceiveShare() {
  ReceiveRoom& room = receive_room_state();
  const std::lock_guard guard(room.lock);
  if (held != 0) {
    g_receive_budget.in_use.fetch_sub(held, std::memory_order_relaxed);
    room.given_back.fetch_add(1, std::memory_order_relaxed);
  }
  if (room.due == this) room.due = nullptr;
  std::erase(room.shares, this);
}

// Whether `share` may hold `held` and take at most `most` at once (both within
// the budget's `size`, `in_use` taken now): that fits what is free, and every
// share could still be read to its end after it: taken in the order of what
// they still need, each fits what is free once those before it are done. Under
// the room's lock.
bool may_grow(const ReceiveRoom& room, const ReceiveShare& share, std::size_t held, std::size_t most,
              std::size_t size, std::size_t in_use) {
  const std::size_t others = in_use - share.held;
  if (others > size - held) return false;
  // What each share still needs, with what it gives back once done.
  std::vector<std::pair<std::size_t, std::size_t>> needs;
  needs.reserve(room.shares.size());
  for (const ReceiveShare* s : room.shares) {
    const std::size_t h = s == &share ? held : s->held;
    const std::size_t m = s == &share ? most : std::max(s->most, s->held);
    needs.emplace_back(m - h, h);
  }
  std::sort(needs.begin(), needs.end());
  std::size_t free = size - others - held;
  for (const auto& [need, gives_back] : needs) {
    if (need > free) return false;
    free += gives_back;
  }
  return true;
}

// Sets `share` to hold `held` bytes and to take at most `most` at once from
// now on (both at most the whole budget) when that fits what is free and
// every share could still be read to its end after it: taken in the order of
// what they still need, each fits what is free once those before it are done.
// Giving back always succeeds. False, with nothing changed, otherwise.
bool set_receive_share(ReceiveShare& share, std::size_t held, std::size_t most) {
  ReceiveRoom& room = receive_room_state();
  const std::lock_guard guard(room.lock);
  Budget& budget = g_receive_budget;
  const std::size_t size = budget.size.load(std::memory_order_relaxed);
  const std::size_t in_use = budget.in_use.load(std::memory_order_relaxed);
  held = std::min(held, size);
  most = std::clamp(most, held, size);
  if (held > share.held) {
    if (!may_grow(room, share, held, most, size, in_use)) return false;
    // A first step owed its turn goes first: while it could be granted, no
    // other share grows (it takes its step at its next look).
    if (room.due != nullptr && room.due != &share) {
      const std::size_t due_held = std::min(room.due_held, size);
      if (may_grow(room, *room.due, due_held, std::clamp(room.due_most, due_held, size), size, in_use)) return false;
    }
  }
  const std::size_t now = in_use - share.held + held;
  budget.in_use.store(now, std::memory_order_relaxed);
  if (held < share.held) room.given_back.fetch_add(1, std::memory_order_relaxed);
  share.held = held;
  share.most = most;
  if (now > budget.peak.load(std::memory_order_relaxed)) budget.peak.store(now, std::memory_order_relaxed);
  return true;
}

ReceiveShare* receive_share(const Connection& conn) {
  return static_cast<ReceiveShare*>(conn.pending_share.get());
}

// The bytes a connection's receive buffer may hold without taking more of the
// receive budget: without a share, kLargeReceive of message and one read (a
// share is taken once more than kLargeReceive has arrived).
std::size_t receive_room(const Connection& conn) {
  const ReceiveShare* held = receive_share(conn);
  const std::size_t below = kLargeReceive + net::connection::kReadChunk;
  return held ? std::max(held->room, below) : below;
}

// Whether one more read (with `extra` bytes received besides the buffer) fits
// the room the buffer has.
bool may_read(const Connection& conn, std::size_t extra) {
  return conn.pending.size() + extra + net::connection::kReadChunk <= receive_room(conn);
}

// The first step of a receive buffer beyond kLargeReceive; each next one doubles.
constexpr std::size_t kFirstStep = 2 * kLargeReceive;

// The room of the step that holds `bytes`, for a message that may take `limit`:
// the next doubling, or the limit itself where a doubling would pass it (a
// message just past 64 MiB does not copy 64 MiB for one more read).
std::size_t step_for(std::size_t bytes, std::size_t limit) {
  const std::size_t step = std::max(kFirstStep, std::bit_ceil(bytes));
  return step >= limit || step > limit - step ? limit : step;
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

// A first step of the receive buffer, first in its line, lets waiting later
// steps go first for this part of the budget wait.
constexpr int kFirstStepYields = 6;

// What a message read whole meets while it waits for memory: the bytes its
// analyzer sends meanwhile (kept for the next exchange), and the end of its
// connection. A message read whole is forwarded all the same; its answer then
// goes nowhere.
struct WhileWaiting {
  std::string arrived;
  std::optional<ProtocolError> ended;
};

// How a wait in line gives up: after `limit` without progress, where progress
// is the line moving (messages served before it do not count against its
// time; unless `from_start`: then only what `given_back` counts is) or, when
// `given_back` is set, that count changing (the budget gave bytes back); after
// a third of it while `held_up` (when set) says others wait behind it.
struct GiveUp {
  std::chrono::milliseconds limit;
  const std::atomic<std::uint64_t>* given_back = nullptr;
  bool (*held_up)() = nullptr;
  bool from_start = false;
};

// The budget wait in force.
std::chrono::milliseconds budget_wait() {
  return std::chrono::milliseconds(g_budget_wait_ms.load(std::memory_order_relaxed));
}

// Waits in `line` until it is first and `try_now` (asked only then) succeeds:
// true. False when it made no progress for the limit of `rule` (a budget that
// stays held counts against its time), unless `hold_on_when_ended` and its
// connection ended: the message then waits as long as it takes. While it waits it keeps reading its connection as far
// as the receive buffer has room (`may_read`): bytes the analyzer sends
// meanwhile are appended to `meanwhile.arrived`, and the end of the connection
// is noted in `meanwhile.ended` (the message keeps its place). Without room it
// waits without reading.
asio::awaitable<Result<bool>> wait_in_line(Connection& conn, BudgetLine& line, const std::function<bool()>& try_now,
                                           WhileWaiting& meanwhile, std::string_view served,
                                           bool hold_on_when_ended, GiveUp rule) {
  using Clock = std::chrono::steady_clock;
  auto progress = Clock::now();
  const PlaceInLine place(line);
  std::size_t before_me = place.ahead();
  std::uint64_t seen = rule.given_back ? rule.given_back->load(std::memory_order_relaxed) : 0;
  std::chrono::milliseconds pause{5};
  for (;;) {
    if (const std::size_t ahead_now = place.ahead(); ahead_now < before_me) {
      before_me = ahead_now;
      if (!rule.from_start) progress = Clock::now();
    }
    if (rule.given_back != nullptr) {
      if (const std::uint64_t given = rule.given_back->load(std::memory_order_relaxed); given != seen) {
        seen = given;
        progress = Clock::now();
      }
    }
    if (before_me == 0 && try_now()) co_return true;
    const auto now = Clock::now();
    const auto give_up = progress + (rule.held_up != nullptr && rule.held_up() ? rule.limit / 3 : rule.limit);
    const bool holds_on = hold_on_when_ended && meanwhile.ended;
    if (now >= give_up && !holds_on) co_return false;
    const auto wait = holds_on ? Clock::duration(pause) : std::min<Clock::duration>(pause, give_up - now);
    if (meanwhile.ended || !may_read(conn, meanwhile.arrived.size())) {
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
      // A stop cancels the read: the exchange ends with it.
      if (read.error().is(ProtocolError::Kind::Io) && read.error().io_error() == asio::error::operation_aborted) {
        co_return read.error();
      }
      conn.log(fmt::format("The connection ended while its message waited for memory to be {}; the message is "
                           "forwarded all the same",
                           served),
               "info");
      meanwhile.ended = read.error();
      continue;
    }
    if (!*read) {
      pause = std::min(pause * 2, std::chrono::milliseconds(100));
      continue;
    }
    meanwhile.arrived += **read;
    if (auto too_big = conn.over_message_limit(conn.pending.size() + meanwhile.arrived.size())) co_return *too_big;
  }
}

using Parsed = boost::system::result<Message, Hl7Error>;

// The parse's outcome as the outcome of the wait (stated: a refusal would
// otherwise become the wait's own error).
Result<Parsed> outcome(Parsed parsed) { return Result<Parsed>(boost::system::in_place_value, std::move(parsed)); }

// Parses `text`. A message that must wait for its share of the parse budget
// waits in line (`wait_in_line`) and tries again once it is first and that much
// is free; Busy when it gives up (never once its connection ended).
asio::awaitable<Result<Parsed>> parse_within_budget(Connection& conn, std::string_view text,
                                                    WhileWaiting& meanwhile) {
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
  auto waiting = wait_in_line(conn, parse_line(), try_now, meanwhile, "read", true, GiveUp{budget_wait()});
  auto waited = co_await std::move(waiting);
  if (!waited) co_return waited.error();
  if (!*waited) co_return outcome(Hl7Error::Busy);
  co_return outcome(std::move(*parsed));
}

// What forwarding `size` received bytes holds: the received bytes themselves
// (they stay until the backend is done, for a failure keeps the block) and the
// backend's copies of them.
std::size_t forward_need(const Connection& conn, std::size_t size) {
  const std::size_t copies = conn.backend().as_local() ? 2 : 6;
  return size * (copies + 1);
}

// Whether messages wait for receive or parse room: a message waiting for
// forward room may hold them up.
bool others_held_up() {
  return receive_room_state().steps_waiting.load(std::memory_order_relaxed) != 0 ||
         receive_line().ahead_of_newcomer() != 0 || parse_line().ahead_of_newcomer() != 0;
}

// Takes the message's share of the forward budget, waiting in line when it
// does not fit (`wait_in_line`): false when it gives up, which it does once it
// has waited for the budget wait, or a third of it while messages wait for
// receive or parse room (well before they would give up): it then goes to the
// offline queue (answered "AA" within that time however slowly the cloud
// confirms the messages ahead of it) and gives its room back.
asio::awaitable<Result<bool>> forward_within_budget(Connection& conn, BudgetShare& share, std::size_t size,
                                                    WhileWaiting& meanwhile) {
  const std::size_t need = forward_need(conn, size);
  const std::size_t ahead = size < kPassesTheLine ? 0 : forward_line().ahead_of_newcomer();
  if (ahead == 0 && share.try_take(need)) co_return true;
  conn.log(fmt::format("Waiting for {} bytes of memory to forward a message of {} bytes", need, size), "info");
  const std::function<bool()> try_now = [&] { return share.try_take(need); };
  auto waiting = wait_in_line(conn, forward_line(), try_now, meanwhile, "forwarded", false,
                              GiveUp{budget_wait(), nullptr, &others_held_up, true});
  co_return co_await std::move(waiting);
}

// Messages that go to the offline queue because they found no forward room:
// one at a time (its share of the spill budget is then all it may take). A
// message waiting for its turn holds its received bytes only, counted where
// they were (the receive budget); its text and queue line are made once it is
// its turn.
rt::AsyncMutex& spill_lock() {
  static rt::AsyncMutex lock;
  return lock;
}

// Keeps a message that found no forward room in time (a slow cloud holds it)
// in the offline queue, synced before it is answered; the queue sends it once
// the cloud has taken the others. The caller holds the spill lock.
asio::awaitable<boost::system::result<bidi::MessageRecordPtr, ProtocolError>> queue_unforwarded(Connection& conn,
                                                                                                std::string data) {
  const auto& cfg = *conn.config;
  auto queueing = conn.backend().queue_message(cfg.id, std::move(data), cfg.format, conn.request_id,
                                               conn.session_id(), std::nullopt, "no memory was free to forward it");
  co_return co_await std::move(queueing);
}

// The text of the block `cut` (at `text_at`, `size` bytes) taken out of the
// connection's buffer without copying it: the buffer keeps what was around
// the block (before its VT, after its FS CR).
std::string take_block_text(Connection& conn, const Cut& cut, std::size_t text_at, std::size_t size) {
  std::string text = std::move(conn.pending);
  const std::size_t after = cut.end + kFsCr.size();
  std::string rest;
  rest.reserve(cut.start + (text.size() - after));
  rest.append(text, 0, cut.start);
  rest.append(text, after);
  conn.pending = std::move(rest);
  text.resize(text_at + size);
  text.erase(0, text_at);
  return text;
}

// Waits until a step of the receive buffer that is not granted now is granted
// (`grant`): true. False when nothing was given back for the budget wait. It
// does not read meanwhile: the buffer has no room.
asio::awaitable<bool> wait_for_step(const std::function<bool()>& grant) {
  using Clock = std::chrono::steady_clock;
  ReceiveRoom& room = receive_room_state();
  const std::chrono::milliseconds limit = budget_wait();
  room.steps_waiting.fetch_add(1, std::memory_order_relaxed);
  struct Leave {
    ReceiveRoom& room;
    ~Leave() { room.steps_waiting.fetch_sub(1, std::memory_order_relaxed); }
  } const leave{room};
  std::uint64_t seen = room.given_back.load(std::memory_order_relaxed);
  auto give_up = Clock::now() + limit;
  std::chrono::milliseconds pause{5};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (grant()) co_return true;
    const auto now = Clock::now();
    if (const std::uint64_t given = room.given_back.load(std::memory_order_relaxed); given != seen) {
      seen = given;
      give_up = now + limit;
    }
    if (now >= give_up) co_return false;
    timer.expires_after(std::min<Clock::duration>(pause, give_up - now));
    auto pausing = timer.async_wait(asio::use_awaitable);
    co_await std::move(pausing);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

// Marks `share` as the first step owed its turn (asking for `held` and at most
// `most`), unless another one is.
void mark_due(ReceiveShare& share, std::size_t held, std::size_t most) {
  ReceiveRoom& room = receive_room_state();
  const std::lock_guard guard(room.lock);
  if (room.due != nullptr && room.due != &share) return;
  room.due = &share;
  room.due_held = held;
  room.due_most = most;
}

void clear_due(const ReceiveShare& share) {
  ReceiveRoom& room = receive_room_state();
  const std::lock_guard guard(room.lock);
  if (room.due == &share) room.due = nullptr;
}

// Takes the next step of the receive buffer of the large message whose start
// the connection's buffer holds (`step_for` what it holds and one read). A
// message's first step waits in line behind earlier ones; first in line, it
// lets steps of messages being read go first for a sixth of the budget wait
// (they are nearer their end), then is owed its turn: no other step is granted
// while it could be. A later step waits only for room. Either gives up only
// when nothing was given back for the budget wait: false.
asio::awaitable<Result<bool>> take_receive_step(Connection& conn) {
  if (!conn.pending_share) conn.pending_share = std::make_unique<ReceiveShare>();
  ReceiveShare& held = *receive_share(conn);
  const std::size_t limit = conn.message_limit + net::connection::kReadChunk;
  const std::size_t room = step_for(conn.pending.size() + net::connection::kReadChunk, limit);
  // The buffer's address space is reserved at the limit with the first step (its pages are
  // only backed as bytes arrive), so a step never copies: a share holds its step alone and may
  // take at most the limit.
  const std::size_t most = limit;
  const std::function<bool()> grant = [&] { return set_receive_share(held, room, most); };
  if (held.room == 0) {
    using Clock = std::chrono::steady_clock;
    const std::chrono::milliseconds limit = budget_wait();
    std::optional<Clock::time_point> first_since;
    struct Undue {
      const ReceiveShare& share;
      ~Undue() { clear_due(share); }
    } const undue{held};
    const std::function<bool()> first_step = [&] {
      const auto now = Clock::now();
      if (!first_since) first_since = now;
      if (now - *first_since >= limit / kFirstStepYields) {
        mark_due(held, room, most);
      } else if (receive_room_state().steps_waiting.load(std::memory_order_relaxed) != 0) {
        return false;
      }
      return grant();
    };
    if (receive_line().ahead_of_newcomer() != 0 || !first_step()) {
      conn.log(fmt::format("Waiting for {} bytes of memory to receive a message of more than {} bytes", room,
                           conn.pending.size()),
               "info");
      WhileWaiting meanwhile;
      auto waiting = wait_in_line(conn, receive_line(), first_step, meanwhile, "received", false,
                                  GiveUp{limit, &receive_room_state().given_back});
      auto waited = co_await std::move(waiting);
      if (!waited) co_return waited.error();
      if (!*waited) co_return false;
    }
  } else if (!grant()) {
    conn.log(fmt::format("Waiting for {} bytes of memory to receive a message of more than {} bytes", room,
                         conn.pending.size()),
             "info");
    auto waiting = wait_for_step(grant);
    if (!co_await std::move(waiting)) co_return false;
  }
  if (conn.pending.capacity() < limit) {
    std::string grown;
    grown.reserve(limit);
    grown.append(conn.pending);
    conn.pending.swap(grown);
  }
  held.room = room;
  set_receive_share(held, room, most);
  co_return true;
}

// Once its message is read whole, a buffer keeps of its share its bytes and
// room for kLargeReceive more, and takes no more.
void settle_receive_share(Connection& conn) {
  ReceiveShare* held = receive_share(conn);
  if (held == nullptr || held->room == 0) return;
  held->room = std::min(held->room, conn.pending.size() + kLargeReceive);
  set_receive_share(*held, std::min(held->held, held->room), 0);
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

// A large message whose sender sent nothing for the receive limit: its bytes
// and share are given back and the connection is closed (what would follow
// could not be told from the rest of the message).
Result<void> drop_stalled(Connection& conn, std::chrono::milliseconds limit) {
  conn.log(fmt::format("Dropping a partial HL7 message of {} bytes: nothing was received for {} ms",
                       conn.pending.size(), limit.count()),
           "error");
  conn.pending.clear();
  conn.pending.shrink_to_fit();
  conn.pending_share.reset();
  conn.request_close();
  return ProtocolError(ProtocolError::Kind::TimedOutReceivingMessage);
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

std::chrono::milliseconds set_receive_limit(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(g_receive_limit_ms.exchange(limit.count()));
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
        auto taking = take_receive_step(conn);
        auto taken = co_await std::move(taking);
        if (!taken) co_return taken.error();
        if (!*taken) {
          auto refusing = refuse_unreceived(conn);
          co_return co_await std::move(refusing);
        }
      }
      std::string chunk;
      if (const ReceiveShare* held = receive_share(conn); held != nullptr && held->room != 0) {
        // A message that holds a share of the receive budget has its sender's
        // silence limited: a stalled sender does not keep the share.
        const std::chrono::milliseconds limit(g_receive_limit_ms.load(std::memory_order_relaxed));
        auto reading = conn.read_with_timeout(limit, net::connection::kReadChunk);
        auto read = co_await std::move(reading);
        if (!read) co_return read.error();
        if (!*read) co_return drop_stalled(conn, limit);
        chunk = std::move(**read);
      } else {
        auto reading = conn.read_chunk(net::connection::kReadChunk);
        auto read = co_await std::move(reading);
        if (!read) co_return read.error();
        chunk = std::move(*read);
      }
      search_from = conn.pending.empty() ? 0 : conn.pending.size() - 1;
      conn.pending += chunk;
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
  // the message waits for memory are appended after it. A connection that ends
  // meanwhile does not stop a message read whole: it is forwarded, and the
  // exchange then ends with the connection's error (no answer is written).
  const std::size_t text_at = static_cast<std::size_t>(unframed->data() - conn.pending.data());
  std::string_view text = *unframed;
  WhileWaiting meanwhile;
  const auto take_arrived = [&] {
    if (meanwhile.arrived.empty()) return;
    conn.pending += meanwhile.arrived;
    meanwhile.arrived.clear();
    text = std::string_view(conn.pending).substr(text_at, text.size());
  };
  auto parsing = parse_within_budget(conn, text, meanwhile);
  auto waited = co_await std::move(parsing);
  if (!waited) co_return waited.error();
  take_arrived();
  if (!*waited) {
    conn.log(fmt::format("Failed to parse HL7 message: {}", protocol::hl7::to_string(waited->error())), "error");
    if (meanwhile.ended) co_return *meanwhile.ended;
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
    if (meanwhile.ended) co_return *meanwhile.ended;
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
    if (meanwhile.ended) co_return *meanwhile.ended;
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
  // A message that gives up waiting goes to the offline queue instead. Once it
  // holds its forward share or its turn to be queued, its received bytes are
  // counted there and its receive share is given back. The "AA" is written
  // only after that.
  const bool as_received = message.received_hl7().has_value();
  const auto ack = llp_bytes(Message::build_ack(message, "AA", std::nullopt), mode);
  const bool query = message.bidirectional_enabled();
  const bool keep_whole = waiting_mode && query;
  std::optional<Message> kept_for_exchange;
  if (waiting_mode && !query) kept_for_exchange.emplace(Message::header_of(text));
  if (as_received && !keep_whole) parsed.reset();

  BudgetShare share(g_forward_budget);
  auto taking = forward_within_budget(conn, share, text.size(), meanwhile);
  auto taken = co_await std::move(taking);
  if (!taken) {
    if (responses) hub->deregister(conn.request_id);
    co_return taken.error();
  }
  take_arrived();
  const bool spilled = !*taken;
  std::optional<rt::AsyncMutex::Guard> spilling;
  // What a refusal copies of a queued message that could not be queued (its
  // received bytes are gone by then).
  std::string head;
  if (spilled) {
    conn.log(fmt::format("No memory was free to forward a message of {} bytes; it goes to the offline queue",
                         text.size()),
             "warn");
    auto locking = spill_lock().lock();
    spilling.emplace(co_await std::move(locking));
    head.assign(text.substr(0, Message::kHeaderBytes));
  }
  // A queued message's received bytes become its text without a copy (or go
  // once its text is written anew): the queue's copies are all it holds.
  bool block_gone = false;
  std::string data;
  if (spilled && as_received) {
    data = take_block_text(conn, cut, text_at, text.size());
    block_gone = true;
  } else {
    data = as_received ? std::string(text) : parsed->to_hl7();
  }
  if (keep_whole) kept_for_exchange.emplace(std::move(*parsed));
  parsed.reset();
  if (spilled && !block_gone) {
    drop_block(conn, cut);
    block_gone = true;
  }
  // Counted in the forward share, or the queue's turn, from here on.
  conn.pending_share.reset();
  // Drops the block once the exchange is done with it (unless it is gone).
  const auto done_with_block = [&] {
    if (block_gone) {
      if (conn.pending.capacity() > kLargeReceive) conn.pending.shrink_to_fit();
    } else {
      drop_block(conn, cut);
    }
  };

  auto forwarding = spilled ? queue_unforwarded(conn, std::move(data))
                            : conn.backend().create_message(cfg.id, std::move(data), cfg.format, conn.request_id,
                                                            conn.session_id(), std::nullopt);
  auto created = co_await std::move(forwarding);
  share.release();
  spilling.reset();
  if (spilled && !created) {
    if (responses) hub->deregister(conn.request_id);
    conn.log(fmt::format("Failed to forward HL7 message: no memory was free to forward it, and it could not be "
                         "queued: {}",
                         protocol::ascii::log_text(created.error().to_string())),
             "error");
    if (meanwhile.ended) co_return *meanwhile.ended;
    const Message refusal = Message::build_ack(Message::header_of(head), "AE", "Could not parse HL7 message");
    auto writing = write_ack(conn, refusal);
    auto answered = co_await std::move(writing);
    if (!answered) co_return answered.error();
    done_with_block();
    co_return Result<void>{};
  }
  if (!created) {
    // No answer: the analyzer sends again; the block stays for a later exchange.
    if (responses) hub->deregister(conn.request_id);
    conn.hl7_block_kept = true;
    co_return created.error();
  }
  conn.message_record = *created;
  const bool bidirectional = (*created)->bidirectional || query;

  if (meanwhile.ended) {
    // Forwarded; there is no one left to answer.
    if (responses) hub->deregister(conn.request_id);
    done_with_block();
    co_return *meanwhile.ended;
  }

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

  done_with_block();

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
