/*
 * Keeps one child process per active endpoint and restarts the ones that end. reconcile compares
 * the active list with Tables.summaries: it spawns new endpoints and retires removed ones (SIGTERM
 * now, SIGKILL after stop_grace). spawn_child runs this executable, or ctx.child_program, as
 * "serve --endpoint-id=<id>" in its own process group, and with a handle it reads the child's
 * stdout and stderr lines. reap_dead and process_due_restarts are meant to be called again and
 * again: reaping moves ended children into timed restarts, and a due restart spawns only for an
 * endpoint still listed, not running and not still on its way out. shutdown_children ends every
 * remaining process.
 */
#include "supervisor/children.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <thread>

#include "ids.hpp"
#include "logging.hpp"
#include "process.hpp"
#include "protocol/ascii.hpp"
#include "util/fd_io.hpp"

extern char** environ;

namespace vorlent::supervisor {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

using util::last_error;

// Used only in the spawn log line: serial is checked first, then client mode, then a server port;
// none of these gives "?".
std::string transport_word(const ws::EndpointSummary& s) {
  if (s.retrieval_method == "receiving_connector_serial") return "serial";
  if (s.tcp_connection_mode == "client") return "client";
  if (s.receiving_tcp_server_port) return fmt::format("port {}", *s.receiving_tcp_server_port);
  return "?";
}

// The path of this executable.
boost::system::result<std::string, error_code> own_executable() {
  std::array<char, 4096> buf{};
  // At most 4095 bytes are read; the string is built from the returned length because readlink
  // adds no terminator.
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return last_error();
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

// What a non-blocking look at a child gives.
enum class Look { Running, Exited, WaitError };

// Non-blocking waitpid: a result equal to pid collects the child and fills status, 0 means still
// running, and EINTR is retried. Any other error, such as ECHILD for a pid already collected,
// gives WaitError.
Look look_at(pid_t pid, int& status, error_code& error) {
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return Look::Exited;
    if (r == 0) return Look::Running;
    if (errno == EINTR) continue;
    error = last_error();
    return Look::WaitError;
  }
}

// Sends SIGTERM to a child that has not been collected and keeps it until it has exited.
void retire(Tables& tables, std::string endpoint_id, const ChildRecord& record, bool restart, const Ctx& ctx) {
  // A record with a wait status is already collected: no signal is sent, and a requested restart
  // is queued as due at once.
  if (record.wait_status) {
    if (restart) tables.restarts.emplace_back(std::move(endpoint_id), Clock::now());
    return;
  }
  ::kill(record.pid, SIGTERM);  // a failure (already gone) is found by the next look
  // reap_dead sends SIGKILL once the current time passes kill_at, which is stop_grace after this
  // SIGTERM.
  tables.retiring.push_back(Retiring{std::move(endpoint_id), record.pid, Clock::now() + ctx.timings.stop_grace, false, restart});
}

// A child of `endpoint_id` still on its way out is started again once it has exited, never
// beside it (two processes on one serial line or one analyzer). True when there is one.
bool restart_after_retiring(Tables& tables, std::string_view endpoint_id) {
  // Marks every retiring entry of the id; reap_dead queues the restart when that process is
  // collected.
  bool found = false;
  for (auto& r : tables.retiring) {
    if (r.endpoint_id == endpoint_id) {
      r.restart = true;
      found = true;
    }
  }
  return found;
}

// removed is only ever set, never cleared, so a caller can carry an earlier result through;
// stop_endpoint passes its own flag.
void cancel_restart_of(Tables& tables, std::string_view endpoint_id, bool& removed) {
  const auto before = tables.restarts.size();
  std::erase_if(tables.restarts, [&](const auto& r) { return r.first == endpoint_id; });
  removed = removed || tables.restarts.size() != before;
  for (auto& r : tables.retiring) {
    if (r.endpoint_id == endpoint_id && r.restart) {
      r.restart = false;
      removed = true;
    }
  }
}

// Splits a pipe into lines and hands each (valid UTF-8) to `on_line`.
template <class OnLine>
asio::awaitable<void> read_lines(asio::posix::stream_descriptor& pipe, OnLine on_line) {
  std::array<char, 8192> buf{};
  std::string pending;
  for (;;) {
    // The n bytes are appended before ec is checked, so data delivered together with an error is
    // still split into lines.
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    pending.append(buf.data(), n);
    std::size_t start = 0;
    // Each '\n' ends a line, and a trailing '\r' is dropped so CRLF and LF lines read alike.
    // Example: "ok\r\npart" gives "ok", and "part" waits in pending for the next read.
    for (auto lf = pending.find('\n', start); lf != std::string::npos; lf = pending.find('\n', start)) {
      std::string_view line(pending.data() + start, lf - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      on_line(protocol::ascii::lossy_utf8(line));
      start = lf + 1;
    }
    // The consumed lines are erased once per read, not once per line.
    pending.erase(0, start);
    if (ec) break;  // end of the stream or a read error
  }
  // After the stream ends, a final line without a newline is still delivered.
  if (!pending.empty()) {
    std::string_view line(pending);
    if (line.back() == '\r') line.remove_suffix(1);
    on_line(protocol::ascii::lossy_utf8(line));
  }
}

}  // namespace

// Example: id "abc" gives the arguments "serve" and "--endpoint-id=abc".
std::vector<std::string> child_args(std::string_view endpoint_id) {
  return {"serve", "--endpoint-id=" + std::string(endpoint_id)};
}

std::string child_prefix(std::string_view endpoint_id) {
  // An id cut inside a multi-byte character keeps valid text: the cut bytes read as U+FFFD.
  return fmt::format("[{}] ", protocol::ascii::lossy_utf8(endpoint_id.substr(0, 8)));
}

// Example: exit(3) gives "exit status: 3". A signal with a known abbreviation is shown with its
// SIG name; sigabbrev_np returns null for an unknown signal, and then only the number is shown.
// Other statuses, such as stopped, are unrecognised.
std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* abbrev = ::sigabbrev_np(sig);
    if (abbrev != nullptr) return fmt::format("signal: {} (SIG{}){}", sig, abbrev, WCOREDUMP(status) ? " (core dumped)" : "");
    return fmt::format("signal: {}", sig);
  }
  return fmt::format("unrecognised wait status: {}", status);
}

std::vector<std::string> child_environment(const Ctx& ctx, bool has_handle) {
  // Every name in this set is dropped from the inherited environment, so each value added below
  // appears only once. VORLENT_HEALTH_MARKERS therefore reaches the child only with a handle, and
  // an inherited WIREGUARD_CONFIG never reaches it.
  std::set<std::string, std::less<>> replaced{"WIREGUARD_CONFIG", "VORLENT_SUPERVISOR_PID", "VORLENT_HEALTH_MARKERS"};
  for (const auto& [name, value] : ctx.child_env) replaced.insert(name);
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    // An entry without '=' gives npos, so the whole entry is compared as the name.
    if (replaced.contains(entry.substr(0, eq))) continue;
    env.emplace_back(entry);
  }
  // Order: inherited entries, then ctx.child_env, then the supervisor's own pid, then the marker
  // flag.
  for (const auto& [name, value] : ctx.child_env) env.push_back(name + "=" + value);
  env.push_back(fmt::format("VORLENT_SUPERVISOR_PID={}", ::getpid()));
  if (has_handle) env.emplace_back("VORLENT_HEALTH_MARKERS=1");
  return env;
}

// A failed start is logged. An unsafe id is never queued for retry, while the other failures retry
// after restart_delay. Only a successful start adds an entry to tables.children, and
// process_due_restarts relies on that to tell whether a start worked.
void spawn_child(const ws::EndpointSummary& summary, Tables& tables, bool has_handle, const Ctx& ctx) {
  const std::string& id = summary.id;
  auto fail = [&](std::string_view why) {
    SupervisorLog::log(ctx, fmt::format("failed to spawn endpoint {}: {}", shown(id), why));
  };
  // The id names the child's log and queue files: one that could leave their folder (or
  // read as an option) is never started.
  if (!ids::is_safe_id(id)) {
    fail("the endpoint id is not usable as a file name");
    return;
  }
  // A start the system refused (out of processes or memory for a moment) is tried again
  // after the usual delay instead of leaving the endpoint down for good.
  auto fail_and_retry = [&](std::string_view why) {
    fail(why);
    tables.restarts.emplace_back(id, Clock::now() + ctx.timings.restart_delay);
  };
  std::string program = ctx.child_program;
  if (program.empty()) {
    auto own = own_executable();
    if (!own) {
      fail_and_retry(own.error().message());
      return;
    }
    program = std::move(*own);
  }
  process::SpawnOptions options;
  options.capture = has_handle;
  options.env = child_environment(ctx, has_handle);
  // A group of its own: a Ctrl-C at the terminal or a signal to the supervisor's group
  // reaches the supervisor alone, which then stops each child in order.
  options.new_process_group = true;
  auto started = process::spawn(program, child_args(id), options);
  if (!started) {
    fail_and_retry(started.error().message());
    return;
  }
  // Pipes exist only when output is captured. The detached readers end when the child closes its
  // end of the pipe.
  if (has_handle) {
    const std::string prefix = child_prefix(id);
    asio::posix::stream_descriptor out(ctx.executor, started->stdout_fd);
    asio::posix::stream_descriptor err(ctx.executor, started->stderr_fd);
    asio::co_spawn(ctx.executor, read_child_stdout(std::move(out), prefix, id, ctx.health_tx, ctx.log_tx),
                   asio::detached);
    asio::co_spawn(ctx.executor, read_child_stderr(std::move(err), prefix, SupervisorLog::from(ctx)), asio::detached);
  }
  SupervisorLog::log(ctx, fmt::format("spawned endpoint {} ({} {}) pid Some({})", shown(id),
                                      shown(summary.format.value_or("?")),
                                      transport_word(summary), started->pid));
  // Replaces any entry of the id; wait_status is empty until reap_dead collects the child.
  tables.children[id] = ChildRecord{started->pid, std::nullopt};
}

// Ids present in summaries but missing from active are removed: their child is retired without
// restart, pending restarts are cancelled, and the summary is erased.
void reconcile(std::vector<ws::EndpointSummary> active, Tables& tables, bool has_handle, const Ctx& ctx) {
  std::set<std::string, std::less<>> ids;
  for (const auto& s : active) ids.insert(s.id);

  std::vector<std::string> removed;
  for (const auto& [id, summary] : tables.summaries) {
    if (!ids.contains(id)) removed.push_back(id);
  }
  for (const auto& id : removed) {
    if (auto it = tables.children.find(id); it != tables.children.end()) {
      const ChildRecord record = it->second;
      tables.children.erase(it);
      retire(tables, id, record, false, ctx);
    }
    bool ignored = false;
    cancel_restart_of(tables, id, ignored);
    tables.summaries.erase(id);
    SupervisorLog::log(ctx, fmt::format("stopped removed endpoint {}", shown(id)));
  }

  for (auto& row : active) {
    // A new id is spawned at once unless a process of the same id is still retiring; then it is
    // marked to start again once collected. Ids already known are not spawned again.
    if (!tables.summaries.contains(row.id) && !restart_after_retiring(tables, row.id)) {
      spawn_child(row, tables, has_handle, ctx);
    }
    std::string id = row.id;
    // The summary is stored even when the spawn failed, so a queued retry can still find it.
    tables.summaries.insert_or_assign(std::move(id), std::move(row));
  }
}

// Returns true when a child was found dead or a retiring one was collected with a restart. A
// WaitError counts as dead and is restarted like an exit. Example: restart_delay 5 s, a child
// found exited at t is due again at t+5 s.
bool reap_dead(Tables& tables, const Ctx& ctx) {
  std::vector<std::string> dead;
  for (auto& [id, record] : tables.children) {
    int status = 0;
    error_code error;
    if (record.wait_status) {
      dead.push_back(id);
      continue;
    }
    switch (look_at(record.pid, status, error)) {
      case Look::Running:
        break;
      case Look::Exited:
        record.wait_status = status;
        SupervisorLog::log(ctx, fmt::format("endpoint {} exited ({}); restarting in {}s", shown(id), describe_wait_status(status),
                                            seconds_text(ctx.timings.restart_delay)));
        dead.push_back(id);
        break;
      case Look::WaitError:
        SupervisorLog::log(ctx, fmt::format("wait error for {}: {}", shown(id), error.message()));
        dead.push_back(id);
        break;
    }
  }
  const auto now = Clock::now();
  const auto due = now + ctx.timings.restart_delay;
  for (auto& id : dead) {
    tables.children.erase(id);
    tables.restarts.emplace_back(std::move(id), due);
  }

  // Children on their way out.
  bool restart_due = false;
  // A retiring process is removed once it is no longer Running, with any restart due now. Until
  // then it stays, and it gets one SIGKILL when kill_at has passed.
  std::erase_if(tables.retiring, [&](Retiring& r) {
    int status = 0;
    error_code error;
    if (look_at(r.pid, status, error) == Look::Running) {
      if (!r.killed && now >= r.kill_at) {
        ::kill(r.pid, SIGKILL);
        r.killed = true;
        ++tables.killed;
        // Whatever the child had not written out by now is lost: said at level error.
        logging::error("supervisor", "endpoint {} (pid {}) still running {}s after SIGTERM; sent SIGKILL", shown(r.endpoint_id),
                      r.pid, seconds_text(ctx.timings.stop_grace));
      }
      return false;
    }
    if (r.restart) {
      tables.restarts.emplace_back(r.endpoint_id, now);
      restart_due = true;
    }
    return true;
  });
  return !dead.empty() || restart_due;
}

bool process_due_restarts(Tables& tables, bool has_handle, const Ctx& ctx) {
  const auto now = Clock::now();
  std::vector<std::string> due;
  // Entries whose time is at or before now are taken out, whatever their order in the list.
  std::erase_if(tables.restarts, [&](auto& r) {
    if (r.second > now) return false;
    due.push_back(std::move(r.first));
    return true;
  });
  bool started = false;
  for (const auto& id : due) {
    auto it = tables.summaries.find(id);
    // Skipped when the endpoint was removed, or when it is already running, for example after a
    // second restart entry for the same id.
    if (it == tables.summaries.end() || tables.children.contains(id)) continue;
    if (restart_after_retiring(tables, id)) continue;
    spawn_child(it->second, tables, has_handle, ctx);
    // True only if spawn_child recorded a child.
    started = started || tables.children.contains(id);
  }
  return started;
}

// The old child is retired with restart set; the new one starts only after the old is collected,
// through reap_dead and process_due_restarts.
bool restart_endpoint(std::string_view endpoint_id, Tables& tables, const Ctx& ctx) {
  auto it = tables.children.find(endpoint_id);
  if (it == tables.children.end()) {
    SupervisorLog::log(ctx, fmt::format("restart: no running child for endpoint {}", shown(endpoint_id)));
    return false;
  }
  const ChildRecord record = it->second;
  std::string id = it->first;
  tables.children.erase(it);
  SupervisorLog::log(ctx, fmt::format("restarting endpoint {}", shown(id)));
  retire(tables, std::move(id), record, true, ctx);
  return true;
}

// True when a child, a pending restart or a summary of the id was removed.
bool stop_endpoint(std::string_view endpoint_id, Tables& tables, const Ctx& ctx) {
  bool removed = false;
  if (auto it = tables.children.find(endpoint_id); it != tables.children.end()) {
    const ChildRecord record = it->second;
    std::string id = it->first;
    tables.children.erase(it);
    retire(tables, std::move(id), record, false, ctx);
    removed = true;
  }
  cancel_restart_of(tables, endpoint_id, removed);
  if (auto it = tables.summaries.find(endpoint_id); it != tables.summaries.end()) {
    tables.summaries.erase(it);
    removed = true;
  }
  if (removed) SupervisorLog::log(ctx, fmt::format("stopped endpoint {}", shown(endpoint_id)));
  return removed;
}

// Sends SIGTERM to each uncollected child; retiring processes already had theirs and are not
// signalled again. The tables are emptied first, then polling runs every shutdown_poll until all
// are collected, shutdown_limit passes, or the sleep returns false; the ones left get SIGKILL.
asio::awaitable<void> shutdown_children(Tables& tables, const Ctx& ctx, rt::CancellationToken hurry) {
  // Every process still to be collected: the children and those already on their way out
  // (which had their SIGTERM).
  struct Waiting {
    pid_t pid;
    std::string endpoint_id;
    bool exited = false;
  };
  std::vector<Waiting> waiting;
  for (auto& [id, record] : tables.children) {
    if (record.wait_status) continue;
    ::kill(record.pid, SIGTERM);
    logging::info("supervisor", "sent SIGTERM to endpoint {} (pid {})", shown(id), record.pid);
    waiting.push_back({record.pid, id});
  }
  for (const auto& r : tables.retiring) waiting.push_back({r.pid, r.endpoint_id});
  tables.children.clear();
  tables.retiring.clear();

  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  const auto deadline = Clock::now() + ctx.timings.shutdown_limit;
  auto collect = [&] {
    for (auto& w : waiting) {
      int status = 0;
      error_code error;
      if (!w.exited && look_at(w.pid, status, error) != Look::Running) w.exited = true;
    }
    std::erase_if(waiting, [](const Waiting& w) { return w.exited; });
  };
  for (;;) {
    if (Clock::now() >= deadline) break;
    collect();
    if (waiting.empty()) co_return;
    auto sleeping = rt::sleep_for(ctx.timings.shutdown_poll, hurry);
    // A false result from the sleep ends the wait at once and goes straight to SIGKILL.
    if (!co_await std::move(sleeping)) break;
  }
  // A child cut short may lose what it had not written out yet: said at level error, with
  // its endpoint.
  for (const auto& w : waiting) {
    ::kill(w.pid, SIGKILL);
    ++tables.killed;
    if (hurry.is_cancelled()) {
      logging::error("supervisor", "endpoint {} (pid {}) still running; sent SIGKILL", shown(w.endpoint_id), w.pid);
    } else {
      logging::error("supervisor", "endpoint {} (pid {}) still running {}s after SIGTERM; sent SIGKILL",
                     shown(w.endpoint_id), w.pid, seconds_text(ctx.timings.shutdown_limit));
    }
  }
  // A killed process ends at once; collect it so that none is left defunct (bounded).
  for (int pass = 0; pass < 50 && !waiting.empty(); ++pass) {
    collect();
    if (waiting.empty()) break;
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> read_child_stdout(asio::posix::stream_descriptor pipe, std::string prefix, std::string endpoint_id,
                                        std::optional<rt::Sender<HealthReport>> health_tx,
                                        std::optional<rt::BroadcastSender<std::string>> log_tx) {
  // A line is parsed as a health marker only when health_tx is present. A marker goes to the
  // health channel and not to the log; other lines are prefixed and broadcast, or dropped when
  // there is no log_tx.
  auto reading = read_lines(pipe, [&](std::string line) {
    if (health_tx) {
      if (auto health = handle::parse_health_marker(line)) {
        health_tx->send(HealthReport{endpoint_id, *health});
        return;
      }
    }
    if (log_tx) log_tx->send(prefix + line);
  });
  co_await std::move(reading);
}

asio::awaitable<void> read_child_stderr(asio::posix::stream_descriptor pipe, std::string prefix, SupervisorLog log) {
  // Every stderr line goes to the supervisor log with the endpoint prefix, without marker parsing.
  auto reading = read_lines(pipe, [&](std::string line) { log.emit(prefix + line); });
  co_await std::move(reading);
}

}  // namespace vorlent::supervisor
