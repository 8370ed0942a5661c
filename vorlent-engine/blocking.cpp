#include "blocking.hpp"

namespace vorlent::blocking {

boost::asio::thread_pool& pool() {
  static boost::asio::thread_pool threads(2);
  return threads;
}

}  // namespace vorlent::blocking
