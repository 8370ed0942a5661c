// Connections held open between cloud-initiated sends ("keep_connection_open"), one slot per
// analyzer address (ip text as given, port). A send takes the slot's lock for its whole
// exchange, so sends to one address run one after the other; a held connection is tested
// before reuse, has TCP keepalive on, and is closed after 10 idle minutes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "client_mode.hpp"
#include "rt/async_mutex.hpp"

namespace vorlent::client_mode::held {

inline constexpr std::string_view kTarget = "vorlent_engine::client_mode::held";

using Key = std::pair<std::string, std::uint16_t>;

struct Options {
  Clock::duration idle_limit = std::chrono::minutes(10);
  Clock::duration sweep_interval = std::chrono::seconds(60);
  // The clock of the idle rule (last use, reuse test and sweep).
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// A held connection and the moment of its last use. Dropping it closes the socket.
struct HeldConnection {
  HeldConnection(boost::asio::ip::tcp::socket stream, Clock::time_point last_use)
      : stream(std::move(stream)), last_use(last_use) {}
  boost::asio::ip::tcp::socket stream;
  Clock::time_point last_use;
};

// One address: its lock and, while nobody holds the lock, the connection kept for it.
struct Slot {
  rt::AsyncMutex lock;
  std::optional<HeldConnection> connection;  // touched only under `lock`
};

// The table of slots. The process uses one (`slots()`); tests make their own.
class Table {
 public:
  explicit Table(Options options = {});

  // The whole keep_connection_open branch of a send.
  boost::asio::awaitable<SendResult> exchange(const SendViaTcpRequest& request, Clock::time_point deadline,
                                              Clock::duration margin);

  // The slot of `key`, created empty when there is none.
  std::shared_ptr<Slot> slot_for(const Key& key);
  // The connection back when it may be used again; nothing (and it is closed) when it idled
  // too long, the peer closed it or it errs. Bytes waiting on it are logged and dropped.
  std::optional<HeldConnection> reusable(HeldConnection connection, const Key& key);
  // One sweep: closes idle connections of free slots, drops free, empty, unused entries.
  void close_idle();
  // Starts the sweep task (once per table): a sweep now, then one every interval.
  void spawn_idle_sweeper(const boost::asio::any_io_executor& executor);

  std::size_t size() const;  // entries in the table
  const Options& options() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process-wide table, created on first use and never torn down.
Table& slots();

// TCP keepalive: 60 s idle before the first probe, 10 s between probes; a failure is a warn
// line, never an error.
void enable_keepalive(boost::asio::ip::tcp::socket& stream, const Key& key);

// held::exchange on the process-wide table.
boost::asio::awaitable<SendResult> exchange(const SendViaTcpRequest& request, Clock::time_point deadline,
                                            Clock::duration margin);

}  // namespace vorlent::client_mode::held
