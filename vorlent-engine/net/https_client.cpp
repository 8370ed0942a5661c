#include "net/https_client.hpp"

namespace vorlent::net::https {

boost::asio::awaitable<Outcome> put_file(std::string, Headers, std::filesystem::path, Limits, rt::CancellationToken) {
  co_return Outcome{std::string("not available"), {}};
}

boost::asio::awaitable<Outcome> get_to_file(std::string, Headers, std::filesystem::path, Limits,
                                            rt::CancellationToken) {
  co_return Outcome{std::string("not available"), {}};
}

}  // namespace vorlent::net::https
