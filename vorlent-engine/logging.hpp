// The process-wide diagnostic log: structured events with a level and a target,
// one level filter, and three outputs: the console, the debug sink (lines for
// the ingest broadcaster) and the daily rolling log file.
#pragma once

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broadcaster.hpp"
#include "log_writer.hpp"

namespace vorlent::config {
struct EndpointConfig;
}

namespace vorlent::logging {

enum class Level { Trace, Debug, Info, Warn, Error };

// The environment variable that holds the log filter.
inline constexpr std::string_view filter_env_var = "VORLENT_LOG";

// Records one event under `target` (a short name such as "ws", "queue", "bidi",
// or a module path), subject to the process's log filter. Never fails; before
// init_tracing() events go nowhere.
void event(Level level, std::string_view target, std::string_view message);

// Whether an event of `level` under `target` would be recorded now (callers use
// it to skip costly formatting).
bool enabled(Level level, std::string_view target);

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  event(Level::Trace, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  event(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  event(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  event(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  event(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}

// A level filter: a default level and per-target directives, written as
// comma-separated items, each a level ("info"), a target ("ws", meaning trace)
// or "target=level". Levels: off, error, warn, info, debug, trace (any case,
// or 0-5). A directive applies to every target that starts with its target
// text; the longest matching directive wins, the default level applies to the
// rest (off when no default is given).
class Filter {
 public:
  // Nothing when any item cannot be read (or no item is given).
  static std::optional<Filter> parse(std::string_view spec);
  // The filter of the log-filter variable; "info" when it is unset or unreadable.
  static Filter from_env();
  // "debug" when `debug` is set, else from_env().
  static Filter for_mode(bool debug);

  bool enabled(Level level, std::string_view target) const;

 private:
  // Most verbose level let through: 0 off, 1 error ... 5 trace.
  struct Directive {
    std::string target;
    int max;
  };
  int default_max_ = 0;
  std::vector<Directive> directives_;  // longest target first
};

// Sets up logging: the filter from the log-filter variable ("info" when unset or
// unreadable), console output on standard output (coloured unless NO_COLOR is
// set to a non-empty value), and the routing of library records written through
// spdlog into the same pipeline. Called once by the process entry.
// Console and file lines are written in batches by the line writer (at most 50 ms
// late); flush() (log_writer.hpp) writes what is pending.
void init_tracing();

// Appends the console line of an event recorded at `when` (UTC), as written without colours:
// "2024-05-01T10:00:00.123456Z warning queue: message\n".
void append_console_line(std::string& out, Level level, std::string_view target, std::string_view message,
                         std::chrono::system_clock::time_point when);

// Writes `text` as it is to standard output by a write of its own, under the console's
// lock and after every console line logged before it: it never lands inside a console
// line (a supervisor reads health markers line by line), and a console that falls behind
// drops ordinary lines, never this text (LineWriter::append_alone).
void write_console(std::string_view text);

// Whether the console uses colours: yes unless NO_COLOR is set to a non-empty
// value.
bool console_colours();

// The filter switch: "debug" when `debug`, else the filter of the log-filter
// variable again. Does nothing before init_tracing().
void reload_filter(bool debug);

// True for the program's own targets: module paths starting with
// "vorlent_engine" or "vorlent_app", and the short targets "ws", "net", "bidi",
// "queue", "backend", "connector", "supervisor", "client_mode".
bool is_our_target(std::string_view target);

// Writes lines to <folder>/<prefix>.<UTC date YYYY-MM-DD>, each line to the file of its own
// UTC date (a new file starts when the date changes). Appends, never truncates or deletes;
// files are created 0600. Write errors are ignored. Lines go through the line writer, which
// opens each day's file as it writes it: flush() before reading the file.
class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  DailyFileSink(std::filesystem::path folder, std::string prefix);
  ~DailyFileSink() override;

  // The file that a line stamped `when` goes to.
  std::filesystem::path path_for(std::chrono::system_clock::time_point when) const;

  // Opens today's file; false (with errno set) when it cannot be opened.
  bool open_now();

  // Writes `prefix`, `message` and a newline to the file of the date of `when`, as a record
  // with that payload would be written. Takes no lock shared with other threads while the
  // thread's previous line went to the same sink and date.
  void write_line(std::string_view prefix, std::string_view message, std::chrono::system_clock::time_point when);

 protected:
  // Writes the payload and a newline to the file of the record's date.
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  class DayFile;
  // The destination of the lines of `date`: the current day's, or a new one when the date
  // differs from the last one asked for.
  std::shared_ptr<DayFile> file_for(std::string_view date);

  const std::uint64_t id_;  // tells this sink from earlier ones in threads' caches
  std::filesystem::path folder_;
  std::string prefix_;
  std::mutex day_mutex_;  // guards date_ and file_
  std::string date_;
  std::shared_ptr<DayFile> file_;
};

// Installs (or replaces) the daily rolling file <data_dir>/logs/<prefix>.<date>.
// The folder is created when missing (0700). A prefix that could leave the
// folder (empty, a separator, "..") is refused; then, as when the folder or
// file cannot be made, the previous file stays in use.
void set_log_file(std::string_view prefix);

// Installs (or replaces) the sink that forwards debug lines of the program's
// targets to the broadcaster, for an endpoint process or the connector
// supervisor. A null broadcaster installs nothing.
void set_endpoint_log_sink(broadcaster::SharedBroadcaster broadcaster, std::string_view endpoint_id);
void set_connector_log_sink(broadcaster::SharedBroadcaster broadcaster, std::string_view connector_id);

// Pushes "{level} {message}" to the installed sink's broadcaster; nothing when
// no sink is installed.
void broadcast_line(std::string_view level, std::string_view message);

// The per-endpoint line logger that the protocol components of a served
// endpoint write through. Each call makes one line:
//   "{time} TCP {format}->{port} |[ {LEVEL:<8} |] {message} | [client={}] [session_id={}] [request_id={}]"
// and sends it to the structured log (level info, target "connector"), to the
// endpoint's own daily file when the configuration asks for persistent logging,
// and to the broadcaster when the logger has one. Lines about a peer that the
// configuration's ignore list names go nowhere. Shared by all of an endpoint's
// tasks; never fails towards the caller.
class Logger {
 public:
  Logger() = default;
  // A logger that also pushes each line to the endpoint process's broadcaster.
  explicit Logger(broadcaster::SharedBroadcaster broadcaster) : broadcaster_(std::move(broadcaster)) {}

  // `data`: the message (raw analyzer bytes or UTF-8 text); `level`: a lower-case
  // word ("info", "debug", "warn", "warning", "error", "received", "sent") or
  // empty for no level column; `client`: the peer ("10.0.0.7:5000",
  // "[::1]:5000", "serial:/dev/ttyUSB0").
  void log(const config::EndpointConfig& config, std::string_view data, std::string_view level,
           std::optional<std::string_view> client = std::nullopt,
           std::optional<std::string_view> session_id = std::nullopt,
           std::optional<std::string_view> request_id = std::nullopt) const;

  // The line that log() writes for the local time `now`.
  static std::string format_line(const config::EndpointConfig& config, std::string_view data,
                                 std::string_view level, std::optional<std::string_view> client,
                                 std::optional<std::string_view> session_id,
                                 std::optional<std::string_view> request_id,
                                 std::chrono::system_clock::time_point now);

  // The endpoint's file for the local date of `now`:
  // <persistent_log_file_path or "log">/tcp_server_{id}_{YYYY-MM-DD}.log;
  // nothing when the id could leave that folder.
  static std::optional<std::filesystem::path> persistent_file(const config::EndpointConfig& config,
                                                              std::chrono::system_clock::time_point now);

  // The line-writer destination of that file, shared by every line of that endpoint and day.
  // Once the next day's is in use, the day before is retired (its writer thread ends).
  static std::shared_ptr<Destination> persistent_destination(const config::EndpointConfig& config,
                                                             std::chrono::system_clock::time_point now);

  const broadcaster::SharedBroadcaster& broadcaster() const { return broadcaster_; }

 private:
  broadcaster::SharedBroadcaster broadcaster_;
};

}  // namespace vorlent::logging
