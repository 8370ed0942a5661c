// The reporter of a DICOM endpoint: the queue of objects stored in the spool and
// the task that reports each of them to the cloud, one at a time, and announces
// studies that have gone quiet in the endpoint log.
//
// An object acknowledged to a device is reported at least once. Before its
// C-STORE-RSP goes out, a pending record of it is appended to the journal under
// the spool's pending/ folder and synced; the record is marked done once the
// cloud took the message (with the reporter's next file work, at most a moment
// later), or set aside when the object can never be rendered. Records left by a
// stop or a crash are reported first when the reporter starts, and records of
// failed reports are offered again from time to time while the reporter runs.
// A repeat carries the same request id, so the cloud can recognise it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend.hpp"
#include "config/endpoint.hpp"
#include "dicom/pending.hpp"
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

using pending::MoveMatch;
using pending::PendingReports;

// A record that keeps failing is offered again at most every 2^this retry intervals.
inline constexpr unsigned kMaxRetryDoublings = 5;
// Objects waiting for the reporter at most.
inline constexpr std::size_t kQueueCapacity = 512;
// Attempts in a row with the object file missing before its record is set aside:
// 6 within the first half hour, then one each 32 minutes (kMaxRetryDoublings).
inline constexpr unsigned kMissingAttempts = 48;
// Failed reports logged one by one in a round at most (a record's failure is
// logged once a run, and again when it changes; the rest of a round's are counted).
inline constexpr unsigned kFailureLinesPerRound = 10;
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
  // Pending records held in memory at most (PendingReports); the journal holds the rest.
  std::uint64_t pending_memory = PendingReports::kMaxLiveBytes;
  // A pending record whose object file is found missing at this many attempts
  // in a row (one run; with the retry back-off a day at the default interval)
  // is set aside under pending/unreadable/.
  unsigned missing_attempts = kMissingAttempts;
  upload::PutLimits put_limits;
  // The clock of the study tracker.
  std::function<std::chrono::steady_clock::time_point()> now = &std::chrono::steady_clock::now;

  // The defaults, with the quiet period, tick and retry interval taken from
  // VORLENT_DICOM_QUIET_MS, VORLENT_DICOM_TICK_MS and VORLENT_DICOM_RETRY_MS
  // when set (tests).
  static Options from_environment();
};


// The C-MOVE in progress that an arriving object belongs to, if any.
std::optional<MoveMatch> match_move(const vorlent_dicom::StoredObject& object);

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
  // Rounds of pending records started so far (tests): once three more have
  // started, a whole round has run since.
  std::uint64_t rounds() const;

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
// C-MOVE correlation, cloud message, tracker record. Logs its own failures;
// with `failure` given, the line of the failure that ends the report is put
// there instead (the reporter logs a record's failure once, not at every attempt).
// `move` is the C-MOVE matched when the object arrived (the reporter matches at
// arrival, while the move's ticket is surely held); without it the object is
// matched now.
// `again` says the object may have been reported before (a pending record): its
// manifest line is then written only when the manifest does not hold it yet.
// `first`, when given, runs on the blocking pool in the same piece of work as
// the rendering, before it (the reporter writes the journal's ends of the
// records reported before there, so that an object costs one trip to the pool).
boost::asio::awaitable<Outcome> report_object(vorlent_dicom::StoredObject object, const Context& context,
                                              vorlent_dicom::spool::StudyTracker& tracker,
                                              std::optional<std::optional<MoveMatch>> move = std::nullopt,
                                              bool again = false, std::function<void()> first = {},
                                              std::string* failure = nullptr);

// The upload step: the bulk file's blob id (nothing when there is no bulk file,
// or the cloud holds it already), or the whole text of the failure to log.
boost::asio::awaitable<boost::system::result<std::optional<std::string>, std::string>> deliver_bulk(
    const vorlent_dicom::StoredObject& object, const Context& context);

}  // namespace vorlent::dicom::report
