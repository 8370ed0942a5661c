#include "backend.hpp"

#include <boost/json/object.hpp>
#include <boost/json/array.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include <climits>
#include <cstdlib>


#include "logging.hpp"
#include "protocol/ascii.hpp"

namespace vorlent::backend {

namespace json = boost::json;

namespace {

// A random (version 4) UUID, 36 lower-case characters with hyphens. The
// generator reads the operating system's random source; a failure there is fatal.
std::string new_uuid() {
  try {
    thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
  } catch (const std::exception& e) {
    logging::error("backend", "could not retrieve random bytes for uuid: {}", e.what());
    std::abort();
  }
}



}  // namespace

// ---- LocalBackend --------------------------------------------------------

LocalBackend::LocalBackend(bool bidirectional)
    : hub_(bidi::BidiHub::make()), bidirectional_(bidirectional) {}

bidi::MessageRecordPtr LocalBackend::create_message(CreatedMessage message) {
  auto record = bidi::MessageRecord::make(new_uuid(), message.request_id, message.session_id,
                                          bidirectional_);
  std::lock_guard lock(captured_lock_);
  captured_.push_back(std::move(message));
  return record;
}

void LocalBackend::report_healthcheck(bool success, std::optional<std::string> error) {
  std::lock_guard lock(healthchecks_lock_);
  healthchecks_.emplace_back(success, std::move(error));
}

void LocalBackend::update_endpoint_field(std::string field, std::string value) {
  std::lock_guard lock(field_updates_lock_);
  field_updates_.emplace_back(std::move(field), std::move(value));
}

void LocalBackend::send_bidirectional_result(std::optional<std::string> action_run_id,
                                             std::vector<json::value> result) {
  std::lock_guard lock(results_lock_);
  results_.push_back(CapturedResult{std::move(result), std::move(action_run_id)});
}

std::vector<CreatedMessage> LocalBackend::captured() const {
  std::lock_guard lock(captured_lock_);
  return captured_;
}

std::vector<CapturedResult> LocalBackend::results() const {
  std::lock_guard lock(results_lock_);
  return results_;
}

std::vector<std::pair<bool, std::optional<std::string>>> LocalBackend::healthchecks() const {
  std::lock_guard lock(healthchecks_lock_);
  return healthchecks_;
}

std::vector<std::pair<std::string, std::string>> LocalBackend::field_updates() const {
  std::lock_guard lock(field_updates_lock_);
  return field_updates_;
}

// ---- Backend -------------------------------------------------------------

Backend::Backend(std::shared_ptr<LocalBackend> local) : variant_(std::move(local)) {}

Backend Backend::local() { return Backend(std::make_shared<LocalBackend>()); }

boost::asio::awaitable<boost::system::result<bidi::MessageRecordPtr, ProtocolError>>
Backend::create_message(std::string endpoint_id, std::string data, std::string format,
                        std::string request_id, std::string session_id,
                        std::optional<std::string> filename, DataText text) const {
  if (const auto* local = as_local()) {
    CreatedMessage message{std::move(endpoint_id), std::move(data),       std::move(format),
                           std::move(request_id),  std::move(session_id), std::move(filename),
                           std::nullopt,           std::nullopt};
    co_return (*local)->create_message(std::move(message));
  }

  (void)text;  // only the cloud variant converts the data
  co_return ProtocolError::ws("no cloud backend");
}

std::string health_marker_line(bool success, const std::optional<std::string>& error) {
  std::string line = "\x01VORLENT_HEALTH ";
  if (success) {
    line += "up";
  } else {
    line += "down\t";
    std::string text = error ? *error : "disconnected";
    for (char& c : text) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    // One write of at most PIPE_BUF bytes reaches a pipe whole.
    const std::size_t room = PIPE_BUF - line.size() - 1;
    if (text.size() > room) {
      std::size_t cut = room;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      text.resize(cut);
    }
    line += text;
  }
  line += '\n';
  return line;
}

void Backend::report_healthcheck(const std::string&, bool success,
                                 std::optional<std::string> error) const {
  std::get<0>(variant_)->report_healthcheck(success, std::move(error));
}

void Backend::update_endpoint_field(const std::string&, const std::string& field,
                                    const std::string& value) const {
  std::get<0>(variant_)->update_endpoint_field(field, value);
}

void Backend::send_bidirectional_result(std::optional<std::string> action_run_id,
                                        std::vector<json::value> result) const {
  std::get<0>(variant_)->send_bidirectional_result(std::move(action_run_id), std::move(result));
}

bidi::BidiHubPtr Backend::bidi_hub() const { return std::get<0>(variant_)->hub(); }

boost::asio::awaitable<FlushCounts> Backend::flush_offline_queue() const { co_return FlushCounts{}; }

}  // namespace vorlent::backend
