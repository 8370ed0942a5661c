/*
 * Parses the cloud's token message into a Token and creates the watch channel and signal shared by
 * the cable reader and the log shipper.
 */
#include "broadcast_token.hpp"

#include <boost/json/object.hpp>

namespace vorlent {

std::optional<Token> Token::from_payload(const boost::json::value& payload) {
  const auto* o = payload.if_object();
  if (o == nullptr) return std::nullopt;
  const auto* t = o->if_contains("token");
  if (t == nullptr || !t->is_string()) return std::nullopt;
  Token token{std::string{t->get_string()}, 0};
  // A negative or non-integer "expires_in" leaves 0 but still yields the token; -5 gives 0.
  if (const auto* e = o->if_contains("expires_in")) {
    if (e->is_uint64()) {
      token.expires_in = e->get_uint64();
    } else if (e->is_int64() && e->get_int64() >= 0) {
      token.expires_in = static_cast<std::uint64_t>(e->get_int64());
    }
  }
  return token;
}

BroadcastChannel BroadcastChannel::make() {
  auto [tx, rx] = rt::watch_channel<std::optional<Token>>(std::nullopt);
  return BroadcastChannel{std::move(tx), std::move(rx), rt::Notify{}};
}

}  // namespace vorlent
