// Name resolution that a time limit or a stop can abandon. The system lookup cannot be
// interrupted (a name server that never answers holds it for its own retries), so it runs
// on a thread of its own; a caller that stops waiting leaves it to finish in the background.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <functional>
#include <string>

namespace vorlent::net {

using Endpoints = boost::asio::ip::tcp::resolver::results_type;
using LookupResult = boost::system::result<Endpoints>;

// A blocking lookup of `host` and `service` (tests put in one that hangs).
using Lookup = std::function<LookupResult(const std::string& host, const std::string& service)>;

// The system's resolver (getaddrinfo), blocking.
LookupResult system_lookup(const std::string& host, const std::string& service);

// Runs `lookup` on its own thread and waits for its answer. The wait takes the caller's
// cancellation (a race with a timer, a stop): it then ends at once, abandoning the lookup.
boost::asio::awaitable<LookupResult> resolve(std::string host, std::string service, Lookup lookup);

}  // namespace vorlent::net
