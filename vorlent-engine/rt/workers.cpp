#include "rt/workers.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <sched.h>

#include <algorithm>
#include <thread>

#include "rt/wait_list.hpp"

namespace vorlent::rt {

namespace {

thread_local bool t_worker = false;
std::atomic<Workers*> g_workers{nullptr};

}  // namespace

// An io_context that can be shut down ahead of its destruction: a task on one worker may hold
// a socket or timer of another, so every context is shut down (its pending tasks destroyed)
// before any is destroyed.
class Workers::Context : public boost::asio::io_context {
 public:
  using io_context::io_context;
  void shut_down() { shutdown(); }
};

Workers::Workers(std::size_t count) {
  if (count == 0) count = 1;
  contexts_.reserve(count);
  // Concurrency hint 1: each context is run by its own thread only, so work posted from that
  // thread stays in its private queue and wakes nobody.
  for (std::size_t i = 0; i < count; ++i) contexts_.push_back(std::make_unique<Context>(1));
}

Workers::~Workers() {
  stop();
  // Waits first: a wake from a thread of its own (a name lookup ending) must find every waiter
  // abandoned before any context's strands and timers go.
  for (auto& context : contexts_) detail::shut_down_waits(*context);
  for (auto& context : contexts_) context->shut_down();
}

boost::asio::io_context& Workers::context(std::size_t index) { return *contexts_[index]; }

void Workers::start() {
  if (!threads_.empty()) return;
  threads_.reserve(contexts_.size());
  for (auto& context : contexts_) {
    threads_.emplace_back([ctx = context.get()] {
      t_worker = true;
      auto work = boost::asio::make_work_guard(*ctx);
      ctx->run();
    });
  }
}

void Workers::stop() {
  for (auto& context : contexts_) context->stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

boost::asio::io_context& Workers::next() {
  return *contexts_[turn_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

bool on_worker_thread() { return t_worker; }

void set_process_workers(Workers* workers) { g_workers.store(workers, std::memory_order_release); }

Workers* process_workers() { return g_workers.load(std::memory_order_acquire); }

std::size_t usable_cores() {
  std::size_t count = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<std::size_t>(CPU_COUNT(&set));
  if (count == 0) count = std::thread::hardware_concurrency();
  return std::max<std::size_t>(2, count);
}

}  // namespace vorlent::rt
