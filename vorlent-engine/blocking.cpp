/*
 * Holds the two process-wide pools as function-local statics, plus the counter behind in_flight.
 */
#include "blocking.hpp"

#include <atomic>

namespace vorlent::blocking {

namespace {
std::atomic<std::size_t> g_in_flight{0};
}  // namespace

boost::asio::thread_pool& pool() {
  static boost::asio::thread_pool threads(2);
  return threads;
}

boost::asio::thread_pool& first_pool() {
  static boost::asio::thread_pool thread(1);
  return thread;
}

void join() {
  pool().join();
  first_pool().join();
}

std::size_t in_flight() { return g_in_flight.load(std::memory_order_acquire); }

namespace detail {
void count_in() { g_in_flight.fetch_add(1, std::memory_order_relaxed); }
// The release pairs with the acquire in in_flight: a reader that sees the count drop also sees
// what the work wrote before that.
void count_out() { g_in_flight.fetch_sub(1, std::memory_order_release); }
}  // namespace detail

}  // namespace vorlent::blocking
