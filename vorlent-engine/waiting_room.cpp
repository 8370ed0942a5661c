#include "waiting_room.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <optional>
#include <vector>

#include "backend.hpp"
#include "blocking.hpp"
#include "logging.hpp"
#include "rt/channel.hpp"

namespace vorlent::backend {

namespace {

std::atomic<std::size_t> waiting_budget{kWaitingBudget};
std::atomic<std::size_t> waiting_now{0};

}  // namespace

bool take_waiting(std::size_t bytes) {
  const std::size_t budget = waiting_budget.load(std::memory_order_relaxed);
  std::size_t now = waiting_now.load(std::memory_order_relaxed);
  do {
    const bool fits = bytes <= budget ? now <= budget - bytes : now == 0;
    if (!fits) return false;
  } while (!waiting_now.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  return true;
}

bool take_waiting_beside(std::size_t bytes, std::size_t others) {
  std::size_t now = waiting_now.load(std::memory_order_relaxed);
  do {
    if (now > others) return false;
  } while (!waiting_now.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  return true;
}

void give_waiting(std::size_t bytes) { waiting_now.fetch_sub(bytes); }

std::size_t waiting_budget_now() { return waiting_budget.load(std::memory_order_relaxed); }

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
    std::optional<std::size_t> queue_len;
    if (appended) appended = append_to_queue(messages, queue_len);
    settle_batch(piece, appended, queue_len);
    written += piece.size();
  }
  if (!appended) return appended.error();
  return batch.size();
}

boost::system::result<void> WsBackend::append_to_queue(const std::vector<const queue::QueuedMessage*>& messages,
                                                       std::optional<std::size_t>& queue_len) {
  if (!queue_) {
    return boost::system::result<void>(boost::system::in_place_error,
                                       boost::system::errc::make_error_code(boost::system::errc::not_supported));
  }
  // The count for the messages' log lines is taken under the lock the append holds anyway, when
  // it costs no count of the queue: no other thread waits for that lock to count.
  const bool logged = logging::enabled(logging::Level::Warn, "queue");
  return queue_->enqueue_all(messages, logged ? &queue_len : nullptr);
}

void WsBackend::settle_batch(const std::vector<std::shared_ptr<Held>>& batch, const boost::system::result<void>& appended,
                             std::optional<std::size_t> queue_len) {
  std::vector<std::function<void(bool)>> waking;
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
    std::optional<std::size_t> queue_len;
    const boost::system::result<void> appended = backend->append_to_queue(messages, queue_len);
    backend->settle_batch(batch, appended, queue_len);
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
    // A second spill of the same message (its sender's wait and its request's own) wakes both.
    if (held->on_written) {
      held->on_written = [first = std::move(held->on_written), second = std::move(on_written)](bool ok) {
        first(ok);
        second(ok);
      };
    } else {
      held->on_written = std::move(on_written);
    }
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

boost::asio::awaitable<void> WsBackend::maybe_settled() {
  // Set before the count is read: a message given back after the read wakes the wait.
  settle_awaited_.store(true);
  if (in_hand_.load() == 0) co_return;
  co_await settled_.notified();
}

}  // namespace vorlent::backend
