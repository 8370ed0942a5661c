// The SCP and SCU against peers that try to make us hold memory, send data
// sets nothing can read, label text oddly, or send compressed objects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <dcmtk/dcmdata/dcdeftag.h>

#include "dicom/upload.hpp"
#include "support/dicom_scp.hpp"
#include "support/eventually.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "vorlent-dicom/assoc/pdu.hpp"
#include "vorlent-dicom/dataset.hpp"
#include "vorlent-dicom/roles/scu.hpp"
#include "vorlent-dicom/roles/store_scp.hpp"
#include "vorlent-dicom/roles/store_scu.hpp"
#include "vorlent-dicom/uid.hpp"

namespace vd = vorlent_dicom;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;
using vd::dimse::CommandSet;
using vorlent::test::TempDir;
using vorlent::test::TestScp;
using vorlent::test::pdu_header;
using vorlent::test::raw_element;
using vorlent::test::read_raw_pdu;
using vorlent::test::store_rq;
namespace tag = vd::dimse::tag;

namespace {

constexpr const char* kSecondaryCapture = "1.2.840.10008.5.1.4.1.1.7";
constexpr const char* kExplicit = "1.2.840.10008.1.2.1";
constexpr const char* kImplicit = "1.2.840.10008.1.2";
constexpr const char* kDeflated = "1.2.840.10008.1.2.1.99";
constexpr const char* kJpegBaseline = "1.2.840.10008.1.2.4.50";
constexpr const char* kBigEndian = "1.2.840.10008.1.2.2";

struct Fixture {
  TempDir dir;
  std::shared_ptr<vd::assoc::ScpSettings> settings;
  std::unique_ptr<TestScp> scp;
  vorlent::testing::Runtime rt;

  explicit Fixture(std::function<void(vd::assoc::ScpSettings&)> tune = {},
                   std::optional<std::uint64_t> (*free_bytes)(const vd::spool::Spool&) = nullptr) {
    settings = std::make_shared<vd::assoc::ScpSettings>(vd::assoc::ScpSettings{*vd::AeTitle::parse("VORLENT")});
    // No case here means a time-out: an association the test keeps open while it runs many
    // others (each case in its own syntax) is never ended for its silence on a loaded machine.
    const auto limit = vorlent::testing::limit_from_env("VORLENT_TEST_LIMIT_MS", std::chrono::milliseconds(60000));
    settings->dimse_timeout = limit;
    settings->association_timeout = limit;
    if (tune) tune(*settings);
    vd::assoc::ScpServices services;
    services.spool = *vd::spool::Spool::open(dir / "spool");
    services.settings = settings;
    services.free_bytes = free_bytes;
    scp = std::make_unique<TestScp>(services);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(scp->port()); }

  vd::assoc::Association open(std::vector<std::string> syntaxes) {
    vd::assoc::RequestOptions o;
    o.calling_ae = "MODALITY";
    o.called_ae = "VORLENT";
    o.contexts.push_back({1, kSecondaryCapture, std::move(syntaxes)});
    auto a = rt.run(vd::assoc::Association::request(address(), o));
    if (!a) throw std::runtime_error(a.error().to_string());
    return std::move(*a);
  }

  std::string result(std::size_t n) {
    if (!scp->wait_results(n)) return "no result";
    return scp->results()[n - 1];
  }

  // Every file below a folder of the spool, relative to it.
  std::vector<std::string> files(const char* sub) const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir / "spool" / sub)) {
      out.push_back(fs::relative(e.path(), dir / "spool" / sub).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::uint16_t store(Fixture& f, vd::assoc::Association& a, const std::string& instance, const std::string& data) {
  return f.rt.run([&]() -> asio::awaitable<std::uint16_t> {
    const CommandSet cmd = store_rq(instance);
    auto sent = co_await vd::roles::scu::send_command(a, cmd, 1);
    if (!sent) throw std::runtime_error(sent.error().to_string());
    auto d = co_await vd::roles::scu::send_dataset(a, data, 1);
    if (!d) throw std::runtime_error(d.error().to_string());
    auto r = co_await vd::roles::scu::read_response(a, "C-STORE-RSP");
    if (!r) throw std::runtime_error(r.error().to_string());
    co_return r->command.u16_at(tag::kStatus).value_or(0xFFFF);
  }());
}

std::string encoding(DcmDataset& ds, const char* ts) { return *vd::encode_dataset(ds, ts); }

std::string study_and_series(const char* study, const char* series, const char* ts = kExplicit) {
  DcmDataset ds;
  ds.putAndInsertString(DCM_StudyInstanceUID, study);
  ds.putAndInsertString(DCM_SeriesInstanceUID, series);
  return encoding(ds, ts);
}

// An Encapsulated Document of 100 bytes whose length says 16 MiB more.
std::string claims_more(const char* ts) {
  return raw_element(0x0042, 0x0011, std::string(ts) == kImplicit ? nullptr : "OB", std::string(100, 'd'),
                     100 + (16u << 20));
}

// Explicit VR data that end inside what an undefined length left open.
std::string sequence_never_closed() {
  return raw_element(0x0040, 0x0275, "SQ", "", 0xFFFFFFFF) +
         raw_element(0xFFFE, 0xE000, nullptr, raw_element(0x0040, 0x0007, "LO", "CHEST"));
}
std::string item_closed_sequence_not() {
  return raw_element(0x0040, 0x0275, "SQ", "", 0xFFFFFFFF) + raw_element(0xFFFE, 0xE000, nullptr, "", 0xFFFFFFFF) +
         raw_element(0x0040, 0x0007, "LO", "CHEST") + raw_element(0xFFFE, 0xE00D, nullptr, "");
}
std::string fragments_never_closed() {
  return raw_element(0x7FE0, 0x0010, "OB", "", 0xFFFFFFFF) + raw_element(0xFFFE, 0xE000, nullptr, "") +
         raw_element(0xFFFE, 0xE000, nullptr, std::string("\xFF\xD8\xFF\xD9", 4));
}

// Elements in one of the four uncompressed encodings (deflated: as explicit VR
// little endian, deflated once the data set is whole).
struct Encoding {
  const char* name;
  const char* ts;
  bool implicit = false;
  bool big_endian = false;
  bool deflated = false;

  std::string element(std::uint16_t group, std::uint16_t element, const char* vr, std::string_view value,
                      std::optional<std::uint32_t> declared = std::nullopt) const {
    std::string o;
    auto put = [&](std::uint32_t v, int n) {
      for (int i = 0; i < n; ++i) o.push_back(static_cast<char>((v >> (8 * (big_endian ? n - 1 - i : i))) & 0xFF));
    };
    const std::uint32_t length = declared.value_or(static_cast<std::uint32_t>(value.size()));
    put(group, 2);
    put(element, 2);
    const std::string_view v = implicit || vr == nullptr ? "" : vr;
    if (v.empty()) {
      put(length, 4);
    } else if (v == "OB" || v == "SQ" || v == "UN") {
      o += v;
      put(0, 2);
      put(length, 4);
    } else {
      o += v;
      put(length, 2);
    }
    return o.append(value);
  }
  std::string item(std::string_view value, std::optional<std::uint32_t> declared = std::nullopt) const {
    return element(0xFFFE, 0xE000, nullptr, value, declared);
  }
  std::string item_end() const { return element(0xFFFE, 0xE00D, nullptr, ""); }
  std::string sequence_end() const { return element(0xFFFE, 0xE0DD, nullptr, ""); }
  std::string sequence(std::optional<std::uint32_t> declared = 0xFFFFFFFF) const {
    return element(0x0040, 0x0275, "SQ", "", declared);
  }
  std::string text() const { return element(0x0040, 0x0007, "LO", "CHEST "); }
  std::string after() const { return element(0x0040, 0x1001, "SH", "AFTER "); }
  // A sequence of defined length holding `body`.
  std::string sequence_of(const std::string& body, std::uint16_t element = 0x0275) const {
    return this->element(0x0040, element, "SQ", body, static_cast<std::uint32_t>(body.size()));
  }

  // The UIDs, then `rest`, as the device sends it.
  std::string data(const std::string& study, const std::string& rest) const {
    const std::string plain =
        element(0x0020, 0x000D, "UI", study + std::string(study.size() % 2, '\0')) +
        element(0x0020, 0x000E, "UI", study + ".1" + std::string((study.size() + 2) % 2, '\0')) + rest;
    return deflated ? vorlent::test::deflate_raw(plain) : plain;
  }
};

const Encoding kEncodings[] = {{"explicit", kExplicit},
                               {"deflated", kDeflated, false, false, true},
                               {"implicit", kImplicit, true},
                               {"big endian", kBigEndian, false, true}};

}  // namespace

TEST(HostilePeerTest, HugePduHeadersAreRefusedWhateverTheConfiguredMaximum) {
  for (const std::uint32_t configured : {0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(configured);
    Fixture f([&](auto& s) { s.max_pdu_length = configured; });
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), f.scp->port()));
    vd::assoc::AssociateRq rq;
    rq.called_ae = "VORLENT";
    rq.calling_ae = "MODALITY";
    rq.application_context = std::string(vd::uid::kApplicationContext);
    rq.contexts.push_back({1, kSecondaryCapture, {kExplicit}});
    rq.user.max_pdu_length = 16384;
    asio::write(s, asio::buffer(vd::assoc::encode(rq)));
    auto [type, body] = read_raw_pdu(s);
    ASSERT_EQ(type, 0x02);
    auto ac = vd::assoc::parse_associate_ac(body);
    ASSERT_TRUE(ac.has_value());
    // What we announce is bounded, so what we accept is too.
    EXPECT_EQ(ac->user.max_pdu_length, 1024u * 1024);

    // A header claiming 4,000,000,000 bytes and six of them.
    asio::write(s, asio::buffer(pdu_header(0x04, 4'000'000'000u) + std::string(6, '\0')));
    auto [answer, ignored] = read_raw_pdu(s);
    EXPECT_EQ(answer, 0x07);  // A-ABORT
    EXPECT_EQ(f.result(1), "malformed PDU: P-DATA-TF of 4000000000 bytes exceeds the 1048576 byte limit");
  }
}

TEST(HostilePeerTest, StoreStatusesTellTheDeviceTheTruth) {
  Fixture f([](auto& s) { s.max_object_bytes = 1024 * 1024; });
  DcmDataset bomb;
  bomb.putAndInsertString(DCM_StudyInstanceUID, "5.5");
  const std::vector<Uint8> zeros(8 * 1024 * 1024);
  ASSERT_TRUE(bomb.putAndInsertUint8Array(DCM_EncapsulatedDocument, zeros.data(), zeros.size()).good());
  struct Case {
    std::string what;
    const char* ts;
    std::string data;
    std::uint16_t status;
    std::string published;  // below studies/, or nothing
    std::string reported = {};  // a value its report holds (its last), or nothing
  };
  std::vector<Case> cases{
      {"valid", kExplicit, study_and_series("1.1", "1.1.1"), 0x0000, "1.1/1.1.1/9.1.dcm"},
      {"element longer than the data", kExplicit, std::string("\x20\0\x0d\0UI\xff\x7f", 8), 0xC000, ""},
      {"random bytes", kImplicit, std::string("\x13\x37\xc0\xde\xba\xad\xf0\x0d\x42\x42", 10), 0xC000, ""},
      {"UIDs sent as UN", kExplicit,
       raw_element(0x0020, 0x000D, "UN", std::string("1.2.3\0", 6)) +
           raw_element(0x0020, 0x000E, "UN", "1.2.3.4 "),
       0x0000, "1.2.3/1.2.3.4/9.4.dcm"},
      {"deflated", kDeflated, study_and_series("2.2", "2.2.2", kDeflated), 0x0000, "2.2/2.2.2/9.5.dcm"},
      {"deflate bomb", kDeflated, encoding(bomb, kDeflated), 0xA700, ""},
      {"truncated deflate stream", kDeflated, study_and_series("3.3", "3.3.3", kDeflated).substr(0, 20), 0xC000,
       ""},
      // An OB after the UIDs that claims 16 MiB more than is there, in each encoding: a
      // deflated one inflates whole and small, and still does not decode.
      {"value longer than the data", kExplicit, study_and_series("10.1", "10.1.1") + claims_more(kExplicit), 0xC000,
       ""},
      {"implicit value longer than the data", kImplicit,
       study_and_series("10.2", "10.2.1", kImplicit) + claims_more(kImplicit), 0xC000, ""},
      {"deflated value longer than the data", kDeflated,
       vorlent::test::deflate_raw(study_and_series("10.3", "10.3.1") + claims_more(kExplicit)), 0xC000, ""},
      // Data that end inside a sequence, an item or encapsulated pixel data of undefined
      // length were cut short: refused before they are acknowledged, as plain and deflated.
      {"sequence never closed", kExplicit, study_and_series("11.1", "11.1.1") + sequence_never_closed(), 0xC000,
       ""},
      {"item closed, its sequence not", kExplicit, study_and_series("11.2", "11.2.1") + item_closed_sequence_not(),
       0xC000, ""},
      {"fragments without their delimiter", kExplicit, study_and_series("11.3", "11.3.1") + fragments_never_closed(),
       0xC000, ""},
      {"deflated sequence never closed", kDeflated,
       vorlent::test::deflate_raw(study_and_series("11.4", "11.4.1") + sequence_never_closed()), 0xC000, ""},
      {"deflated item closed, its sequence not", kDeflated,
       vorlent::test::deflate_raw(study_and_series("11.5", "11.5.1") + item_closed_sequence_not()), 0xC000, ""},
      {"deflated fragments without their delimiter", kDeflated,
       vorlent::test::deflate_raw(study_and_series("11.6", "11.6.1") + fragments_never_closed()), 0xC000, ""},
      {"deflated, every one closed", kDeflated,
       vorlent::test::deflate_raw(study_and_series("11.7", "11.7.1") + sequence_never_closed() +
                                  raw_element(0xFFFE, 0xE0DD, nullptr, "")),
       0x0000, "11.7/11.7.1/9.17.dcm"},
      // Fragments belong to a syntax that carries pixel data encapsulated; in another
      // nothing could read them back for the report.
      {"fragments, closed, in explicit VR", kExplicit,
       study_and_series("11.8", "11.8.1") + fragments_never_closed() + raw_element(0xFFFE, 0xE0DD, nullptr, ""),
       0xC000, ""},
      {"fragments, closed, deflated", kDeflated,
       vorlent::test::deflate_raw(study_and_series("11.9", "11.9.1") + fragments_never_closed() +
                                  raw_element(0xFFFE, 0xE0DD, nullptr, "")),
       0xC000, ""},
      // Encapsulated pixel data with no fragment and no delimiter stays refused: the
      // data may have been cut anywhere after its offset table.
      {"pixel data without any item, never closed", kJpegBaseline,
       study_and_series("11.15", "11.15.1") + raw_element(0x7FE0, 0x0010, "OB", "", 0xFFFFFFFF), 0xC000, ""},
      {"offset table only, never closed", kJpegBaseline,
       study_and_series("11.10", "11.10.1") + raw_element(0x7FE0, 0x0010, "OB", "", 0xFFFFFFFF) +
           raw_element(0xFFFE, 0xE000, nullptr, ""),
       0xC000, ""},
      // Values the report could not write as DICOM JSON, refused before they are acknowledged.
      {"a US of three bytes", kExplicit,
       study_and_series("11.11", "11.11.1") + raw_element(0x0028, 0x0010, "US", std::string("\x01\x02\x03\x00", 3)),
       0xC000, ""},
      {"an FD that is not a number", kExplicit,
       study_and_series("11.12", "11.12.1") +
           raw_element(0x0018, 0x9087, "FD", std::string("\x00\x00\x00\x00\x00\x00\xF8\x7F", 8)),
       0xC000, ""},
      {"pixel data of defined length in JPEG", kJpegBaseline,
       study_and_series("11.13", "11.13.1") + raw_element(0x7FE0, 0x0010, "OB", std::string("\xFF\xD8\xFF\xD9", 4)),
       0xC000, ""},
      {"an element longer than what its item has left", kExplicit,
       study_and_series("11.14", "11.14.1") + raw_element(0x0040, 0x0275, "SQ", "", 8 + 8 + 6) +
           raw_element(0xFFFE, 0xE000, nullptr, "", 8) + raw_element(0x0040, 0x0007, "LO", "CHEST "),
       0xC000, ""},
  };
  // Structure out of place, in each encoding: refused. A stray item delimiter at the
  // top level is read and passed over, and so are two shapes cut after their last
  // value, where nothing is missing: stored and reported.
  int shape = 0;
  for (const auto& e : kEncodings) {
    struct Shape {
      const char* what;
      std::string rest;
      bool stored;
    };
    const std::vector<Shape> shapes{
        {"an item never closed, its sequence closed", e.sequence() + e.item("", 0xFFFFFFFF) + e.text() + e.sequence_end(),
         false},
        {"a sequence never closed inside a closed one",
         e.sequence() + e.item("", 0xFFFFFFFF) + e.sequence() + e.item(e.text()) + e.item_end() + e.sequence_end(),
         false},
        {"an item never closed inside a closed sequence",
         e.sequence() + e.item("", 0xFFFFFFFF) + e.sequence() + e.item("", 0xFFFFFFFF) + e.text() + e.sequence_end() +
             e.item_end() + e.sequence_end(),
         false},
        {"a stray sequence delimiter at the end", e.sequence_end(), false},
        {"a stray sequence delimiter between two elements", e.sequence_end() + e.text(), false},
        {"a stray item at the top level", e.item(e.text()), false},
        {"a stray item delimiter at the top level", e.item_end() + e.text(), true},
        {"a last defined-length sequence whose item is not closed",
         e.sequence(static_cast<std::uint32_t>(e.item("").size() + e.text().size())) + e.item("", 0xFFFFFFFF) +
             e.text(),
         true},
        {"a last empty sequence never closed", e.text() + e.sequence(), true},
    };
    for (const auto& sh : shapes) {
      const std::string study = "12." + std::to_string(++shape);
      const std::string instance = "9." + std::to_string(cases.size() + 1);  // as the loop below numbers it
      cases.push_back({std::string(e.name) + ": " + sh.what, e.ts, e.data(study, sh.rest),
                       static_cast<std::uint16_t>(sh.stored ? 0x0000 : 0xC000),
                       sh.stored ? study + "/" + study + ".1/" + instance + ".dcm" : std::string()});
    }
    // A delimiter that lies exactly at the end of a defined-length item or sequence is
    // passed over, as the toolkit reads it: stored and reported whole. One anywhere else
    // inside a defined length (or of the other kind) is refused. Each in the middle of the
    // data set, last, and in an item of a sequence of defined length.
    const std::string t = e.text();
    const std::vector<Shape> delimiters{
        {"an item delimiter ending a defined-length item", e.sequence() + e.item(t + e.item_end()) + e.sequence_end(),
         true},
        {"an empty defined-length item of its delimiter only", e.sequence() + e.item(e.item_end()) + e.item(t) +
                                                                   e.sequence_end(),
         true},
        {"a sequence delimiter ending a defined-length sequence", e.sequence_of(e.item(t) + e.sequence_end()), true},
        {"a sequence delimiter after closed undefined-length items",
         e.sequence_of(e.item(t, 0xFFFFFFFF) + e.item_end() + e.item(t, 0xFFFFFFFF) + e.item_end() + e.sequence_end()),
         true},
        {"both delimiters ending defined lengths", e.sequence_of(e.item(t + e.item_end()) + e.sequence_end()), true},
        {"an item delimiter ending a defined-length item, its own length four",
         e.sequence() + e.item(t + e.element(0xFFFE, 0xE00D, nullptr, "", 4)) + e.sequence_end(), false},
        {"an item delimiter first in a defined-length item", e.sequence() + e.item(e.item_end() + t) + e.sequence_end(),
         false},
        {"a sequence delimiter between the items of a defined-length sequence",
         e.sequence_of(e.item(t) + e.sequence_end() + e.item(t)), false},
        {"a sequence delimiter ending a defined-length item", e.sequence() + e.item(t + e.sequence_end()) +
                                                                  e.sequence_end(),
         false},
        {"an item delimiter ending a defined-length sequence", e.sequence_of(e.item(t) + e.item_end()), false},
        {"a sequence delimiter ending a defined-length sequence, its item open",
         e.sequence_of(e.item(t, 0xFFFFFFFF) + e.sequence_end()), false},
    };
    for (const auto& sh : delimiters) {
      const std::vector<std::pair<const char*, std::string>> places{
          {"in the middle", sh.rest + e.after()},
          {"last", sh.rest},
          {"nested", e.sequence_of(e.item(sh.rest), 0x0260) + e.after()},
      };
      for (const auto& [where, rest] : places) {
        const std::string study = "12." + std::to_string(++shape);
        const std::string instance = "9." + std::to_string(cases.size() + 1);
        cases.push_back({std::string(e.name) + ": " + sh.what + ", " + where, e.ts, e.data(study, rest),
                         static_cast<std::uint16_t>(sh.stored ? 0x0000 : 0xC000),
                         sh.stored ? study + "/" + study + ".1/" + instance + ".dcm" : std::string(),
                         sh.stored ? (std::string(where) == "last" ? "CHEST" : "AFTER") : ""});
      }
    }
  }
  ASSERT_LT(cases[5].data.size(), 1024u * 1024);  // small on the wire
  auto a = f.open({kExplicit, kImplicit, kDeflated});
  std::vector<std::string> expected_files;
  int n = 0;
  std::size_t associations = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string instance = "9." + std::to_string(++n);
    // Each case on a context in its own syntax.
    vd::assoc::Association* on = &a;
    std::optional<vd::assoc::Association> other;
    if (std::string(c.ts) != kExplicit) {
      other = f.open({c.ts});
      on = &*other;
      ++associations;
    }
    EXPECT_EQ(store(f, *on, instance, c.data), c.status);
    if (!c.published.empty()) {
      expected_files.emplace_back(c.published);
      const std::string file = vorlent::test::read_bytes(f.dir / "spool/studies" / c.published);
      EXPECT_EQ(file.substr(file.size() - c.data.size()), c.data);  // byte for byte
      if (!c.reported.empty()) {
        // Reported whole: the report reads up to its last value.
        auto rendered = vorlent::dicom::upload::render_object(f.dir / "spool/studies" / c.published, 4096, instance);
        ASSERT_TRUE(rendered.has_value()) << rendered.error().to_string();
        EXPECT_THAT(rendered->metadata, testing::HasSubstr("CHEST"));
        EXPECT_THAT(rendered->metadata, testing::HasSubstr("\"" + c.reported + "\""));
      }
    }
    if (other) ASSERT_TRUE(f.rt.run(other->release()).has_value());
  }
  ASSERT_TRUE(f.rt.run(a.release()).has_value());
  ASSERT_TRUE(f.scp->wait_results(associations));
  std::vector<std::string> published;
  for (const auto& p : f.files("studies")) {
    if (p.ends_with(".dcm")) published.push_back(p);
  }
  std::sort(expected_files.begin(), expected_files.end());
  EXPECT_EQ(published, expected_files);
  // Nothing half-written stays behind, nor the associations' folders.
  EXPECT_THAT(f.files("incoming"), testing::IsEmpty());
  EXPECT_EQ(f.scp->reporter().objects().size(), expected_files.size());
}

TEST(HostilePeerTest, CompressedObjectsTravelBetweenOurScuAndScp) {
  Fixture f;
  // A JPEG Baseline object: encapsulated pixel data with an empty offset table.
  std::string data = study_and_series("4.4", "4.4.4");
  auto le32 = [](std::uint32_t v) {
    std::string o;
    for (int i = 0; i < 4; ++i) o.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return o;
  };
  data += std::string("\xE0\x7F\x10\x00OB\0\0", 8) + le32(0xFFFFFFFF);
  data += std::string("\xFE\xFF\x00\xE0", 4) + le32(0);
  data += std::string("\xFE\xFF\x00\xE0", 4) + le32(4) + std::string("\xFF\xD8\xFF\xD9", 4);
  data += std::string("\xFE\xFF\xDD\xE0", 4) + le32(0);
  const vd::Peer peer{f.address(), *vd::AeTitle::parse("VORLENT"), *vd::AeTitle::parse("MODALITY"), 10s};
  auto sent = f.rt.run(vd::roles::store_scu::c_store(peer, kSecondaryCapture, "8.8", kJpegBaseline, data));
  ASSERT_TRUE(sent.has_value()) << sent.error().to_string();
  EXPECT_EQ(sent->code, 0x0000);
  ASSERT_TRUE(f.scp->wait_results(1));
  const auto objects = f.scp->reporter().objects();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].transfer_syntax_uid, kJpegBaseline);
  const std::string file = vorlent::test::read_bytes(objects[0].path);
  EXPECT_EQ(file.substr(file.size() - data.size()), data);

  // Among the syntaxes it accepts, the SCP takes the proposer's first.
  const std::vector<std::pair<std::vector<std::string>, std::string>> orders{
      {{kJpegBaseline, kImplicit}, kJpegBaseline},
      {{kImplicit, kExplicit}, kImplicit},
      {{"1.2.3.4.5", kExplicit, kImplicit}, kExplicit},
  };
  for (const auto& [proposed, taken] : orders) {
    auto a = f.open(proposed);
    ASSERT_NE(a.accepted_context(1), nullptr);
    EXPECT_EQ(a.accepted_context(1)->transfer_syntax, taken);
    ASSERT_TRUE(f.rt.run(a.release()).has_value());
  }
}

TEST(HostilePeerTest, DataHeldInMemoryStaysWithinTheProcessBudget) {
  const auto previous = vd::assoc::set_data_budget(256 * 1024);
  {
    Fixture f;
    const std::string big =
        study_and_series("6.6", "6.6.6") + raw_element(0x0042, 0x0011, "OB", std::string(200 * 1024, '\0'));
    auto a = f.open({kExplicit});
    // The first 200 KiB of one object are held while it is still arriving...
    f.rt.run([&]() -> asio::awaitable<void> {
      const CommandSet cmd = store_rq("6.1");
      co_await vd::roles::scu::send_command(a, cmd, 1);
      const std::string_view head = std::string_view(big).substr(0, big.size() - 10);
      for (std::size_t at = 0; at < head.size(); at += 16000) {
        co_await a.send_pdv(1, false, false, head.substr(at, 16000));
      }
    }());
    ASSERT_TRUE(vorlent::testing::eventually([] { return vd::assoc::data_in_use() >= 200 * 1024; }));
    // ...so another association's 100 KiB do not fit: that association ends.
    auto b = f.open({kExplicit});
    const std::string other =
        study_and_series("7.7", "7.7.7") + raw_element(0x0042, 0x0011, "OB", std::string(100 * 1024, '\0'));
    EXPECT_ANY_THROW(store(f, b, "7.1", other));
    EXPECT_THAT(f.result(1), testing::StartsWith("out of resources: "));
    // The first object completes and is stored; the budget is whole again.
    auto done = f.rt.run([&]() -> asio::awaitable<std::uint16_t> {
      const std::string_view tail = std::string_view(big).substr(big.size() - 10);
      co_await a.send_pdv(1, false, true, tail);
      auto r = co_await vd::roles::scu::read_response(a, "C-STORE-RSP");
      co_return r ? r->command.u16_at(tag::kStatus).value_or(0xFFFF) : 0xFFFF;
    }());
    EXPECT_EQ(done, 0x0000);
    ASSERT_TRUE(f.rt.run(a.release()).has_value());
    ASSERT_TRUE(f.scp->wait_results(2));
  }
  EXPECT_EQ(vd::assoc::data_in_use(), 0u);
  vd::assoc::set_data_budget(previous);
}

// A data set larger than the process's whole data budget goes to its .part file
// as it arrives: it is stored byte for byte while the association holds about
// one batch of it. A batch that cannot be written (no room left) refuses that
// object only: the rest of it is read and dropped, the device hears why, and
// the association goes on.
TEST(HostilePeerTest, ALargeObjectGoesToItsFileAsItArrives) {
  const auto previous = vd::assoc::set_data_budget(4 * 1024 * 1024);
  std::string pixels(40 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>(i * 13 + i / 4096);
  const std::string big = study_and_series("8.8", "8.8.8") + raw_element(0x7FE0, 0x0010, "OB", pixels);
  const std::string small = study_and_series("9.9", "9.9.9");
  {
    Fixture f;
    auto a = f.open({kExplicit});
    EXPECT_EQ(store(f, a, "8.1", big), 0x0000);
    ASSERT_TRUE(f.rt.run(a.release()).has_value());
    ASSERT_TRUE(f.scp->wait_results(1));
    EXPECT_TRUE(vorlent::test::dataset_of_file(f.dir / "spool" / "studies" / "8.8" / "8.8.8" / "8.1.dcm") == big);
  }
  {
    // Room for a small object and the reserve, not for a batch of the large one.
    Fixture f({}, [](const vd::spool::Spool&) -> std::optional<std::uint64_t> {
      return vd::roles::store_scp::kFreeSpaceMargin + 512 * 1024;
    });
    auto a = f.open({kExplicit});
    EXPECT_EQ(store(f, a, "8.1", big), 0xA700);
    EXPECT_EQ(store(f, a, "9.1", small), 0x0000);
    ASSERT_TRUE(f.rt.run(a.release()).has_value());
    ASSERT_TRUE(f.scp->wait_results(1));
    EXPECT_EQ(f.files("studies"), (std::vector<std::string>{"9.9", "9.9/9.9.9", "9.9/9.9.9/9.1.dcm"}));
  }
  {
    // A large data set that turns out not to decode is refused; what it wrote of its
    // .part file goes with the association.
    Fixture f;
    auto a = f.open({kExplicit});
    EXPECT_NE(store(f, a, "8.2", std::string(3 * 1024 * 1024, '\x01')), 0x0000);
    ASSERT_TRUE(f.rt.run(a.release()).has_value());
    ASSERT_TRUE(f.scp->wait_results(1));
    EXPECT_TRUE(vorlent::testing::eventually([&] { return f.files("incoming").empty(); }))
        << ::testing::PrintToString(f.files("incoming"));
  }
  EXPECT_EQ(vd::assoc::data_in_use(), 0u);
  vd::assoc::set_data_budget(previous);
}
