// Registry of the bidirectional exchanges of one endpoint: pairs the cloud's
// bidirectional responses and orchestration statuses with the analyzer
// exchanges waiting for them.
//
// Synchronous answers: a connection pre-registers a service under the request
// id (a queue of answer texts) before it forwards the message, then registers
// the message's record once the cloud has created it. Asynchronous answers
// ("async": true) go to the queue of the connection (consumer) that registered
// the request.
//
// Every operation is an ordinary call that never waits; each takes at most one
// lock at a time and sends on no queue while holding one.
#pragma once

#include <boost/container/small_vector.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "bidi/message_record.hpp"
#include "rt/channel.hpp"

namespace vorlent::bidi {

class BidiHub {
 public:
  BidiHub() = default;
  BidiHub(const BidiHub&) = delete;
  BidiHub& operator=(const BidiHub&) = delete;

  static std::shared_ptr<BidiHub> make();

  // A new answer queue for the request; an earlier queue under the same id is
  // closed (its reader sees it end).
  rt::Receiver<std::string> pre_register_service(const std::string& request_id);
  // Stores the record under its message id and indexes it under the request id
  // (and under the record's own request id when that differs). A status that came
  // for its message id before it was registered is handed to it now. Exchanges whose
  // messages the cloud confirmed under one message id (a cloud that collapses identical
  // messages) keep a record each: an answer wakes the record of its own request, a status
  // reaches all of them (one registered later takes the status the others hold), and one
  // exchange's end leaves the others' records. Such a registration is logged.
  void register_record(const std::string& request_id, MessageRecordPtr record);
  // Ends the exchange of the request: closes its answer queue and forgets its record.
  void deregister(const std::string& request_id);

  rt::Receiver<std::string> register_async_consumer(const std::string& consumer_id);
  // Closes the consumer's queue and forgets every pending asynchronous request of it.
  void deregister_async_consumer(const std::string& consumer_id);
  // `once`: the request takes one answer (an exchange whose turn passed before the cloud
  // confirmed its message): the first one routed ends its registration, and a further copy
  // the cloud sends is logged as dropped. Otherwise the registration stays until it expires.
  void register_async_request(const std::string& request_id, const std::string& consumer_id, bool once = false);
  void expire_async_request(const std::string& request_id);
  // Sends the message to the consumer that registered the request; dropped, with
  // a warning, when there is none.
  void push_async_response(const std::string& request_id, std::string message);

  // Hands the status to the record with that message id. A status for a message id
  // no record is registered under yet is kept (the latest per message id, at most
  // `kEarlyStatuses` of them, each for at most `kEarlyStatusLife`) and handed to the
  // record registered under it later: the cloud may report an exchange's progress
  // before the exchange registers its record. One dropped unclaimed is logged.
  void dispatch_orchestration_status(const std::string& message_id, OrchestrationStatus status);
  static constexpr std::size_t kEarlyStatuses = 256;
  static constexpr std::chrono::seconds kEarlyStatusLife{60};
  // `message` is the whole "bidirectional_response" payload as compact JSON.
  // "async": true sends it to the request's consumer; otherwise it is queued for
  // the request's service first, then the record is flagged. A request without a service
  // that waits for its answer on a connection (register_async_request: an exchange whose
  // turn passed before the cloud confirmed its message) gets it there as well. An answer
  // that reaches no one is logged as dropped.
  void dispatch_bidirectional_response(const std::string& request_id, std::string message);

  // Inspection (used by tests and diagnostics).
  bool has_service(const std::string& request_id) const;
  // Whether the request waits for its answer on a connection (register_async_request).
  bool waits_asynchronously(const std::string& request_id) const;
  MessageRecordPtr record_for_request(const std::string& request_id) const;
  std::size_t record_count() const;
  // Statuses kept for message ids no record is registered under (yet).
  std::size_t early_status_count() const;

 private:
  mutable std::mutex services_lock_;
  std::unordered_map<std::string, rt::Sender<std::string>> services_;
  struct EarlyStatus {
    std::string message_id;
    OrchestrationStatus status;
    std::chrono::steady_clock::time_point came;
  };
  // A record and the request id of the exchange that registered it.
  struct Registered {
    std::string request_id;
    MessageRecordPtr record;
  };
  // The records of one message id: one, unless the cloud gave the id to several messages.
  using Registrations = boost::container::small_vector<Registered, 1>;
  // The record of `request_id` among `registrations`: the one registered under it, else the
  // one whose own request id it is; null when neither.
  static const Registered* find(const Registrations& registrations, const std::string& request_id);
  // "records lock" guards both: a status is either handed to a record or kept for it.
  mutable std::mutex records_lock_;
  std::unordered_map<std::string, Registrations> records_;
  std::deque<EarlyStatus> early_statuses_;  // oldest first
  mutable std::mutex index_lock_;
  std::unordered_map<std::string, std::string> index_;
  std::mutex async_lock_;
  std::unordered_map<std::string, rt::Sender<std::string>> async_consumers_;
  struct AsyncRequest {
    std::string consumer_id;
    bool once = false;
  };
  mutable std::mutex async_map_lock_;
  std::unordered_map<std::string, AsyncRequest> async_map_;
};

using BidiHubPtr = std::shared_ptr<BidiHub>;

}  // namespace vorlent::bidi
