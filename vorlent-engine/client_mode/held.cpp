/*
 * Keeps TCP connections to analyzers open between sends, in a table of per-address slots. exchange
 * takes the address's slot and waits for its lock within the time left before the margin. It then
 * reuses the slot's connection if reusable finds it fit, or connects afresh with keepalive on.
 * After send_and_read, the socket goes back into the slot only when the outcome is reusable. A
 * sweeper task, started by the first exchange, calls close_idle every sweep_interval. Table
 * reaches its state through a shared_ptr, so the copy handed to the sweeper sees the same slots.
 */
#include "client_mode/held.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <sys/socket.h>

#include <cerrno>

#include "logging.hpp"
#include "net/socket_opts.hpp"
#include "protocol/ascii.hpp"
#include "util/fd_io.hpp"

namespace vorlent::client_mode::held {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr int kKeepaliveIdleSeconds = 60;
constexpr int kKeepaliveIntervalSeconds = 10;
// Size of each non-blocking read while draining a held socket. The drain loop repeats until
// nothing is waiting, so this bounds one read, not the total.
constexpr std::size_t kReuseChunk = 1024;

constexpr std::string_view kBusy =
    "an earlier send still holds the connection and Ostravine will stop waiting first; not sent";

using util::last_error;

}  // namespace

// Shared by every copy of a Table. The sweeper once_flag lets spawn_idle_sweeper start its task
// only once per state.
struct Table::State {
  explicit State(Options o) : options(std::move(o)) {}
  Options options;
  mutable std::mutex mutex;  // the table's lock: lookups and sweeps, never across an await
  // Slots are held by shared_ptr so that a send keeps its slot alive after it releases the table
  // mutex; close_idle reads use_count to tell whether any send still holds the slot.
  std::map<Key, std::shared_ptr<Slot>> entries;
  std::once_flag sweeper;
};

namespace {

// The table copy and the state pointer keep the state alive for as long as the loop runs. The
// first sweep happens at once, before the first wait.
asio::awaitable<void> sweep_forever(std::shared_ptr<Table::State> state, Table table) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    table.close_idle();
    timer.expires_after(state->options.sweep_interval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

Table::Table(Options options) : state_(std::make_shared<State>(std::move(options))) {}

const Options& Table::options() const { return state_->options; }

std::size_t Table::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

std::shared_ptr<Slot> Table::slot_for(const Key& key) {
  std::lock_guard lock(state_->mutex);
  // operator[] inserts an empty pointer for a new key, which is then filled, so two callers with
  // the same key get the same slot.
  auto& slot = state_->entries[key];
  if (!slot) slot = std::make_shared<Slot>();
  return slot;
}

std::optional<HeldConnection> Table::reusable(HeldConnection connection, const Key& key) {
  const auto& [ip, port] = key;
  // The idle test comes first, so an expired connection is dropped without being read. Returning
  // nullopt destroys the moved-in connection, which closes its socket.
  if (state_->options.now() - connection.last_use >= state_->options.idle_limit) {
    logging::info(kTarget, "closing idle held connection to {}:{}", ip, port);
    return std::nullopt;
  }
  // What is waiting on the socket, without waiting: nothing (fit), the peer's close, an
  // error, or bytes that arrived between sends.
  std::string collected;
  char chunk[kReuseChunk];
  const int fd = connection.stream.native_handle();
  for (;;) {
    // Each recv returns at once. A positive count is kept, 0 means the peer closed, EINTR retries,
    // and EAGAIN or EWOULDBLOCK means the socket is drained.
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      collected.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      logging::info(kTarget, "held connection to {}:{} was closed by the peer; reconnecting", ip, port);
      return std::nullopt;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    logging::info(kTarget, "held connection to {}:{} is unusable ({}); reconnecting", ip, port,
                  last_error().message());
    return std::nullopt;
  }
  if (!collected.empty()) {
    logging::warn(kTarget, "discarded {} bytes from {}:{} that arrived between sends: {}", collected.size(), ip, port,
                  protocol::ascii::latin1_to_utf8(protocol::ascii::formatted_logs(collected)));
  }
  return connection;
}

void Table::close_idle() {
  const auto now = state_->options.now();
  // The whole sweep runs under the table mutex. Each slot's lock is only tried, so a sweep never
  // waits on a send.
  std::lock_guard lock(state_->mutex);
  for (auto it = state_->entries.begin(); it != state_->entries.end();) {
    Slot& slot = *it->second;
    auto guard = slot.lock.try_lock();  // a slot in use is left alone
    if (!guard) {
      ++it;
      continue;
    }
    if (slot.connection && now - slot.connection->last_use >= state_->options.idle_limit) {
      logging::info(kTarget, "closing idle held connection to {}:{}", it->first.first, it->first.second);
      slot.connection.reset();
    }
    const bool empty = !slot.connection;
    // The slot's emptiness is read before its lock is released. use_count is checked under the
    // table mutex, which slot_for also takes, so no new reference can appear between that check
    // and the erase.
    guard->unlock();
    // The table's reference is the only one: no send is on its way to this slot.
    if (empty && it->second.use_count() == 1) {
      it = state_->entries.erase(it);
    } else {
      ++it;
    }
  }
}

void Table::spawn_idle_sweeper(const asio::any_io_executor& executor) {
  // call_once keys on the shared state's flag, so copies of a Table still share a single sweeper.
  std::call_once(state_->sweeper, [&] {
    asio::co_spawn(executor, sweep_forever(state_, *this), asio::detached);
  });
}

asio::awaitable<SendResult> Table::exchange(const SendViaTcpRequest& request, Clock::time_point deadline,
                                            Clock::duration margin) {
  spawn_idle_sweeper(co_await asio::this_coro::executor);
  const Key key{request.ip, request.port};
  const std::shared_ptr<Slot> slot = slot_for(key);

  const auto left = time_left(deadline);
  // The lock wait may use the time left minus the margin, never less than zero. With 30 s left and
  // a 5 s margin it gets 25 s; with 3 s left it gets zero.
  const auto allowed = left > margin ? left - margin : Clock::duration::zero();
  auto locking = slot->lock.lock_within(allowed);
  std::optional<rt::AsyncMutex::Guard> guard = co_await std::move(locking);
  if (!guard) co_return send_error(kBusy);
  // The margin is checked again after locking, because the wait itself may have used up the time.
  if (time_left(deadline) < margin) co_return send_error(kTooLate);

  std::optional<tcp::socket> stream;
  if (slot->connection) {
    // The held connection is moved out and the slot cleared before the test, so a failed test
    // leaves the slot empty and the socket closed.
    HeldConnection held = std::move(*slot->connection);
    slot->connection.reset();
    if (auto fit = reusable(std::move(held), key)) stream.emplace(std::move(fit->stream));
  }
  if (!stream) {
    auto connecting = connect(request, deadline, margin);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return connected.error();
    stream.emplace(std::move(*connected));
    enable_keepalive(*stream, key);
    logging::info(kTarget, "opened held connection to {}:{}", request.ip, request.port);
  }

  auto sending = send_and_read(*stream, request, deadline, margin);
  auto outcome = co_await std::move(sending);
  // A failed send closes its connection (with `stream`); the slot stays empty.
  if (outcome && outcome->reusable) slot->connection.emplace(std::move(*stream), state_->options.now());
  co_return outcome;
}

void enable_keepalive(tcp::socket& stream, const Key& key) {
  net::socket_opts::KeepAlive timing;
  timing.idle = kKeepaliveIdleSeconds;
  timing.interval = kKeepaliveIntervalSeconds;
  timing.count = 0;  // the system's own
  if (auto on = net::socket_opts::enable_keepalive(stream, timing); !on) {
    logging::warn(kTarget, "could not enable keepalive on held connection to {}:{}: {}", key.first, key.second,
                  on.error().text());
  }
}

Table& slots() {
  // Never torn down: held sockets belong to the runtime, which may end first.
  static Table* table = new Table();
  return *table;
}

asio::awaitable<SendResult> exchange(const SendViaTcpRequest& request, Clock::time_point deadline,
                                     Clock::duration margin) {
  auto exchanging = slots().exchange(request, deadline, margin);
  co_return co_await std::move(exchanging);
}

}  // namespace vorlent::client_mode::held
