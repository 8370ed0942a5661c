#include "rt/spawn.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/impl/awaitable.hpp>

namespace asio = boost::asio;

namespace vorlent::rt {

void detail::launch_here(ThreadEntry entry, const asio::any_io_executor& executor, asio::cancellation_slot slot) {
  // The thread's cancellation state hangs off `slot`, as a spawned coroutine's hangs off its
  // completion's slot; launch() resumes the entry frame until it suspends or ends.
  asio::cancellation_state state(slot);
  asio::detail::awaitable_thread<asio::any_io_executor>(std::move(entry), executor, slot, state).launch();
}

namespace {

detail::ThreadEntry detached_entry(asio::awaitable<void> op) {
  const auto work = asio::prefer(co_await asio::this_coro::executor, asio::execution::outstanding_work.tracked);
  try {
    co_await std::move(op);
  } catch (...) {
    // As with `detached`: a task's own failure ends the task only.
  }
  (void)work;
}

}  // namespace

void spawn_here(asio::any_io_executor executor, asio::awaitable<void> op) {
  detail::launch_here(detached_entry(std::move(op)), executor, asio::cancellation_slot());
}

}  // namespace vorlent::rt
