/*
 * Builds the record of one forwarded message and lets one coroutine wait on it. The status and the
 * response flag sit under separate locks; each setter changes its field under its lock, releases
 * it, then wakes the waiter through the shared notification. decide reads the fields in a fixed
 * priority order, and wait calls it again after each wake-up.
 */
#include "bidi/message_record.hpp"

#include <boost/json/object.hpp>

namespace vorlent::bidi {

MessageRecord::MessageRecord(std::string message_id, std::string request_id,
                             std::string session_id, bool bidirectional)
    : message_id(std::move(message_id)),
      request_id(std::move(request_id)),
      session_id(std::move(session_id)),
      bidirectional(bidirectional) {}

std::shared_ptr<MessageRecord> MessageRecord::make(std::string message_id, std::string request_id,
                                                   std::string session_id, bool bidirectional) {
  return std::make_shared<MessageRecord>(std::move(message_id), std::move(request_id),
                                         std::move(session_id), bidirectional);
}

std::shared_ptr<MessageRecord> MessageRecord::from_create_reply(const boost::json::value& reply,
                                                                const std::string& request_id,
                                                                const std::string& session_id) {
  const auto* obj = reply.if_object();
  // A reply that is not a JSON object gives a record with an empty message id, the caller's
  // request and session ids, and bidirectional false.
  if (obj == nullptr) return make("", request_id, session_id, false);
  auto text = [&](const char* key, const std::string& fallback) -> std::string {
    if (const auto* v = obj->if_contains(key); v != nullptr && v->is_string())
      return std::string(v->get_string());
    return fallback;
  };
  const auto* bidi = obj->if_contains("bidirectional");
  // Only a JSON true counts: a string "true" or the number 1 gives false.
  const bool bidirectional = bidi != nullptr && bidi->is_bool() && bidi->get_bool();
  return make(text("id", ""), text("request_id", request_id), text("session_id", session_id),
              bidirectional);
}

void MessageRecord::update_orchestration_status(OrchestrationStatus status) {
  {
    std::lock_guard lock(status_lock_);
    status_ = std::move(status);
  }
  // The lock is released before the wake-up, so the woken waiter's decide finds status_lock_ free.
  notify_.notify_one();
}

void MessageRecord::adopt_orchestration_status(OrchestrationStatus status) {
  {
    std::lock_guard lock(status_lock_);
    // A status already present is kept and no wake-up is sent. For example, a record that got a
    // newer status from the hub ignores the older copy adopted from a sibling record.
    if (status_) return;
    status_ = std::move(status);
  }
  notify_.notify_one();
}

void MessageRecord::notify_bidirectional_response() {
  {
    std::lock_guard lock(bidi_lock_);
    bidi_received_ = true;
  }
  notify_.notify_one();
}

// Each of these three predicates takes status_lock_ on its own and is false until the first status
// arrives.
bool MessageRecord::disconnected() const {
  std::lock_guard lock(status_lock_);
  return status_.has_value() && status_->disconnected;
}

bool MessageRecord::any_failed_with_bidirectional() const {
  std::lock_guard lock(status_lock_);
  return status_.has_value() && status_->any_failed_with_bidirectional;
}

bool MessageRecord::all_orchestration_runs_finalised() const {
  std::lock_guard lock(status_lock_);
  return status_.has_value() && status_->all_finalised;
}

std::optional<OrchestrationStatus> MessageRecord::status() const {
  std::lock_guard lock(status_lock_);
  return status_;
}

// Disconnected wins even when a response is pending. In that case bidi_received_ stays true,
// because it is cleared only in the branch that returns it.
std::optional<WaitOutcome> MessageRecord::decide() {
  if (disconnected()) return WaitOutcome::Disconnected;
  {
    std::lock_guard lock(bidi_lock_);
    if (bidi_received_) {
      // Cleared so that the next wait does not report the same response again; a new one must set
      // it anew.
      bidi_received_ = false;
      return WaitOutcome::BidirectionalResponse;
    }
  }
  if (any_failed_with_bidirectional()) return WaitOutcome::AnyFailedWithBidirectional;
  if (all_orchestration_runs_finalised()) return WaitOutcome::AllOrchestrationRunsFinalised;
  return std::nullopt;
}

boost::asio::awaitable<WaitOutcome> MessageRecord::wait() {
  // The notification keeps one wake-up when nobody waits, so a change that lands
  // between a look and the wait below makes the next wait return at once.
  for (;;) {
    if (auto outcome = decide()) co_return *outcome;
    co_await notify_.notified();
  }
}

}  // namespace vorlent::bidi
