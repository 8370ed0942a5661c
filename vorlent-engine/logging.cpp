#include "logging.hpp"

#include "config/endpoint.hpp"
#include "ids.hpp"
#include "log_writer.hpp"
#include "paths.hpp"
#include "protocol/ascii.hpp"

#include <spdlog/details/os.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ansicolor_sink-inl.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <shared_mutex>
#include <system_error>

namespace vorlent::logging {

namespace fs = std::filesystem;

namespace {

// Lines are formatted into per-thread buffers; one that grew beyond this is given back.
constexpr std::size_t kKeptLineCapacity = 64 * 1024;

int verbosity(Level level) {
  switch (level) {
    case Level::Error: return 1;
    case Level::Warn: return 2;
    case Level::Info: return 3;
    case Level::Debug: return 4;
    case Level::Trace: return 5;
  }
  return 5;
}

std::optional<int> parse_level(std::string_view word) {
  std::string lower;
  for (char c : word) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  static constexpr std::pair<std::string_view, int> names[] = {
      {"off", 0},   {"error", 1}, {"warn", 2},  {"info", 3}, {"debug", 4}, {"trace", 5},
      {"0", 0},     {"1", 1},     {"2", 2},     {"3", 3},    {"4", 4},     {"5", 5},
  };
  for (const auto& [name, v] : names) {
    if (lower == name) return v;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  return !t.empty() && t.find_first_of("[]{}=\" \t") == std::string_view::npos;
}

spdlog::level::level_enum spdlog_level(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

Level our_level(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    default: return Level::Error;
  }
}

// What set_endpoint_log_sink / set_connector_log_sink installed.
struct BroadcastSink {
  enum class Owner { Endpoint, Connector };
  Owner owner;
  std::string id;
  broadcaster::SharedBroadcaster broadcaster;
};

// The lock of the console: held for each whole console line and each raw write
// (write_console), so that nothing is spliced into a line that goes out in several writes.
struct ConsoleLock {
  using mutex_t = std::mutex;
  static mutex_t& mutex() {
    static mutex_t* m = new mutex_t();
    return *m;
  }
};
using ConsoleSink = spdlog::sinks::ansicolor_stdout_sink<ConsoleLock>;

// Process-wide logging state. Never destroyed, so that events logged while
// the process exits still find it.
struct State {
  std::atomic<bool> initialised{false};
  std::shared_mutex filter_mutex;
  Filter filter = Filter::from_env();
  // Counts the changes of `filter` and `log_file`: a thread keeps its own copy of each and
  // takes it again only when the count moved, so that no line takes a process-wide lock.
  std::atomic<std::uint64_t> filter_generation{0};
  std::atomic<std::uint64_t> log_file_generation{0};
  std::shared_ptr<spdlog::logger> console;
  // The console writes through the line writer without colours: events format their lines
  // themselves (append_console_line) instead of going through spdlog.
  bool plain_console = false;
  std::atomic<std::shared_ptr<DailyFileSink>> log_file;
  std::atomic<std::shared_ptr<const BroadcastSink>> debug_sink;
};

State& state() {
  static State* s = new State();
  return *s;
}

// Records that libraries write through spdlog's default logger go through the
// same filter and outputs, under the logger's name as their target.
class ForwardSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    event(our_level(msg.level), target.empty() ? "spdlog" : target,
          std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

// Standard output as a line-writer destination (never closed).
const std::shared_ptr<Destination>& console_destination() {
  static const auto* console = new std::shared_ptr<Destination>(std::make_shared<FdDestination>(STDOUT_FILENO, false));
  return *console;
}

// A stdio stream whose bytes go to the line writer for standard output: the console sink
// formats (and colours) each line as before and flushes it into the writer's batch.
FILE* console_stream() {
  cookie_io_functions_t io{};
  io.write = [](void*, const char* data, std::size_t size) -> ssize_t {
    line_writer().append(console_destination(), std::string_view(data, size));
    return static_cast<ssize_t>(size);
  };
  FILE* stream = ::fopencookie(nullptr, "w", io);
  if (stream != nullptr) std::setvbuf(stream, nullptr, _IOFBF, 1 << 16);
  return stream;
}

std::string utc_date(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// `seconds` since the epoch broken down by `Convert` (UTC or local) and written as
// `Format`, worked out once a second per thread.
template <std::tm* (*Convert)(const std::time_t*, std::tm*), const char* Format>
std::string_view cached_time_text(std::time_t seconds) {
  thread_local std::time_t cached_at = -1;
  thread_local char text[16] = {};
  if (seconds != cached_at) {
    std::tm tm{};
    Convert(&seconds, &tm);
    std::strftime(text, sizeof text, Format, &tm);
    cached_at = seconds;
  }
  return text;
}

constexpr char kDateFormat[] = "%Y-%m-%d";
constexpr char kClockFormat[] = "%H:%M:%S";

// utc_date, worked out once a second per thread.
std::string_view utc_date_text(std::chrono::system_clock::time_point when) {
  return cached_time_text<::gmtime_r, kDateFormat>(std::chrono::system_clock::to_time_t(when));
}

void install_sink(BroadcastSink::Owner owner, broadcaster::SharedBroadcaster b, std::string_view id) {
  if (!b) return;
  auto sink = std::make_shared<const BroadcastSink>(BroadcastSink{owner, std::string(id), std::move(b)});
  state().debug_sink.store(std::move(sink));
}

}  // namespace

// ---- filter ---------------------------------------------------------------

std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter f;
  bool any = false;
  std::optional<int> default_max;
  while (true) {
    std::size_t comma = spec.find(',');
    std::string_view item = trim(spec.substr(0, comma));
    if (!item.empty()) {
      any = true;
      std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        if (auto lvl = parse_level(item)) {
          default_max = *lvl;
        } else if (valid_target(item)) {
          f.directives_.push_back({std::string(item), 5});
        } else {
          return std::nullopt;
        }
      } else {
        std::string_view target = trim(item.substr(0, eq));
        auto lvl = parse_level(trim(item.substr(eq + 1)));
        if (!lvl || !valid_target(target)) return std::nullopt;
        f.directives_.push_back({std::string(target), *lvl});
      }
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  f.default_max_ = default_max.value_or(0);
  // Longest target first; of equal targets the later directive wins.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  std::vector<Directive> unique;
  for (auto it = f.directives_.rbegin(); it != f.directives_.rend(); ++it) {
    bool seen = false;
    for (const auto& u : unique) seen = seen || u.target == it->target;
    if (!seen) unique.push_back(*it);
  }
  std::stable_sort(unique.begin(), unique.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  f.directives_ = std::move(unique);
  return f;
}

Filter Filter::from_env() {
  const char* v = std::getenv(std::string(filter_env_var).c_str());
  if (v != nullptr) {
    if (auto f = parse(v)) return *f;
  }
  return *parse("info");
}

Filter Filter::for_mode(bool debug) { return debug ? *parse("debug") : from_env(); }

bool Filter::enabled(Level level, std::string_view target) const {
  int v = verbosity(level);
  for (const auto& d : directives_) {
    if (target.substr(0, d.target.size()) == d.target) return v <= d.max;
  }
  return v <= default_max_;
}

// ---- set-up ---------------------------------------------------------------

void init_tracing() {
  State& s = state();
  {
    std::unique_lock lock(s.filter_mutex);
    s.filter = Filter::from_env();
    s.filter_generation.fetch_add(1, std::memory_order_release);
  }
  if (s.initialised.exchange(true)) return;

  // Colours as spdlog's own console sink decides them: on a colour terminal only.
  const bool colours = console_colours() && spdlog::details::os::in_terminal(stdout) &&
                       spdlog::details::os::is_color_terminal();
  FILE* stream = console_stream();
  std::shared_ptr<spdlog::sinks::sink> console_sink;
  if (stream != nullptr) {
    console_sink = std::make_shared<spdlog::sinks::ansicolor_sink<ConsoleLock>>(
        stream, colours ? spdlog::color_mode::always : spdlog::color_mode::never);
  } else {
    console_sink = std::make_shared<ConsoleSink>(
        colours ? spdlog::color_mode::always : spdlog::color_mode::never);
  }
  s.plain_console = stream != nullptr && !colours;
  s.console = std::make_shared<spdlog::logger>("console", std::move(console_sink));
  s.console->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %v", spdlog::pattern_time_type::utc);
  s.console->set_level(spdlog::level::trace);

  auto forward = std::make_shared<spdlog::logger>("", std::make_shared<ForwardSink>());
  forward->set_level(spdlog::level::trace);
  spdlog::set_default_logger(std::move(forward));
}

void append_console_line(std::string& out, Level level, std::string_view target, std::string_view message,
                         std::chrono::system_clock::time_point when) {
  // "%Y-%m-%dT%H:%M:%S.%fZ %l %v" in UTC, the date and time worked out once a second per thread.
  thread_local std::time_t cached_at = -1;
  thread_local char stamp[32] = {};
  const auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch());
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  if (t != cached_at) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    cached_at = t;
  }
  auto micros = since_epoch.count() % 1000000;
  if (micros < 0) micros += 1000000;
  out.append(stamp);
  char fraction[8] = {'.', '0', '0', '0', '0', '0', '0', 'Z'};
  for (int i = 6; i >= 1; --i) {
    fraction[i] = static_cast<char>('0' + micros % 10);
    micros /= 10;
  }
  out.append(fraction, sizeof fraction);
  out.push_back(' ');
  const auto name = spdlog::level::to_string_view(spdlog_level(level));
  out.append(name.data(), name.size());
  out.push_back(' ');
  out.append(target);
  out.append(": ");
  out.append(message);
  out.push_back('\n');
}

void write_console(std::string_view text) {
  // Under the console's lock: a console line reaches the writer whole (in one or more pieces)
  // before or after this text, never around it.
  std::lock_guard lock(ConsoleLock::mutex());
  line_writer().append_alone(console_destination(), text);
}

bool console_colours() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color == nullptr || no_color[0] == '\0';
}

void reload_filter(bool debug) {
  State& s = state();
  if (!s.initialised.load()) return;
  Filter f = Filter::for_mode(debug);
  std::unique_lock lock(s.filter_mutex);
  s.filter = std::move(f);
  s.filter_generation.fetch_add(1, std::memory_order_release);
}

bool is_our_target(std::string_view target) {
  if (target.starts_with("vorlent_engine") || target.starts_with("vorlent_app")) return true;
  static constexpr std::string_view shorts[] = {"ws",        "net",       "bidi",       "queue",
                                                "backend",   "connector", "supervisor", "client_mode"};
  for (auto s : shorts) {
    if (target == s) return true;
  }
  return false;
}

bool enabled(Level level, std::string_view target) {
  State& s = state();
  if (!s.initialised.load(std::memory_order_acquire)) return false;
  // This thread's copy of the filter, taken again after each change.
  thread_local std::uint64_t seen = UINT64_MAX;
  thread_local Filter filter;
  if (s.filter_generation.load(std::memory_order_acquire) != seen) {
    std::shared_lock lock(s.filter_mutex);
    filter = s.filter;
    seen = s.filter_generation.load(std::memory_order_relaxed);
  }
  return filter.enabled(level, target);
}

namespace {

// Writes an event that passed the filter and whose message is valid UTF-8.
void emit(Level level, std::string_view target, std::string_view message);

}  // namespace

void event(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  // Log output is UTF-8: a message holding other bytes (analyzer text) is
  // read as Latin-1.
  if (!protocol::ascii::is_valid_utf8(message)) {
    const std::string converted = protocol::ascii::latin1_to_utf8(message);
    emit(level, target, converted);
  } else {
    emit(level, target, message);
  }
}

namespace {

void emit(Level level, std::string_view target, std::string_view message) {
  State& s = state();

  // Console: every event that passes the filter.
  if (s.plain_console) {
    // Without colours the line is formatted here, into this thread's buffer, as the console
    // sink's pattern would format it.
    thread_local std::string text;
    text.clear();
    append_console_line(text, level, target, message, std::chrono::system_clock::now());
    // The line reaches the writer whole, in its place among the console's lines and texts.
    line_writer().append(console_destination(), text);
    if (text.capacity() > kKeptLineCapacity) std::string().swap(text);
  } else if (s.console) {
    s.console->log(spdlog_level(level), "{}: {}", target, message);
  }
  if (!is_our_target(target) || message.empty()) return;

  // Debug sink: debug and trace lines of the program's targets.
  if (level == Level::Debug || level == Level::Trace) {
    if (auto sink = s.debug_sink.load()) {
      sink->broadcaster->push(fmt::format("DEBUG {}: {}", target, message));
    }
  }

  // Daily file: the message with a level prefix (none for info). This thread's handle of the
  // installed file, taken again after each change.
  thread_local std::uint64_t file_seen = UINT64_MAX;
  thread_local std::shared_ptr<DailyFileSink> installed;
  if (const auto generation = s.log_file_generation.load(std::memory_order_acquire); generation != file_seen) {
    installed = s.log_file.load();
    file_seen = generation;
  }
  if (const auto& file = installed) {
    std::string_view prefix;
    switch (level) {
      case Level::Trace: prefix = "[TRACE] "; break;
      case Level::Debug: prefix = "[DEBUG] "; break;
      case Level::Info: prefix = ""; break;
      case Level::Warn: prefix = "[WARN] "; break;
      case Level::Error: prefix = "[ERROR] "; break;
    }
    file->write_line(prefix, message, std::chrono::system_clock::now());
  }
}

}  // namespace

// ---- daily file -----------------------------------------------------------

namespace {
std::atomic<std::uint64_t> next_sink_id{1};
}  // namespace

// One day's file, opened by its first write (or by open_now) and kept open while lines may
// still come for it; a write finding it unopened tries again.
class DailyFileSink::DayFile final : public Destination {
 public:
  DayFile(fs::path path, std::string date) : path_(std::move(path)), date_(std::move(date)) {}
  ~DayFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  DayFile(const DayFile&) = delete;
  DayFile& operator=(const DayFile&) = delete;

  bool open() {
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    return fd_ >= 0;
  }
  void write(std::string_view bytes) override {
    if (open()) FdDestination(fd_, false).write(bytes);
  }
  void write(const std::string_view* pieces, std::size_t count) override {
    if (open()) FdDestination(fd_, false).write(pieces, count);
  }

  const std::string& date() const { return date_; }

  // The file of the day before, while this one is the sink's current file (under the sink's
  // day lock): a line of that day handed over late still goes to the one destination of its
  // day, behind the lines of that day before it.
  std::shared_ptr<DayFile> previous;

 private:
  fs::path path_;
  std::string date_;
  int fd_ = -1;
};

DailyFileSink::DailyFileSink(fs::path folder, std::string prefix)
    : id_(next_sink_id.fetch_add(1)), folder_(std::move(folder)), prefix_(std::move(prefix)) {}

DailyFileSink::~DailyFileSink() = default;

fs::path DailyFileSink::path_for(std::chrono::system_clock::time_point when) const {
  return folder_ / (prefix_ + "." + utc_date(when));
}

bool DailyFileSink::open_now() { return file_for(utc_date(std::chrono::system_clock::now()))->open(); }

std::shared_ptr<DailyFileSink::DayFile> DailyFileSink::file_for(std::string_view date) {
  std::lock_guard lock(day_mutex_);
  if (file_ && date == date_) return file_;
  // One destination per day, so that the writer keeps the day's lines in the order they came
  // from every thread: a line stamped before midnight and handed over after it goes to the
  // day file the other lines of its day went to, and leaves the current one in place.
  if (file_ && file_->previous && file_->previous->date() == date) return file_->previous;
  // Lines still queued for the previous day's file keep it open until they are written.
  auto next = std::make_shared<DayFile>(folder_ / (prefix_ + "." + std::string(date)), std::string(date));
  if (file_) {
    file_->previous.reset();
    // Its thread ends once it has written what it holds (a late line starts one again).
    file_->retire();
    next->previous = std::move(file_);
  }
  file_ = std::move(next);
  date_ = date;
  return file_;
}

void DailyFileSink::write_line(std::string_view prefix, std::string_view message,
                               std::chrono::system_clock::time_point when) {
  thread_local std::string line;
  line.clear();
  line.append(prefix);
  line.append(message);
  line.push_back('\n');
  // The day's file this thread wrote its last line to, kept while the sink and date stay.
  struct LastFile {
    std::uint64_t sink = 0;
    char date[16] = {};
    std::shared_ptr<Destination> file;
  };
  thread_local LastFile last;
  const std::string_view date = utc_date_text(when);
  if (last.sink != id_ || date != std::string_view(last.date) || date.size() >= sizeof last.date) {
    last.file = file_for(date);
    last.sink = id_;
    const std::size_t n = std::min(date.size(), sizeof last.date - 1);
    std::memcpy(last.date, date.data(), n);
    last.date[n] = '\0';
  }
  line_writer().append(last.file, line);
  if (line.capacity() > kKeptLineCapacity) std::string().swap(line);
}

void DailyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  std::string line;
  line.reserve(msg.payload.size() + 1);
  line.append(msg.payload.data(), msg.payload.size());
  line.push_back('\n');
  line_writer().append(file_for(utc_date(msg.time)), line);
}

void set_log_file(std::string_view prefix) {
  if (!ids::is_safe_id(prefix)) {
    warn("vorlent_engine::logging", "refusing log file prefix {:?}: not a plain file name",
         std::string(prefix));
    return;
  }
  fs::path folder = paths::data_dir() / "logs";
  if (paths::create_private_dirs(folder)) return;
  auto sink = std::make_shared<DailyFileSink>(folder, std::string(prefix));
  if (!sink->open_now()) {
    warn("vorlent_engine::logging", "could not open log file {}: {}",
         sink->path_for(std::chrono::system_clock::now()).string(),
         std::error_code(errno, std::generic_category()).message());
    return;
  }
  state().log_file.store(std::move(sink));
  state().log_file_generation.fetch_add(1, std::memory_order_release);
}

// ---- broadcast ------------------------------------------------------------

void set_endpoint_log_sink(broadcaster::SharedBroadcaster b, std::string_view endpoint_id) {
  install_sink(BroadcastSink::Owner::Endpoint, std::move(b), endpoint_id);
}

void set_connector_log_sink(broadcaster::SharedBroadcaster b, std::string_view connector_id) {
  install_sink(BroadcastSink::Owner::Connector, std::move(b), connector_id);
}

void broadcast_line(std::string_view level, std::string_view message) {
  if (auto sink = state().debug_sink.load()) {
    sink->broadcaster->push(fmt::format("{} {}", level, message));
  }
}

// ---- endpoint line logger -------------------------------------------------

namespace {

std::tm local_tm(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

// The endpoint file `path` as a line-writer destination: one per endpoint and folder (`key`)
// and day, while in use. Once the next day's file is in use, the day before is retired (its
// thread ends once it has written what it was given); a late line of that day still goes to
// it, behind the others of its day.
std::shared_ptr<Destination> day_destination(const fs::path& key, const fs::path& path) {
  struct Days {
    fs::path path;
    std::shared_ptr<Destination> file;
    fs::path previous_path;
    std::shared_ptr<Destination> previous;
  };
  static std::mutex mutex;
  static auto* files = new std::map<fs::path, Days>();
  std::lock_guard lock(mutex);
  if (files->size() >= 64 && files->find(key) == files->end()) files->clear();
  Days& days = (*files)[key];
  if (days.file && days.path == path) return days.file;
  if (days.previous && days.previous_path == path) return days.previous;
  auto file = std::make_shared<AppendFileDestination>(path);
  if (days.previous) days.previous->retire();
  if (days.file) days.file->retire();
  days.previous = std::move(days.file);
  days.previous_path = std::move(days.path);
  days.file = file;
  days.path = path;
  return file;
}

// The destination of `config`'s endpoint file for the local date of `now` (null when there is
// none), from this thread's few last ones: no lock and no allocation while the endpoint and the
// date stay.
const std::shared_ptr<Destination>& endpoint_destination(const config::EndpointConfig& config,
                                                         std::chrono::system_clock::time_point now) {
  struct Known {
    std::string id;
    std::optional<std::string> folder;
    char date[16] = {};
    std::shared_ptr<Destination> file;
  };
  constexpr std::size_t kKnown = 4;
  thread_local Known known[kKnown];
  thread_local std::size_t next = 0;
  const std::string_view date = cached_time_text<::localtime_r, kDateFormat>(std::chrono::system_clock::to_time_t(now));
  for (const Known& k : known) {
    if (k.id == config.id && k.folder == config.persistent_log_file_path && date == std::string_view(k.date)) {
      return k.file;
    }
  }
  Known& k = known[next];
  next = (next + 1) % kKnown;
  const auto path = Logger::persistent_file(config, now);
  k.file = path ? day_destination(path->parent_path() / ("tcp_server_" + config.id), *path) : nullptr;
  k.id = config.id;
  k.folder = config.persistent_log_file_path;
  const std::size_t n = std::min(date.size(), sizeof k.date - 1);
  std::memcpy(k.date, date.data(), n);
  k.date[n] = '\0';
  return k.file;
}

// Appends the log text of a piece of a line: UTF-8 kept, other bytes read as Latin-1,
// control characters by name (so no piece can break the line). The same text as
// formatted_logs(log_text(bytes)), written in place.
void append_rendered(std::string& out, std::string_view bytes) {
  const bool latin1 = !protocol::ascii::is_valid_utf8(bytes);
  // Eight bytes at a time: a word none of whose bytes is below 0x20 (nor, for Latin-1 text,
  // 0x80 or above) is copied as it is.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const auto plain_word = [latin1](std::uint64_t w) {
    const bool control = ((w - kOnes * 0x20) & ~w & kHighs) != 0;
    return !control && !(latin1 && (w & kHighs) != 0);
  };
  std::size_t i = 0;
  while (i < bytes.size()) {
    // A run of bytes copied as they are: printable ASCII (and NUL), or any byte of valid UTF-8
    // other than the named controls.
    std::size_t run = i;
    while (run + 8 <= bytes.size()) {
      std::uint64_t w;
      std::memcpy(&w, bytes.data() + run, 8);
      if (!plain_word(w)) break;
      run += 8;
    }
    while (run < bytes.size()) {
      const auto b = static_cast<unsigned char>(bytes[run]);
      if ((b >= 0x01 && b <= 0x1F) || (latin1 && b >= 0x80)) break;
      ++run;
    }
    out.append(bytes.data() + i, run - i);
    if (run == bytes.size()) break;
    const auto b = static_cast<unsigned char>(bytes[run]);
    if (b < 0x80) {
      out.append(protocol::ascii::control_name(b));
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
    i = run + 1;
  }
}

void append_or_empty(std::string& out, std::optional<std::string_view> text) {
  if (!text || text->empty()) {
    out.append("empty");
  } else {
    append_rendered(out, *text);
  }
}

// The local wall clock "HH:MM:SS" of `seconds` since the epoch, worked out once a second per
// thread.
std::string_view local_clock(std::time_t seconds) { return cached_time_text<::localtime_r, kClockFormat>(seconds); }

// The whole line of Logger::log appended to `out`.
void append_line(std::string& out, const config::EndpointConfig& config, std::string_view data,
                 std::string_view level, std::optional<std::string_view> client,
                 std::optional<std::string_view> session_id, std::optional<std::string_view> request_id,
                 std::chrono::system_clock::time_point now) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  auto ms = since_epoch % 1000;
  if (ms < 0) ms += 1000;
  out.append(local_clock(std::chrono::system_clock::to_time_t(now)));
  out.push_back('.');
  out.push_back(static_cast<char>('0' + ms / 100));
  out.push_back(static_cast<char>('0' + ms / 10 % 10));
  out.push_back(static_cast<char>('0' + ms % 10));
  out.append(" TCP ");
  append_rendered(out, config.format);
  out.append("->");
  fmt::format_to(std::back_inserter(out), "{}", config.receiving_tcp_server_port);
  out.append(" |");
  if (!level.empty()) {
    out.push_back(' ');
    const std::size_t start = out.size();
    append_rendered(out, level);
    bool ascii = true;
    for (std::size_t i = start; i < out.size(); ++i) {
      const auto c = static_cast<unsigned char>(out[i]);
      ascii = ascii && c < 0x80;
      out[i] = static_cast<char>(std::toupper(c));
    }
    if (ascii) {
      if (out.size() - start < 8) out.append(8 - (out.size() - start), ' ');
    } else {
      // Padded by display width, as the formatting library counts it.
      const std::string upper = out.substr(start);
      out.resize(start);
      fmt::format_to(std::back_inserter(out), "{:<8}", upper);
    }
    out.append(" |");
  }
  out.push_back(' ');
  append_rendered(out, data);
  out.append(" | [client=");
  append_or_empty(out, client);
  out.append("] [session_id=");
  append_or_empty(out, session_id);
  out.append("] [request_id=");
  append_or_empty(out, request_id);
  out.push_back(']');
}

}  // namespace

std::string Logger::format_line(const config::EndpointConfig& config, std::string_view data,
                                std::string_view level, std::optional<std::string_view> client,
                                std::optional<std::string_view> session_id,
                                std::optional<std::string_view> request_id,
                                std::chrono::system_clock::time_point now) {
  std::string line;
  append_line(line, config, data, level, client, session_id, request_id, now);
  return line;
}

std::optional<fs::path> Logger::persistent_file(const config::EndpointConfig& config,
                                                std::chrono::system_clock::time_point now) {
  if (!ids::is_safe_id(config.id)) return std::nullopt;
  fs::path folder = config.persistent_log_file_path && !config.persistent_log_file_path->empty()
                        ? fs::path(*config.persistent_log_file_path)
                        : fs::path("log");
  std::tm tm = local_tm(now);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  return folder / fmt::format("tcp_server_{}_{}.log", config.id, date);
}

std::shared_ptr<Destination> Logger::persistent_destination(const config::EndpointConfig& config,
                                                            std::chrono::system_clock::time_point now) {
  return endpoint_destination(config, now);
}

void Logger::log(const config::EndpointConfig& config, std::string_view data, std::string_view level,
                 std::optional<std::string_view> client, std::optional<std::string_view> session_id,
                 std::optional<std::string_view> request_id) const {
  if (config.should_ignore_logging_for_ip(config::peer_host(client.value_or(std::string_view())))) return;

  // Nothing is formatted for a line that would go nowhere.
  const bool to_console = enabled(Level::Info, "connector");
  if (!to_console && !config.enable_tcp_persistent_logging && !broadcaster_) return;

  const auto now = std::chrono::system_clock::now();
  // Formatted once, into this thread's buffer (the line writer copies what it keeps).
  thread_local std::string line;
  line.clear();
  append_line(line, config, data, level, client, session_id, request_id, now);

  // The line is valid UTF-8 already (every piece was rendered as UTF-8).
  if (to_console) emit(Level::Info, "connector", line);

  if (config.enable_tcp_persistent_logging) {
    // Endpoint lines carry patient data: new folders and files are owner-only.
    if (const auto& file = endpoint_destination(config, now)) {
      line.push_back('\n');
      line_writer().append(file, line);
      line.pop_back();
    }
  }

  if (broadcaster_) broadcaster_->push(line);
  // A huge line (a large message logged whole) does not stay with the thread.
  if (line.capacity() > kKeptLineCapacity) std::string().swap(line);
}

}  // namespace vorlent::logging
