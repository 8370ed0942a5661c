// The reporter of a DICOM endpoint: the queue of objects stored in the spool and
// the task that reports each of them to the cloud, one at a time, and announces
// studies that have gone quiet in the endpoint log.
//
// An object acknowledged to a device is reported at least once. Before its
// C-STORE-RSP goes out, a pending record of it is appended to the journal under
// the spool's pending/ folder and synced; the record is marked done once the
// cloud took the message (or set aside when the object can never be rendered). Records left by a stop or a crash are
// reported first when the reporter starts, and records of failed reports are
// offered again from time to time while the reporter runs. A repeat carries
// the same request id, so the cloud can recognise it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend.hpp"
#include "config/endpoint.hpp"
#include "dicom/upload.hpp"
#include "logging.hpp"
#include "rt/cancel.hpp"
#include "rt/channel.hpp"
#include "rt/notify.hpp"
#include "vorlent-dicom/assoc/events.hpp"
#include "vorlent-dicom/roles/move_registry.hpp"
#include "vorlent-dicom/spool.hpp"
#include "vorlent-dicom/spool/study.hpp"

namespace vorlent::dicom::report {

// A record that keeps failing is offered again at most every 2^this retry intervals.
inline constexpr unsigned kMaxRetryDoublings = 5;
// Objects waiting for the reporter at most.
inline constexpr std::size_t kQueueCapacity = 512;
// Binary values of at least this many bytes travel as bulk.
inline constexpr std::uint64_t kBulkThreshold = 4096;

struct Options {
  std::chrono::steady_clock::duration quiet_period = std::chrono::seconds(30);
  std::chrono::steady_clock::duration tick = std::chrono::seconds(1);
  // How often pending records of failed reports are offered again. A record
  // whose report failed while the cloud link was up waits longer after each
  // failure (doubling, at most kMaxRetryDoublings times the interval); records
  // that failed while the link was down are offered as soon as it is back.
  std::chrono::steady_clock::duration retry_interval = std::chrono::minutes(1);
  std::size_t capacity = kQueueCapacity;
  upload::PutLimits put_limits;
  // The clock of the study tracker.
  std::function<std::chrono::steady_clock::time_point()> now = &std::chrono::steady_clock::now;

  // The defaults, with the quiet period, tick and retry interval taken from
  // VORLENT_DICOM_QUIET_MS, VORLENT_DICOM_TICK_MS and VORLENT_DICOM_RETRY_MS
  // when set (tests).
  static Options from_environment();
};

// The C-MOVE an object arrived for (the key is the move's action run id).
using MoveMatch = vorlent_dicom::roles::move_registry::Correlation;

// The C-MOVE in progress that an arriving object belongs to, if any.
std::optional<MoveMatch> match_move(const vorlent_dicom::StoredObject& object);

// The durable list of stored objects still to be reported, kept under
// <spool>/pending/ in one append-only journal ("reports.journal"): a line
// "+<record name> <record>" for each object, appended and synced before the
// object is acknowledged (one sync covers every line appended before it, so
// associations storing at once share their syncs), and a line "-<record name>"
// once its report is done or set aside (not synced: a lost one only means a
// repeat with the same request id). The journal is rewritten with the live
// records alone (a temporary file, synced, renamed, folder synced) when it is
// first opened for writing and when dead lines dominate.
//
// Reading it: a line cut short by a crash (the last, without its line break) is
// ignored; lines longer than kMaxRecordBytes are skipped; at most kMaxLiveBytes
// of live records are held, and a journal that holds more is read that far,
// said so, and never rewritten in that run (the rest is read at a later start).
// Records left as one JSON file each (<name>.json) by earlier versions are read
// too and folded into the journal. Records that can never be reported go to
// pending/unreadable/<name>, one JSON file each, for a person to look at.
//
// Thread-safe (the methods are const for that reason): stores on several
// threads write at once while the reporter reads and removes.
class PendingReports {
 public:
  // A record longer than this is no record.
  static constexpr std::size_t kMaxRecordBytes = 1u << 20;
  // Live record bytes held in memory at most when reading the journal.
  static constexpr std::uint64_t kMaxLiveBytes = 256ull << 20;
  // The journal is rewritten once dead lines outnumber live records and this.
  static constexpr std::size_t kCompactAfter = 1024;
  static constexpr const char* kJournalName = "reports.journal";

  // `max_live_bytes`: what reading the journal may hold (tests make it small).
  explicit PendingReports(std::filesystem::path dir, std::uint64_t max_live_bytes = kMaxLiveBytes);
  ~PendingReports();
  PendingReports(const PendingReports&) = delete;
  PendingReports& operator=(const PendingReports&) = delete;

  // The one instance of this process for a folder: two endpoints that run one
  // after the other on one spool (a restart while associations still store)
  // share it, so neither writes to a journal the other has replaced.
  static std::shared_ptr<const PendingReports> for_folder(const std::filesystem::path& dir);

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path journal_path() const { return dir_ / kJournalName; }
  // The record's name of an object.
  static std::string name_of(const vorlent_dicom::StoredObject& object);

  // What reading the folder at a start found.
  struct Recovered {
    std::size_t records = 0;         // live records
    std::size_t skipped_lines = 0;   // lines that were no record (a line cut short by a crash among them)
    std::size_t folded_files = 0;    // records of earlier versions folded into the journal
    bool cut_short = false;          // the journal holds more than kMaxLiveBytes of live records
    boost::system::error_code read_error;     // the journal could not be read (it is kept as it is)
    boost::system::error_code compact_error;  // the journal could not be rewritten (it is kept as it is)
  };
  // Reads the folder (when it exists) and rewrites the journal with the live
  // records, folding records of earlier versions into it. Blocks (syncs).
  Recovered recover() const;

  // Appends the object's record, with the C-MOVE it arrived for when one was
  // matched at its arrival, and returns once it is synced. A record of the same
  // name replaces the earlier one. Blocks (syncs); fails when the line could not
  // be written or synced.
  boost::system::result<void, vorlent_dicom::DicomError> write(const vorlent_dicom::StoredObject& object,
                                                              const std::optional<MoveMatch>& move = {}) const;
  // Marks the record done; a missing one is fine. True when the journal is due
  // for a rewrite (compact(), off the runtime's threads).
  bool remove(const std::string& name) const;
  // Rewrites the journal with the live records alone. Blocks (syncs).
  boost::system::error_code compact() const;
  // The names of every record, oldest association first.
  std::vector<std::string> list() const;
  // One record as read.
  struct Loaded {
    enum class State {
      Read,         // `object` holds it
      Gone,         // no such record (reported meanwhile)
      Unavailable,  // it could not be opened or read now (`error`): try later
      Damaged,      // it reads whole and is no record
    };
    State state = State::Gone;
    std::optional<vorlent_dicom::StoredObject> object;
    boost::system::error_code error;
  };
  // Reads one record. `move` receives the C-MOVE the object arrived for, if any.
  Loaded load(const std::string& name, std::optional<MoveMatch>* move = nullptr) const;
  // Reads one record; nothing when it is gone or cannot be read.
  std::optional<vorlent_dicom::StoredObject> read(const std::string& name, std::optional<MoveMatch>* move = nullptr) const;
  // Moves a record that can never be reported to unreadable/ beside the
  // journal, where it is kept for a person to look at; the path it went to, or
  // the error (the record then stays).
  boost::system::result<std::filesystem::path, boost::system::error_code> set_aside(const std::string& name) const;
  // Lines in the journal that are no live record (tests).
  std::size_t dead_lines() const;

  static std::string encode(const vorlent_dicom::StoredObject& object, const std::optional<MoveMatch>& move = {});
  static std::optional<vorlent_dicom::StoredObject> decode(std::string_view text,
                                                            std::optional<MoveMatch>* move = nullptr);

  struct State;  // the records in memory and the open journal

 private:
  std::filesystem::path dir_;
  std::unique_ptr<State> state_;
};

// How one report ended.
enum class Outcome {
  Reported,    // the cloud took the message
  Failed,      // a step failed that may pass later (disk, upload, cloud): the record stays
  Unreadable,  // the object's file reads whole and can never be rendered: the record is set aside
};

struct Shared;

// One queued object, the name of its pending record and the C-MOVE it arrived for.
struct Item {
  vorlent_dicom::StoredObject object;
  std::string record;
  std::optional<MoveMatch> move;
  bool again = false;  // offered again from its pending record
};

// The sending end of the endpoint's queue of stored objects; shared by every
// association of the endpoint.
class Reporter : public vorlent_dicom::ObjectReporter {
 public:
  Reporter(std::shared_ptr<Shared> shared, rt::Sender<Item> tx) : shared_(std::move(shared)), tx_(std::move(tx)) {}
  ~Reporter() override = default;

  boost::system::result<void, vorlent_dicom::DicomError> keep(const vorlent_dicom::StoredObject& object) override;
  // Queues the object; waits while the queue is full. When the reporter has
  // ended, writes "DICOM reporting queue is full, object not reported: channel
  // closed" (the object stays pending and is reported at the next start).
  boost::asio::awaitable<void> submit(vorlent_dicom::StoredObject object) override;

  // Objects queued and not yet taken (tests).
  std::size_t queued() const;
  // Whether the reporter task has ended, with none of its work left running (tests).
  bool ended() const;

 private:
  std::shared_ptr<Shared> shared_;
  rt::Sender<Item> tx_;  // the queue closes when the last Reporter goes
};

// What report_object works with.
struct Context {
  std::shared_ptr<const config::EndpointConfig> config;
  backend::Backend backend;
  std::shared_ptr<const vorlent_dicom::spool::Spool> spool;
  std::shared_ptr<const logging::Logger> logger;
  upload::PutLimits put_limits;
  rt::CancellationToken cancel;  // stops a running upload
};

// Starts the reporter task of one endpoint and returns its queue at once.
// Without options they come from the environment (Options::from_environment).
std::shared_ptr<Reporter> spawn(const boost::asio::any_io_executor& ex,
                                std::shared_ptr<const config::EndpointConfig> config, backend::Backend backend,
                                std::shared_ptr<const vorlent_dicom::spool::Spool> spool,
                                std::shared_ptr<const logging::Logger> logger, rt::CancellationToken cancel,
                                std::optional<Options> options = std::nullopt);

// One object: render, bulk file, upload (payload mode "upload"), manifest line,
// C-MOVE correlation, cloud message, tracker record. Logs its own failures.
// `move` is the C-MOVE matched when the object arrived (the reporter matches at
// arrival, while the move's ticket is surely held); without it the object is
// matched now.
// `again` says the object may have been reported before (a pending record): its
// manifest line is then written only when the manifest does not hold it yet.
boost::asio::awaitable<Outcome> report_object(vorlent_dicom::StoredObject object, const Context& context,
                                              vorlent_dicom::spool::StudyTracker& tracker,
                                              std::optional<std::optional<MoveMatch>> move = std::nullopt,
                                              bool again = false);

// The upload step: the bulk file's blob id (nothing when there is no bulk file,
// or the cloud holds it already), or the whole text of the failure to log.
boost::asio::awaitable<boost::system::result<std::optional<std::string>, std::string>> deliver_bulk(
    const vorlent_dicom::StoredObject& object, const Context& context);

}  // namespace vorlent::dicom::report
