/*
 * Keeps one process-wide map from (ip, port) to a flag, guarded by a mutex. record overwrites the
 * flag, and was_handshake reads it, returning false for an address it has never seen.
 */
#include "client_mode/handshake_log.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace vorlent::client_mode::handshake_log {

namespace {

struct Entries {
  std::mutex mutex;
  std::map<std::pair<std::string, std::uint16_t>, bool> handshake;
};

Entries& entries() {
  // The function-local static is built on first use, so calls from any caller in any order share
  // one table.
  static Entries table;
  return table;
}

}  // namespace

void record(const SendViaTcpRequest& request, bool handshake) {
  auto& t = entries();
  std::lock_guard lock(t.mutex);
  t.handshake.insert_or_assign(std::make_pair(request.ip, request.port), handshake);
}

bool was_handshake(const SendViaTcpRequest& request) {
  auto& t = entries();
  std::lock_guard lock(t.mutex);
  auto it = t.handshake.find(std::make_pair(request.ip, request.port));
  return it != t.handshake.end() && it->second;
}

}  // namespace vorlent::client_mode::handshake_log
