// Process entry of the vorlent executable: logging, adoption of legacy files,
// the command line, the async runtime and the headless road.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "blocking.hpp"
#include "cli.hpp"
#ifndef VORLENT_LEAN
#include "dicom/install.hpp"
#endif
#include "error.hpp"
#ifdef VORLENT_DESKTOP
#include "gui/window.hpp"
#endif
#include "headless.hpp"
#include "logging.hpp"
#include "paths.hpp"
#include "programs.hpp"
#include "supervisor/loop.hpp"
#include "rt/workers.hpp"

namespace {

std::terminate_handler g_previous_terminate = nullptr;

using vorlent::ErrorChain;
using vorlent::app::headless::RunResult;

int report(const ErrorChain& error) {
  const std::string text = error.report() + "\n";
  vorlent::logging::flush_before_exit();
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return 1;
}

// Runs the headless entry on the runtime (one worker thread per core, each with its own
// io_context; the entry and the process-wide tasks run on the first, TCP connections are
// spread over all) and blocks until it ends; then stops the runtime (tasks still running are
// dropped; the endpoints have let their connections end by then).
RunResult run_headless(vorlent::app::Cli cli) {
  vorlent::rt::Workers workers(vorlent::rt::usable_cores());
  // DICOM endpoints, the supervisor's C-ECHO of its DICOM children and the cloud's DICOM
  // instructions.
#ifndef VORLENT_LEAN
  vorlent::dicom::install(workers.context(0).get_executor());
#endif
  auto done = boost::asio::co_spawn(workers.context(0), vorlent::app::headless::run(std::move(cli)),
                                    boost::asio::use_future);
  vorlent::rt::set_process_workers(&workers);
  workers.start();

  RunResult result;
  try {
    result = done.get();
  } catch (const std::exception& e) {
    result = ErrorChain{std::string("headless run failed: ") + e.what(), {}};
  }
  // Instructions still running end now, removing their staging files.
#ifndef VORLENT_LEAN
  vorlent::dicom::stop_instructions();
#endif
  workers.stop();
  vorlent::rt::set_process_workers(nullptr);
  // Work still on the blocking pool (a queue append) ends before the runtime it reports
  // to is destroyed.
  vorlent::blocking::join();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  // Log lines reach a pipe (container logs, a supervisor) line by line.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A write to a pipe or socket whose reader has gone fails with an error for the writer to
  // handle (a log line is then lost); it never ends the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A supervisor's child leads a process group of its own, in the background of a terminal
  // the supervisor may run in: its log lines go out even when the terminal stops background
  // writers.
  if (std::getenv("VORLENT_SUPERVISOR_PID") != nullptr) std::signal(SIGTTOU, SIG_IGN);

  vorlent::logging::init_tracing();
  // Log lines are written in batches: whatever is pending goes out before the process ends,
  // by returning from main, by exit() or by a fatal error (to the console only as far as it
  // takes them within a short limit: a console nobody reads never holds up an exit).
  std::atexit([] { vorlent::logging::flush_before_exit(); });
  g_previous_terminate = std::set_terminate([] {
    vorlent::logging::flush_before_exit();
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
  });
  vorlent::paths::migrate_legacy();
  auto cli = vorlent::app::Cli::parse(argc, argv);

#ifdef VORLENT_LEAN
  // This executable carries no DICOM services: a run that may need them (all but a local
  // endpoint of another format) becomes vorlent-full, in this same process, before it does
  // anything else. A local HL7 or ASTM endpoint so never maps the DICOM toolkit.
  if (cli.may_need_dicom()) {
    const std::string full = vorlent::app::companion_program("vorlent-full").string();
    vorlent::logging::flush_before_exit();
    ::execv(full.c_str(), argv);
    return report(ErrorChain{"cannot run " + full + ": " + std::strerror(errno), {}});
  }
#endif

  if (!cli.subcommand && !cli.headless) {
#ifdef VORLENT_DESKTOP
    // The desktop road: the window starts connector supervisors in this process; their
    // endpoint children run the headless executable.
    int gtk_argc = 1;
    char** gtk_argv = argv;
    const int status = vorlent::gui::run_window(
        gtk_argc, gtk_argv,
        [](boost::asio::any_io_executor ex, vorlent::config::RuntimeConfig config, std::string connector_id) {
          // The window's supervisor health-checks DICOM children and carries out the cloud's
          // DICOM instructions on its own link.
          vorlent::dicom::install(ex);
          vorlent::supervisor::SupervisorOptions options;
          options.child_program = vorlent::app::companion_program("vorlent").string();
          return vorlent::supervisor::start(ex, std::move(config), std::move(connector_id), std::move(options));
        });
    vorlent::logging::flush_before_exit();
    return status;
#else
    // The window lives in vorlent-desktop, so that headless processes never load the GUI
    // toolkit.
    const std::string desktop = vorlent::app::companion_program("vorlent-desktop").string();
    vorlent::logging::flush_before_exit();
    ::execv(desktop.c_str(), argv);
    return report(ErrorChain{"could not open the window: cannot run " + desktop + ": " + std::strerror(errno), {}});
#endif
  }

  auto result = run_headless(std::move(cli));
  if (!result) return report(result.error());
  vorlent::logging::flush_before_exit();
  return 0;
}
