// One message forwarded to the cloud, as the connector follows it: its ids, the
// last orchestration status the cloud reported and whether a bidirectional
// response has arrived.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rt/notify.hpp"

namespace vorlent::bidi {

// Progress of the cloud's orchestration of one message ("orchestration_status_updated").
struct OrchestrationStatus {
  std::vector<std::string> failed_run_ids;
  bool all_finalised = false;
  bool any_failed_with_bidirectional = false;
  bool disconnected = false;

  bool operator==(const OrchestrationStatus&) const = default;
};

// What MessageRecord::wait found, in the priority it tests them.
enum class WaitOutcome {
  Disconnected,
  BidirectionalResponse,
  AnyFailedWithBidirectional,
  AllOrchestrationRunsFinalised,
  // Short names used by the bidirectional loops.
  Failed = AnyFailedWithBidirectional,
  Finalised = AllOrchestrationRunsFinalised,
};

class MessageRecord {
 public:
  MessageRecord(std::string message_id, std::string request_id, std::string session_id,
                bool bidirectional);
  MessageRecord(const MessageRecord&) = delete;
  MessageRecord& operator=(const MessageRecord&) = delete;

  static std::shared_ptr<MessageRecord> make(std::string message_id, std::string request_id,
                                             std::string session_id, bool bidirectional);

  // The record for the cloud's answer to "create_message": message id from "id"
  // (empty unless a string), request and session ids from the answer when they
  // are strings (else the given ones), bidirectional only for the literal true.
  static std::shared_ptr<MessageRecord> from_create_reply(const boost::json::value& reply,
                                                          const std::string& request_id,
                                                          const std::string& session_id);

  // The cloud's message id; empty when the cloud gave none (a local UUID for a
  // message that went to the offline queue).
  const std::string message_id;
  const std::string request_id;
  const std::string session_id;
  const bool bidirectional;

  const std::string& id() const { return message_id; }

  // Replaces the stored status, then wakes the waiter.
  void update_orchestration_status(OrchestrationStatus status);
  // Takes `status` only while no status has arrived (then wakes the waiter): the status
  // another record of the same message holds, without undoing a newer one that came meanwhile.
  void adopt_orchestration_status(OrchestrationStatus status);
  // Notes that a bidirectional response arrived, then wakes the waiter.
  void notify_bidirectional_response();

  // False while no status has arrived.
  bool disconnected() const;
  bool any_failed_with_bidirectional() const;
  bool all_orchestration_runs_finalised() const;
  // A copy of the last status (absent until the first one).
  std::optional<OrchestrationStatus> status() const;

  // Waits until the record reaches a deciding state, tested in this order:
  // disconnected, a response arrived (the note is consumed), a run failed with
  // bidirectional, all runs finalised. No time limit of its own; ends early only
  // through per-operation cancellation of the awaiting coroutine.
  boost::asio::awaitable<WaitOutcome> wait();

 private:
  std::optional<WaitOutcome> decide();

  mutable std::mutex status_lock_;
  std::optional<OrchestrationStatus> status_;
  std::mutex bidi_lock_;
  bool bidi_received_ = false;
  rt::Notify notify_;
};

using MessageRecordPtr = std::shared_ptr<MessageRecord>;

}  // namespace vorlent::bidi
