#include "bidi/hub.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <optional>
#include <vector>

#include "config/json_read.hpp"
#include "logging.hpp"

namespace vorlent::bidi {

std::shared_ptr<BidiHub> BidiHub::make() { return std::make_shared<BidiHub>(); }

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

void BidiHub::register_record(const std::string& request_id, MessageRecordPtr record) {
  const std::string message_id = record->message_id;
  const std::string own_request_id = record->request_id;
  const MessageRecordPtr registered = record;
  MessageRecordPtr replaced;
  std::optional<OrchestrationStatus> early;
  {
    std::lock_guard lock(records_lock_);
    auto& slot = records_[message_id];
    replaced = std::move(slot);
    slot = std::move(record);
    const auto kept = std::find_if(early_statuses_.begin(), early_statuses_.end(),
                                   [&](const EarlyStatus& e) { return e.message_id == message_id; });
    if (kept != early_statuses_.end()) {
      early.emplace(std::move(kept->status));
      early_statuses_.erase(kept);
    }
  }
  {
    std::lock_guard lock(index_lock_);
    if (!request_id.empty()) index_[request_id] = message_id;
    if (!own_request_id.empty() && own_request_id != request_id) index_[own_request_id] = message_id;
  }
  if (early) registered->update_orchestration_status(std::move(*early));
}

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
  {
    std::lock_guard lock(records_lock_);
    if (auto it = records_.find(*message_id); it != records_.end()) {
      record = std::move(it->second);
      records_.erase(it);
    }
  }
  // A record registered under another request id than its own was indexed twice;
  // drop the second entry too so it does not point at a forgotten record.
  if (record && !record->request_id.empty() && record->request_id != request_id) {
    std::lock_guard lock(index_lock_);
    if (auto it = index_.find(record->request_id); it != index_.end() && it->second == *message_id)
      index_.erase(it);
  }
}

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
  std::erase_if(async_map_, [&](const auto& entry) { return entry.second == consumer_id; });
}

void BidiHub::register_async_request(const std::string& request_id, const std::string& consumer_id) {
  std::lock_guard lock(async_map_lock_);
  async_map_[request_id] = consumer_id;
}

void BidiHub::expire_async_request(const std::string& request_id) {
  std::lock_guard lock(async_map_lock_);
  async_map_.erase(request_id);
}

void BidiHub::push_async_response(const std::string& request_id, std::string message) {
  std::string consumer_id;
  {
    std::lock_guard lock(async_map_lock_);
    auto it = async_map_.find(request_id);
    if (it != async_map_.end()) consumer_id = it->second;
  }
  if (consumer_id.empty()) {
    logging::warn("bidi", "no connection waits for an asynchronous answer to request_id={}; the answer is dropped",
                  request_id);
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
                  request_id);
    return;
  }
  if (!consumer->send(std::move(message))) {
    logging::warn("bidi", "the connection that sent request_id={} has closed; the asynchronous answer is dropped",
                  request_id);
  }
}

void BidiHub::dispatch_orchestration_status(const std::string& message_id,
                                            OrchestrationStatus status) {
  MessageRecordPtr record;
  std::vector<std::string> dropped;
  {
    std::lock_guard lock(records_lock_);
    if (auto it = records_.find(message_id); it != records_.end()) {
      record = it->second;
    } else {
      // Kept for a record registered later: the latest status of each message id.
      const auto now = std::chrono::steady_clock::now();
      const auto kept = std::find_if(early_statuses_.begin(), early_statuses_.end(),
                                     [&](const EarlyStatus& e) { return e.message_id == message_id; });
      if (kept != early_statuses_.end()) early_statuses_.erase(kept);
      early_statuses_.push_back(EarlyStatus{message_id, std::move(status), now});
      while (early_statuses_.size() > kEarlyStatuses || now - early_statuses_.front().came > kEarlyStatusLife) {
        dropped.push_back(std::move(early_statuses_.front().message_id));
        early_statuses_.pop_front();
      }
    }
  }
  if (record) record->update_orchestration_status(std::move(status));
  for (const auto& id : dropped) {
    logging::info("bidi", "orchestration status for message_id={} dropped: no exchange registered a record for it",
                  id);
  }
}

namespace {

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
    service->send(std::move(message));
  } else {
    logging::warn("bidi", "no bidirectional service registered for request_id={}", request_id);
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
    if (auto it = records_.find(*message_id); it != records_.end()) record = it->second;
  }
  if (record) {
    record->notify_bidirectional_response();
  } else {
    logging::warn("bidi", "no message record registered for request_id={}", request_id);
  }
}

bool BidiHub::has_service(const std::string& request_id) const {
  std::lock_guard lock(services_lock_);
  return services_.contains(request_id);
}

MessageRecordPtr BidiHub::record_for_request(const std::string& request_id) const {
  std::optional<std::string> message_id;
  {
    std::lock_guard lock(index_lock_);
    if (auto it = index_.find(request_id); it != index_.end()) message_id = it->second;
  }
  if (!message_id) return nullptr;
  std::lock_guard lock(records_lock_);
  auto it = records_.find(*message_id);
  return it == records_.end() ? nullptr : it->second;
}

std::size_t BidiHub::record_count() const {
  std::lock_guard lock(records_lock_);
  return records_.size();
}

std::size_t BidiHub::early_status_count() const {
  std::lock_guard lock(records_lock_);
  return early_statuses_.size();
}

}  // namespace vorlent::bidi
