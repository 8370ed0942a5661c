// The journal of objects still to be reported: records across crashes and
// damaged journals, rewrites, records of earlier versions, many writers at once.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <map>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "dicom/pending.hpp"
#include "dicom_report/report_support.hpp"
#include "support/eventually.hpp"
#include "support/pending_journal.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace vd = vorlent_dicom;
using vorlent::dicom::pending::MoveMatch;
using vorlent::dicom::pending::PendingReports;
using vorlent::test::TempDir;
using vorlent::test::report::kExplicitLe;

vd::StoredObject recorded_object(std::string sop_instance_uid) {
  vd::StoredObject o;
  o.sop_class_uid = "1.2.840.10008.5.1.4.1.1.7";
  o.sop_instance_uid = std::move(sop_instance_uid);
  o.study_instance_uid = "9.8";
  o.series_instance_uid = "9.8.1";
  o.transfer_syntax_uid = kExplicitLe;
  o.association_id = "18a2f0c4d5e6f708";
  return o;
}

TEST(PendingReportsTest, RecordsKeepEveryFieldAndADevicesBytes) {
  vd::StoredObject o = recorded_object("1.2.\xE9");
  o.move_originator = "MOVER";
  o.move_originator_message_id = 65535;
  o.bytes = 1234;
  std::optional<MoveMatch> move;
  auto back = PendingReports::decode(PendingReports::encode(o, MoveMatch{"run-1", true}), &move);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(move, (MoveMatch{"run-1", true}));
  EXPECT_EQ(back->sop_instance_uid, o.sop_instance_uid);
  EXPECT_EQ(back->move_originator, o.move_originator);
  EXPECT_EQ(back->move_originator_message_id, o.move_originator_message_id);
  EXPECT_EQ(back->bytes, 1234u);
  EXPECT_EQ(back->association_id, o.association_id);
  EXPECT_FALSE(PendingReports::decode("{\"sop_class_uid\":1}").has_value());
  EXPECT_FALSE(PendingReports::decode("{").has_value());
}

// A record written again is replaced whole: a reader meets the old record or the
// new one, never a cut one, and no temporary name is left beside it.
TEST(PendingReportsTest, ARecordWrittenAgainIsReplacedWhole) {
  TempDir dir;
  const PendingReports pending(dir.path() / "pending");
  vd::StoredObject o = recorded_object("1.2.3");
  o.bytes = 1;
  ASSERT_TRUE(pending.write(o, std::nullopt));
  o.bytes = 2;
  ASSERT_TRUE(pending.write(o, MoveMatch{"run-2", false}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "pending"), {}), 1);
  const auto names = pending.list();
  ASSERT_EQ(names.size(), 1u);
  std::optional<MoveMatch> move;
  const auto back = pending.read(names.front(), &move);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->bytes, 2u);
  EXPECT_EQ(move, (MoveMatch{"run-2", false}));
}

// A record's line in the journal.
std::string journal_line(const vd::StoredObject& o) {
  return fmt::format("+{} {}\n", PendingReports::name_of(o), PendingReports::encode(o));
}

// The journal as a crash leaves it: whole lines are kept whatever follows them;
// a line cut short at the end, zeros, lines of garbage (no known kind, a bad
// name) and a line beyond the record limit are left out and counted. The first write
// rewrites the journal with the live records alone and appends after them.
TEST(PendingReportsTest, AJournalLeftByACrashKeepsEveryWholeRecord) {
  TempDir dir;
  const auto folder = dir.path() / "pending";
  std::filesystem::create_directories(folder);
  const auto line = journal_line;
  const auto a = recorded_object("1.1"), b = recorded_object("1.2"), c = recorded_object("1.3");
  std::string journal = line(a) + line(b) + "-" + PendingReports::name_of(a) + "\n";
  journal += std::string(40, '\0') + "\n";                                     // zeros
  journal += "?what\n+no-record-name {}\n-../x.json\n";                      // no known kind, bad names
  journal += "+" + PendingReports::name_of(c) + " " + std::string(PendingReports::kMaxRecordBytes + 10, 'x') + "\n";
  journal += line(c);
  journal += line(recorded_object("1.4")).substr(0, 60);  // cut short by the crash
  vorlent::test::write_bytes(folder / PendingReports::kJournalName, journal);

  const std::vector<std::string> expected{PendingReports::name_of(b), PendingReports::name_of(c)};
  {
    PendingReports pending(folder);
    EXPECT_EQ(pending.list(), expected);
    auto loaded = pending.load(expected[1]);
    ASSERT_EQ(loaded.state, PendingReports::Loaded::State::Read);
    EXPECT_EQ(loaded.object->sop_instance_uid, "1.3");
    const auto recovered = pending.recover();
    EXPECT_EQ(recovered.records, 2u);
    EXPECT_EQ(recovered.skipped_lines, 5u);
    EXPECT_EQ(recovered.zero_bytes, 40u);
    EXPECT_FALSE(recovered.compact_error);
    EXPECT_EQ(pending.dead_lines(), 0u);
    ASSERT_TRUE(pending.write(recorded_object("1.5")));
  }
  const std::string rewritten = vorlent::test::read_bytes(folder / PendingReports::kJournalName);
  EXPECT_EQ(rewritten, line(b) + line(c) + line(recorded_object("1.5")));
  EXPECT_EQ(PendingReports(folder).list().size(), 3u);
}

// Done records leave a line each; once dead lines outnumber the live records
// (and the threshold) the journal asks to be rewritten, and the rewrite keeps
// exactly the live ones.
TEST(PendingReportsTest, TheJournalIsRewrittenWhenDeadLinesDominate) {
  TempDir dir;
  const auto folder = dir.path() / "pending";
  std::filesystem::create_directories(folder);
  constexpr std::size_t kRecords = PendingReports::kCompactAfter + 200;
  std::string journal;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kRecords; ++i) {
    const auto o = recorded_object(fmt::format("1.{:05}", i));
    names.push_back(PendingReports::name_of(o));
    journal += journal_line(o);
  }
  vorlent::test::write_bytes(folder / PendingReports::kJournalName, journal);
  PendingReports pending(folder);
  pending.recover();
  std::size_t removed = 0;
  bool due = false;
  while (!due && removed < kRecords) due = pending.remove(names[removed++]);
  ASSERT_TRUE(due);
  // Each done record leaves two dead lines (its record and its end); due once
  // they outnumber both the threshold and the live records.
  EXPECT_EQ(removed, PendingReports::kCompactAfter / 2 + 1);
  EXPECT_EQ(pending.dead_lines(), 2 * removed);
  const auto size_before = std::filesystem::file_size(folder / PendingReports::kJournalName);
  ASSERT_FALSE(pending.compact());
  EXPECT_EQ(pending.dead_lines(), 0u);
  EXPECT_LT(std::filesystem::file_size(folder / PendingReports::kJournalName), size_before);
  const std::vector<std::string> left(names.begin() + static_cast<std::ptrdiff_t>(removed), names.end());
  EXPECT_EQ(PendingReports(folder).list(), left);
  EXPECT_FALSE(std::filesystem::exists(folder / (std::string(PendingReports::kJournalName) + ".tmp")));
}

// A journal holding more records than memory may hold is worked through in
// windows: each start takes the records that fit, and once they are done the
// next ones are read, also when the ends of the first are written after the
// rest; what was reported is never offered again, at a later start neither,
// and each start leaves a shorter journal.
TEST(PendingReportsTest, AJournalBeyondTheMemoryCapIsReportedInFullOverTwoStarts) {
  TempDir dir;
  const auto folder = dir.path() / "pending";
  std::filesystem::create_directories(folder);
  constexpr int kRecords = 10;
  std::string journal;
  for (int i = 0; i < kRecords; ++i) journal += journal_line(recorded_object(fmt::format("1.{}", i)));
  journal += "+cut";  // and a line cut short
  const auto path = folder / PendingReports::kJournalName;
  vorlent::test::write_bytes(path, journal);
  const auto name = PendingReports::name_of(recorded_object("1.0"));
  const std::uint64_t cap = 3 * (name.size() + PendingReports::encode(recorded_object("1.0")).size() +
                                 PendingReports::kEntryOverhead) + 1;
  std::multiset<std::string> reported;
  // The first start reports what it is given, a window at a time, and stops
  // with a record written meanwhile still pending.
  {
    PendingReports pending(folder, cap);
    const auto recovered = pending.recover();
    EXPECT_TRUE(recovered.cut_short);
    EXPECT_EQ(recovered.records, 3u);
    EXPECT_TRUE(pending.more());
    ASSERT_TRUE(pending.write(recorded_object("2.0")));
    for (int windows = 0; windows < 2; ++windows) {
      const auto names = pending.list();
      ASSERT_FALSE(names.empty());
      for (const auto& n : names) {
        ASSERT_EQ(pending.load(n).state, PendingReports::Loaded::State::Read);
        reported.insert(n);
        pending.remove(n);
      }
    }
  }
  // The second start goes on where the first stopped, with the reported records taken off.
  for (int start = 0; start < 2; ++start) {
    PendingReports pending(folder, cap);
    pending.recover();
    if (start == 0) {
      EXPECT_LT(std::filesystem::file_size(path), journal.size());
    }
    for (auto names = pending.list(); !names.empty(); names = pending.list()) {
      for (const auto& n : names) {
        reported.insert(n);
        pending.remove(n);
      }
    }
    EXPECT_FALSE(pending.more());
  }
  std::set<std::string> expected{PendingReports::name_of(recorded_object("2.0"))};
  for (int i = 0; i < kRecords; ++i) expected.insert(PendingReports::name_of(recorded_object(fmt::format("1.{}", i))));
  EXPECT_EQ(std::set<std::string>(reported.begin(), reported.end()), expected);
  EXPECT_EQ(reported.size(), expected.size()) << "a record was offered twice";
}

// A start after a long reported backlog passes over the reported records in
// its one read: the next window starts at the first live record and a rewrite
// copies none of the reported ones. Only a record whose own end (or a later
// line of its name) follows it is passed over: ends out of turn, a record
// written again with its attempts and one stored again after its end all keep
// what is live.
TEST(PendingReportsTest, AReportedPrefixIsPassedOverInOneRead) {
  TempDir dir;
  const auto folder = dir.path() / "pending";
  std::filesystem::create_directories(folder);
  auto object = [](int i) { return recorded_object(fmt::format("1.{}", i)); };
  auto end_of = [&](int i) { return fmt::format("-{}\n", PendingReports::name_of(object(i))); };
  std::string journal;
  for (int i = 0; i < 20; ++i) journal += journal_line(object(i));
  vorlent::dicom::pending::Attempts failed;
  failed.failures = 1;
  journal += fmt::format("+{} {}\n", PendingReports::name_of(object(3)), PendingReports::encode(object(3), {}, failed));
  for (int i : {0, 1, 2, 5, 4, 6, 7, 8, 9, 10, 11}) journal += end_of(i);
  journal += journal_line(object(4));  // stored again after its end
  const auto path = folder / PendingReports::kJournalName;
  vorlent::test::write_bytes(path, journal);
  const auto name = PendingReports::name_of(object(0));
  const std::uint64_t cap =
      3 * (name.size() + PendingReports::encode(object(0)).size() + PendingReports::kEntryOverhead) + 1;

  PendingReports pending(folder, cap);
  pending.recover();
  const std::string rewritten = vorlent::test::read_bytes(path);
  for (int i : {5, 6, 11}) {
    EXPECT_EQ(rewritten.find(fmt::format("+{} ", PendingReports::name_of(object(i)))), std::string::npos)
        << "reported record 1." << i << " copied";
  }
  std::multiset<std::string> offered;
  std::map<std::string, unsigned> failures;
  for (auto listed = pending.listing(); !listed.empty(); listed = pending.listing()) {
    for (const auto& l : listed) {
      offered.insert(l.name);
      failures[l.name] = l.attempts.failures;
      pending.remove(l.name);
    }
  }
  std::set<std::string> expected;
  for (int i : {3, 4, 12, 13, 14, 15, 16, 17, 18, 19}) expected.insert(PendingReports::name_of(object(i)));
  EXPECT_EQ(std::set<std::string>(offered.begin(), offered.end()), expected);
  EXPECT_EQ(offered.size(), expected.size()) << "a record was offered twice";
  EXPECT_EQ(failures[PendingReports::name_of(object(3))], 1u);
}

// A block of zeros (what a power loss can leave in the middle of the journal)
// loses only the records under it: the record it cuts is left out and counted,
// the line after it is read again, and so is every line after that.
TEST(PendingReportsTest, AZeroBlockLosesOnlyTheRecordsUnderIt) {
  TempDir dir;
  const auto folder = dir.path() / "pending";
  std::filesystem::create_directories(folder);
  std::vector<std::string> lines;
  for (int i = 0; i < 6; ++i) lines.push_back(journal_line(recorded_object(fmt::format("1.{}", i))));
  // The block starts inside the record of 1.1 (after its name), covers 1.2,
  // ends inside 1.3, and a second one ends right where 1.5 starts.
  std::string journal = lines[0] + lines[1].substr(0, lines[1].size() / 2) + std::string(700, '\0') +
                        lines[3].substr(lines[3].size() / 2) + lines[4] + std::string(300, '\0') + lines[5];
  vorlent::test::write_bytes(folder / PendingReports::kJournalName, journal);
  PendingReports pending(folder);
  const auto recovered = pending.recover();
  std::vector<std::string> expected;
  for (const char* sop : {"1.0", "1.4", "1.5"}) expected.push_back(PendingReports::name_of(recorded_object(sop)));
  EXPECT_EQ(pending.list(), expected);
  EXPECT_EQ(recovered.skipped_lines, 2u);  // the start of 1.1 and the end of 1.3
  EXPECT_EQ(recovered.zero_bytes, 1000u);
  for (const auto& n : expected) EXPECT_EQ(pending.load(n).state, PendingReports::Loaded::State::Read) << n;
}

// Record names are made as the spool names files: UIDs that differ only in
// characters the path rule replaces, or in a trailing dot, get records of their
// own. A record written under the name an earlier version gave it is read too.
TEST(PendingReportsTest, ObjectsWhoseUidsSanitizeAlikeKeepRecordsOfTheirOwn) {
  TempDir dir;
  const auto folder = dir.path() / "pending";
  std::filesystem::create_directories(folder);
  const auto earlier = recorded_object("7.1+2");
  vorlent::test::write_bytes(folder / PendingReports::kJournalName,
                             fmt::format("+18a2f0c4d5e6f708-7.1_2.json {}\n", PendingReports::encode(earlier)));
  std::set<std::string> names;
  {
    PendingReports pending(folder);
    pending.recover();
    for (const char* uid : {"X.1_7", "X.1+7", "X.1 7", "X.1", "X.1."}) {
      ASSERT_TRUE(pending.write(recorded_object(uid)));
      names.insert(PendingReports::name_of(recorded_object(uid)));
    }
  }
  EXPECT_EQ(names.size(), 5u);
  PendingReports pending(folder);  // as after a crash
  std::multiset<std::string> uids;
  for (const auto& n : pending.list()) uids.insert(pending.read(n)->sop_instance_uid);
  EXPECT_EQ(uids, (std::multiset<std::string>{"7.1+2", "X.1_7", "X.1+7", "X.1 7", "X.1", "X.1."}));
}

// Records of an earlier version (one JSON file each) are reported like the
// others: read at the start, folded into the journal, their files removed; a
// damaged one stays to be set aside, a duplicate of a journal record goes.
TEST(PendingReportsTest, RecordFilesOfAnEarlierVersionAreFoldedIntoTheJournal) {
  TempDir dir;
  const auto folder = dir.path() / "pending";
  std::filesystem::create_directories(folder / "unreadable");
  const auto old = recorded_object("1.1"), twice = recorded_object("1.2");
  vorlent::test::write_bytes(folder / PendingReports::name_of(old), PendingReports::encode(old));
  vorlent::test::write_bytes(folder / PendingReports::name_of(twice), PendingReports::encode(twice));
  vorlent::test::write_bytes(folder / "18a2f0c4d5e6f708-1.3.json", "{\"sop_class_uid\":");
  vorlent::test::write_bytes(folder / PendingReports::kJournalName, journal_line(twice));
  PendingReports pending(folder);
  const auto recovered = pending.recover();
  EXPECT_EQ(recovered.records, 3u);
  EXPECT_EQ(recovered.folded_files, 1u);
  EXPECT_FALSE(std::filesystem::exists(folder / PendingReports::name_of(old)));
  EXPECT_FALSE(std::filesystem::exists(folder / PendingReports::name_of(twice)));
  EXPECT_EQ(PendingReports(folder).list(), pending.list());
  EXPECT_EQ(pending.load(PendingReports::name_of(old)).object->sop_instance_uid, "1.1");
  EXPECT_EQ(pending.load("18a2f0c4d5e6f708-1.3.json").state, PendingReports::Loaded::State::Damaged);
  auto aside = pending.set_aside("18a2f0c4d5e6f708-1.3.json");
  ASSERT_TRUE(aside.has_value());
  EXPECT_EQ(vorlent::test::read_bytes(*aside), "{\"sop_class_uid\":");
  EXPECT_EQ(pending.list().size(), 2u);
}

// Stores on many threads at once share syncs and lose no line.
TEST(PendingReportsTest, RecordsWrittenAtOnceFromManyThreadsAreAllKept) {
  TempDir dir;
  PendingReports pending(dir.path() / "pending");
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if (!pending.write(recorded_object(fmt::format("1.{}.{}", t, i)))) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(PendingReports(dir.path() / "pending").list().size(), 200u);
}

// Stores append while the reporter works through a small window, reading on
// and rewriting the journal as it goes: every record is offered exactly once,
// and nothing is left at the end, for this reader or the next.
TEST(PendingReportsTest, WindowsAndRewritesWhileStoresAppendLoseAndRepeatNothing) {
  TempDir dir;
  const auto folder = dir.path() / "pending";
  const std::uint64_t cap = 5 * (PendingReports::name_of(recorded_object("1.0.0")).size() +
                                 PendingReports::encode(recorded_object("1.0.0")).size() +
                                 PendingReports::kEntryOverhead);
  PendingReports pending(folder, cap);
  pending.recover();
  constexpr int kThreads = 4, kEach = 60;
  std::atomic<int> writers{kThreads};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!pending.write(recorded_object(fmt::format("1.{}.{}", t, i)))) ++failed;
      }
      --writers;
    });
  }
  std::multiset<std::string> reported;
  std::size_t removed = 0;
  for (;;) {
    const bool last = writers.load() == 0;  // nothing is written after this
    const auto names = pending.list();
    if (names.empty() && last && !pending.more()) break;
    for (const auto& n : names) {
      ASSERT_EQ(pending.load(n).state, PendingReports::Loaded::State::Read) << n;
      reported.insert(n);
      if (pending.remove(n) || ++removed % 40 == 0) ASSERT_FALSE(pending.compact());
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(reported.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(std::set<std::string>(reported.begin(), reported.end()).size(), reported.size()) << "offered twice";
  PendingReports next(folder, cap);
  next.recover();
  EXPECT_TRUE(next.list().empty());
  EXPECT_FALSE(next.more());
}

// Takes every record the journal offers, as the reporter does, until none is left: each
// of `expected` is offered once and read whole, and nothing else is.
void expect_each_offered_once(const PendingReports& pending, const std::set<std::string>& expected) {
  std::multiset<std::string> offered;
  for (auto names = pending.list(); !names.empty(); names = pending.list()) {
    for (const auto& n : names) {
      ASSERT_EQ(pending.load(n).state, PendingReports::Loaded::State::Read) << n;
      offered.insert(n);
      pending.remove(n);
    }
  }
  EXPECT_EQ(std::set<std::string>(offered.begin(), offered.end()), expected);
  EXPECT_EQ(offered.size(), expected.size()) << "a record was offered twice";
}

// A store right after a start waits only for its own line, not for the start's
// read of a long journal, also when a crash cut the journal's last line short
// (that line is set aside first): the read takes in the records stored
// meanwhile, and every record, of the backlog or stored meanwhile, is offered once.
TEST(PendingReportsTest, StoresDuringTheFirstReadOfALongJournalWaitOnlyForTheirLines) {
  const auto limit = vorlent::testing::limit_from_env("VORLENT_TEST_FIRST_STORE_LIMIT_MS", std::chrono::milliseconds(500));
  for (const bool torn : {false, true}) {
    SCOPED_TRACE(torn ? "last line cut short" : "last line whole");
    TempDir dir;
    const auto folder = dir.path() / "pending";
    constexpr std::size_t kRecords = 400000, kReported = 399900;
    ASSERT_TRUE(vorlent::test::write_pending_journal(folder, kRecords, kReported));
    const std::string cut = journal_line(recorded_object("3.0")).substr(0, 70);
    if (torn) {
      std::ofstream out(folder / PendingReports::kJournalName, std::ios::binary | std::ios::app);
      out << cut;
    }
    PendingReports pending(folder);
    std::chrono::steady_clock::duration read_took{};
    PendingReports::Recovered recovered;
    std::thread start([&] {
      const auto began = std::chrono::steady_clock::now();
      recovered = pending.recover();
      read_took = std::chrono::steady_clock::now() - began;
    });
    constexpr int kStores = 20;
    auto slowest = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < kStores; ++i) {
      const auto began = std::chrono::steady_clock::now();
      ASSERT_TRUE(pending.write(recorded_object(fmt::format("2.{}", i))));
      slowest = std::max(slowest, std::chrono::steady_clock::now() - began);
    }
    start.join();
    // A store waits for its own line, not for the read: well within the limit, or, on a machine
    // loaded enough to slow the read too, within half of what the read took.
    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    EXPECT_LE(slowest, std::max<std::chrono::steady_clock::duration>(limit, read_took / 2))
        << ms(slowest) << " ms; the read took " << ms(read_took) << " ms";

    std::set<std::string> expected;
    for (std::size_t i = kReported; i < kRecords; ++i)
      expected.insert(PendingReports::name_of(vorlent::test::backlog_object(i)));
    for (int i = 0; i < kStores; ++i) expected.insert(PendingReports::name_of(recorded_object(fmt::format("2.{}", i))));
    expect_each_offered_once(pending, expected);
    EXPECT_EQ(recovered.skipped_lines, torn ? 1u : 0u);
    std::vector<std::string> aside;
    if (std::filesystem::exists(folder / "unreadable")) {
      for (const auto& f : std::filesystem::directory_iterator(folder / "unreadable"))
        aside.push_back(vorlent::test::read_bytes(f.path()));
    }
    EXPECT_EQ(aside, torn ? std::vector<std::string>{cut} : std::vector<std::string>{});
    PendingReports next(folder);
    next.recover();
    EXPECT_TRUE(next.list().empty());
    EXPECT_FALSE(next.more());
  }
}

std::string journal_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A start's read given up for a stop leaves the journal as it was, and every record is
// still offered once: by the same journal reading on, and by the next start.
TEST(PendingReportsTest, AReadGivenUpForAStopLosesAndRepeatsNothing) {
  TempDir dir;
  const auto folder = dir.path() / "pending";
  constexpr std::size_t kRecords = 10000, kReported = 2000;
  ASSERT_TRUE(vorlent::test::write_pending_journal(folder, kRecords, kReported));
  const auto journal = folder / PendingReports::kJournalName;
  const std::string before = journal_bytes(journal);
  std::set<std::string> expected;
  for (std::size_t i = kReported; i < kRecords; ++i)
    expected.insert(PendingReports::name_of(vorlent::test::backlog_object(i)));

  PendingReports pending(folder);
  int asked = 0;
  const auto recovered = pending.recover([&asked] { return ++asked > 3; });  // a stop after three blocks
  EXPECT_TRUE(recovered.stopped);
  EXPECT_FALSE(recovered.read_error) << recovered.read_error.message();
  EXPECT_EQ(journal_bytes(journal), before);

  expect_each_offered_once(pending, expected);

  // A stop before any of them was reported: the next start has them all.
  ASSERT_TRUE(vorlent::test::write_pending_journal(folder, kRecords, kReported));
  {
    PendingReports stopped(folder);
    EXPECT_TRUE(stopped.recover([] { return true; }).stopped);
  }
  PendingReports next(folder);
  EXPECT_FALSE(next.recover().stopped);
  expect_each_offered_once(next, expected);
}

}  // namespace

namespace {

// The names of the records in memory, and what a start reading the journal anew finds.
std::vector<std::string> names_of(std::initializer_list<const char*> uids) {
  std::vector<std::string> out;
  for (const char* uid : uids) out.push_back(PendingReports::name_of(recorded_object(uid)));
  return out;
}

}  // namespace

// A record written again with its attempts leaves memory, so the records behind it
// are read in its place; it comes back in its turn with those attempts, once, and a
// start reads it with them too (old lines of it do not count twice).
TEST(PendingReportsTest, ADeferredRecordMakesRoomAndComesBackInItsTurnWithItsAttempts) {
  TempDir dir;
  const auto folder = dir.path() / "pending";
  const auto one = recorded_object("1.0");
  // Two records, one of them with its attempts.
  const std::uint64_t cap =
      2 * (PendingReports::name_of(one).size() + PendingReports::encode(one).size() + PendingReports::kEntryOverhead) +
      100;
  const vorlent::dicom::pending::Attempts attempts{3, 2, 1234567, 7};
  {
    PendingReports pending(folder, cap);
    pending.recover();
    for (const char* uid : {"1.0", "1.1", "1.2", "1.3"}) ASSERT_TRUE(pending.write(recorded_object(uid)));
    EXPECT_EQ(pending.list(), names_of({"1.0", "1.1"}));
    auto deferred = pending.defer(one, std::nullopt, attempts);
    ASSERT_TRUE(deferred.has_value()) << deferred.error().message();
    EXPECT_EQ(pending.list(), names_of({"1.1", "1.2"}));
    pending.remove(names_of({"1.1"}).front());
    pending.remove(names_of({"1.2"}).front());
    const auto listed = pending.listing();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].name, names_of({"1.0"}).front());
    EXPECT_EQ(listed[0].attempts, attempts);
    EXPECT_EQ(listed[1].name, names_of({"1.3"}).front());
    EXPECT_FALSE(listed[1].attempts.any());
  }
  PendingReports again(folder, cap);
  again.recover();
  std::map<std::string, std::vector<vorlent::dicom::pending::Attempts>> offered;
  for (auto listed = again.listing(); !listed.empty(); listed = again.listing()) {
    for (const auto& l : listed) {
      offered[l.name].push_back(l.attempts);
      again.remove(l.name);
    }
  }
  using Offers = std::vector<vorlent::dicom::pending::Attempts>;
  EXPECT_EQ(offered, (std::map<std::string, Offers>{{names_of({"1.0"}).front(), Offers{attempts}},
                                                    {names_of({"1.3"}).front(), Offers{{}}}}));
}

// A store that comes after a record was written again goes past the records in
// memory: a report of it that finds it can never be sent sets it aside from there,
// with the text the reporter gives, and no read of the journal offers it again.
TEST(PendingReportsTest, ARecordPastThoseInMemoryIsSetAsideFromTheTextGiven) {
  TempDir dir;
  const auto folder = dir.path() / "pending";
  const auto waits = recorded_object("1.0"), damaged = recorded_object("1.1");
  const std::string name = PendingReports::name_of(damaged);
  PendingReports pending(folder);
  pending.recover();
  ASSERT_TRUE(pending.write(waits));
  ASSERT_TRUE(pending.defer(waits, std::nullopt, {1, 0, 0, 7}).has_value());
  ASSERT_TRUE(pending.write(damaged));
  ASSERT_TRUE(pending.more());
  // Without its text it is not found, and stays.
  EXPECT_EQ(pending.set_aside(name).error(), std::errc::no_such_file_or_directory);
  const auto aside = pending.set_aside(name, PendingReports::encode(damaged, MoveMatch{"run-1", false}));
  ASSERT_TRUE(aside.has_value()) << aside.error().message();
  EXPECT_EQ(*aside, folder / "unreadable" / name);
  std::optional<MoveMatch> move;
  const auto kept = PendingReports(folder / "unreadable").read(name, &move);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->sop_instance_uid, "1.1");
  EXPECT_EQ(move, (MoveMatch{"run-1", false}));
  EXPECT_EQ(pending.list(), names_of({"1.0"}));
  EXPECT_EQ(PendingReports(folder).list(), names_of({"1.0"}));
}
