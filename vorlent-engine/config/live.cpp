/*
 * Implements the error type for refused pushes and the shared configuration cell. apply_json reads
 * the JSON into an EndpointConfig, and apply checks its id and equality against the current
 * snapshot, then swaps in a new immutable copy and bumps the generation counter. Readers only ever
 * see whole configurations through shared_ptr snapshots.
 */
#include "config/live.hpp"

#include <boost/json/value.hpp>

#include <utility>

namespace vorlent::config {

ConfigUpdateError ConfigUpdateError::unreadable(json_read::ReadError reader_error) {
  ConfigUpdateError e{Kind::Unreadable};
  e.reader_error_ = std::move(reader_error);
  return e;
}

ConfigUpdateError ConfigUpdateError::wrong_endpoint(std::string received, std::string expected) {
  ConfigUpdateError e{Kind::WrongEndpoint};
  e.received_ = std::move(received);
  e.expected_ = std::move(expected);
  return e;
}

std::string ConfigUpdateError::to_string() const {
  switch (kind_) {
    case Kind::Unreadable: return "unreadable endpoint config: " + reader_error_.to_string();
    case Kind::WrongEndpoint: return "config is for endpoint " + received_ + ", not " + expected_;
  }
  // Not reached for the two declared kinds; any other value yields an empty text.
  return {};
}

LiveConfig::LiveConfig(EndpointConfig initial) : cell_(std::make_shared<Cell>()) {
  cell_->value.store(std::make_shared<const EndpointConfig>(std::move(initial)));
}

std::shared_ptr<const EndpointConfig> LiveConfig::current() const {
  return cell_->value.load();
}

std::uint64_t LiveConfig::generation() const { return cell_->generation.load(std::memory_order_acquire); }

boost::system::result<bool, ConfigUpdateError> LiveConfig::apply(EndpointConfig pushed) const {
  const auto now = current();
  // The id check comes first, so a push for another endpoint is refused even when its other fields
  // match.
  if (pushed.id != now->id) return ConfigUpdateError::wrong_endpoint(std::move(pushed.id), now->id);
  // An identical push stores nothing and leaves the generation unchanged, so readers keep their
  // snapshots.
  if (pushed == *now) return false;
  cell_->value.store(std::make_shared<const EndpointConfig>(std::move(pushed)));
  // After the store: a reader that sees the new count loads the new configuration.
  cell_->generation.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

boost::system::result<bool, ConfigUpdateError> LiveConfig::apply_json(const boost::json::value& pushed) const {
  auto cfg = EndpointConfig::from_json(pushed);
  if (!cfg) return ConfigUpdateError::unreadable(std::move(cfg.error()));
  return apply(std::move(*cfg));
}

}  // namespace vorlent::config
