#include "dicom/report.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <deque>
#include <map>
#include <set>
#include <system_error>

#include "blocking.hpp"
#include "dicom/settings.hpp"
#include "util/fd_io.hpp"
#include "vorlent-dicom/codec/bulk.hpp"
#include "vorlent-dicom/roles/move_registry.hpp"
#include "vorlent-dicom/spool/manifest.hpp"

namespace vorlent::dicom::report {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using boost::system::error_code;
using vorlent_dicom::DicomError;
using vorlent_dicom::StoredObject;
using Clock = std::chrono::steady_clock;

namespace {

using util::last_error;

std::optional<Clock::duration> millis_from_env(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return std::chrono::milliseconds(v);
}

}  // namespace

Options Options::from_environment() {
  Options o;
  if (auto v = millis_from_env("VORLENT_DICOM_QUIET_MS")) o.quiet_period = *v;
  if (auto v = millis_from_env("VORLENT_DICOM_TICK_MS"); v && *v > Clock::duration::zero()) o.tick = *v;
  if (auto v = millis_from_env("VORLENT_DICOM_RETRY_MS"); v && *v > Clock::duration::zero()) o.retry_interval = *v;
  return o;
}

std::optional<MoveMatch> match_move(const StoredObject& object) {
  const std::optional<std::string_view> originator =
      object.move_originator ? std::optional<std::string_view>(*object.move_originator) : std::nullopt;
  const std::string_view study = object.study_instance_uid;
  return vorlent_dicom::roles::move_registry::MoveRegistry::global().correlate(
      originator, object.move_originator_message_id, study);
}

// ---- the queue ----------------------------------------------------------------

struct Shared {
  std::shared_ptr<const config::EndpointConfig> config;
  std::shared_ptr<const logging::Logger> logger;
  std::shared_ptr<const vorlent_dicom::spool::Spool> spool;
  std::shared_ptr<const PendingReports> journal;
  const PendingReports& pending;
  std::size_t capacity = kQueueCapacity;
  std::atomic<std::size_t> queued{0};
  std::atomic<bool> closed{false};
  std::atomic<bool> full_noted{false};
  std::atomic<std::uint64_t> rounds{0};  // rounds of pending records started
  rt::Notify room;
  // Records whose object is queued or being reported.
  std::mutex in_flight_lock;
  std::multiset<std::string> in_flight;
  // The C-MOVE each kept object arrived for (by record), until it is submitted.
  std::map<std::string, std::optional<MoveMatch>> arrived_for;
  // Kept records a retry round took over before their submit came (the C-STORE-RSP was
  // slow to go out, or the association ended first): the submit leaves the report to the
  // round. At most kMaxTakenOver are remembered; forgetting one costs a second report,
  // never a lost one.
  static constexpr std::size_t kMaxTakenOver = 4096;
  std::set<std::string> taken_over;

  Shared(std::shared_ptr<const config::EndpointConfig> c, std::shared_ptr<const logging::Logger> l,
         std::shared_ptr<const vorlent_dicom::spool::Spool> s, std::uint64_t pending_memory)
      : config(std::move(c)), logger(std::move(l)), spool(std::move(s)),
        journal(PendingReports::for_folder(spool->root() / "pending", pending_memory)),
        pending(*journal) {}

  void log(std::string_view text, std::string_view level) const { logger->log(*config, text, level); }
  // Records set aside since the round's lines were counted (the reporter's task
  // only): the first kFailureLinesPerRound get lines of their own, the others
  // a count when the round ends (FailureLog).
  unsigned aside_logged = 0;
  std::size_t aside_held = 0;
  std::size_t aside_stuck = 0;  // of those held, the ones that could not be moved
  void release(const std::string& name) {
    std::lock_guard lock(in_flight_lock);
    if (auto it = in_flight.find(name); it != in_flight.end()) in_flight.erase(it);
  }
};

boost::system::result<void, DicomError> Reporter::keep(const StoredObject& object) {
  // Matched now, while the archive is still sending for the move: the move's
  // ticket is gone once the move ends, which may be long before the report.
  std::optional<MoveMatch> move = match_move(object);
  const std::string record = PendingReports::name_of(object);
  {
    // Noted before the record is written: a retry round that finds the record then
    // knows that a submit may follow.
    std::lock_guard lock(shared_->in_flight_lock);
    shared_->arrived_for[record] = move;
    shared_->taken_over.erase(record);  // a new record: its submit reports it
  }
  auto written = shared_->pending.write(object, move);
  if (!written) {
    std::lock_guard lock(shared_->in_flight_lock);
    shared_->arrived_for.erase(record);
    shared_->taken_over.erase(record);
  }
  return written;
}

asio::awaitable<void> Reporter::submit(StoredObject object) {
  Shared& s = *shared_;
  Item item{std::move(object), {}, {}};
  item.record = PendingReports::name_of(item.object);
  const std::string record = item.record;
  std::optional<std::optional<MoveMatch>> arrived;
  {
    std::lock_guard lock(s.in_flight_lock);
    // A retry round reports it already (or did): queued as well, it would be reported twice.
    if (s.taken_over.erase(record) > 0) co_return;
    if (auto it = s.arrived_for.find(record); it != s.arrived_for.end()) {
      arrived = std::move(it->second);
      s.arrived_for.erase(it);
    }
    // Held while queued, so that a retry round does not report it beside the queue
    // (held in the same step, so that no round takes it in between).
    s.in_flight.insert(record);
  }
  item.move = arrived ? std::move(*arrived) : match_move(item.object);
  for (;;) {
    if (s.closed.load() || tx_.is_closed()) {
      // The object stays pending on disk and is reported when the reporter starts again.
      s.log("DICOM reporting queue is full, object not reported: channel closed", "error");
      s.release(record);
      s.room.notify_one();  // wake the next waiter, which meets the same end
      co_return;
    }
    std::size_t n = s.queued.load();
    if (n < s.capacity) {
      if (!s.queued.compare_exchange_weak(n, n + 1)) continue;
      if (!tx_.send(Item{item})) {
        s.queued.fetch_sub(1);
        s.closed.store(true);
        continue;
      }
      s.full_noted.store(false);
      co_return;
    }
    if (!s.full_noted.exchange(true)) {
      s.log(fmt::format("DICOM reporting queue is full ({} objects); associations wait for room", s.capacity),
            "warning");
    }
    try {
      co_await s.room.notified();
    } catch (...) {
      // The association was stopped while it waited: the record stays for a later round.
      s.release(record);
      throw;
    }
  }
}

std::size_t Reporter::queued() const { return shared_->queued.load(); }

bool Reporter::ended() const { return shared_->closed.load(); }

std::uint64_t Reporter::rounds() const { return shared_->rounds.load(); }

// ---- one object -------------------------------------------------------------------

asio::awaitable<boost::system::result<std::optional<std::string>, std::string>> deliver_bulk(
    const StoredObject& object, const Context& context) {
  using R = boost::system::result<std::optional<std::string>, std::string>;
  const std::string& uid = object.sop_instance_uid;
  const fs::path bulk =
      context.spool->bulk_path(object.study_instance_uid, object.series_instance_uid, object.sop_instance_uid);
  upload::init_crypto();  // here, not on the pool's thread
  auto summing = blocking::run([bulk]() -> std::optional<boost::system::result<std::pair<std::string, std::uint64_t>, ProtocolError>> {
    std::error_code fec;
    if (!fs::is_regular_file(bulk, fec) || fec) return std::nullopt;
    return upload::checksum_of(bulk);
  });
  auto sum = co_await std::move(summing);
  if (!sum) co_return R(std::optional<std::string>());
  if (!*sum) co_return R(boost::system::in_place_error, fmt::format("could not checksum bulk for {}: {}", uid, sum->error().to_string()));
  auto [checksum, size] = **sum;

  auto asking = context.backend.request_upload_url(context.config->id, uid, checksum, size);
  auto target = co_await std::move(asking);
  if (!target)
    co_return R(boost::system::in_place_error, fmt::format("could not get an upload URL for {}: {}", uid, target.error().to_string()));
  if (target->duplicate) {
    context.logger->log(*context.config, fmt::format("{} is already stored; no bulk uploaded", uid), "debug");
    co_return R(std::optional<std::string>());
  }
  std::optional<std::string> signed_id = target->signed_id;
  auto putting = upload::put_bulk(std::move(*target), bulk, context.put_limits, context.cancel);
  auto put = co_await std::move(putting);
  if (!put) co_return R(boost::system::in_place_error, fmt::format("could not upload bulk for {}: {}", uid, put.error().to_string()));
  co_return R(std::move(signed_id));
}

namespace {

// Whether the file holds `line` as one of its lines. Read in pieces: a manifest
// may be long, and its lines are never held whole beyond the one looked for.
bool holds_line(const fs::path& path, std::string_view line) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Looked for with the line breaks around it; the file's start counts as one.
  std::string needle;
  needle.reserve(line.size() + 2);
  needle += '\n';
  needle += line;
  needle += '\n';
  std::string window = "\n";
  std::vector<char> buffer(65536);
  bool found = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    window.append(buffer.data(), static_cast<std::size_t>(n));
    if (window.find(needle) != std::string::npos) {
      found = true;
      break;
    }
    // Keep what could still be the start of a match.
    if (window.size() >= needle.size()) window.erase(0, window.size() - (needle.size() - 1));
  }
  ::close(fd);
  return found;
}

// Render and keep the bulk file: the document, or the line to log and whether
// the object can never be rendered.
struct Rendered {
  std::optional<std::string> metadata;
  std::string failure;
  bool unreadable = false;
};

Rendered render_then_keep_bulk(const StoredObject& object, const vorlent_dicom::spool::Spool& spool,
                                std::uint64_t max_object_bytes) {
  Rendered out;
  const std::string& uid = object.sop_instance_uid;
  auto rendered = upload::render_object(object.path, kBulkThreshold, uid, max_object_bytes);
  if (!rendered) {
    out.failure = fmt::format("could not split {}: {}", uid, rendered.error().to_string());
    // Only a file that reads whole and does not render can never be reported.
    out.unreadable = !upload::may_pass(rendered.error());
    return out;
  }
  const fs::path bulk = spool.bulk_path(object.study_instance_uid, object.series_instance_uid, uid);
  if (!rendered->bulk.empty()) {
    // The values go from the object's file to the bulk file a piece at a time.
    if (auto kept = upload::keep_bulk(*rendered, bulk); !kept && kept.error().read) {
      out.failure = fmt::format("could not split {}: {}", uid, kept.error().read->to_string());
      out.unreadable = !upload::may_pass(*kept.error().read);
      return out;
    } else if (!kept) {
      out.failure = fmt::format("could not write bulk for {}: {}", uid, kept.error().write.message());
      return out;
    }
  } else if (::unlink(bulk.c_str()) != 0 && errno != ENOENT) {
    // A bulk file of an earlier object with this UID must not travel with this one.
    out.failure = fmt::format("could not write bulk for {}: {}", uid, last_error().message());
    return out;
  }
  out.metadata = std::move(rendered->metadata);
  return out;
}

Rendered render_and_keep_bulk(const StoredObject& object, const vorlent_dicom::spool::Spool& spool,
                              std::uint64_t max_object_bytes) {
  try {
    return render_then_keep_bulk(object, spool, max_object_bytes);
  } catch (const std::bad_alloc&) {
    // Memory ran out for a large object, while rendering it or writing its bulk: that may pass.
    Rendered out;
    out.failure = fmt::format("could not split {}: {}", object.sop_instance_uid, std::strerror(ENOMEM));
    return out;
  }
}

// The object's line in its study's manifest (an object offered again may have
// its line from an earlier attempt).
boost::system::result<void, DicomError> record_in_manifest(const StoredObject& object,
                                                           const vorlent_dicom::spool::Spool& spool, bool again) {
  vorlent_dicom::spool::ManifestEntry entry;
  entry.sop_instance_uid = object.sop_instance_uid;
  entry.sop_class_uid = object.sop_class_uid;
  entry.series_instance_uid = object.series_instance_uid;
  entry.transfer_syntax_uid = object.transfer_syntax_uid;
  entry.bytes = object.bytes;
  entry.delivery = vorlent_dicom::spool::Delivery::Pending;
  const auto manifest = vorlent_dicom::spool::StudyManifest::in_study_dir(spool.study_dir(object.study_instance_uid));
  if (again && holds_line(manifest.path(), vorlent_dicom::spool::StudyManifest::format_line(entry))) return {};
  return manifest.append(entry);
}

}  // namespace

asio::awaitable<Outcome> report_object(StoredObject object, const Context& context,
                                       vorlent_dicom::spool::StudyTracker& tracker,
                                       std::optional<std::optional<MoveMatch>> move, bool again,
                                       std::function<void()> first, std::string* failure) {
  const std::string uid = object.sop_instance_uid;
  auto log = [&](std::string text, std::string_view level) { context.logger->log(*context.config, text, level); };
  // The line of the failure that ends the report.
  auto failed = [&](std::string text) {
    if (failure != nullptr) *failure = std::move(text);
    else log(std::move(text), "error");
  };

  // The file work of an object is one trip to the pool: what the caller hands
  // over, the rendering with the bulk file and, unless the bulk is uploaded
  // first, the manifest line.
  const auto& dicom = context.config->dicom;
  const bool uploads = dicom && dicom->uploads_bulk();
  struct Prepared {
    Rendered rendered;
    std::optional<DicomError> manifest_error;
  };
  auto preparing = blocking::run([&object, &first, spool = context.spool, again, uploads,
                                  budget = settings::max_object_bytes(*context.config)]() {
    if (first) first();
    Prepared out{render_and_keep_bulk(object, *spool, budget), std::nullopt};
    if (out.rendered.metadata && !uploads) {
      if (auto recorded = record_in_manifest(object, *spool, again); !recorded)
        out.manifest_error = std::move(recorded.error());
    }
    return out;
  });
  Prepared prepared = co_await std::move(preparing);
  Rendered& rendered = prepared.rendered;
  if (!rendered.metadata) {
    failed(std::move(rendered.failure));
    co_return rendered.unreadable ? Outcome::Unreadable : Outcome::Failed;
  }

  std::optional<std::string> blob_signed_id;
  if (uploads) {
    auto delivering = deliver_bulk(object, context);
    auto delivered = co_await std::move(delivering);
    if (!delivered) {
      failed(std::move(delivered.error()));
      co_return Outcome::Failed;
    }
    blob_signed_id = std::move(*delivered);
    auto recording = blocking::run([&object, spool = context.spool, again]() -> std::optional<DicomError> {
      if (auto recorded = record_in_manifest(object, *spool, again); !recorded) return std::move(recorded.error());
      return std::nullopt;
    });
    prepared.manifest_error = co_await std::move(recording);
  }
  if (prepared.manifest_error)
    log(fmt::format("could not record {} in the manifest: {}", uid, prepared.manifest_error->to_string()), "error");

  std::optional<std::string> move_action_run_id;
  if (auto match = move ? std::move(*move) : match_move(object)) {
    log(fmt::format("{} arrived for the C-MOVE on action run {}{}", uid, match->key,
                    match->by_secondary_key ? " (matched on the study, because the archive sent no move originator)"
                                            : ""),
        "info");
    move_action_run_id = match->key;
  }

  auto reporting = context.backend.create_dicom_message(
      context.config->id, std::move(*rendered.metadata), fmt::format("{}:{}", object.association_id, uid),
      object.study_instance_uid, fmt::format("{}.dcm", uid), std::move(blob_signed_id), std::move(move_action_run_id));
  auto reported = co_await std::move(reporting);
  if (!reported) {
    failed(fmt::format("could not report {} to Ostravine: {}", uid, reported.error().to_string()));
    co_return Outcome::Failed;
  }
  tracker.record(object.study_instance_uid, object.series_instance_uid, uid, object.bytes);
  co_return Outcome::Reported;
}

// ---- the task -----------------------------------------------------------------------

namespace {

void announce_complete(vorlent_dicom::spool::StudyTracker& tracker, const Shared& s) {
  for (const auto& study : tracker.take_complete()) {
    s.log(fmt::format("DICOM study complete: {}, {} series, {} instance(s), {} bytes", study.study_instance_uid,
                      study.series, study.instances, study.bytes),
          "info");
  }
  tracker.remove_reported();
}

// What the task waits for: an object, or the next tick.
asio::awaitable<std::optional<Item>> next_item(rt::Receiver<Item>& rx, Clock::time_point due, bool& closed) {
  asio::steady_timer timer(co_await asio::this_coro::executor, due);
  auto receiving = rx.recv();
  auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto racing = rt::race(std::move(receiving), std::move(waiting));
  auto first = co_await std::move(racing);
  if (first.index() == 0) {
    auto& got = std::get<0>(first);
    if (!got) closed = true;
    co_return std::move(got);
  }
  co_return std::nullopt;
}

// Sets aside the record of an object that can never be reported, with one line
// (`why` says why, in the words that lead to "; it is kept in"), after its
// last failure's line when it has one; beyond the round's share of such lines
// it is only counted. `record` is the record's text, kept when the journal
// holds the record past those in memory (a queued object's may be there).
void set_aside(Shared& s, const std::string& name, std::string_view why = "can never be sent",
               std::string_view failure = {}, std::string_view record = {}) {
  auto moved = s.pending.set_aside(name, record);
  if (s.aside_logged >= kFailureLinesPerRound) {
    ++s.aside_held;
    if (!moved) ++s.aside_stuck;
    return;
  }
  ++s.aside_logged;
  if (!failure.empty()) s.log(failure, "error");
  if (moved) {
    s.log(fmt::format("the pending report {} {}; it is kept in {}", name, why, moved->string()), "error");
  } else {
    // Left where it is: offered again later, never lost.
    s.log(fmt::format("the pending report {} can never be sent and could not be set aside: {}", name,
                      moved.error().message()),
          "error");
  }
}

// How a report of a queued object or a pending record ended.
struct Settled {
  Outcome outcome = Outcome::Failed;
  bool missing = false;  // it failed, and the object's file is not there
  std::string failure;   // the line of a failure (FailureLog decides whether it is logged)
  std::string record;    // when missing, the record's text (to set it aside)
};

// The lines of failed reports. A record's failure is logged once a run, and
// again when it changes (its digest is kept with the record's attempts, so a
// record failing the same way at every attempt writes one line, not one an
// attempt; its set-aside has a line of its own); a round logs at most kLinesPerRound failures one by one, and its end one
// line that counts the others. Whatever the number of failing records, a round
// writes a few lines; a record that gets no line of its own in one round gets
// it in a later one. Records set aside are counted alike (set_aside): at most
// kLinesPerRound lines of their own a round, the rest in a line at its end.
struct FailureLog {
  static constexpr unsigned kLinesPerRound = kFailureLinesPerRound;
  unsigned logged = 0;     // failures logged one by one this round
  unsigned again = 0;      // failures the same as their record's last logged one
  unsigned held_back = 0;  // failures beyond the round's lines

  static std::uint64_t digest(std::string_view line) {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (const unsigned char c : line) h = (h ^ c) * 1099511628211ull;
    return h == 0 ? 1 : h;
  }

  // Logs the failure `line` of a record whose last logged failure has the
  // digest `last` (0: none) unless it is the same or the round's lines are
  // spent; the digest of the failure logged last for the record now.
  std::uint64_t note(const Shared& s, std::uint64_t last, const std::string& line) {
    const std::uint64_t now = digest(line);
    if (now == last) {
      ++again;
      return last;
    }
    if (logged >= kLinesPerRound) {
      ++held_back;
      return last;
    }
    ++logged;
    s.log(line, "error");
    return now;
  }

  // The count of the round's failures and set-asides that had no line of their own.
  void end_round(Shared& s) {
    if (s.aside_held > 0) {
      const std::size_t moved = s.aside_held - s.aside_stuck;
      if (moved > 0)
        s.log(fmt::format("{} more pending report(s) can never be sent; they are kept in {}", moved,
                          (s.pending.dir() / "unreadable").string()),
              "error");
      if (s.aside_stuck > 0)
        s.log(fmt::format("{} more pending report(s) can never be sent and could not be set aside", s.aside_stuck),
              "error");
    }
    s.aside_logged = 0;
    s.aside_held = s.aside_stuck = 0;
    if (again > 0)
      s.log(fmt::format("{} pending report(s) failed again this round, each as logged before", again), "error");
    if (held_back > 0)
      s.log(fmt::format("{} more pending report(s) failed this round; their failures are logged in later rounds, "
                        "at most {} a round",
                        held_back, kLinesPerRound),
            "error");
    logged = again = held_back = 0;
  }
};

// The journal's ends of reported records, written with the reporter's next
// piece of work for the pool (or on their own once it has none for a moment):
// a report then costs one trip to the pool, not two, and stores that sync the
// journal meanwhile share the disk with fewer wake-ups. Until its end is
// written a record stays in flight, so that no round offers it again; an end
// lost to a crash only means a repeat with the same request id.
struct Ends {
  // How long the ends of the last reports wait for more work when none follows.
  static constexpr Clock::duration kDelay = std::chrono::milliseconds(100);

  std::vector<std::string> due;      // reported, their ends not written yet
  std::vector<std::string> written;  // written by the last piece of work: to be let go
  error_code rewrite_error;
  Clock::time_point by;  // when the due ends go on their own

  void add(std::string name) {
    if (due.empty()) by = Clock::now() + kDelay;
    due.push_back(std::move(name));
  }

  // On the pool. A record stored again meanwhile (a device repeating a C-STORE)
  // replaced the one reported: its end would end the new record too, which is
  // still to be reported, and a crash would lose it. The in-flight lock is held
  // until the ends are written, so that the line of a record kept after the
  // check follows them.
  void write(Shared& s) {
    bool rewrite = false;
    {
      std::lock_guard lock(s.in_flight_lock);
      for (const auto& name : due) {
        // (A record reported twice before its ends are written is in flight once for each.)
        const auto reported = static_cast<std::size_t>(std::count(due.begin(), due.end(), name));
        if (s.arrived_for.contains(name) || s.in_flight.count(name) > reported) continue;
        rewrite = s.pending.remove(name) || rewrite;
      }
    }
    written.insert(written.end(), std::make_move_iterator(due.begin()), std::make_move_iterator(due.end()));
    due.clear();
    // The rewrite when dead lines dominate may wait for another store's sync.
    if (rewrite) rewrite_error = s.pending.compact();
  }

  // On the reporter's worker, after a piece of work that wrote them.
  void let_go(Shared& s) {
    if (rewrite_error)
      s.log(fmt::format("could not rewrite the pending reports journal: {}", rewrite_error.message()), "warning");
    rewrite_error = {};
    for (const auto& name : written) s.release(name);
    written.clear();
  }
};

// Writes the due ends on their own.
asio::awaitable<void> write_ends(Shared& s, Ends& ends) {
  if (ends.due.empty()) co_return;
  auto writing = blocking::run([&s, &ends] {
    ends.write(s);
    return true;
  });
  co_await std::move(writing);
  ends.let_go(s);
}

// Reports one object and settles its pending record: ended once reported (with
// the next piece of work, see Ends), set aside when the object can never be
// reported, kept for a later round otherwise. `kept` and `kept_move` are the
// item's object and C-MOVE as its record holds them.
asio::awaitable<Settled> report_item(Shared& s, Item item, const Context& context,
                                     vorlent_dicom::spool::StudyTracker& tracker, Ends& ends,
                                     const StoredObject& kept, const std::optional<MoveMatch>& kept_move) {
  const fs::path path = item.object.path;
  std::optional<std::optional<MoveMatch>> move(std::move(item.move));
  std::function<void()> first;
  if (!ends.due.empty()) first = [&s, &ends] { ends.write(s); };
  std::string failure;
  auto reporting = report_object(std::move(item.object), context, tracker, std::move(move), item.again,
                                 std::move(first), &failure);
  const Outcome outcome = co_await std::move(reporting);
  ends.let_go(s);
  if (outcome == Outcome::Reported) {
    ends.add(item.record);
    co_return Settled{outcome, false, {}, {}};
  }
  if (outcome == Outcome::Unreadable) {
    // Its last failure, with the line that sets it aside.
    set_aside(s, item.record, "can never be sent", failure, PendingReports::encode(kept, kept_move));
  }
  s.release(item.record);
  struct stat info {};
  const bool missing = outcome == Outcome::Failed && ::stat(path.c_str(), &info) != 0 && errno == ENOENT;
  co_return Settled{outcome, missing, std::move(failure),
                    missing ? PendingReports::encode(kept, kept_move) : std::string()};
}

// When a record whose report failed is offered again.
struct Backoff {
  unsigned failures = 0;
  unsigned missing = 0;  // attempts in a row that found the object's file missing
  Clock::time_point due;
  std::uint64_t logged = 0;  // digest of the failure last logged for the record (FailureLog)
};

// The attempts a record's line keeps: its wait as a time of the system clock, so
// that it outlasts a restart.
// Records a run wrote are offered by the next run at once, as a start offers
// every pending record: only their counts go on.
pending::Attempts attempts_of(const Backoff& b, std::uint64_t run) {
  const auto wait = std::max(b.due - Clock::now(), Clock::duration::zero());
  const auto at = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(wait);
  return pending::Attempts{b.failures, b.missing,
                           std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count(), run,
                           b.logged};
}

Backoff backoff_of(const pending::Attempts& a, std::uint64_t run) {
  // Due at once: a time long past.
  Backoff b{a.failures, a.missing, Clock::time_point{}, a.logged};
  if (a.run != run) {
    b.logged = 0;  // a new run logs its failure once again
    return b;
  }
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(a.retry_at_ms));
  const auto wait = at - std::chrono::system_clock::now();
  if (wait > std::chrono::system_clock::duration::zero()) b.due = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
  return b;
}

// Writes a failed record again at the journal's end with its attempts, so that
// it waits there for its turn instead of in memory, where it would hold back
// the records behind it; true when it left memory.
asio::awaitable<bool> defer_record(const Shared& s, StoredObject object, std::optional<MoveMatch> move,
                                   pending::Attempts attempts) {
  auto deferring = blocking::run([&s, &object, &move, &attempts]() -> boost::system::result<bool, error_code> {
    auto deferred = s.pending.defer(object, move, attempts);
    if (deferred && *deferred) {
      if (const error_code ec = s.pending.compact())
        return boost::system::result<bool, error_code>(boost::system::in_place_error, ec);
    }
    return deferred;
  });
  const auto deferred = co_await std::move(deferring);
  if (!deferred) {
    if (deferred.error() != std::errc::not_supported)
      s.log(fmt::format("could not write the pending report {} again: {}", PendingReports::name_of(object),
                        deferred.error().message()),
            "warning");
    co_return false;
  }
  co_return true;
}

}  // namespace

struct ReporterTask {
  std::shared_ptr<Shared> shared;
  rt::Receiver<Item> rx;
  Context context;
  Options options;
};

namespace {

// Reads the journal as a start finds it and says what was odd about it.
void recover_journal(const Shared& s, std::uint64_t pending_memory, const rt::CancellationToken& cancel) {
  const auto recovered = s.pending.recover([&cancel] { return cancel.is_cancelled(); });
  // A stop during the read: the journal stays as it is for the next start.
  if (recovered.stopped) return;
  const std::string journal = s.pending.journal_path().string();
  if (recovered.skipped_lines > 0 || recovered.zero_bytes > 0)
    s.log(fmt::format("{} line(s) of {} were no pending report and were left out (a line cut short by a "
                      "crash is one){}",
                      recovered.skipped_lines, journal,
                      recovered.zero_bytes == 0
                          ? std::string()
                          : fmt::format(", and {} zero byte(s) were passed over (a block a power loss left "
                                        "unwritten; the records it held are lost)",
                                        recovered.zero_bytes)),
          "warning");
  // A journal that could not be read says so alone: how far it was read is no window of it.
  if (recovered.read_error) {
    s.log(fmt::format("could not read {} whole: {}; it is kept as it is", journal, recovered.read_error.message()),
          "error");
  } else if (recovered.cut_short) {
    s.log(recovered.records == 0
              ? fmt::format("{} holds more pending reports than the {} KiB kept in memory, and those read first "
                            "were all reported already: the rest are read and reported in turn",
                            journal, pending_memory >> 10)
              : fmt::format("{} holds more pending reports than the {} KiB kept in memory: the first {} are "
                            "reported now, the rest in turn as these are done",
                            journal, pending_memory >> 10, recovered.records),
          "warning");
  }
  if (recovered.compact_error)
    s.log(fmt::format("could not rewrite {}: {}", journal, recovered.compact_error.message()), "error");
}

}  // namespace

// The reporter task: reads the journal left from before (off the runtime's
// threads, while the endpoint already serves), then reports every queued object
// in order, announces quiet studies on each tick, and works through the pending
// records in rounds, taking turns with the queue: a round takes the records in
// memory that are due, and the next starts once they are done, at once while
// the journal holds more. Records of failed reports wait for their next
// attempt at the journal's end: those that failed while the cloud link was
// down are offered as soon as it is back, the others after a wait that doubles
// with each failure of the record.
asio::awaitable<void> run_reporter(std::unique_ptr<ReporterTask> task) {
  std::shared_ptr<Shared> shared = task->shared;
  rt::Receiver<Item>& rx = task->rx;
  const Context& context = task->context;
  const Options& options = task->options;
  Shared& s = *shared;
  vorlent_dicom::spool::StudyTracker tracker(options.quiet_period, options.now);
  std::deque<std::string> backlog;
  Ends ends;
  Clock::time_point next_tick = Clock::now();
  // The first round, with the records a stop or a crash left, starts at once.
  Clock::time_point next_retry = Clock::now();
  bool prefer_backlog = true;
  // A report failed while the link was down: a round starts when it is back.
  bool waiting_for_link = false;
  std::map<std::string, Backoff> backoff;
  FailureLog failures;
  // This run of the reporter, as the records it writes again name it.
  const std::uint64_t run = std::random_device{}() ^ (static_cast<std::uint64_t>(std::random_device{}()) << 32);
  const rt::CancellationToken& cancel = context.cancel;
  {
    // The read gives up at a stop, so that a stop never waits for a long journal.
    auto recovering = blocking::run([shared, pending_memory = options.pending_memory, cancel = context.cancel] {
      recover_journal(*shared, pending_memory, cancel);
      return true;
    });
    co_await std::move(recovering);
  }

  // Settles what a failed report means for the rounds: the wait of a record
  // that failed (none when the link is down or the record was set aside).
  struct Noted {
    std::optional<Backoff> wait;
    bool link_down = false;
  };
  auto note_outcome = [&](const std::string& name, Settled settled) -> Noted {
    if (settled.outcome != Outcome::Failed) {
      backoff.erase(name);
      return {};
    }
    if (!settled.failure.empty()) {
      Backoff& b = backoff[name];
      b.logged = failures.note(s, b.logged, settled.failure);
    }
    if (settled.missing) {
      // A file deleted by hand never comes back: after so many attempts the record goes.
      if (++backoff[name].missing >= std::max(options.missing_attempts, 1u)) {
        set_aside(s, name,
                  fmt::format("has found its object file missing at {} attempts in a row", options.missing_attempts),
                  {}, settled.record);
        backoff.erase(name);
        return {};
      }
    } else if (auto b = backoff.find(name); b != backoff.end()) {
      b->second.missing = 0;
    }
    // A missing file failed before the cloud had any part in it: it backs off
    // whatever the link does, so that its attempts take the day they are meant to.
    if (!settled.missing && !context.backend.link_up()) {
      waiting_for_link = true;
      return Noted{std::nullopt, true};
    }
    Backoff& b = backoff[name];
    b.failures = std::min(b.failures + 1, kMaxRetryDoublings + 1);
    b.due = Clock::now() + options.retry_interval * (1u << (b.failures - 1));
    return Noted{b, false};
  };
  // A record that waits for its next attempt leaves memory for the journal's end.
  auto settle_failure = [&](const std::string& name, const Noted& noted, StoredObject object,
                            std::optional<MoveMatch> move) -> asio::awaitable<void> {
    if (!noted.wait) co_return;
    auto deferring = defer_record(s, std::move(object), std::move(move), attempts_of(*noted.wait, run));
    if (co_await std::move(deferring)) backoff.erase(name);
  };

  for (;;) {
    if (cancel.is_cancelled()) break;
    if (!ends.due.empty() && Clock::now() >= ends.by) {
      auto writing = write_ends(s, ends);
      co_await std::move(writing);
    }
    const auto now = Clock::now();
    if (now >= next_tick) {
      announce_complete(tracker, s);
      next_tick += options.tick;
      if (next_tick <= now) next_tick = now + options.tick;
      if (waiting_for_link && context.backend.link_up()) {
        waiting_for_link = false;
        next_retry = now;
      }
    }
    // A round starts once the last one is done, whatever the queue holds: the
    // two take turns.
    if (now >= next_retry && backlog.empty()) {
      failures.end_round(s);
      next_retry = now + options.retry_interval;
      // Reads on in the journal when the records in memory are half done; those
      // that wait for a later attempt count as done. (The back-offs are read on
      // the pool while this task waits for it.)
      const auto before = Clock::now();
      PendingReports::Waiting waits = [&backoff, run, before](const std::string& name, const pending::Attempts& a) {
        if (auto b = backoff.find(name); b != backoff.end()) return b->second.due > before;
        return a.any() && backoff_of(a, run).due > before;
      };
      auto listing = blocking::run([&s, &ends, &waits] {
        ends.write(s);
        return s.pending.listing(waits);
      });
      std::vector<PendingReports::Listed> listed = co_await std::move(listing);
      ends.let_go(s);
      std::map<std::string, Backoff> still;
      const auto at = Clock::now();
      for (auto& [name, attempts] : listed) {
        auto b = backoff.find(name);
        if (b == backoff.end() && attempts.any()) b = backoff.emplace(name, backoff_of(attempts, run)).first;
        if (b != backoff.end()) {
          still.insert(*b);
          if (b->second.due > at) continue;
        }
        std::lock_guard lock(s.in_flight_lock);
        if (s.in_flight.contains(name)) continue;
        s.in_flight.insert(name);
        // An object kept but not handed over yet (or never: its association ended first):
        // this round reports it, and its submit, if it still comes, leaves it be.
        if (s.arrived_for.erase(name) > 0) {
          if (s.taken_over.size() >= Shared::kMaxTakenOver) s.taken_over.clear();
          s.taken_over.insert(name);
        }
        backlog.push_back(std::move(name));
      }
      backoff = std::move(still);  // records gone meanwhile are forgotten
      s.rounds.fetch_add(1);
      continue;
    }

    std::optional<Item> item;
    if (backlog.empty() || !prefer_backlog) item = rx.try_recv();
    if (!item && !backlog.empty()) {
      prefer_backlog = false;
      const std::string name = std::move(backlog.front());
      backlog.pop_front();
      std::optional<MoveMatch> move;
      auto loaded = s.pending.load(name, &move);
      if (loaded.state != PendingReports::Loaded::State::Read) {
        if (loaded.state == PendingReports::Loaded::State::Damaged) {
          set_aside(s, name, "can never be sent", fmt::format("could not read the pending report {}", name));
          backoff.erase(name);
        } else if (loaded.state == PendingReports::Loaded::State::Unavailable) {
          // Kept for the next round.
          note_outcome(name, Settled{Outcome::Failed, false,
                                     fmt::format("could not read the pending report {}: {}", name,
                                                 loaded.error.message()),
                                     {}});
        }
        s.release(name);
        continue;
      }
      StoredObject& object = *loaded.object;
      object.path =
          s.spool->object_path(object.study_instance_uid, object.series_instance_uid, object.sop_instance_uid);
      StoredObject kept = object;
      std::optional<MoveMatch> kept_move = move;
      Item again{std::move(object), name, std::move(move), true};
      auto reporting = report_item(s, std::move(again), context, tracker, ends, kept, kept_move);
      const Settled settled = co_await std::move(reporting);
      const Noted noted = note_outcome(name, settled);
      if (noted.link_down) {
        // The cloud is away: the rest waits until it is back.
        for (const auto& rest : backlog) s.release(rest);
        backlog.clear();
        failures.end_round(s);
        continue;
      }
      auto settling = settle_failure(name, noted, std::move(kept), std::move(kept_move));
      co_await std::move(settling);
      if (backlog.empty()) failures.end_round(s);
      // More records wait in the journal: the next round takes them at once.
      if (backlog.empty() && s.pending.more()) next_retry = Clock::now();
      continue;
    }
    if (!item) {
      bool closed = false;
      Clock::time_point due = backlog.empty() ? std::min(next_tick, next_retry) : next_tick;
      if (!ends.due.empty()) due = std::min(due, ends.by);
      auto waiting = next_item(rx, due, closed);
      auto next = co_await rt::until_cancelled(cancel, std::move(waiting));
      if (!next || closed) break;  // cancelled, or every Reporter is gone
      if (!*next) continue;        // the tick or a round is due
      item = std::move(*next);
    }
    s.queued.fetch_sub(1);
    s.room.notify_one();
    prefer_backlog = true;
    const std::string name = item->record;
    StoredObject kept = item->object;
    std::optional<MoveMatch> kept_move = item->move;
    auto reporting = report_item(s, std::move(*item), context, tracker, ends, kept, kept_move);
    const Noted noted = note_outcome(name, co_await std::move(reporting));
    auto settling = settle_failure(name, noted, std::move(kept), std::move(kept_move));
    co_await std::move(settling);
  }

  failures.end_round(s);
  {
    // The ends of the last reports, so that the next start does not report them again.
    auto writing = write_ends(s, ends);
    co_await std::move(writing);
  }
  s.closed.store(true);
  rx.close();
  // Objects still queued stay pending on disk; their records are reported at the next start.
  while (auto left = rx.try_recv()) s.release(left->record);
  s.queued.store(0);
  s.room.notify_one();
}

std::shared_ptr<Reporter> spawn(const asio::any_io_executor& ex, std::shared_ptr<const config::EndpointConfig> config,
                                backend::Backend backend, std::shared_ptr<const vorlent_dicom::spool::Spool> spool,
                                std::shared_ptr<const logging::Logger> logger, rt::CancellationToken cancel,
                                std::optional<Options> options) {
  Options opts = options ? std::move(*options) : Options::from_environment();
  auto shared = std::make_shared<Shared>(config, logger, spool, opts.pending_memory);
  shared->capacity = std::max<std::size_t>(opts.capacity, 1);
  auto [tx, rx] = rt::unbounded_channel<Item>();
  Context context{std::move(config), std::move(backend), std::move(spool), std::move(logger), opts.put_limits,
                  std::move(cancel)};
  // The journal left by an earlier run (a stop or a crash) is read by the task,
  // off the runtime's threads: the endpoint serves meanwhile, and a store waits
  // in its keep() only until the journal is open for its line.
  auto task = std::make_unique<ReporterTask>(ReporterTask{shared, std::move(rx), std::move(context), std::move(opts)});
  asio::co_spawn(ex, run_reporter(std::move(task)), asio::detached);
  return std::make_shared<Reporter>(std::move(shared), std::move(tx));
}

}  // namespace vorlent::dicom::report
