#include "supervisor/waits.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

#include "logging.hpp"

namespace vorlent::supervisor {

namespace asio = boost::asio;

asio::awaitable<SleepOutcome> sleep_until_cancelled(rt::CancellationToken token,
                                                    std::chrono::steady_clock::duration duration) {
  const bool elapsed = co_await rt::sleep_for(duration, std::move(token));
  co_return elapsed ? SleepOutcome::Elapsed : SleepOutcome::Cancelled;
}

asio::awaitable<void> wait_for_shutdown_signal() {
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (ec) co_return;  // no Ctrl-C watch: shut down now
  signals.add(SIGTERM, ec);  // on failure: SIGINT alone
  auto waited = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)waited;
}

void hold_shutdown_signals_until_exit() {
  // A registration of its own on a context that never runs: the signals stay with Asio's
  // handler (which never restores the default while one registration is left) and are
  // delivered nowhere. Both live until the process ends.
  struct Held {
    asio::io_context context;
    asio::signal_set set{context};
  };
  static Held* const held = [] {
    auto* h = new Held();
    boost::system::error_code ec;
    h->set.add(SIGINT, ec);
    h->set.add(SIGTERM, ec);
    h->set.add(SIGHUP, ec);
    return h;
  }();
  (void)held;
}

namespace {

// The thread that takes the stop signals: a context of its own that runs nothing else, so a
// signal is seen (and timed) as it arrives and the stop it asks for starts at once, even when
// every worker is busy with a large message or blocked. Started on first use; it lives until
// the process ends.
asio::io_context& signal_context() {
  struct Taker {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread{[this] { context.run(); }};
  };
  static Taker* const taker = [] {
    auto* t = new Taker();
    t->thread.detach();
    return t;
  }();
  return taker->context;
}

}  // namespace

struct ShutdownSignals::State {
  State(rt::CancellationToken first, rt::CancellationToken later, std::optional<FurtherSignals> watch)
      : signals(signal_context()), received(std::move(first)), again(std::move(later)), further(std::move(watch)) {}
  // Guards `signals` (used by the signal thread and by the run's thread) and `closed`; held
  // while a delivery is handled, so the run's end waits for one that is being handled.
  std::mutex mutex;
  bool closed = false;
  asio::signal_set signals;
  rt::CancellationToken received;
  rt::CancellationToken again;
  std::optional<FurtherSignals> further;
  std::chrono::steady_clock::time_point first_at;  // the signal thread's
  std::atomic<int> again_signal{0};
};

ShutdownSignals::ShutdownSignals(std::optional<FurtherSignals> further, StopSignals which)
    : state_(std::make_shared<State>(received_, again_, std::move(further))) {
  std::lock_guard lock(state_->mutex);
  boost::system::error_code ec;
  state_->signals.add(SIGINT, ec);
  if (ec) {
    state_->received.cancel();  // no Ctrl-C watch: shut down at the first look
    return;
  }
  state_->signals.add(SIGTERM, ec);  // on failure: the others alone
  if (which == StopSignals::TermIntAndHup) state_->signals.add(SIGHUP, ec);
  arm(state_);
}

int ShutdownSignals::again_signal() const { return state_->again_signal.load(); }

// Waits for the next delivery; the set queues one that comes between two waits. Called with
// the state's lock held.
void ShutdownSignals::arm(const std::shared_ptr<State>& state) {
  state->signals.async_wait([state](const boost::system::error_code& error, int number) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(state->mutex);
    if (error || state->closed) return;  // the run let go
    if (!state->received.is_cancelled()) {
      state->first_at = now;
      state->received.cancel();
      if (!state->further) return;  // later ones stay queued, never delivered
    } else if (now - state->first_at < state->further->same_stop) {
      logging::info(state->further->target, "signal {} again within {} ms of the first; the same stop goes on", number,
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - state->first_at).count());
    } else if (!state->again.is_cancelled()) {
      logging::warn(state->further->target, "signal {} during shutdown; {}", number, state->further->later);
      state->again_signal = number;
      state->again.cancel();
      if (state->further->on_later) state->further->on_later(number);
    }
    arm(state);
  });
}

ShutdownSignals::~ShutdownSignals() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  boost::system::error_code ec;
  state_->signals.cancel(ec);
}

}  // namespace vorlent::supervisor
