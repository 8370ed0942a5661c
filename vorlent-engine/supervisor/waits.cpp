#include "supervisor/waits.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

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
    return h;
  }();
  (void)held;
}

ShutdownSignals::ShutdownSignals(const asio::any_io_executor& ex) : signals_(ex) {
  boost::system::error_code ec;
  signals_.add(SIGINT, ec);
  if (ec) {
    received_.cancel();  // no Ctrl-C watch: shut down at the first look
    return;
  }
  signals_.add(SIGTERM, ec);  // on failure: SIGINT alone
  signals_.async_wait([token = received_](const boost::system::error_code& error, int) {
    if (!error) token.cancel();
  });
}

ShutdownSignals::~ShutdownSignals() {
  boost::system::error_code ec;
  signals_.cancel(ec);
}

}  // namespace vorlent::supervisor
