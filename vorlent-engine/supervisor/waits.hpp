// Waits shared by the engine's long-lived tasks: a pause that ends early on cancellation,
// and the waits for the signals that stop a run.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rt/cancel.hpp"

namespace vorlent::supervisor {

enum class SleepOutcome { Cancelled, Elapsed };

// Sleeps for `duration` unless `token` is cancelled first, and says which came first.
boost::asio::awaitable<SleepOutcome> sleep_until_cancelled(rt::CancellationToken token,
                                                           std::chrono::steady_clock::duration duration);

// Completes when the process receives SIGTERM or SIGINT (fresh watches on each call). When
// SIGTERM cannot be watched it waits for SIGINT alone; when SIGINT cannot be watched it
// completes at once, so the caller shuts down.
boost::asio::awaitable<void> wait_for_shutdown_signal();

// Keeps SIGTERM, SIGINT and SIGHUP handled (and then ignored) until the process exits, once
// the run that watched them has let go: a signal that arrives while the process finishes its
// stop (its last log lines, the runtime's end) no longer kills it by the default action.
// Call it after the run's own watch is in place, never before (a signal in between would
// be swallowed). For the headless process only: the window keeps its default handling.
void hold_shutdown_signals_until_exit();

// What a run makes of the signals after the first: one that comes within `same_stop` of the
// first is the same stop (one keypress seen twice, two managers signalling at once) and only
// logged; a later one is the sign that the user does not want to wait, logged as "signal {}
// during shutdown; {later}". Both lines go under `target`. Both are timed when the signal
// arrives, whatever the process's workers are doing.
struct FurtherSignals {
  std::chrono::steady_clock::duration same_stop = std::chrono::seconds(2);
  std::string target = "supervisor";
  std::string later = "stopping the children at once";
  // Run with the later signal's number on the thread that takes the signals, right after its
  // line (a run that ends the process at once does it here, however busy its workers are).
  std::function<void(int)> on_later;
};

// Which signals stop a run: SIGTERM and SIGINT (Ctrl-C), and in a headless process SIGHUP as
// well (the terminal or session that started it closed; the kernel also sends it, with
// SIGCONT, to a process group that lost its parent while one of its members was stopped).
enum class StopSignals { TermAndInt, TermIntAndHup };

// The stop signals taken over for a whole run: a delivery is kept from the moment of
// construction until the run looks, however long it is busy elsewhere (a connect attempt,
// a fetch, a pause). The signals are taken on a thread of their own: the tokens fire as a
// signal arrives, even while every worker of the process is busy. When SIGINT cannot be
// watched it counts as delivered at once. Further signals are told apart as `further` says;
// without it they are held and never acted on (the run drains whatever comes).
class ShutdownSignals {
 public:
  explicit ShutdownSignals(std::optional<FurtherSignals> further = FurtherSignals{},
                           StopSignals which = StopSignals::TermAndInt);
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // Whether a stop signal has arrived.
  bool received() const { return received_.is_cancelled(); }
  // Completes once one has arrived (at once when one already did).
  boost::asio::awaitable<void> wait() const { return received_.cancelled(); }
  // The token that fires with the first delivery (on the signal thread).
  const rt::CancellationToken& token() const { return received_; }
  // The token that fires with a further delivery `same_stop` or more after the first.
  const rt::CancellationToken& again() const { return again_; }
  // The number of the signal that fired `again` (0 before it fired).
  int again_signal() const;

 private:
  struct State;
  static void arm(const std::shared_ptr<State>& state);
  rt::CancellationToken received_;
  rt::CancellationToken again_;
  std::shared_ptr<State> state_;  // shared with the pending wait
};

}  // namespace vorlent::supervisor
