/*
 * Splits a URL into what an HTTP client connects to and writes in its request line and Host
 * header, and renders time limits for error texts.
 */
#include "net/http_target.hpp"

#include <fmt/format.h>

namespace vorlent::net {

HttpTarget http_target(const boost::urls::url_view& url, std::string_view default_port) {
  HttpTarget t;
  const auto type = url.host_type();
  t.host_is_name = type == boost::urls::host_type::name;
  // An IPv6 address is looked up without its brackets; the Host header below keeps the URL's
  // bracketed form.
  t.host = type == boost::urls::host_type::ipv6 ? std::string{url.encoded_host_address()} : std::string{url.host()};
  t.port = url.has_port() ? std::string{url.port()} : std::string{default_port};
  t.host_header = std::string{url.encoded_host()};
  // The default port never enters the Host header; only a port the URL names does.
  if (url.has_port()) t.host_header.append(":").append(t.port);
  t.target = std::string{url.encoded_path()};
  if (t.target.empty()) t.target.push_back('/');
  if (url.has_query()) {
    t.target += "?";
    t.target += url.encoded_query();
  }
  return t;
}

std::string limit_text(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // Whole seconds read as seconds (10000 ms gives "10s"), anything else in milliseconds (1500 ms
  // gives "1500ms"), with sub-millisecond parts dropped.
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

}  // namespace vorlent::net
