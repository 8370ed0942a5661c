// The answers a connection owes its analyzer after their exchange's turn: a message whose
// confirmation came too late for its turn, which the cloud may still mark bidirectional. A
// connection that closes after each message stays open while it owes one, and closes once
// each is sent or let go (not marked, or its time over).
//
// Shared by the connection and the tasks that wait for those confirmations; safe from any
// thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <mutex>
#include <string>
#include <unordered_set>

#include "rt/notify.hpp"

namespace vorlent::net::connection {

class LateAnswers {
 public:
  // The request's answer goes to the analyzer should it come.
  void owe(const std::string& request_id);
  // The request's answer is owed no more (sent, or let go): a wait for the debts to settle
  // looks again.
  void settle(const std::string& request_id);
  bool owes_any() const;
  // Completes after a settle since the last one it reported (at once when one came meanwhile):
  // the waiter looks at what is owed again.
  boost::asio::awaitable<void> settled() const;

 private:
  mutable std::mutex lock_;
  std::unordered_set<std::string> owed_;
  rt::Notify settled_;
};

}  // namespace vorlent::net::connection
