// The broadcast token that authorises the log shipper's posts to the ingest
// service, and the channel through which the cloud link hands it over.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "rt/notify.hpp"
#include "rt/watch.hpp"

namespace vorlent {

struct Token {
  std::string token;            // the bearer token (a secret: never logged)
  std::uint64_t expires_in = 0;  // seconds, as the cloud gave it; 0 when it gave none

  // A token when `payload` is an object whose "token" is a string; "expires_in"
  // counts when it is a non-negative integer.
  static std::optional<Token> from_payload(const boost::json::value& payload);

  bool operator==(const Token&) const = default;
};

// The meeting point of the cloud link and the log shipper; copies share it, so
// one channel (and its token) can outlive successive clients.
struct BroadcastChannel {
  // The latest token received (none at first). The cable reader publishes on
  // `token_tx`; consumers read or wait on `token_rx` (or `token_tx.subscribe()`).
  rt::WatchSender<std::optional<Token>> token_tx;
  rt::WatchReceiver<std::optional<Token>> token_rx;
  // Raised by whoever needs a (new) token; stores at most one pending signal.
  // The cable reader answers with a "refresh_broadcast_token" request.
  rt::Notify mint_signal;

  static BroadcastChannel make();
};

}  // namespace vorlent
