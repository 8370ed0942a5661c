// What an HTTP client takes from a URL to connect and to write its request line and Host
// header, and how its time limits read in error texts.
#pragma once

#include <boost/url/url_view.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace vorlent::net {

struct HttpTarget {
  std::string host;          // the name or address to look up (an IPv6 address without brackets)
  std::string port;          // the URL's port as written, else the scheme's default
  std::string host_header;   // the host as written in the URL, with the port when the URL names one
  std::string target;        // path and query; "/" when the path is empty
  bool host_is_name = true;  // false for an IP address (no server name is sent in TLS)
};

// `url` must have an authority; `default_port` stands in for a port the URL does not name.
HttpTarget http_target(const boost::urls::url_view& url, std::string_view default_port);

// A time limit as error texts show it: "300ms", "10s".
std::string limit_text(std::chrono::steady_clock::duration d);

}  // namespace vorlent::net
