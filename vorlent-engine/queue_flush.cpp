#include "queue_flush.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <string>

#include "backend.hpp"
#include "blocking.hpp"
#include "logging.hpp"
#include "rt/on_strand.hpp"
#include "rt/workers.hpp"
#include "waiting_room.hpp"
#include "ws/client.hpp"

namespace vorlent::backend {

namespace json = boost::json;

namespace {

// One queued message of a flush, from when it is sent until the cloud's answer is known.
struct FlushEntry {
  enum class Outcome { Waiting, Sent, Kept };
  queue::FlushPass::LineSpan line;
  std::size_t share = 0;  // bytes counted against the budget of waiting messages
  Outcome outcome = Outcome::Waiting;
};

// What a flush and its requests share, on the flush's strand only.
struct FlushState {
  explicit FlushState(boost::asio::any_io_executor ex) : wake(std::move(ex)) {}
  std::deque<FlushEntry> window;  // in file order, from the first message not yet settled
  std::uint64_t first = 0;        // the number of window.front() in the flush
  std::size_t waiting = 0;        // requests waiting for the cloud
  std::size_t waiting_bytes = 0;  // and their shares
  std::uint64_t sent = 0;
  bool away = false;              // the cloud was found away: nothing more is sent
  boost::asio::steady_timer wake; // cancelled when a request ends (and a checkpoint)
  // The pass's progress: every line before `settled` is settled, its kept lines carried;
  // `recorded` is how far a checkpoint has recorded it. One checkpoint runs at a time, beside
  // the sends and reads (it touches nothing they do), never beside a carry.
  std::uint64_t settled = 0;
  std::uint64_t recorded = 0;
  bool checkpointing = false;
  boost::system::error_code checkpoint_failure;
};

// Records the pass's progress (FlushPass::checkpoint) while it moves on, one checkpoint after
// the other, beside the flush's sends; on the flush's strand.
boost::asio::awaitable<void> record_progress(std::shared_ptr<FlushState> state, std::shared_ptr<queue::FlushPass> pass) {
  while (state->recorded < state->settled && !state->checkpoint_failure) {
    const std::uint64_t at = state->settled;
    auto record = [pass, at]() { return pass->checkpoint(at); };
    auto recording = blocking::run(std::move(record));
    if (auto recorded = co_await std::move(recording); !recorded) state->checkpoint_failure = recorded.error();
    state->recorded = at;
  }
  state->checkpointing = false;
  state->wake.cancel();
}

// The members of the create_message request of a queued record, as its line writes them.
std::vector<std::string_view> queued_request_members(const queue::RecordLine& r) {
  return {"\"endpoint_id\":",    r.text(r.endpoint_id),
          ",\"data\":",          r.text(r.data),
          ",\"message_format\":", r.text(r.format),
          ",\"request_id\":",     r.text(r.request_id),
          ",\"session_id\":",     r.text(r.session_id),
          ",\"filename\":",       r.filename ? r.text(*r.filename) : std::string_view("null")};
}

// Bytes counted against the budget of waiting messages, given back when it goes (also when a
// runtime that ends destroys the wait that holds it).
class FlushShare {
 public:
  explicit FlushShare(std::size_t bytes) : bytes_(bytes) {}
  FlushShare(FlushShare&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}
  FlushShare& operator=(FlushShare&&) = delete;
  ~FlushShare() { give_back(); }
  void give_back() {
    if (bytes_ != 0) give_waiting(std::exchange(bytes_, 0));
  }

 private:
  std::size_t bytes_;
};

// A queued line this long is not held while its request is built: the request frame is
// built from the file, so the flush holds the frame alone.
constexpr std::size_t kHeldLine = std::size_t{1} << 20;

// One queued record to send: its line, or for a long one the request frame built from the
// file up to its last member.
struct QueuedSend {
  queue::RecordLine record;
  std::string open_frame;
};

// The request frame of a queued record left in the file (`in_file`), up to the data object's
// last member: its data is read a block at a time and escaped into the frame, which is made
// its size at once (with room for the correlation id and action).
boost::system::result<std::string> open_frame_from_file(const queue::FlushPass& pass, const queue::RecordLine& r,
                                                        const std::string& identifier) {
  using Span = queue::RecordLine::Span;
  auto token = [&](Span span) -> boost::system::result<std::string> {
    std::string text;
    auto read = pass.read_span(r.offset + span.at, span.size, [&](std::string_view piece) { text.append(piece); });
    if (!read) return read.error();
    return text;
  };
  auto endpoint_id = token(r.endpoint_id);
  auto format = token(r.format);
  auto request_id = token(r.request_id);
  auto session_id = token(r.session_id);
  auto filename = r.filename ? token(*r.filename) : boost::system::result<std::string>(std::string("null"));
  for (const auto* t : {&endpoint_id, &format, &request_id, &session_id, &filename}) {
    if (!*t) return t->error();
  }
  const std::vector<std::string_view> before = {"\"endpoint_id\":", *endpoint_id, ",\"data\":"};
  const std::vector<std::string_view> after = {",\"message_format\":", *format,     ",\"request_id\":", *request_id,
                                               ",\"session_id\":",     *session_id, ",\"filename\":",   *filename};
  std::size_t size = 256;
  auto sizing = pass.read_span(r.offset + r.data.at, r.data.size,
                               [&](std::string_view piece) { size += ws::protocol::frame_text_size(piece); });
  if (!sizing) return sizing.error();
  for (const auto& parts : {before, after}) {
    for (const auto part : parts) size += ws::protocol::frame_text_size(part);
  }
  std::string frame = ws::protocol::frame_open(identifier);
  frame.reserve(frame.size() + size);
  for (const auto part : before) ws::protocol::append_frame_text(frame, part);
  auto reading = pass.read_span(r.offset + r.data.at, r.data.size,
                                [&](std::string_view piece) { ws::protocol::append_frame_text(frame, piece); });
  if (!reading) return reading.error();
  for (const auto part : after) ws::protocol::append_frame_text(frame, part);
  return frame;
}

// Waits for the cloud's answer to one queued message and settles its entry.
boost::asio::awaitable<void> settle_queued(std::shared_ptr<FlushState> state, std::uint64_t number,
                                           ws::WsClient::Sent sent, FlushShare share, std::string request_id,
                                           Duration limit) {
  std::optional<boost::system::result<json::value, ws::WsError>> reply;
  try {
    auto answering = sent.reply(limit);
    reply.emplace(co_await std::move(answering));
  } catch (...) {
    // Cancelled (the process ends): kept.
  }
  FlushEntry& entry = state->window[number - state->first];
  share.give_back();
  state->waiting -= 1;
  state->waiting_bytes -= entry.share;
  if (reply && *reply) {
    entry.outcome = FlushEntry::Outcome::Sent;
    ++state->sent;
  } else {
    entry.outcome = FlushEntry::Outcome::Kept;
    if (!reply) {
      state->away = true;
    } else {
      const ws::WsError& failure = reply->error();
      // A link that broke while the request waited answers with this server error.
      const bool link_lost = failure.is(ws::WsError::Kind::Server) && failure.text() == "websocket disconnected";
      if (failure.is_offline() || link_lost) {
        state->away = true;
      } else {
        logging::warn("queue", "backend rejected queued message request_id={}: {}", request_id, failure.to_string());
      }
    }
  }
  state->wake.cancel();
}

// Whether a queued message of `bytes` may be sent now (counted against the budget of waiting
// messages when it may): within the flush's half of the budget and its count, and within what
// the budget leaves. The first of the flush's messages may be larger than that half (up to
// the message limit): it goes once live sends leave the half free, rather than waiting for
// the whole budget to be free, which steady live traffic might never leave (the queue behind
// it would wait as long). The flush's messages are in the queue file already: what they hold
// is memory, never anything a stop must write.
bool flush_may_send(const FlushState& state, std::size_t bytes, std::size_t most) {
  const std::size_t budget = waiting_budget_now();
  const std::size_t half = budget / 2;
  if (state.waiting != 0) {
    if (state.waiting >= most || state.waiting_bytes + bytes > half) return false;
    return take_waiting(bytes);
  }
  return take_waiting_beside(bytes, budget - std::min(bytes, half));  // what others may hold
}

// What send_queued did: the messages the cloud confirmed, and the queue file's error that
// stopped the pass (then the queue file stays as it was, with the pass's last checkpoint), and
// whether that error was one of reading the lines to send.
struct SendOutcome {
  std::uint64_t sent = 0;
  boost::system::error_code failure;
  bool reading = false;
};

// Sends what the pass reads, many at a time, and carries into the pass what the cloud did not
// confirm, in file order. Runs on a strand of its own, with the requests' waits.
boost::asio::awaitable<SendOutcome> send_queued(
    std::shared_ptr<ws::WsClient> client, std::shared_ptr<queue::FlushPass> pass, Timings timings) {
  const auto ex = co_await boost::asio::this_coro::executor;
  const auto state = std::make_shared<FlushState>(ex);
  std::vector<QueuedSend> batch;
  std::size_t next = 0;      // the next record of `batch` to send
  bool read_all = false;
  std::uint64_t number = 0;  // of the next entry
  boost::system::error_code failure;
  bool reading_failed = false;
  // Lines of messages kept (refused, no answer) that wait to be carried, in file order.
  std::vector<queue::FlushPass::LineSpan> kept;
  for (;;) {
    // Messages settled at the front: the confirmed ones leave, the others are carried over,
    // and the pass records how far it has settled (a process killed from here on sends again
    // only what was not settled yet).
    bool settled = false;
    while (!state->window.empty() && state->window.front().outcome != FlushEntry::Outcome::Waiting) {
      if (state->window.front().outcome == FlushEntry::Outcome::Kept) kept.push_back(state->window.front().line);
      state->window.pop_front();
      ++state->first;
      settled = true;
    }
    // Every line before the first message still waiting, or else the first one read and not
    // sent, or else every line read.
    const std::uint64_t before = !state->window.empty() ? state->window.front().line.offset
                                 : next < batch.size()  ? batch[next].record.offset
                                                        : pass->read_offset();
    if (settled && kept.empty()) state->settled = before;
    if (state->checkpoint_failure) {
      failure = state->checkpoint_failure;
      break;
    }
    if (!kept.empty() && !state->checkpointing) {
      auto carry = [pass, lines = std::move(kept), before]() -> boost::system::result<void> {
        if (auto r = pass->carry_lines(lines); !r) return r;
        return pass->checkpoint(before);
      };
      kept.clear();
      auto carrying = blocking::run(std::move(carry));
      if (auto carried = co_await std::move(carrying); !carried) {
        failure = carried.error();
        break;
      }
      state->settled = std::max(state->settled, before);
      state->recorded = std::max(state->recorded, before);
      continue;
    }
    if (kept.empty() && !state->checkpointing && state->recorded < state->settled) {
      state->checkpointing = true;
      boost::asio::co_spawn(ex, record_progress(state, pass), boost::asio::detached);
    }
    const bool sending = !state->away && !read_all;
    if (sending && next == batch.size()) {
      auto read = [pass, bytes = timings.flush_batch_bytes,
                   identifier = client->identifier()]() -> boost::system::result<std::vector<QueuedSend>> {
        auto lines = pass->next_lines(bytes, kHeldLine);
        if (!lines) return lines.error();
        std::vector<QueuedSend> sends;
        sends.reserve(lines->size());
        for (auto& record : *lines) {
          QueuedSend send{std::move(record), {}};
          if (send.record.in_file) {
            auto frame = open_frame_from_file(*pass, send.record, identifier);
            if (!frame) return frame.error();
            send.open_frame = std::move(*frame);
          }
          sends.push_back(std::move(send));
        }
        return sends;
      };
      auto reading = blocking::run(std::move(read));
      auto lines = co_await std::move(reading);
      if (!lines) {
        failure = lines.error();
        reading_failed = true;
        break;
      }
      batch = std::move(*lines);
      next = 0;
      read_all = batch.empty();
      continue;
    }
    if (sending) {
      queue::RecordLine& record = batch[next].record;
      const std::size_t bytes = record.data.size;
      if (flush_may_send(*state, bytes, std::max<std::size_t>(timings.flush_in_flight, 1))) {
        // The frame is built from the line (or was, from the file), which goes at once: what
        // waits is the frame on its way out and, for the answer, the line's place in the file.
        auto sent = record.in_file ? client->send_open_frame("create_message", std::move(batch[next].open_frame))
                                   : client->send_text("create_message", queued_request_members(record));
        state->window.push_back(FlushEntry{{record.offset, record.length}, bytes, FlushEntry::Outcome::Waiting});
        ++state->waiting;
        state->waiting_bytes += bytes;
        boost::asio::co_spawn(ex,
                              settle_queued(state, number++, std::move(sent), FlushShare(bytes),
                                            std::move(record.request_id_text), timings.request_limit),
                              boost::asio::detached);
        std::string().swap(record.line);
        ++next;
        continue;
      }
    } else if (state->window.empty() && kept.empty() && !state->checkpointing) {
      break;
    }
    // A request ends, or (not ours) room comes back: looked at again within 50 ms.
    state->wake.expires_after(std::chrono::milliseconds(50));
    co_await state->wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  if (!failure) {
    // Unsent records of the batch read last, then the rest of the file, are kept as they are.
    std::vector<queue::FlushPass::LineSpan> rest;
    for (; next < batch.size(); ++next) rest.push_back({batch[next].record.offset, batch[next].record.length});
    batch.clear();
    auto persist = [pass, rest = std::move(rest), tail = !read_all]() -> boost::system::result<void> {
      if (auto r = pass->carry_lines(rest); !r) return r;
      if (tail) {
        if (auto r = pass->carry_rest(); !r) return r;
      }
      return pass->finish();
    };
    auto persisting = blocking::run(std::move(persist));
    if (auto persisted = co_await std::move(persisting); !persisted) failure = persisted.error();
  }
  co_return SendOutcome{state->sent, failure, reading_failed};
}

}  // namespace

std::string remaining_text(const FlushCounts& counts) {
  if (counts.remaining) return fmt::format("{} remaining", *counts.remaining);
  return "the count of those remaining is not known: the queue file could not be read";
}

boost::asio::awaitable<FlushCounts> Backend::flush_offline_queue(WhileFlushing while_flushing) const {
  const auto* ws_backend = as_ws();
  if (ws_backend == nullptr || !(*ws_backend)->queue()) co_return FlushCounts{};
  const auto& backend = *ws_backend;
  const auto queue = backend->queue();

  std::optional<rt::AsyncMutex::Guard> flushing = backend->flush_lock().try_lock();
  if (!flushing) {
    // (What remains is the running flush's to tell.)
    if (while_flushing == WhileFlushing::Skip) co_return FlushCounts{0, std::nullopt};
    auto locking = backend->flush_lock().lock();
    flushing.emplace(co_await std::move(locking));
  }
  // The client current once the lock is held (a reconnect installs its client first).
  const auto client = backend->client();

  // The queue is streamed a batch at a time: memory stays the same however long
  // the outage was. The pass is shared with the pool work so that it outlives it.
  struct Begun {
    std::shared_ptr<queue::FlushPass> pass;
    queue::OfflineQueue::FlushStart start = queue::OfflineQueue::FlushStart::Nothing;
    std::optional<std::size_t> elsewhere{};  // the queue's records, when another pass runs (if known)
    boost::system::error_code failure;       // why the queue could not be read (or counted)
  };
  auto begin = [queue]() {
    Begun begun;
    begun.pass = queue->begin_flush(&begun.start, &begun.failure);
    if (begun.start == queue::OfflineQueue::FlushStart::Elsewhere) begun.elsewhere = queue->len_without_waiting(&begun.failure);
    return begun;
  };
  auto beginning = blocking::run(std::move(begin));
  const Begun begun = co_await std::move(beginning);
  if (begun.start == queue::OfflineQueue::FlushStart::Unreadable) {
    // Nothing is known of what waits: no figure is told for it.
    logging::warn("queue", "offline flush could not read the queue file: {}; nothing was sent, and the queue stays "
                  "as it is for the next flush",
                  begun.failure.message());
    co_return FlushCounts{0, std::nullopt};
  }
  if (begun.start == queue::OfflineQueue::FlushStart::Elsewhere) {
    // Found before anything is sent: another process's pass holds the queue's progress record.
    if (begun.elsewhere) {
      logging::info("queue", "offline flush left to another process, whose flush of this queue runs ({} message(s) "
                    "queued)",
                    *begun.elsewhere);
    } else {
      if (begun.failure)
        logging::warn("queue", "offline flush could not read the queue file to count it: {}", begun.failure.message());
      logging::info("queue", "offline flush left to another process, whose flush of this queue runs (the count of "
                    "queued messages is not known: the queue file could not be read)");
    }
    if (!begun.elsewhere) co_return FlushCounts{0, std::nullopt};
    co_return FlushCounts{0, *begun.elsewhere};
  }
  const std::shared_ptr<queue::FlushPass>& pass = begun.pass;
  if (!pass) co_return FlushCounts{};
  logging::info("queue", "flushing {} offline message(s)", pass->total());

  const auto ex = co_await boost::asio::this_coro::executor;
  auto sending = send_queued(client, pass, backend->timings());
  auto on_strand = rt::on_strand(boost::asio::make_strand(ex), std::move(sending));
  const SendOutcome sent = co_await std::move(on_strand);
  // Without a finished pass the queue file stays as it was, with the pass's last checkpoint:
  // the next flush sends again only what was not settled by then (with the same request ids),
  // none is lost.
  if (sent.failure) {
    if (sent.reading) {
      logging::warn("queue", "offline flush could not read the queue file: {}", sent.failure.message());
    } else {
      logging::error("queue", "failed to persist offline queue after flush: {}", sent.failure.message());
    }
    logging::warn("queue", "offline flush stopped before its end: the queue file stays as it was, and the next "
                  "flush goes on from the progress this one recorded ({} message(s) confirmed)",
                  sent.sent);
  }
  const std::uint64_t confirmed = sent.sent;
  const std::uint64_t remaining = pass->total() - std::min<std::uint64_t>(confirmed, pass->total());
  logging::info("queue", "offline flush: {} sent, {} remaining", confirmed, remaining);
  flushing.reset();
  // Room the flush gave back: messages queued meanwhile for want of it are offered.
  WsBackend::offer_spilled(backend, ex);
  co_return FlushCounts{confirmed, remaining};
}

// Flushes the queue for messages that found the budget full, again while more were queued
// meanwhile; gives up while the link is down (its reconnect flushes).
boost::asio::awaitable<void> WsBackend::offer_spilled_messages(std::shared_ptr<WsBackend> backend) {
  const Backend facade(backend);
  for (;;) {
    backend->spill_pending_.store(false);
    if (facade.link_up()) {
      auto flushing = facade.flush_offline_queue(WhileFlushing::Wait);
      co_await std::move(flushing);
    }
    backend->spill_offering_.store(false);
    if (!backend->spill_pending_.load() || !facade.link_up() || backend->spill_offering_.exchange(true)) co_return;
  }
}

void WsBackend::note_spilled(const std::shared_ptr<WsBackend>& backend, const boost::asio::any_io_executor& executor) {
  // Marked once the line is written: a flush that began before it would not send it. The
  // next message that gives its share back offers it; with none waiting, that is now.
  backend->spill_pending_.store(true);
  if (waiting_bytes() == 0) offer_spilled(backend, executor);
}

void WsBackend::offer_spilled(const std::shared_ptr<WsBackend>& backend, const boost::asio::any_io_executor& executor) {
  if (!backend->spill_pending_.load() || backend->spill_offering_.exchange(true)) return;
  // Where the process's queue flushes run (its first worker), else on the link's strand: the
  // connection that gave the room back may end, with its context, long before the flush does.
  const auto client = backend->client();
  boost::asio::any_io_executor where = executor;
  if (auto* workers = rt::process_workers(); workers != nullptr) where = workers->context(0).get_executor();
  else if (client && client->executor()) where = client->executor();
  boost::asio::co_spawn(where, offer_spilled_messages(backend), boost::asio::detached);
}

}  // namespace vorlent::backend
