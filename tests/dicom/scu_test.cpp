// Our SCU roles against DCMTK's storescp and dcmqrscp, and against scripted
// peers (built on our own acceptor) for the answers real peers never give.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <fmt/format.h>

#include <functional>
#include <thread>

#include "support/child_process.hpp"
#include "support/dicom_peers.hpp"
#include "support/dicom_scp.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "vorlent-dicom/roles/echo_scu.hpp"
#include "vorlent-dicom/roles/find_scu.hpp"
#include "vorlent-dicom/roles/move_scu.hpp"
#include "vorlent-dicom/roles/store_scu.hpp"

namespace vd = vorlent_dicom;
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using vorlent::test::TempDir;

namespace {

// Dereferences the parse result, so it is only called with titles that parse.
vd::AeTitle ae(const char* t) { return *vd::AeTitle::parse(t); }

using vorlent::test::files_in;
using vorlent::test::Storescp;
using vorlent::test::wait_listening;

// What c_store needs for one object: its SOP class and instance, the transfer syntax the data set
// bytes are in, and those bytes.
struct FileObject {
  std::string sop_class;
  std::string sop_instance;
  std::string ts;
  std::string dataset;
};

// The data set is decoded only to read SOP Class UID (0008,0016) and SOP Instance UID (0008,0018);
// ts must be the syntax the file's data set really uses. The raw bytes, read a second time, are
// what gets sent.
FileObject object_of(const std::filesystem::path& file, const char* ts) {
  auto ds = vd::decode_dataset(vorlent::test::dataset_of_file(file), ts);
  return FileObject{*vd::string_of(**ds, 0x0008, 0x0016), *vd::string_of(**ds, 0x0008, 0x0018), ts,
                    vorlent::test::dataset_of_file(file)};
}

// Called title "PEER", calling title "VORLENT" and a 10 s limit unless given.
vd::Peer peer_at(const std::string& address, const char* called = "PEER", std::chrono::milliseconds limit = 10s) {
  return vd::Peer{address, ae(called), ae("VORLENT"), limit};
}

// Caps each operation at 30 s on the given runtime.
template <class T>
T run(vorlent::testing::Runtime& rt, asio::awaitable<T> op) {
  return rt.run(std::move(op), 30s);
}

}  // namespace

TEST(ScuTest, EchoAndStoreAgainstStorescp) {
  TempDir dir;
  Storescp peer(dir / "in", {"+xi"});
  // Fails the test at once if storescp never starts listening.
  ASSERT_TRUE(wait_listening(peer.port));
  vorlent::testing::Runtime rt;

  auto echo = run(rt, vd::roles::echo_scu::c_echo(peer.address(), ae("STORESCP"), ae("VORLENT"), 10s));
  ASSERT_TRUE(echo.has_value()) << echo.error().to_string();
  EXPECT_EQ(echo->code, 0x0000);

  // The peer takes Implicit VR Little Endian only: an Explicit-LE object is
  // re-encoded, never sent under a label it does not carry.
  auto file = vorlent::test::make_dicom_file(dir.path(), "sc.dcm",
                                             vorlent::test::secondary_capture_dump("1.2.3", "1.2.3.1", "1.2.3.1.1"));
  // Read as Explicit VR Little Endian, which the peer's single accepted syntax differs from.
  const FileObject obj = object_of(file, "1.2.840.10008.1.2.1");
  auto stored = run(rt, vd::roles::store_scu::c_store(peer_at(peer.address()), obj.sop_class, obj.sop_instance, obj.ts,
                                                      obj.dataset));
  ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  EXPECT_EQ(stored->code, 0x0000);
  std::filesystem::path received;
  // Polls until a file appears in the folder, taking the last entry the iterator yields.
  ASSERT_TRUE(vorlent::testing::eventually([&] {
    for (const auto& e : std::filesystem::directory_iterator(dir / "in")) received = e.path();
    return !received.empty();
  }));
  const std::string got = vorlent::test::read_bytes(received);
  // The 18-byte search includes the trailing NUL, so it matches "1.2.840.10008.1.2" padded to even
  // length but not the start of "1.2.840.10008.1.2.1".
  EXPECT_NE(got.find("1.2.840.10008.1.2\0", 0, 18), std::string::npos);
  // Decoding as Implicit VR Little Endian and finding the patient name shows the data set was
  // re-encoded, not merely relabelled.
  auto got_ds = vd::decode_dataset(vorlent::test::dataset_of_file(received), "1.2.840.10008.1.2");
  ASSERT_TRUE(got_ds.has_value());
  EXPECT_EQ(vd::string_of(**got_ds, 0x0010, 0x0010), "DOE^JOHN");

  // A JPEG Baseline object cannot be re-encoded: refused before any request.
  auto jpeg = run(rt, vd::roles::store_scu::c_store(peer_at(peer.address()), obj.sop_class, "1.2.3.1.2",
                                                    "1.2.840.10008.1.2.4.50", obj.dataset));
  ASSERT_FALSE(jpeg.has_value());
  EXPECT_EQ(jpeg.error().to_string(), "unsupported transfer syntax 1.2.840.10008.1.2.4.50: this build never transcodes");
}

TEST(ScuTest, StoreFindAndMoveAgainstDcmqrscp) {
  TempDir dir;
  Storescp dest(dir / "moved", {"-aet", "DEST"});
  // The archive is given DEST with the port of the storescp above, so its moves land in dir/moved.
  vorlent::test::Dcmqrscp qr(dir / "archive", {{"DEST", dest.port}});
  ASSERT_TRUE(wait_listening(qr.port));
  ASSERT_TRUE(wait_listening(dest.port));
  const std::string qr_address = qr.address();
  vorlent::testing::Runtime rt;

  auto file = vorlent::test::make_dicom_file(dir.path(), "sc.dcm",
                                             vorlent::test::secondary_capture_dump("1.2.7", "1.2.7.1", "1.2.7.1.1"),
                                             false);
  // Read as Implicit VR Little Endian, the syntax the object's data set is in.
  const FileObject obj = object_of(file, "1.2.840.10008.1.2");
  auto stored = run(rt, vd::roles::store_scu::c_store(peer_at(qr_address, "QRSCP"), obj.sop_class, obj.sop_instance,
                                                      obj.ts, obj.dataset));
  ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  EXPECT_EQ(stored->code, 0x0000);

  DcmDataset query;
  // Empty values in the query ask the archive to return those attributes for each match.
  query.putAndInsertString(DCM_QueryRetrieveLevel, "STUDY");
  query.putAndInsertString(DCM_StudyInstanceUID, "");
  query.putAndInsertString(DCM_PatientName, "");
  auto found = run(rt, vd::roles::find_scu::c_find(peer_at(qr_address, "QRSCP"), "1.2.840.10008.5.1.4.1.2.2.1", query));
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  EXPECT_EQ(found->status, 0x0000);
  ASSERT_EQ(found->matches.size(), 1u);
  EXPECT_EQ(vd::string_of(*found->matches[0], 0x0020, 0x000D), "1.2.7");
  EXPECT_EQ(vd::string_of(*found->matches[0], 0x0010, 0x0010), "DOE^JOHN");

  DcmDataset move;
  move.putAndInsertString(DCM_QueryRetrieveLevel, "STUDY");
  move.putAndInsertString(DCM_StudyInstanceUID, "1.2.7");
  // Message id 7; the archive sends the study to DEST, and a completed count of 1 means one object
  // moved.
  auto moved = run(rt, vd::roles::move_scu::c_move(peer_at(qr_address, "QRSCP"), "1.2.840.10008.5.1.4.1.2.2.2",
                                                   ae("DEST"), move, 7));
  ASSERT_TRUE(moved.has_value()) << moved.error().to_string();
  EXPECT_EQ(moved->status, 0x0000);
  EXPECT_EQ(moved->completed, 1);
  EXPECT_EQ(moved->failed, 0);
  EXPECT_EQ(moved->remaining, 0);
  // The moved file is polled for, as it may appear only after the move response.
  EXPECT_TRUE(vorlent::testing::eventually([&] { return files_in(dir / "moved") == 1; }));

  // An unknown model is refused in negotiation.
  auto refused = run(rt, vd::roles::find_scu::c_find(peer_at(qr_address, "QRSCP"), "1.2.3.4", query));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "no accepted presentation context for 1.2.3.4");
}

TEST(ScuTest, EchoStoreFindAndMoveAgainstOrthanc) {
  TempDir dir;
  Storescp dest(dir / "moved", {"-aet", "DEST"});
  vorlent::test::Orthanc orthanc(dir / "orthanc", {{"DEST", dest.port}});
  // The server gets 20 s to start, and its error output is shown if it never listens.
  ASSERT_TRUE(wait_listening(orthanc.port, 20s)) << orthanc.process.err();
  ASSERT_TRUE(wait_listening(dest.port));
  const std::string address = orthanc.address();
  vorlent::testing::Runtime rt;

  auto echo = run(rt, vd::roles::echo_scu::c_echo(address, ae("ORTHANC"), ae("VORLENT"), 10s));
  ASSERT_TRUE(echo.has_value()) << echo.error().to_string();
  EXPECT_EQ(echo->code, 0x0000);

  auto file = vorlent::test::make_dicom_file(dir.path(), "sc.dcm",
                                             vorlent::test::secondary_capture_dump("1.2.8", "1.2.8.1", "1.2.8.1.1"));
  const FileObject obj = object_of(file, "1.2.840.10008.1.2.1");
  auto stored = run(rt, vd::roles::store_scu::c_store(peer_at(address, "ORTHANC"), obj.sop_class, obj.sop_instance,
                                                      obj.ts, obj.dataset));
  ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  EXPECT_EQ(stored->code, 0x0000);

  DcmDataset query;
  query.putAndInsertString(DCM_QueryRetrieveLevel, "STUDY");
  query.putAndInsertString(DCM_StudyInstanceUID, "1.2.8");
  query.putAndInsertString(DCM_PatientName, "");
  auto found = run(rt, vd::roles::find_scu::c_find(peer_at(address, "ORTHANC"), "1.2.840.10008.5.1.4.1.2.2.1", query));
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  ASSERT_EQ(found->matches.size(), 1u);
  EXPECT_EQ(vd::string_of(*found->matches[0], 0x0010, 0x0010), "DOE^JOHN");

  DcmDataset move;
  move.putAndInsertString(DCM_QueryRetrieveLevel, "STUDY");
  move.putAndInsertString(DCM_StudyInstanceUID, "1.2.8");
  // Message id 3; success is judged by the final status and by one file reaching DEST.
  auto moved = run(rt, vd::roles::move_scu::c_move(peer_at(address, "ORTHANC"), "1.2.840.10008.5.1.4.1.2.2.2",
                                                   ae("DEST"), move, 3));
  ASSERT_TRUE(moved.has_value()) << moved.error().to_string();
  EXPECT_EQ(moved->status, 0x0000);
  EXPECT_TRUE(vorlent::testing::eventually([&] { return files_in(dir / "moved") == 1; }));
}
