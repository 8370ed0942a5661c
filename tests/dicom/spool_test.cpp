// The spool's path rules and the storage of one C-STORE object.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <set>

#include "support/temp_dir.hpp"
#include "vorlent-dicom/dataset.hpp"
#include "vorlent-dicom/roles/store_scp.hpp"

namespace vd = vorlent_dicom;
using vd::dimse::CommandSet;
using vorlent::test::TempDir;
namespace tag = vd::dimse::tag;

TEST(SpoolTest, SanitizesEveryComponent) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"1.2.840.113619.2.55", "1.2.840.113619.2.55"},
      {"...", "unknown"},
      {"", "unknown"},
      {"../etc", "_etc"},
      {"a/b", "a_b"},
      {"1.2.3.", "1.2.3"},
      {"..", "unknown"},
      {"x\\y z", "x_y_z"},
      {"caf\xC3\xA9", "caf_"},
      {std::string("a\0b", 3), "a_b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(vd::spool::sanitize_component(in), out) << in;

  TempDir dir;
  auto spool = vd::spool::Spool::open(dir / "s");
  ASSERT_TRUE(spool.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "s" / "incoming"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "s" / "studies"));
  EXPECT_EQ((*spool)->partial_path("18c2f1a0b3e4d5f6", "1.2.3"), dir / "s/incoming/18c2f1a0b3e4d5f6/1.2.3.part");
  EXPECT_EQ((*spool)->object_path("../x", "y/..", "1.2.3"), dir / "s/studies/_x/y_/1.2.3.dcm");
  EXPECT_EQ((*spool)->bulk_path("1", "2", "3"), dir / "s/studies/1/2/3.bulk");
  EXPECT_TRUE((*spool)->free_bytes().has_value());

  // A root that cannot be made is a spool I/O error naming the folder.
  vorlent::test::write_bytes(dir / "file", "x");
  auto bad = vd::spool::Spool::open(dir / "file");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), vd::DicomError::Kind::SpoolIo);
  EXPECT_EQ(bad.error().path(), dir / "file" / "incoming");
}

namespace {

std::optional<std::uint64_t> hundred_mib(const vd::spool::Spool&) { return 100ull * 1024 * 1024; }

const std::vector<vd::assoc::NegotiatedContext> kContexts{
    {1, "1.2.840.10008.5.1.4.1.1.7", "1.2.840.10008.1.2.1", 0},
    {3, "1.2.840.10008.5.1.4.1.1.7", "1.2.840.10008.1.2.4.100.9", 0},  // a syntax the toolkit does not know
    {5, "1.2.840.10008.5.1.4.1.1.7", "", 4},                             // refused
};

vd::assoc::DimseMessage message(std::uint8_t ctx, std::optional<std::string> data, std::string instance = "1.2.3") {
  auto cmd = CommandSet()
                 .with_uid(tag::kAffectedSopClassUid, "1.2.840.10008.5.1.4.1.1.7")
                 .with_u16(tag::kCommandField, 1)
                 .with_uid(tag::kAffectedSopInstanceUid, instance)
                 .with_ae(tag::kMoveOriginatorAeTitle, "MOVER")
                 .with_u16(tag::kMoveOriginatorMessageId, 77);
  return vd::assoc::DimseMessage{std::move(cmd), std::move(data), ctx};
}

std::string dataset_with(const char* study, const char* series, const char* instance = "9.9.9") {
  DcmDataset ds;
  if (study) ds.putAndInsertString(DcmTagKey(0x0020, 0x000D), study);
  if (series) ds.putAndInsertString(DcmTagKey(0x0020, 0x000E), series);
  ds.putAndInsertString(DcmTagKey(0x0008, 0x0018), instance);
  return *vd::encode_dataset(ds, "1.2.840.10008.1.2.1");
}

}  // namespace

TEST(StoreScpTest, PublishesUnderStudyAndSeries) {
  TempDir dir;
  auto spool = *vd::spool::Spool::open(dir / "s");
  const std::string data = dataset_with("1.2.9", "1.2.9.1", "4.5.6");  // instance differs from the command's
  auto stored = vd::roles::store_scp::store(message(1, data), *spool, "18c2f1a0b3e4d5f6", kContexts);
  ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  EXPECT_EQ(stored->path, dir / "s/studies/1.2.9/1.2.9.1/1.2.3.dcm");
  EXPECT_EQ(stored->study_instance_uid, "1.2.9");
  EXPECT_EQ(stored->series_instance_uid, "1.2.9.1");
  EXPECT_EQ(stored->transfer_syntax_uid, "1.2.840.10008.1.2.1");
  EXPECT_EQ(stored->association_id, "18c2f1a0b3e4d5f6");
  EXPECT_EQ(stored->move_originator, "MOVER");
  EXPECT_EQ(stored->move_originator_message_id, 77);
  EXPECT_EQ(stored->bytes, std::filesystem::file_size(stored->path));
  const std::string file = vorlent::test::read_bytes(stored->path);
  EXPECT_EQ(file.substr(0, 132), std::string(128, '\0') + "DICM");
  EXPECT_EQ(file.substr(file.size() - data.size()), data);
  EXPECT_NE(file.find("1.2.3"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "s/incoming/18c2f1a0b3e4d5f6/1.2.3.part"));
}

TEST(StoreScpTest, FallsBackToTheInstanceUid) {
  TempDir dir;
  auto spool = *vd::spool::Spool::open(dir / "s");
  struct Case {
    std::uint8_t ctx;
    std::string data;
  };
  const std::vector<Case> cases{
      {1, dataset_with(nullptr, nullptr)},
      {3, dataset_with("1.2.9", "1.2.9.1")},  // unknown transfer syntax
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string inst = "7.7." + std::to_string(++n);
    auto stored = vd::roles::store_scp::store(message(c.ctx, c.data, inst), *spool, "a1", kContexts);
    ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
    EXPECT_EQ(stored->path, dir / "s/studies" / inst / inst / (inst + ".dcm"));
    EXPECT_EQ(stored->study_instance_uid, inst);
    const std::string file = vorlent::test::read_bytes(stored->path);
    EXPECT_EQ(file.substr(file.size() - c.data.size()), c.data);
  }
}

TEST(StoreScpTest, RefusesBeforeTouchingFiles) {
  TempDir dir;
  auto spool = *vd::spool::Spool::open(dir / "s");
  auto no_data = vd::roles::store_scp::store(message(1, std::nullopt), *spool, "a1", kContexts);
  EXPECT_EQ(no_data.error().to_string(), "missing command element data set");
  auto refused_ctx = vd::roles::store_scp::store(message(5, "x"), *spool, "a1", kContexts);
  EXPECT_EQ(refused_ctx.error().to_string(), "no accepted presentation context for 1.2.840.10008.5.1.4.1.1.7");
  const std::string forty_mib(40ull * 1024 * 1024, '\0');
  auto full = vd::roles::store_scp::store(message(1, forty_mib), *spool, "a1", kContexts, &hundred_mib);
  EXPECT_EQ(full.error().to_string(), "out of resources: 104857600 free, 109051904 required");
  EXPECT_FALSE(std::filesystem::exists(dir / "s/incoming/a1"));
}

TEST(StoreScpTest, RefusedAndFailedStoresLeaveNothingBehind) {
  TempDir dir;
  auto spool = *vd::spool::Spool::open(dir / "s");
  // A data set that does not decode: refused, nothing written.
  auto undecodable = vd::roles::store_scp::store(message(1, std::string("\x20\0\x0d\0UI\xff\x7f", 8)), *spool,
                                                 "a1", kContexts);
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_EQ(undecodable.error().c_store_status(), 0xC000);
  // A store that fails after its .part file was made (the object's name is
  // taken by a folder): the .part file goes.
  std::filesystem::create_directories(dir / "s/studies/1.2.9/1.2.9.1/1.2.3.dcm/x");
  auto blocked = vd::roles::store_scp::store(message(1, dataset_with("1.2.9", "1.2.9.1")), *spool, "a1", kContexts);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), vd::DicomError::Kind::SpoolIo);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "s/incoming/a1"));
  spool->remove_association_dir("a1");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "s/incoming"));
}

TEST(StoreScpTest, DifferentInstanceUidsNeverShareAFile) {
  TempDir dir;
  auto spool = *vd::spool::Spool::open(dir / "s");
  const std::string data = dataset_with("1.2.9", "1.2.9.1");
  std::set<std::filesystem::path> paths;
  for (const char* instance : {"1/2", "1_2", "1:2", "1.2"}) {
    auto stored = vd::roles::store_scp::store(message(1, data, instance), *spool, "a1", kContexts);
    ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
    paths.insert(stored->path);
    EXPECT_EQ(stored->path, spool->object_path("1.2.9", "1.2.9.1", instance));
  }
  EXPECT_EQ(paths.size(), 4u);
  EXPECT_EQ(spool->object_path("1", "2", "1.2").filename(), "1.2.dcm");  // a valid UID as it is
  EXPECT_EQ(spool->object_path("1", "2", "1_2").filename(), "1_2.dcm");
  for (const auto& p : paths) EXPECT_TRUE(std::filesystem::exists(p)) << p;
}

TEST(SpoolTest, OpeningSweepsWhatAStopLeftInIncoming) {
  TempDir dir;
  auto put = [&](const char* path, const char* bytes) {
    std::filesystem::create_directories((dir / path).parent_path());
    vorlent::test::write_bytes(dir / path, bytes);
  };
  put("s/incoming/a1/1.2.3.part", "half");
  put("s/incoming/a2/4.5.part", "half");
  put("s/incoming/a2/keep.txt", "not ours");
  std::filesystem::create_directories(dir / "s/incoming/a3");
  put("s/studies/1/2/3.dcm", "published");
  ASSERT_TRUE(vd::spool::Spool::open(dir / "s").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "s/incoming/a1"));
  EXPECT_FALSE(std::filesystem::exists(dir / "s/incoming/a2/4.5.part"));
  EXPECT_TRUE(std::filesystem::exists(dir / "s/incoming/a2/keep.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir / "s/incoming/a3"));
  EXPECT_TRUE(std::filesystem::exists(dir / "s/studies/1/2/3.dcm"));
}

TEST(SpoolTest, OneOwnerAtATime) {
  TempDir dir;
  const auto root = dir / "s";
  auto first = vd::spool::Spool::open(root, "dcm-1");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(vorlent::test::read_bytes(root / "spool.lock"), fmt::format("{}\ndcm-1\n", ::getpid()));
  // A store of the first owner is under way.
  std::filesystem::create_directories(root / "incoming/a1");
  vorlent::test::write_bytes(root / "incoming/a1/1.2.3.part", "half");

  // Another endpoint on the same folder is refused and touches nothing; so is the same
  // folder by another name.
  const std::string held =
      fmt::format("spool I/O at {}: in use by process {} for endpoint dcm-1 (lock {})", root.string(), ::getpid(),
                  (root / "spool.lock").string());
  auto second = vd::spool::Spool::open(root, "dcm-2");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), vd::DicomError::Kind::SpoolIo);
  EXPECT_EQ(second.error().to_string(), held);
  std::filesystem::create_symlink(root, dir / "alias");
  auto aliased = vd::spool::Spool::open(dir / "alias", "dcm-2");
  ASSERT_FALSE(aliased.has_value());
  EXPECT_NE(aliased.error().to_string().find("in use by process"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(root / "incoming/a1/1.2.3.part"));

  // The same endpoint started again while its last association ends shares the spool and
  // sweeps nothing.
  auto again = vd::spool::Spool::open(root, "dcm-1");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(std::filesystem::exists(root / "incoming/a1/1.2.3.part"));

  // Once every Spool of the first owner is gone, the next owner takes it and sweeps.
  first->reset();
  EXPECT_FALSE(vd::spool::Spool::open(root, "dcm-2").has_value());
  again->reset();
  auto next = vd::spool::Spool::open(root, "dcm-2");
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(std::filesystem::exists(root / "incoming/a1"));
  EXPECT_EQ(vorlent::test::read_bytes(root / "spool.lock"), fmt::format("{}\ndcm-2\n", ::getpid()));
}

// A holder that could not write the lock file (another user's file, locked through a
// read-only opening) leaves an earlier holder's words in it: the process named is
// the lock's real owner, without the endpoint the file claims.
TEST(SpoolTest, TheHolderNamedIsTheLocksOwnerNotTheFilesWords) {
  TempDir dir;
  const auto root = dir / "s";
  std::filesystem::create_directories(root);
  vorlent::test::write_bytes(root / "spool.lock", "1\nroot-written\n");
  // This test holds the lock through an opening of its own, as a process that could
  // only read the file does, and writes nothing.
  const int held = ::open((root / "spool.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto refused = vd::spool::Spool::open(root, "dcm-2");
  ::close(held);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), fmt::format("spool I/O at {}: in use by process {} (lock {})", root.string(),
                                                     ::getpid(), (root / "spool.lock").string()));
}

TEST(StoreScpTest, AFullDiskIsARefusalForLackOfResources) {
  TempDir dir;
  auto spool = *vd::spool::Spool::open(dir / "s");
  // Every write to this object's file fails as on a full disk.
  std::filesystem::create_directories(dir / "s/incoming/a1");
  std::filesystem::create_symlink("/dev/full", dir / "s/incoming/a1/1.2.3.part");
  auto stored = vd::roles::store_scp::store(message(1, dataset_with("1.2.9", "1.2.9.1")), *spool, "a1", kContexts);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().kind(), vd::DicomError::Kind::SpoolIo);
  EXPECT_EQ(stored.error().io_error().value(), ENOSPC);
  // The device may send it again later: 0xA700, never a "cannot understand".
  EXPECT_EQ(stored.error().c_store_status(), 0xA700);
  EXPECT_FALSE(std::filesystem::exists(dir / "s/studies/1.2.9"));
}
