#include "backend.hpp"

#include <boost/json/object.hpp>
#include <boost/json/array.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "blocking.hpp"
#include "logging.hpp"
#include "protocol/ascii.hpp"
#include "rt/cancel.hpp"
#include "rt/on_strand.hpp"
#include "rt/workers.hpp"
#include "util/uuid.hpp"
#include "ws/client.hpp"

namespace vorlent::backend {

namespace json = boost::json;

namespace {

json::object create_message_payload(const queue::QueuedMessage& m) {
  json::object payload;
  payload["endpoint_id"] = m.endpoint_id;
  payload["data"] = m.data;
  payload["message_format"] = m.format;
  payload["request_id"] = m.request_id;
  payload["session_id"] = m.session_id;
  if (m.filename) payload["filename"] = *m.filename;
  else payload["filename"] = nullptr;
  return payload;
}

}  // namespace

// ---- LocalBackend --------------------------------------------------------

namespace {

// Appends under `lock`; the entry dropped to stay within `limit` is destroyed
// after the lock is released.
template <class T>
void keep_recent(std::mutex& lock, std::deque<T>& list, std::size_t limit, T entry) {
  std::optional<T> dropped;
  std::lock_guard guard(lock);
  if (limit == 0) return;
  if (list.size() >= limit) {
    dropped.emplace(std::move(list.front()));
    list.pop_front();
  }
  list.push_back(std::move(entry));
}

template <class T>
std::vector<T> copy_of(std::mutex& lock, const std::deque<T>& list) {
  std::lock_guard guard(lock);
  return std::vector<T>(list.begin(), list.end());
}

}  // namespace

LocalBackend::LocalBackend(bool bidirectional, std::size_t record_limit)
    : hub_(bidi::BidiHub::make()), bidirectional_(bidirectional), record_limit_(record_limit) {}

bidi::MessageRecordPtr LocalBackend::create_message(CreatedMessage message) {
  auto record = bidi::MessageRecord::make(util::uuid_v4(), message.request_id, message.session_id,
                                          bidirectional_);
  // Older entries are dropped until the new one fits the limits, and destroyed
  // after the lock is released.
  std::vector<CreatedMessage> dropped;
  {
    std::lock_guard guard(captured_lock_);
    if (record_limit_ == 0) return record;
    while (!captured_.empty() && (captured_.size() >= record_limit_ ||
                                  captured_bytes_ + message.data.size() > kLocalRecordBytes)) {
      captured_bytes_ -= captured_.front().data.size();
      dropped.push_back(std::move(captured_.front()));
      captured_.pop_front();
    }
    captured_bytes_ += message.data.size();
    captured_.push_back(std::move(message));
  }
  return record;
}

void LocalBackend::report_healthcheck(bool success, std::optional<std::string> error) {
  keep_recent(healthchecks_lock_, healthchecks_, record_limit_, std::pair(success, std::move(error)));
}

void LocalBackend::update_endpoint_field(std::string field, std::string value) {
  keep_recent(field_updates_lock_, field_updates_, record_limit_, std::pair(std::move(field), std::move(value)));
}

void LocalBackend::send_bidirectional_result(std::optional<std::string> action_run_id,
                                             std::vector<json::value> result) {
  keep_recent(results_lock_, results_, record_limit_, CapturedResult{std::move(result), std::move(action_run_id)});
}

std::vector<CreatedMessage> LocalBackend::captured() const { return copy_of(captured_lock_, captured_); }

std::vector<CapturedResult> LocalBackend::results() const { return copy_of(results_lock_, results_); }

std::vector<std::pair<bool, std::optional<std::string>>> LocalBackend::healthchecks() const {
  return copy_of(healthchecks_lock_, healthchecks_);
}

std::vector<std::pair<std::string, std::string>> LocalBackend::field_updates() const {
  return copy_of(field_updates_lock_, field_updates_);
}

// ---- WsBackend -----------------------------------------------------------

WsBackend::WsBackend(std::shared_ptr<ws::WsClient> client,
                     std::shared_ptr<queue::OfflineQueue> queue, Timings timings)
    : client_(std::move(client)), queue_(std::move(queue)), timings_(timings) {}

std::shared_ptr<WsBackend> WsBackend::make(std::shared_ptr<ws::WsClient> client,
                                           std::shared_ptr<queue::OfflineQueue> queue,
                                           Timings timings) {
  return std::make_shared<WsBackend>(std::move(client), std::move(queue), timings);
}

namespace {

std::atomic<std::size_t> waiting_budget{kWaitingBudget};
std::atomic<std::size_t> waiting_now{0};

// Counts `bytes` against the budget when they fit what the other waiting messages leave. A
// message larger than the whole budget waits alone: it is counted when nothing else waits.
bool take_waiting(std::size_t bytes) {
  const std::size_t budget = waiting_budget.load(std::memory_order_relaxed);
  std::size_t now = waiting_now.load(std::memory_order_relaxed);
  do {
    const bool fits = bytes <= budget ? now <= budget - bytes : now == 0;
    if (!fits) return false;
  } while (!waiting_now.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  return true;
}

}  // namespace

WaitingShare& WaitingShare::operator=(WaitingShare&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

std::optional<WaitingShare> WaitingShare::try_take(std::size_t bytes) {
  if (!take_waiting(bytes)) return std::nullopt;
  return WaitingShare(bytes);
}

WaitingShare WaitingShare::force(std::size_t bytes) {
  waiting_now.fetch_add(bytes);
  return WaitingShare(bytes);
}

void WaitingShare::grow(std::size_t more) {
  waiting_now.fetch_add(more);
  bytes_ += more;
}

void WaitingShare::release() {
  if (bytes_ != 0) waiting_now.fetch_sub(std::exchange(bytes_, 0));
}

std::size_t set_waiting_budget(std::size_t bytes) { return waiting_budget.exchange(bytes); }

std::size_t waiting_bytes() { return waiting_now.load(); }

WsBackend::InHand::InHand(std::shared_ptr<WsBackend> backend, queue::QueuedMessage message, bool keep_at_stop,
                          boost::asio::any_io_executor executor, std::optional<WaitingShare> share, bool budget)
    : backend_(std::move(backend)), held_(std::make_shared<Held>()), executor_(std::move(executor)) {
  held_->message = std::move(message);
  held_->keep_at_stop = keep_at_stop;
  const std::size_t size = held_->message.data.size();
  if (share) {
    // Counted since before its sender was told it arrived: the share becomes the message's.
    const std::size_t had = share->take_over();
    if (size >= had) waiting_now.fetch_add(size - had);
    else waiting_now.fetch_sub(had - size);
    counted_ = true;
  } else if (budget) {
    counted_ = take_waiting(size);
  }
  {
    std::lock_guard lock(backend_->held_lock_);
    held_->seq = backend_->next_seq_++;
    backend_->held_.emplace(held_->seq, held_);
  }
  backend_->in_hand_.fetch_add(1);
}

WsBackend::InHand::~InHand() {
  {
    std::lock_guard lock(backend_->held_lock_);
    backend_->held_.erase(held_->seq);
  }
  if (counted_) {
    waiting_now.fetch_sub(held_->message.data.size());
    // Room again: messages queued for want of it are offered from the queue.
    WsBackend::offer_spilled(backend_, executor_);
  }
  if (backend_->in_hand_.fetch_sub(1) == 1 && backend_->settle_awaited_.load()) backend_->settled_.notify_one();
}

WsBackend::Unsettled WsBackend::unsettled() const {
  Unsettled out;
  std::lock_guard lock(held_lock_);
  for (const auto& [seq, weak] : held_) {
    const auto held = weak.lock();
    if (!held) continue;
    if (held->state == Held::State::Waiting || held->state == Held::State::Failed) ++out.waiting;
    else if (held->state == Held::State::Queueing) ++out.queueing;
  }
  return out;
}

boost::system::result<std::size_t> WsBackend::keep_in_queue(const std::shared_ptr<Held>& only) {
  // Batches are taken and written under this lock: they reach the file in the order they
  // were taken, and a message another batch took is written once the lock is ours.
  std::lock_guard keeping(keeping_);
  std::vector<std::shared_ptr<Held>> batch;
  {
    std::lock_guard lock(held_lock_);
    if (only) {
      if (only->state == Held::State::Waiting) batch.push_back(only);
    } else {
      for (const auto& [seq, weak] : held_) {
        auto held = weak.lock();
        if (held && held->keep_at_stop && held->state == Held::State::Waiting) batch.push_back(std::move(held));
      }
    }
    for (const auto& held : batch) held->state = Held::State::Queueing;
  }
  if (batch.empty()) return std::size_t{0};
  const std::string stamp = queue::rfc3339_utc(std::chrono::system_clock::now());
  for (const auto& held : batch) held->message.enqueued_at = stamp;
  // Written and synced a part at a time (a quarter of the budget, one message at least): a
  // process killed while it writes (a disk far slower than planned) loses only the part under
  // way, never what was written before it.
  const std::size_t part = waiting_budget.load(std::memory_order_relaxed) / 4;
  std::size_t written = 0;
  boost::system::result<void> appended;
  while (written < batch.size()) {
    std::vector<std::shared_ptr<Held>> piece;
    std::vector<const queue::QueuedMessage*> messages;
    std::size_t bytes = 0;
    for (std::size_t i = written; i < batch.size(); ++i) {
      const std::size_t size = batch[i]->message.data.size();
      if (!piece.empty() && bytes + size > part) break;
      bytes += size;
      piece.push_back(batch[i]);
      messages.push_back(&batch[i]->message);
    }
    if (appended) {
      appended = queue_ ? queue_->enqueue_all(messages)
                        : boost::system::result<void>(
                              boost::system::in_place_error,
                              boost::system::errc::make_error_code(boost::system::errc::not_supported));
    }
    settle_batch(piece, appended);
    written += piece.size();
  }
  if (!appended) return appended.error();
  return batch.size();
}

void WsBackend::settle_batch(const std::vector<std::shared_ptr<Held>>& batch, const boost::system::result<void>& appended) {
  std::vector<std::function<void(bool)>> waking;
  // The count a waiter's log line gives, read (from what was appended) only when it is logged.
  std::size_t queue_len = 0;
  if (appended && queue_ && logging::enabled(logging::Level::Warn, "queue")) queue_len = queue_->len();
  {
    std::lock_guard lock(held_lock_);
    for (const auto& held : batch) {
      held->queue_len = queue_len;
      held->state = appended ? Held::State::Queued : Held::State::Failed;
      if (!appended) held->error = appended.error();
      if (held->on_written) waking.push_back(std::exchange(held->on_written, nullptr));
    }
  }
  for (auto& wake : waking) wake(appended.has_value());
}

void WsBackend::write_spills(const std::shared_ptr<WsBackend>& backend) {
  for (;;) {
    // Under the lock every batch takes: a stop's batch waits for at most this one write.
    std::lock_guard keeping(backend->keeping_);
    std::vector<std::shared_ptr<Held>> batch;
    {
      std::lock_guard lock(backend->held_lock_);
      if (backend->spills_held_.load() == 0) {
        // A stop waits for at most one such write before its own.
        const std::size_t group = waiting_budget.load(std::memory_order_relaxed) / 4;
        std::size_t bytes = 0;
        for (const auto& [seq, weak] : backend->held_) {
          auto held = weak.lock();
          if (!held || !held->spill || held->state != Held::State::Waiting) continue;
          if (!batch.empty() && bytes + held->message.data.size() > group) break;
          bytes += held->message.data.size();
          held->state = Held::State::Queueing;
          batch.push_back(std::move(held));
        }
      }
      if (batch.empty()) {
        backend->spill_writing_ = false;
        return;
      }
    }
    const std::string stamp = queue::rfc3339_utc(std::chrono::system_clock::now());
    std::vector<const queue::QueuedMessage*> messages;
    messages.reserve(batch.size());
    for (const auto& held : batch) {
      held->message.enqueued_at = stamp;
      messages.push_back(&held->message);
    }
    boost::system::result<void> appended =
        backend->queue_ ? backend->queue_->enqueue_all(messages)
                        : boost::system::result<void>(boost::system::in_place_error,
                                                      boost::system::errc::make_error_code(boost::system::errc::not_supported));
    backend->settle_batch(batch, appended);
  }
}

namespace {

// Starts the spill writer unless it runs or a stop's batch goes first; under the held lock.
bool start_spill_writer(bool& writing, const std::atomic<int>& held_back) {
  if (writing || held_back.load() != 0) return false;
  writing = true;
  return true;
}

}  // namespace

void WsBackend::start_writing(const std::shared_ptr<WsBackend>& backend) {
  // Counted as the pool's work until it has let go of the backend (whose client lives on a
  // runtime): a runtime that ends waits for it, and never outlives it by accident.
  boost::asio::post(blocking::pool(), [writer = backend, counted = blocking::InFlight()]() mutable {
    write_spills(writer);
    writer.reset();
    counted.done();
  });
}

std::optional<bool> WsBackend::ask_spill(const std::shared_ptr<WsBackend>& backend, const std::shared_ptr<Held>& held,
                                         std::function<void(bool)> on_written) {
  bool start = false;
  {
    std::lock_guard lock(backend->held_lock_);
    if (held->state == Held::State::Queued) return true;
    if (held->state == Held::State::Failed) return false;
    // (Queueing: a stop's batch writes it, and wakes it as well)
    held->on_written = std::move(on_written);
    held->spill = true;
    start = start_spill_writer(backend->spill_writing_, backend->spills_held_);
  }
  if (start) start_writing(backend);
  return std::nullopt;
}

boost::asio::awaitable<bool> WsBackend::spill(std::shared_ptr<WsBackend> backend, std::shared_ptr<Held> held,
                                              bool cancellable) {
  if (cancellable) {
    auto [tx, rx] = rt::oneshot<bool>();
    auto sender = std::make_shared<rt::OneshotSender<bool>>(std::move(tx));
    if (const auto done = ask_spill(backend, held, [sender](bool ok) { sender->send(ok); })) co_return *done;
    auto waiting = rx.wait();
    const std::optional<bool> written = co_await std::move(waiting);
    co_return written.has_value() && *written;
  }
  // Not cancellable: the completion is handed straight to the caller's executor, with no
  // cancellation slot (a stop's cancellation leaves it waiting; its outcome is the caller's
  // to know). It runs once, on the writer's thread: what keeps the caller's executor busy
  // moves into what it posts, and it is counted as the pool's work until then, so a runtime
  // that ends waits for it rather than being posted to once gone.
  const auto caller = co_await boost::asio::this_coro::executor;
  auto initiate = [&backend, &held, &caller](auto handler) {
    using Handler = decltype(handler);
    using Busy = boost::asio::executor_work_guard<boost::asio::any_io_executor>;
    struct Completion {
      Handler handler;
      Busy busy;
      bool ok;
      void operator()() { std::move(handler)(ok); }
    };
    struct Delivery {
      std::optional<Handler> handler;
      std::optional<Busy> busy;
      blocking::InFlight counted;
    };
    auto delivery = std::make_shared<Delivery>(Delivery{std::move(handler), boost::asio::make_work_guard(caller), {}});
    auto deliver = [delivery](bool ok) {
      if (!delivery->handler) return;
      Completion completion{std::move(*delivery->handler), std::move(*delivery->busy), ok};
      delivery->handler.reset();
      delivery->busy.reset();
      const auto where = completion.busy.get_executor();
      boost::asio::post(where, std::move(completion));
      delivery->counted.done();
    };
    if (const auto done = ask_spill(backend, held, deliver)) deliver(*done);
  };
  // (named first: g++ 12 mishandles class temporaries inside co_await)
  const auto asking = boost::asio::this_coro::throw_if_cancelled();
  const bool throwing = co_await asking;
  const auto keeping_on = boost::asio::this_coro::throw_if_cancelled(false);
  co_await keeping_on;
  auto waiting = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(bool)>(
      std::move(initiate), boost::asio::use_awaitable);
  const bool written = co_await std::move(waiting);
  const auto restoring = boost::asio::this_coro::throw_if_cancelled(throwing);
  co_await restoring;
  co_return written;
}

void WsBackend::hold_spills() { spills_held_.fetch_add(1); }

void WsBackend::resume_spills(const std::shared_ptr<WsBackend>& backend) {
  bool start = false;
  {
    std::lock_guard lock(backend->held_lock_);
    backend->spills_held_.fetch_sub(1);
    for (const auto& [seq, weak] : backend->held_) {
      const auto held = weak.lock();
      if (held && held->spill && held->state == Held::State::Waiting) {
        start = start_spill_writer(backend->spill_writing_, backend->spills_held_);
        break;
      }
    }
  }
  if (start) start_writing(backend);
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
  if (waiting_now.load() == 0) offer_spilled(backend, executor);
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

boost::asio::awaitable<void> WsBackend::maybe_settled() {
  // Set before the count is read: a message given back after the read wakes the wait.
  settle_awaited_.store(true);
  if (in_hand_.load() == 0) co_return;
  co_await settled_.notified();
}

// ---- Backend -------------------------------------------------------------

Backend::Backend(std::shared_ptr<LocalBackend> local) : variant_(std::move(local)) {}
Backend::Backend(std::shared_ptr<WsBackend> ws) : variant_(std::move(ws)) {}

Backend Backend::local() { return Backend(std::make_shared<LocalBackend>()); }

namespace {

// Analyzer bytes as UTF-8: plain ASCII is taken as it is rather than copied,
// and the bytes are let go once converted (a large message is held once).
std::string analyzer_text_as_utf8(std::string bytes) {
  if (protocol::ascii::ascii_run(bytes) == bytes.size()) return bytes;
  return protocol::ascii::latin1_to_utf8(bytes);
}

// A received message as the cloud and the queue file take it: UTF-8 JSON text (analyzer
// bytes are Latin-1).
queue::QueuedMessage cloud_message(std::string endpoint_id, std::string data, std::string format,
                                   std::string request_id, std::string session_id,
                                   std::optional<std::string> filename, DataText text) {
  return queue::QueuedMessage{std::move(endpoint_id),
                              text == DataText::Analyzer ? analyzer_text_as_utf8(std::move(data)) : std::move(data),
                              std::move(format),
                              std::move(request_id),
                              std::move(session_id),
                              std::move(filename),
                              {}};
}

// A local backend keeps a received message at once.
bidi::MessageRecordPtr keep_locally(LocalBackend& local, std::string endpoint_id, std::string data,
                                    std::string format, std::string request_id, std::string session_id,
                                    std::optional<std::string> filename) {
  CreatedMessage message{std::move(endpoint_id), std::move(data),       std::move(format),
                         std::move(request_id),  std::move(session_id), std::move(filename),
                         std::nullopt,           std::nullopt};
  return local.create_message(std::move(message));
}

}  // namespace

namespace {

// Writes a message in hand to the offline queue (unless a stop's batch took it already, which
// is then waited for); `reason` says why, for the log. The write is synced before this
// returns, so the caller may acknowledge the message.
boost::asio::awaitable<boost::system::result<bidi::MessageRecordPtr, ProtocolError>> keep_held(
    std::shared_ptr<WsBackend> backend, std::shared_ptr<WsBackend::Held> held, std::string reason,
    bool cancellable = false) {
  auto spilling = WsBackend::spill(backend, held, cancellable);
  const bool written = co_await std::move(spilling);
  if (!written) {
    const std::string why = held->error ? held->error.message() : std::string("not written");
    co_return ProtocolError::ws(fmt::format("backend offline and queueing failed: {}", why));
  }
  logging::warn("queue", "backend offline ({}); queued message request_id={} ({} pending)", reason,
                held->message.request_id, held->queue_len);
  co_return bidi::MessageRecord::make(util::uuid_v4(), held->message.request_id, held->message.session_id, false);
}

}  // namespace

boost::asio::awaitable<boost::system::result<bidi::MessageRecordPtr, ProtocolError>>
Backend::create_message(std::string endpoint_id, std::string data, std::string format,
                        std::string request_id, std::string session_id,
                        std::optional<std::string> filename, DataText text,
                        LinkLoss link_loss, WhenOffline when_offline, std::optional<WaitingShare> share) const {
  if (const auto* local = as_local()) {
    co_return keep_locally(**local, std::move(endpoint_id), std::move(data), std::move(format),
                           std::move(request_id), std::move(session_id), std::move(filename));
  }

  const auto& backend = *as_ws();
  const auto& queue = backend->queue();
  const bool may_queue = queue && when_offline == WhenOffline::Queue;
  const auto executor = co_await boost::asio::this_coro::executor;
  queue::QueuedMessage taken = cloud_message(std::move(endpoint_id), std::move(data), std::move(format),
                                             std::move(request_id), std::move(session_id), std::move(filename), text);
  // Until the cloud confirmed it, it is queued or refused, the message is in hand: a stop
  // queues it at once when its sender was told it arrived, and waits for it otherwise. The
  // cloud and the queue file get UTF-8 JSON: analyzer bytes are Latin-1.
  const WsBackend::InHand in_hand(backend, std::move(taken), link_loss == LinkLoss::Queue && may_queue, executor,
                                  std::move(share));
  const std::shared_ptr<WsBackend::Held>& held = in_hand.held();
  const queue::QueuedMessage& message = held->message;

  if (!in_hand.counted() && may_queue) {
    // The budget of messages waiting for the cloud is full: this one waits in the queue
    // instead (written before the caller acknowledges it), sent from there once there is room.
    auto keeping = keep_held(backend, held, "no room for more messages waiting for the cloud");
    auto kept = co_await std::move(keeping);
    if (kept) WsBackend::note_spilled(backend, executor);
    co_return kept;
  }

  const auto client = backend->client();
  json::value payload = create_message_payload(message);
  // (awaitables are made first: g++ 12 mishandles temporaries inside co_await)
  auto requesting = client->request_within(std::string("create_message"), std::move(payload),
                                           backend->timings().request_limit);
  std::optional<boost::system::result<json::value, ws::WsError>> reply;
  bool stopped = false;
  try {
    reply.emplace(co_await std::move(requesting));
  } catch (...) {
    // Stopped (the endpoint or the process) while the cloud had not answered. A sender
    // already told the message arrived must not lose it: it is queued (with the same ids,
    // so a copy the cloud did get can be recognised), together with every other such
    // message in hand, in the order they came, unless the stop did that already; then the
    // stop goes on.
    if (!rt::is_cancellation(std::current_exception()) || !held->keep_at_stop) throw;
    stopped = true;
  }
  if (stopped) {
    co_await boost::asio::this_coro::reset_cancellation_state();
    auto keep = [backend]() { return backend->keep_in_queue(nullptr); };
    auto keeping = blocking::run_first(std::move(keep));
    (void)co_await std::move(keeping);
    // The stop goes on either way, so a message that could not be kept is said here.
    if (held->state != WsBackend::Held::State::Queued) {
      const std::string why = held->error ? held->error.message() : std::string("not written");
      logging::error("queue", "stopped before the cloud answered; message request_id={} was not kept: {}",
                     message.request_id,
                     ProtocolError::ws(fmt::format("backend offline and queueing failed: {}", why)).to_string());
    } else {
      logging::warn("queue", "backend offline (stopped before the cloud answered); queued message request_id={}",
                    message.request_id);
    }
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  if (*reply) {
    co_return bidi::MessageRecord::from_create_reply(**reply, message.request_id, message.session_id);
  }
  const ws::WsError& failure = reply->error();
  // A link that broke while the request waited answers with this server error.
  const bool link_lost = failure.is(ws::WsError::Kind::Server) && failure.text() == "websocket disconnected";
  const bool offline = failure.is_offline() || (link_lost && link_loss == LinkLoss::Queue);
  if (!offline || !may_queue) co_return ProtocolError::ws(failure.to_string());
  // A stop may have been asked for while the request waited (a process held stopped past the
  // time limit sees both at once as it resumes). A sender already told the message arrived
  // must not lose it: the append is made whatever the stop says, and the stop goes on once it
  // is done. Anyone else is answered by the stop as before and sends the message again.
  const boost::asio::cancellation_state caller = co_await boost::asio::this_coro::cancellation_state;
  if (caller.cancelled() != boost::asio::cancellation_type::none && link_loss != LinkLoss::Queue) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  // (named first: g++ 12 mishandles class temporaries inside co_await)
  const auto asking = boost::asio::this_coro::throw_if_cancelled();
  const bool throwing = co_await asking;
  const auto keeping_on = boost::asio::this_coro::throw_if_cancelled(false);
  co_await keeping_on;
  auto queueing = keep_held(backend, held, failure.to_string());
  auto queued = co_await std::move(queueing);
  const auto restoring = boost::asio::this_coro::throw_if_cancelled(throwing);
  co_await restoring;
  co_return queued;
}

boost::asio::awaitable<boost::system::result<bidi::MessageRecordPtr, ProtocolError>>
Backend::queue_message(std::string endpoint_id, std::string data, std::string format, std::string request_id,
                       std::string session_id, std::optional<std::string> filename, std::string reason,
                       DataText text, AtStop at_stop) const {
  if (const auto* local = as_local()) {
    co_return keep_locally(**local, std::move(endpoint_id), std::move(data), std::move(format),
                           std::move(request_id), std::move(session_id), std::move(filename));
  }
  const auto& backend = *as_ws();
  if (!backend->queue()) co_return ProtocolError::ws("no offline queue to keep the message");
  const auto executor = co_await boost::asio::this_coro::executor;
  // In hand (a stop waits for its write) but not counted: it goes to the queue in any case,
  // written with the other messages waiting for a write.
  const WsBackend::InHand in_hand(backend,
                                  cloud_message(std::move(endpoint_id), std::move(data), std::move(format),
                                                std::move(request_id), std::move(session_id), std::move(filename), text),
                                  false, executor, std::nullopt, false);
  auto queueing = keep_held(backend, in_hand.held(), std::move(reason), at_stop == AtStop::Withdraw);
  auto queued = co_await std::move(queueing);
  if (queued) WsBackend::note_spilled(backend, executor);
  co_return queued;
}

std::optional<WaitingShare> Backend::waiting_room(std::size_t bytes) const {
  const auto* ws = as_ws();
  // Kept at once locally: nothing waits.
  if (ws == nullptr) return WaitingShare();
  // Sent whether it fits or not when it cannot be queued instead.
  if (!(*ws)->queue()) return WaitingShare::force(bytes);
  return WaitingShare::try_take(bytes);
}

boost::asio::awaitable<std::size_t> Backend::keep_in_hand() const {
  const auto* ws = as_ws();
  if (ws == nullptr || !(*ws)->queue()) co_return 0;
  // On a thread of its own, and before the next spill write: nothing posted before the stop
  // holds it up beyond the one write under way.
  (*ws)->hold_spills();
  auto keep = [backend = *ws]() { return backend->keep_in_queue(nullptr); };
  auto keeping = blocking::run_first(std::move(keep));
  const auto kept = co_await std::move(keeping);
  WsBackend::resume_spills(*ws);
  if (!kept) {
    logging::error("queue", "stopping: messages in hand could not be queued: {}", kept.error().message());
    co_return 0;
  }
  if (*kept != 0) logging::info("queue", "stopping: queued {} message(s) the cloud had not confirmed", *kept);
  co_return *kept;
}

boost::asio::awaitable<WsBackend::Unsettled> Backend::settled(Duration limit) const {
  const auto* ws = as_ws();
  if (ws == nullptr) co_return WsBackend::Unsettled{};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    // Messages queued already (a stop's batch) count as settled while their calls unwind.
    const WsBackend::Unsettled left = (*ws)->unsettled();
    if ((*ws)->in_hand() == 0 || (left.waiting == 0 && left.queueing == 0)) co_return WsBackend::Unsettled{};
    if (std::chrono::steady_clock::now() >= deadline) co_return left;
    timer.expires_at(deadline);
    auto settling = (*ws)->maybe_settled();
    auto expiring = timer.async_wait(boost::asio::use_awaitable);
    co_await rt::race(std::move(settling), std::move(expiring));
  }
}

// ---- DICOM reporting ------------------------------------------------------

namespace {

// One request of the DICOM report with the cloud backend's current client,
// within the request limit; never queued offline.
boost::asio::awaitable<boost::system::result<json::value, ProtocolError>> dicom_request(
    std::shared_ptr<WsBackend> backend, std::string action, json::object data) {
  const auto client = backend->client();
  if (!client) co_return ws::to_protocol_error(ws::WsError::disconnected());
  auto requesting = client->request_within(std::move(action), json::value(std::move(data)),
                                           backend->timings().request_limit);
  auto reply = co_await std::move(requesting);
  if (!reply) co_return ws::to_protocol_error(reply.error());
  co_return std::move(*reply);
}

}  // namespace

boost::asio::awaitable<boost::system::result<config::UploadTarget, ProtocolError>> Backend::request_upload_url(
    std::string endpoint_id, std::string sop_instance_uid, std::string checksum, std::uint64_t byte_size) const {
  if (as_local() != nullptr) {
    co_return ProtocolError::ws(
        "a local backend cannot mint upload URLs; set the payload mode to keep bulk on this host");
  }
  json::object data;
  data["endpoint_id"] = std::move(endpoint_id);
  data["sop_instance_uid"] = std::move(sop_instance_uid);
  data["byte_size"] = byte_size;
  data["checksum"] = std::move(checksum);
  auto requesting = dicom_request(*as_ws(), "request_upload_url", std::move(data));
  auto reply = co_await std::move(requesting);
  if (!reply) co_return reply.error();
  auto target = config::UploadTarget::from_json(*reply);
  if (!target) co_return ws::to_protocol_error(ws::WsError::protocol(target.error().to_string()));
  co_return std::move(*target);
}

boost::asio::awaitable<boost::system::result<bidi::MessageRecordPtr, ProtocolError>> Backend::create_dicom_message(
    std::string endpoint_id, std::string metadata, std::string request_id, std::string session_id,
    std::string filename, std::optional<std::string> blob_signed_id,
    std::optional<std::string> move_action_run_id) const {
  if (const auto* local = as_local()) {
    CreatedMessage message{std::move(endpoint_id), std::move(metadata),       std::string("dicom"),
                           std::move(request_id),  std::move(session_id),     std::move(filename),
                           std::move(blob_signed_id), std::move(move_action_run_id)};
    co_return (*local)->create_message(std::move(message));
  }
  json::object data;
  data["endpoint_id"] = std::move(endpoint_id);
  data["data"] = std::move(metadata);
  data["message_format"] = "dicom";
  data["request_id"] = request_id;
  data["session_id"] = session_id;
  data["filename"] = std::move(filename);
  if (blob_signed_id) data["blob_signed_id"] = std::move(*blob_signed_id);
  else data["blob_signed_id"] = nullptr;
  if (move_action_run_id) data["move_action_run_id"] = std::move(*move_action_run_id);
  else data["move_action_run_id"] = nullptr;
  auto requesting = dicom_request(*as_ws(), "create_message", std::move(data));
  auto reply = co_await std::move(requesting);
  if (!reply) co_return reply.error();
  co_return bidi::MessageRecord::from_create_reply(*reply, request_id, session_id);
}

std::string health_marker_line(bool success, const std::optional<std::string>& error) {
  std::string line = "\x01VORLENT_HEALTH ";
  if (success) {
    line += "up";
  } else {
    line += "down\t";
    std::string text = error ? *error : "disconnected";
    for (char& c : text) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    // One write of at most PIPE_BUF bytes reaches a pipe whole.
    const std::size_t room = PIPE_BUF - line.size() - 1;
    if (text.size() > room) {
      std::size_t cut = room;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      text.resize(cut);
    }
    line += text;
  }
  line += '\n';
  return line;
}

void Backend::report_healthcheck(const std::string& endpoint_id, bool success,
                                 std::optional<std::string> error) const {
  if (const auto* local = as_local()) {
    (*local)->report_healthcheck(success, std::move(error));
    return;
  }
  json::object data;
  data["endpoint_id"] = endpoint_id;
  data["success"] = success;
  if (error) data["error"] = protocol::ascii::log_text(*error);
  else data["error"] = nullptr;
  (*as_ws())->client()->fire_and_forget("report_healthcheck_result", std::move(data));

  // Through the console's writer: a marker inside a long console line would be lost.
  if (std::getenv("VORLENT_HEALTH_MARKERS") != nullptr) logging::write_console(health_marker_line(success, error));
}

void Backend::update_endpoint_field(const std::string& endpoint_id, const std::string& field,
                                    const std::string& value) const {
  if (const auto* local = as_local()) {
    (*local)->update_endpoint_field(field, value);
    return;
  }
  json::object data;
  data["endpoint_id"] = endpoint_id;
  data["field"] = field;
  data["value"] = value;
  (*as_ws())->client()->fire_and_forget("update_field", std::move(data));
}

void Backend::send_bidirectional_result(std::optional<std::string> action_run_id,
                                        std::vector<json::value> result) const {
  if (const auto* local = as_local()) {
    (*local)->send_bidirectional_result(std::move(action_run_id), std::move(result));
    return;
  }
  json::object data;
  if (action_run_id) data["action_run_id"] = *action_run_id;
  else data["action_run_id"] = nullptr;
  data["result"] = json::array(result.begin(), result.end());
  (*as_ws())->client()->fire_and_forget("bidirectional_result", std::move(data));
}

bool Backend::link_up() const {
  if (as_local() != nullptr) return true;
  const auto client = (*as_ws())->client();
  return client && !client->cancel().is_cancelled();
}

bidi::BidiHubPtr Backend::bidi_hub() const {
  if (const auto* local = as_local()) return (*local)->hub();
  return (*as_ws())->client()->bidi_hub();
}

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
  boost::asio::steady_timer wake; // cancelled when a request ends
};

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
class WaitingShare {
 public:
  explicit WaitingShare(std::size_t bytes) : bytes_(bytes) {}
  WaitingShare(WaitingShare&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}
  WaitingShare& operator=(WaitingShare&&) = delete;
  ~WaitingShare() { give_back(); }
  void give_back() {
    if (bytes_ != 0) waiting_now.fetch_sub(std::exchange(bytes_, 0));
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
                                           ws::WsClient::Sent sent, WaitingShare share, std::string request_id,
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
  const std::size_t budget = waiting_budget.load(std::memory_order_relaxed);
  const std::size_t half = budget / 2;
  if (state.waiting != 0) {
    if (state.waiting >= most || state.waiting_bytes + bytes > half) return false;
    return take_waiting(bytes);
  }
  const std::size_t room = budget - std::min(bytes, half);  // what others may hold
  std::size_t now = waiting_now.load(std::memory_order_relaxed);
  do {
    if (now > room) return false;
  } while (!waiting_now.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  return true;
}

// Sends what the pass reads, many at a time, and carries into the pass what the cloud did not
// confirm, in file order. Runs on a strand of its own, with the requests' waits. Gives the
// count sent, or the queue file's error.
boost::asio::awaitable<boost::system::result<std::uint64_t>> send_queued(
    std::shared_ptr<ws::WsClient> client, std::shared_ptr<queue::FlushPass> pass, Timings timings) {
  const auto ex = co_await boost::asio::this_coro::executor;
  const auto state = std::make_shared<FlushState>(ex);
  std::vector<QueuedSend> batch;
  std::size_t next = 0;      // the next record of `batch` to send
  bool read_all = false;
  std::uint64_t number = 0;  // of the next entry
  boost::system::error_code failure;
  for (;;) {
    // Messages settled at the front: the confirmed ones leave, the others are carried over,
    // and the pass records how far it has settled (a process killed from here on sends again
    // only what was not settled yet).
    std::vector<queue::FlushPass::LineSpan> kept;
    bool settled = false;
    while (!state->window.empty() && state->window.front().outcome != FlushEntry::Outcome::Waiting) {
      if (state->window.front().outcome == FlushEntry::Outcome::Kept) kept.push_back(state->window.front().line);
      state->window.pop_front();
      ++state->first;
      settled = true;
    }
    if (settled) {
      // Every line before the first message still waiting, or else the first one read and not
      // sent, or else every line read.
      const std::optional<std::uint64_t> before =
          !state->window.empty() ? std::optional<std::uint64_t>(state->window.front().line.offset)
          : next < batch.size()  ? std::optional<std::uint64_t>(batch[next].record.offset)
                                 : std::nullopt;
      auto carry = [pass, kept = std::move(kept), before]() -> boost::system::result<void> {
        if (auto r = pass->carry_lines(kept); !r) return r;
        return pass->checkpoint(before.value_or(pass->read_offset()));
      };
      auto carrying = blocking::run(std::move(carry));
      if (auto carried = co_await std::move(carrying); !carried) {
        failure = carried.error();
        break;
      }
      continue;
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
                              settle_queued(state, number++, std::move(sent), WaitingShare(bytes),
                                            std::move(record.request_id_text), timings.request_limit),
                              boost::asio::detached);
        std::string().swap(record.line);
        ++next;
        continue;
      }
    } else if (state->window.empty()) {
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
  if (failure) co_return failure;
  co_return state->sent;
}

}  // namespace

boost::asio::awaitable<FlushCounts> Backend::flush_offline_queue(WhileFlushing while_flushing) const {
  const auto* ws_backend = as_ws();
  if (ws_backend == nullptr || !(*ws_backend)->queue()) co_return FlushCounts{};
  const auto& backend = *ws_backend;
  const auto queue = backend->queue();

  std::optional<rt::AsyncMutex::Guard> flushing = backend->flush_lock().try_lock();
  if (!flushing) {
    if (while_flushing == WhileFlushing::Skip) co_return FlushCounts{};
    auto locking = backend->flush_lock().lock();
    flushing.emplace(co_await std::move(locking));
  }
  // The client current once the lock is held (a reconnect installs its client first).
  const auto client = backend->client();

  // The queue is streamed a batch at a time: memory stays the same however long
  // the outage was. The pass is shared with the pool work so that it outlives it.
  auto begin = [queue]() { return std::shared_ptr<queue::FlushPass>(queue->begin_flush()); };
  auto beginning = blocking::run(std::move(begin));
  const std::shared_ptr<queue::FlushPass> pass = co_await std::move(beginning);
  if (!pass) co_return FlushCounts{};
  logging::info("queue", "flushing {} offline message(s)", pass->total());

  const auto ex = co_await boost::asio::this_coro::executor;
  auto sending = send_queued(client, pass, backend->timings());
  auto on_strand = rt::on_strand(boost::asio::make_strand(ex), std::move(sending));
  const auto sent = co_await std::move(on_strand);
  // Without a finished pass the queue file stays as it was: messages sent from it
  // go out again at the next flush (with their request ids), none is lost.
  if (!sent) logging::error("queue", "failed to persist offline queue after flush: {}", sent.error().message());
  const std::uint64_t confirmed = sent ? *sent : 0;
  const std::uint64_t remaining = pass->total() - confirmed;
  logging::info("queue", "offline flush: {} sent, {} remaining", confirmed, remaining);
  flushing.reset();
  // Room the flush gave back: messages queued meanwhile for want of it are offered.
  WsBackend::offer_spilled(backend, ex);
  co_return FlushCounts{confirmed, remaining};
}

// ---- link task -------------------------------------------------------------

void note_config_update(const config::LiveConfig& live, const logging::Logger& logger,
                        const ConfigUpdateOutcome& outcome) {
  if (!outcome) {
    logging::warn("ws", "ignored a config update: {}", outcome.error().to_string());
    return;
  }
  if (*outcome) {
    logger.log(*live.current(), "Applied updated endpoint settings without a restart", "info");
  }
}

namespace {

boost::asio::awaitable<void> reoffer_queue(Backend backend) {
  auto flushing = backend.flush_offline_queue(WhileFlushing::Skip);
  co_await std::move(flushing);
}

}  // namespace

boost::asio::awaitable<void> run_ws_reconnect(config::RuntimeConfig runtime,
                                              std::shared_ptr<WsBackend> backend,
                                              config::LiveConfig live,
                                              std::shared_ptr<logging::Logger> logger) {
  using namespace boost::asio::experimental::awaitable_operators;
  const Timings timings = backend->timings();
  const std::string endpoint_id = live.current()->id;
  std::optional<rt::Receiver<json::value>> updates;
  std::shared_ptr<bidi::BidiHub> hub;
  std::optional<BroadcastChannel> broadcast;
  {
    const auto first = backend->client();
    hub = first->bidi_hub();
    broadcast = first->broadcast();
    updates = first->take_config_updates();
  }
  const Backend facade(backend);
  const auto executor = co_await boost::asio::this_coro::executor;

  for (;;) {
    // Live: apply pushed updates until the socket is lost; offer the queue
    // again now and then when it still holds messages.
    {
      const auto client = backend->client();
      const rt::CancellationToken lost = client->cancel();
      std::optional<rt::Receiver<json::value>> receiver = std::move(updates);
      updates.reset();
      while (!lost.is_cancelled()) {
        boost::asio::steady_timer requeue(executor, timings.requeue_interval);
        if (receiver) {
          auto lost_wait = lost.cancelled();
          auto next = receiver->recv();
          auto tick = requeue.async_wait(boost::asio::use_awaitable);
          auto inner = rt::race(std::move(next), std::move(tick));
          auto raced = rt::race(std::move(lost_wait), std::move(inner));
          auto outer = co_await std::move(raced);
          if (outer.index() == 0) break;
          auto outcome = std::move(std::get<1>(outer));
          if (outcome.index() == 0) {
            auto update = std::move(std::get<0>(outcome));
            if (!update) {
              receiver.reset();
              continue;
            }
            note_config_update(live, *logger, live.apply_json(*update));
            continue;
          }
        } else {
          auto lost_wait = lost.cancelled();
          auto tick = requeue.async_wait(boost::asio::use_awaitable);
          auto raced = rt::race(std::move(lost_wait), std::move(tick));
          auto outcome = co_await std::move(raced);
          if (outcome.index() == 0) break;
        }
        // The re-offer runs as a task of its own: with a slow cloud it can take long,
        // and configuration updates must not wait for it. A flush still running (the
        // one started by the reconnect or the last tick) makes it give up at once.
        boost::asio::co_spawn(executor, reoffer_queue(facade), boost::asio::detached);
      }
    }
    logging::warn("ws", "endpoint {} websocket lost; reconnecting…", endpoint_id);

    // Reconnect every few seconds, for ever, keeping the hub and the broadcast channel.
    std::shared_ptr<ws::WsClient> client;
    for (;;) {
      boost::asio::steady_timer pause(executor, timings.reconnect_delay);
      co_await pause.async_wait(boost::asio::use_awaitable);
      ws::protocol::Params params;
      params.emplace_back("endpoint_id", json::value(endpoint_id));
      auto connecting = ws::WsClient::connect(runtime, std::string("TCPServerChannel"),
                                              std::move(params), broadcast, hub);
      auto connected = co_await std::move(connecting);
      if (connected) {
        client = std::move(*connected);
        break;
      }
      logging::debug("ws", "endpoint {} reconnect failed: {}; retrying", endpoint_id,
                     connected.error().to_string());
    }

    updates = client->take_config_updates();
    client->register_pid(endpoint_id, static_cast<std::uint32_t>(::getpid()));
    backend->install(client);
    auto flushing = facade.flush_offline_queue();
    const FlushCounts counts = co_await std::move(flushing);
    logging::info("ws", "endpoint {} reconnected ({} queued message(s) flushed, {} remaining)",
                  endpoint_id, counts.sent, counts.remaining);

    // The configuration may have changed while the link was down.
    json::object request;
    request["endpoint_id"] = endpoint_id;
    auto fetching = client->request_within(std::string("fetch_endpoint_config"),
                                           json::value(std::move(request)), timings.request_limit);
    auto reply = co_await std::move(fetching);
    std::optional<ws::WsError> failure;
    if (!reply) {
      failure = reply.error();
    } else if (auto parsed = config::EndpointConfig::from_json(*reply); !parsed) {
      failure = ws::WsError::protocol(parsed.error().to_string());
    } else {
      note_config_update(live, *logger, live.apply(std::move(*parsed)));
    }
    if (failure)
      logging::warn("ws", "endpoint {} could not re-read its config: {}", endpoint_id, failure->to_string());
  }
}

}  // namespace vorlent::backend
