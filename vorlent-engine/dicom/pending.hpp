// The journal of objects acknowledged to a device and not yet reported to the
// cloud: what makes every acknowledged object reported at least once across
// stops and crashes.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlent-dicom/error.hpp"
#include "vorlent-dicom/roles/move_registry.hpp"
#include "vorlent-dicom/roles/store_scp.hpp"

namespace vorlent::dicom::pending {

// The C-MOVE an object arrived for (the key is the move's action run id).
using MoveMatch = vorlent_dicom::roles::move_registry::Correlation;

// The failed reports of a record so far, kept in its line so that they outlast
// a restart: a record written again with them goes to the journal's end and is
// offered when its turn comes and its wait is over.
struct Attempts {
  unsigned failures = 0;        // failed reports in a row
  unsigned missing = 0;         // of them, the last ones in a row that found the object file missing
  std::int64_t retry_at_ms = 0; // not offered before this (milliseconds since 1970; 0: at once)...
  std::uint64_t run = 0;        // ...by the run of the reporter that wrote it (a new run offers it at once)
  std::uint64_t logged = 0;     // digest of the failure last logged for it (0: none), logged again only when it changes

  bool any() const { return failures != 0 || missing != 0 || retry_at_ms != 0; }
  bool operator==(const Attempts&) const = default;
};

// The durable list of stored objects still to be reported, kept under
// <spool>/pending/ in one append-only journal ("reports.journal"): a line
// "+<record name> <record>" for each object, appended and synced before the
// object is acknowledged (one sync covers every line appended before it, so
// associations storing at once share their syncs), and a line "-<record name>"
// once its report is done or set aside (not synced: a lost one only means a
// repeat with the same request id). A record whose report failed is written
// again at the end with its attempts ("attempts" in its record, which earlier
// versions pass over) and leaves memory (defer()), so that records waiting for
// their next attempt never hold back those behind them. The journal is rewritten (a temporary
// file, synced, renamed, folder synced) when it is first opened for writing and
// when dead lines dominate.
//
// Memory: at most `max_live_bytes` of records are held (kMaxLiveBytes, 8 MiB,
// counted with their names and kEntryOverhead each: about 12,000 records with
// UIDs of real length, 11 MiB of RSS), whatever the backlog. The records past
// that point stay in the journal alone: a start reads the records that fit
// and, past them, only the ends of records; list() reads on from where they
// stopped once the records in memory are half done (records that wait for a
// later attempt count as done: listing(), where at most one record more than
// that is read, so that those behind them are not held back); a rewrite keeps the
// records in memory and copies the lines from that point on. The same read
// passes over the records past that point whose ends (or later lines of their
// names) follow them in order, as reports oldest first leave them: a start
// after a long reported backlog reads the journal once, and neither the next
// window nor a rewrite reads the reported records again. So a journal of
// any size is worked through in windows, every start and every window taking
// off what was reported.
//
// Reading it: a line cut short by a crash (the last, without its line break)
// was never acknowledged: it is cut off the journal before the journal is
// opened for appending, and kept (its first kMaxRecordBytes) as
// unreadable/reports.journal.cut-<ms since 1970> for a person to look at; lines longer than kMaxRecordBytes are skipped; a run of zero bytes
// (a block a power loss left unwritten) ends the line before it and the next
// line starts after it, so only the records under it are lost; what could not
// be read is counted. Records left as one JSON file each (<name>.json) by
// earlier versions are read too and folded into the journal. Records that can
// never be reported go to pending/unreadable/<name>, one JSON file each, for a
// person to look at.
//
// Thread-safe (the methods are const for that reason): stores on several
// threads write at once while the reporter reads and removes.
class PendingReports {
 public:
  // A record longer than this is no record.
  static constexpr std::size_t kMaxRecordBytes = 1u << 20;
  // Record bytes held in memory at most (see above).
  static constexpr std::uint64_t kMaxLiveBytes = 8ull << 20;
  // What one record in memory costs besides its name and text (map node, strings).
  static constexpr std::uint64_t kEntryOverhead = 128;
  // The journal is rewritten once dead lines outnumber live records and this.
  static constexpr std::size_t kCompactAfter = 1024;
  static constexpr const char* kJournalName = "reports.journal";

  // `max_live_bytes`: the records held in memory at most (tests make it small).
  explicit PendingReports(std::filesystem::path dir, std::uint64_t max_live_bytes = kMaxLiveBytes);
  ~PendingReports();
  PendingReports(const PendingReports&) = delete;
  PendingReports& operator=(const PendingReports&) = delete;

  // The one instance of this process for a folder: two endpoints that run one
  // after the other on one spool (a restart while associations still store)
  // share it, so neither writes to a journal the other has replaced.
  // `max_live_bytes` counts when the instance is made.
  static std::shared_ptr<const PendingReports> for_folder(const std::filesystem::path& dir,
                                                          std::uint64_t max_live_bytes = kMaxLiveBytes);

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path journal_path() const { return dir_ / kJournalName; }
  // The record's name of an object, made as the spool names files: ids that
  // lose characters to the path rule get their hash, so two objects never share
  // a record. Records written under the names of earlier versions are read as
  // they are.
  static std::string name_of(const vorlent_dicom::StoredObject& object);

  // What reading the folder at a start found.
  struct Recovered {
    std::size_t records = 0;         // live records in memory
    std::size_t skipped_lines = 0;   // lines that were no record (a line cut short by a crash among them)
    std::uint64_t zero_bytes = 0;    // zero bytes passed over (blocks a power loss left unwritten)
    std::size_t folded_files = 0;    // records of earlier versions folded into the journal
    bool cut_short = false;          // more records than fit in memory: the rest follow as these are done
    boost::system::error_code read_error;     // the journal could not be read (it is kept as it is)
    boost::system::error_code compact_error;  // the journal could not be rewritten (it is kept as it is)
    bool stopped = false;  // the read was given up for a stop: the journal is kept as it is
  };
  // Reads the folder (when it exists) and rewrites the journal without what was
  // done, folding records of earlier versions into it. Blocks (syncs). A read
  // that `stopping` (asked between blocks of the journal) finds true is given up:
  // the journal stays as it is and what it was not read for is read later, as
  // after a read error.
  Recovered recover(const std::function<bool()>& stopping = {}) const;

  // Appends the object's record, with the C-MOVE it arrived for when one was
  // matched at its arrival, and returns once it is synced. A record of the same
  // name replaces the earlier one. Blocks (syncs); fails when the line could not
  // be written or synced.
  boost::system::result<void, vorlent_dicom::DicomError> write(const vorlent_dicom::StoredObject& object,
                                                              const std::optional<MoveMatch>& move = {}) const;
  // Writes the object's record again at the journal's end with its attempts
  // (not synced: should the line be lost, the record's earlier line stands)
  // and lets the record in memory go: it is read again in its turn. Blocks
  // (writes); fails when the line could not be written (the record then
  // stays). True when the journal is due for a rewrite (compact(), off the
  // runtime's threads).
  boost::system::result<bool, boost::system::error_code> defer(const vorlent_dicom::StoredObject& object,
                                                               const std::optional<MoveMatch>& move,
                                                               const Attempts& attempts) const;
  // Marks the record done; a missing one is fine. True when the journal is due
  // for a rewrite (compact(), off the runtime's threads).
  bool remove(const std::string& name) const;
  // Rewrites the journal without what was done. Blocks (syncs).
  boost::system::error_code compact() const;
  // The names of the records in memory, oldest association first; when they
  // are half done, more are read from the journal first. Blocks (reads).
  std::vector<std::string> list() const;
  // The same, each with the attempts its record holds.
  struct Listed {
    std::string name;
    Attempts attempts;
  };
  // Whether a record in memory waits for a later attempt (its name, its attempts).
  using Waiting = std::function<bool(const std::string&, const Attempts&)>;
  // The records that `waiting` names hold none back: they count as done when
  // the journal is read on (within the memory cap), and it is read on while
  // every record in memory waits.
  std::vector<Listed> listing(const Waiting& waiting = {}) const;
  // Whether the journal holds records beyond those in memory.
  bool more() const;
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
  // the error (the record then stays). A record not in memory (one the journal
  // holds past the records read, as a store's after a record was written again
  // may be) is kept as `record` says, its text, and its end is appended; without
  // `record` it is not found (ENOENT).
  boost::system::result<std::filesystem::path, boost::system::error_code> set_aside(
      const std::string& name, std::string_view record = {}) const;
  // Lines in the journal that are no live record (tests).
  std::size_t dead_lines() const;

  static std::string encode(const vorlent_dicom::StoredObject& object, const std::optional<MoveMatch>& move = {},
                            const Attempts& attempts = {});
  static std::optional<vorlent_dicom::StoredObject> decode(std::string_view text,
                                                            std::optional<MoveMatch>* move = nullptr,
                                                            Attempts* attempts = nullptr);
  // The attempts a record's text holds (none when it holds none or is no record).
  static Attempts attempts_of(std::string_view text);

  struct State;  // the records in memory and the open journal

 private:
  std::filesystem::path dir_;
  std::unique_ptr<State> state_;
};

}  // namespace vorlent::dicom::pending
