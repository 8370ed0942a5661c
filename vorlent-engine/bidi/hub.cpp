/*
 * Routes what the cloud sends back for bidirectional exchanges to the parties waiting in this
 * process. Synchronous answers go by request id to a per-exchange channel (`services_`). Answers
 * flagged async, or for exchanges registered as waiting asynchronously, go to a consumer's channel
 * through `async_map_`. Orchestration statuses go by message id to every record registered under
 * it, or are parked in `early_statuses_` until a record arrives. `index_` maps request ids to
 * message ids so an answer can find its record. Each map has its own mutex, taken one at a time,
 * and channels are closed or sent on only after the lock is released.
 */
#include "bidi/hub.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "config/json_read.hpp"
#include "logging.hpp"
#include "protocol/ascii.hpp"

namespace vorlent::bidi {

namespace {

// An id from the cloud as a log line shows it.
std::string shown(std::string_view id) { return protocol::ascii::formatted_logs(protocol::ascii::log_text(id)); }

}  // namespace

std::shared_ptr<BidiHub> BidiHub::make() { return std::make_shared<BidiHub>(); }

// A second registration for the same request id replaces the sender, so only the newest receiver
// gets answers; the older receiver's queue closes when `previous` is destroyed.
rt::Receiver<std::string> BidiHub::pre_register_service(const std::string& request_id) {
  auto [tx, rx] = rt::unbounded_channel<std::string>();
  std::optional<rt::Sender<std::string>> previous;
  {
    std::lock_guard lock(services_lock_);
    if (auto it = services_.find(request_id); it != services_.end()) {
      previous.emplace(std::move(it->second));
      it->second = std::move(tx);
    } else {
      services_.emplace(request_id, std::move(tx));
    }
  }
  // `previous` is released here, outside the lock, which closes the earlier queue.
  return std::move(rx);
}

// Two passes, so a registration's own key wins over a record's own request id: with [{A, record of
// B}, {B, record of C}], looking up B gives the second entry, not the first.
const BidiHub::Registered* BidiHub::find(const Registrations& registrations, const std::string& request_id) {
  for (const Registered& r : registrations) {
    if (r.request_id == request_id) return &r;
  }
  for (const Registered& r : registrations) {
    if (r.record->request_id == request_id) return &r;
  }
  return nullptr;
}

// Registering a request id already under this message id swaps its record; otherwise the record is
// appended, and the first existing registration becomes the sibling whose status it adopts. A
// status parked before any record existed is claimed here and is preferred over the sibling's.
void BidiHub::register_record(const std::string& request_id, MessageRecordPtr record) {
  // Copied because `record` is moved into the registrations below.
  const std::string message_id = record->message_id;
  const std::string own_request_id = record->request_id;
  const MessageRecordPtr registered = record;
  MessageRecordPtr replaced;
  // The record of another exchange the cloud gave the same message id, and its request id.
  MessageRecordPtr sibling;
  std::string sibling_request_id;
  std::optional<OrchestrationStatus> early;
  {
    std::lock_guard lock(records_lock_);
    Registrations& registrations = records_[message_id];
    const auto same = std::find_if(registrations.begin(), registrations.end(),
                                   [&](const Registered& r) { return r.request_id == request_id; });
    if (same != registrations.end()) {
      // The displaced record is held in `replaced` until the function returns, so it is released
      // outside the lock.
      replaced = std::exchange(same->record, std::move(record));
    } else {
      if (!registrations.empty()) {
        sibling = registrations.front().record;
        sibling_request_id = registrations.front().request_id;
      }
      registrations.push_back(Registered{request_id, std::move(record)});
    }
    const auto kept = std::find_if(early_statuses_.begin(), early_statuses_.end(),
                                   [&](const EarlyStatus& e) { return e.message_id == message_id; });
    if (kept != early_statuses_.end()) {
      early.emplace(std::move(kept->status));
      early_statuses_.erase(kept);
    }
  }
  {
    std::lock_guard lock(index_lock_);
    // Both the registration key and the record's own request id lead to this message id; empty ids
    // are never indexed.
    if (!request_id.empty()) index_[request_id] = message_id;
    if (!own_request_id.empty() && own_request_id != request_id) index_[own_request_id] = message_id;
  }
  if (early) {
    // Status updates run outside every hub lock.
    registered->update_orchestration_status(std::move(*early));
  } else if (sibling) {
    // The statuses of that message reached the records registered before this one.
    if (auto status = sibling->status()) registered->adopt_orchestration_status(std::move(*status));
  }
  if (sibling) {
    logging::info("bidi",
                  "the cloud gave message_id={} to request_id={} and request_id={}; each exchange keeps a record of "
                  "its own",
                  shown(message_id), shown(sibling_request_id), shown(request_id));
  }
}

// Undoes the registration in three steps, each under its own lock: the answer channel, the index
// entry, then the record. It also drops the second index entry of a record registered under a
// foreign request id, unless another registration still answers to that id.
void BidiHub::deregister(const std::string& request_id) {
  std::optional<rt::Sender<std::string>> service;
  {
    std::lock_guard lock(services_lock_);
    if (auto it = services_.find(request_id); it != services_.end()) {
      service.emplace(std::move(it->second));
      services_.erase(it);
    }
  }
  service.reset();  // closes the answer queue (outside the lock)

  std::optional<std::string> message_id;
  {
    std::lock_guard lock(index_lock_);
    if (auto it = index_.find(request_id); it != index_.end()) {
      message_id = std::move(it->second);
      index_.erase(it);
    }
  }
  if (!message_id) return;

  MessageRecordPtr record;
  // Another exchange of the message id still answers to the record's own request id.
  bool own_still_registered = false;
  {
    std::lock_guard lock(records_lock_);
    if (auto it = records_.find(*message_id); it != records_.end()) {
      Registrations& registrations = it->second;
      if (const Registered* found = find(registrations, request_id)) {
        record = found->record;
        // Turns the pointer returned by `find` back into an iterator for erase.
        registrations.erase(registrations.begin() + (found - registrations.data()));
      }
      if (record) own_still_registered = find(registrations, record->request_id) != nullptr;
      // An emptied message id is removed so `records_` does not keep growing with finished
      // exchanges.
      if (registrations.empty()) records_.erase(it);
    }
  }
  // A record registered under another request id than its own was indexed twice;
  // drop the second entry too so it does not point at a forgotten record.
  if (record && !own_still_registered && !record->request_id.empty() && record->request_id != request_id) {
    std::lock_guard lock(index_lock_);
    // Only when the entry still points at this message id; a later registration may have
    // re-pointed it.
    if (auto it = index_.find(record->request_id); it != index_.end() && it->second == *message_id)
      index_.erase(it);
  }
}

// Same replacement rule as pre_register_service: a reused consumer id closes the earlier channel
// when `previous` is destroyed.
rt::Receiver<std::string> BidiHub::register_async_consumer(const std::string& consumer_id) {
  auto [tx, rx] = rt::unbounded_channel<std::string>();
  std::optional<rt::Sender<std::string>> previous;
  {
    std::lock_guard lock(async_lock_);
    if (auto it = async_consumers_.find(consumer_id); it != async_consumers_.end()) {
      previous.emplace(std::move(it->second));
      it->second = std::move(tx);
    } else {
      async_consumers_.emplace(consumer_id, std::move(tx));
    }
  }
  return std::move(rx);
}

// Also forgets every async request routed to this consumer, so later answers for them are logged
// as unclaimed and dropped.
void BidiHub::deregister_async_consumer(const std::string& consumer_id) {
  std::optional<rt::Sender<std::string>> consumer;
  {
    std::lock_guard lock(async_lock_);
    if (auto it = async_consumers_.find(consumer_id); it != async_consumers_.end()) {
      consumer.emplace(std::move(it->second));
      async_consumers_.erase(it);
    }
  }
  consumer.reset();
  std::lock_guard lock(async_map_lock_);
  std::erase_if(async_map_, [&](const auto& entry) { return entry.second.consumer_id == consumer_id; });
}

// A later registration of the same request id overwrites the consumer and the `once` flag.
void BidiHub::register_async_request(const std::string& request_id, const std::string& consumer_id, bool once) {
  std::lock_guard lock(async_map_lock_);
  async_map_[request_id] = AsyncRequest{consumer_id, once};
}

void BidiHub::expire_async_request(const std::string& request_id) {
  std::lock_guard lock(async_map_lock_);
  async_map_.erase(request_id);
}

// The consumer id is looked up, then its channel is found under the other lock. The send happens
// with no lock held, and the sender is a copy, so a concurrent deregistration cannot invalidate
// it.
void BidiHub::push_async_response(const std::string& request_id, std::string message) {
  std::string consumer_id;
  {
    std::lock_guard lock(async_map_lock_);
    auto it = async_map_.find(request_id);
    if (it != async_map_.end()) {
      if (it->second.once) {
        // Its one answer: a copy that comes after it finds no registration.
        consumer_id = std::move(it->second.consumer_id);
        async_map_.erase(it);
      } else {
        consumer_id = it->second.consumer_id;
      }
    }
  }
  // Empty means no entry was found for the request id.
  if (consumer_id.empty()) {
    logging::warn("bidi", "no connection waits for an asynchronous answer to request_id={}; the answer is dropped",
                  shown(request_id));
    return;
  }
  std::optional<rt::Sender<std::string>> consumer;
  {
    std::lock_guard lock(async_lock_);
    auto it = async_consumers_.find(consumer_id);
    if (it != async_consumers_.end()) consumer.emplace(it->second);
  }
  if (!consumer) {
    logging::warn("bidi", "the connection that sent request_id={} takes no asynchronous answers any more; the answer "
                  "is dropped",
                  shown(request_id));
    return;
  }
  // send fails once the consumer's receiver has closed.
  if (!consumer->send(std::move(message))) {
    logging::warn("bidi", "the connection that sent request_id={} has closed; the asynchronous answer is dropped",
                  shown(request_id));
  }
}

// Records are copied out under the lock and updated after it is released. With no record, the
// status is parked: only the latest one per message id is kept, re-pushed at the back.
void BidiHub::dispatch_orchestration_status(const std::string& message_id,
                                            OrchestrationStatus status) {
  boost::container::small_vector<MessageRecordPtr, 1> records;
  std::vector<std::string> dropped;
  {
    std::lock_guard lock(records_lock_);
    if (auto it = records_.find(message_id); it != records_.end()) {
      for (const Registered& r : it->second) records.push_back(r.record);
    } else {
      // Kept for a record registered later: the latest status of each message id.
      const auto now = std::chrono::steady_clock::now();
      const auto kept = std::find_if(early_statuses_.begin(), early_statuses_.end(),
                                     [&](const EarlyStatus& e) { return e.message_id == message_id; });
      if (kept != early_statuses_.end()) early_statuses_.erase(kept);
      early_statuses_.push_back(EarlyStatus{message_id, std::move(status), now});
      // Entries stay in arrival order, so the front is the oldest. Trimming stops at the first
      // entry that is both within the count limit and younger than the time limit.
      while (early_statuses_.size() > kEarlyStatuses || now - early_statuses_.front().came > kEarlyStatusLife) {
        dropped.push_back(std::move(early_statuses_.front().message_id));
        early_statuses_.pop_front();
      }
    }
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The last record takes the status by move and the others take copies: with three records,
    // entries 0 and 1 copy and entry 2 moves.
    records[i]->update_orchestration_status(i + 1 == records.size() ? std::move(status) : status);
  }
  for (const auto& id : dropped) {
    logging::info("bidi", "orchestration status for message_id={} dropped: no exchange registered a record for it",
                  shown(id));
  }
}

namespace {

// True only for a JSON object whose "async" member is the boolean true; a parse error, a
// non-object, or "async":"true" as a string all give false.
bool is_async_payload(const std::string& message) {
  boost::system::error_code ec;
  const auto parsed = config::json_read::parse_document(message, ec);
  if (ec) return false;
  const auto* obj = parsed.if_object();
  if (obj == nullptr) return false;
  const auto* flag = obj->if_contains("async");
  return flag != nullptr && flag->is_bool() && flag->get_bool();
}

}  // namespace

// Order of routing: an async payload, then a synchronous service, then an exchange registered as
// waiting asynchronously. Only the first two return before the record step when routed. A
// synchronous answer, or one that found no taker, still flags the record.
void BidiHub::dispatch_bidirectional_response(const std::string& request_id, std::string message) {
  if (is_async_payload(message)) {
    push_async_response(request_id, std::move(message));
    return;
  }

  std::optional<rt::Sender<std::string>> service;
  {
    std::lock_guard lock(services_lock_);
    if (auto it = services_.find(request_id); it != services_.end()) service.emplace(it->second);
  }
  if (service) {
    if (!service->send(std::move(message))) {
      logging::warn("bidi", "the exchange of request_id={} has ended; the answer is dropped", shown(request_id));
    }
  } else if (waits_asynchronously(request_id)) {
    // An exchange whose turn passed before the cloud confirmed its message: its connection
    // sends the answer once the analyzer is idle.
    push_async_response(request_id, std::move(message));
    // The asynchronous consumer handles this answer, so the record is not flagged.
    return;
  } else {
    logging::warn("bidi", "no bidirectional service registered for request_id={}; the answer is dropped",
                  shown(request_id));
  }

  // The answer is queued before the record is flagged, so a waiter woken by the
  // flag finds it already in its queue.
  std::optional<std::string> message_id;
  {
    std::lock_guard lock(index_lock_);
    if (auto it = index_.find(request_id); it != index_.end()) message_id = it->second;
  }
  MessageRecordPtr record;
  if (message_id) {
    std::lock_guard lock(records_lock_);
    if (auto it = records_.find(*message_id); it != records_.end()) {
      if (const Registered* found = find(it->second, request_id)) record = found->record;
    }
  }
  if (record) {
    record->notify_bidirectional_response();
  } else {
    logging::warn("bidi", "no message record registered for request_id={}", shown(request_id));
  }
}

bool BidiHub::waits_asynchronously(const std::string& request_id) const {
  std::lock_guard lock(async_map_lock_);
  return async_map_.contains(request_id);
}

bool BidiHub::has_service(const std::string& request_id) const {
  std::lock_guard lock(services_lock_);
  return services_.contains(request_id);
}

// Two lookups under separate locks, index then records. The result is nullptr when either misses,
// or when the message id has no registration answering to this request id.
MessageRecordPtr BidiHub::record_for_request(const std::string& request_id) const {
  std::optional<std::string> message_id;
  {
    std::lock_guard lock(index_lock_);
    if (auto it = index_.find(request_id); it != index_.end()) message_id = it->second;
  }
  if (!message_id) return nullptr;
  std::lock_guard lock(records_lock_);
  auto it = records_.find(*message_id);
  if (it == records_.end()) return nullptr;
  const Registered* found = find(it->second, request_id);
  return found == nullptr ? nullptr : found->record;
}

// Counts registrations, not message ids: one message id shared by two exchanges counts 2.
std::size_t BidiHub::record_count() const {
  std::lock_guard lock(records_lock_);
  std::size_t count = 0;
  for (const auto& [message_id, registrations] : records_) count += registrations.size();
  return count;
}

std::size_t BidiHub::early_status_count() const {
  std::lock_guard lock(records_lock_);
  return early_statuses_.size();
}

}  // namespace vorlent::bidi
