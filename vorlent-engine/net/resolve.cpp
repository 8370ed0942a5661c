/*
 * Runs a blocking lookup on a detached thread and returns its answer through a oneshot channel, so
 * the waiting coroutine can be cancelled while the lookup keeps running to completion.
 */
#include "net/resolve.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <thread>
#include <utility>

#include "rt/channel.hpp"

namespace vorlent::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

LookupResult system_lookup(const std::string& host, const std::string& service) {
  // A private io_context serves only this synchronous resolve, so the call needs no running
  // executor.
  asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto endpoints = resolver.resolve(host, service, ec);
  if (ec) return ec;
  return endpoints;
}

asio::awaitable<LookupResult> resolve(std::string host, std::string service, Lookup lookup) {
  auto [tx, rx] = rt::oneshot<LookupResult>();
  // The thread owns everything it uses; an answer nobody waits for any more is dropped.
  std::thread([tx = std::move(tx), host = std::move(host), service = std::move(service),
               lookup = std::move(lookup)]() mutable { tx.send(lookup(host, service)); })
      .detach();
  auto answer = co_await rx.wait();
  // A wait that ends without an answer is reported as operation_canceled.
  if (!answer) co_return LookupResult(boost::system::errc::make_error_code(boost::system::errc::operation_canceled));
  co_return std::move(*answer);
}

}  // namespace vorlent::net
