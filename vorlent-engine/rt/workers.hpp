// The process's worker threads: one single-threaded io_context per worker.
//
// A connection's task is spawned on one worker and stays there: its reads, writes, timers
// and races resume on the thread that started them, without waking another thread. State
// shared across connections (queue file, cloud link, hub, configuration) stays thread-safe
// as before; only the hand-offs between a connection's own steps go away.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace vorlent::rt {

class Workers {
 public:
  // `count` workers (at least one), not running yet.
  explicit Workers(std::size_t count);
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  // Stops and joins the threads when they still run.
  ~Workers();

  // One thread per worker, each running its own context until stop().
  void start();
  // Stops every context (tasks still pending are dropped) and joins the threads.
  void stop();

  std::size_t size() const { return contexts_.size(); }
  boost::asio::io_context& context(std::size_t index);
  // The next worker in turn (thread-safe): where a new connection goes.
  boost::asio::io_context& next();

 private:
  class Context;
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> turn_{0};
};

// How many threads the runtime should run: the cores this process may run on (its CPU
// affinity, as taskset, a container's cpuset or systemd's CPUAffinity leave it), at least 2.
// More workers than usable cores only adds wake-ups and cross-thread hand-offs.
std::size_t usable_cores();

// True on a thread that runs a worker: an executor that a coroutine on this thread runs on
// is single-threaded, so its operations need no strand to run one at a time.
bool on_worker_thread();

// The process's workers, which the TCP accept loops spread their connections over; null (the
// default) keeps connections on the listener's executor. The process entry installs them
// before serving and removes them after the threads have stopped.
void set_process_workers(Workers* workers);
Workers* process_workers();

}  // namespace vorlent::rt
