// What a DICOM endpoint takes from its configuration (SCP settings, spool folder) and the
// lines its association event log writes, with the per-association cap on object lines.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>
#include <vector>

#include "broadcaster.hpp"
#include "dicom/events.hpp"
#include "dicom/settings.hpp"
#include "paths.hpp"

namespace {

namespace vd = vorlent_dicom;
using namespace std::chrono_literals;
using vorlent::config::EndpointConfig;

// Parses the JSON text and unwraps the result of EndpointConfig::from_json. A rejected fixture
// throws std::runtime_error carrying the parser's error text, so the test fails loudly instead of
// going on with an empty config.
EndpointConfig config_of(const std::string& json) {
  auto cfg = EndpointConfig::from_json(boost::json::parse(json));
  if (!cfg) throw std::runtime_error(cfg.error().to_string());
  return std::move(*cfg);
}

// The first config sets only a padded ae_title. The title comes back trimmed ("  CT_SCP " becomes
// "CT_SCP"), and every other field takes its default: 30 s association and 60 s DIMSE timeouts,
// 104,857,600 bytes (100 × 1024 × 1024) per object, a 16,384-byte PDU, queries and retrievals off,
// and no calling-title filter.
TEST(DicomSettings, ScpSettingsFromTheDicomBlock) {
  auto defaults = vorlent::dicom::settings::scp_settings(
      config_of(R"({"id":"d1","name":"CT","format":"dicom","dicom":{"ae_title":"  CT_SCP "}})"));
  ASSERT_TRUE(defaults.has_value()) << defaults.error().to_string();
  EXPECT_EQ(defaults->ae_title.text(), "CT_SCP");
  EXPECT_EQ(defaults->association_timeout, 30s);
  EXPECT_EQ(defaults->dimse_timeout, 60s);
  EXPECT_EQ(defaults->max_object_bytes, 104'857'600u);
  EXPECT_EQ(defaults->max_pdu_length, 16'384u);
  EXPECT_FALSE(defaults->answers_queries);
  EXPECT_FALSE(defaults->answers_retrievals);
  EXPECT_TRUE(defaults->accepted_calling_ae_titles.empty());

  // Every key is set here. The JSON key max_upload_bytes fills max_object_bytes, and the *_seconds
  // integers become std::chrono durations.
  auto set = vorlent::dicom::settings::scp_settings(config_of(
      R"({"id":"d1","name":"CT","format":"dicom","dicom":{"ae_title":"SCP","accepted_calling_ae_titles":["A","B"],)"
      R"("accepted_sop_classes":["1.2"],"accepted_transfer_syntaxes":["1.2.840.10008.1.2"],"max_pdu_length":4096,)"
      R"("association_timeout_seconds":5,"dimse_timeout_seconds":7,"max_upload_bytes":1000,)"
      R"("answers_queries":true,"answers_retrievals":true}})"));
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->accepted_calling_ae_titles, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(set->accepted_sop_classes, (std::vector<std::string>{"1.2"}));
  EXPECT_EQ(set->accepted_transfer_syntaxes, (std::vector<std::string>{"1.2.840.10008.1.2"}));
  EXPECT_EQ(set->max_pdu_length, 4096u);
  EXPECT_EQ(set->association_timeout, 5s);
  EXPECT_EQ(set->dimse_timeout, 7s);
  EXPECT_EQ(set->max_object_bytes, 1000u);
  EXPECT_TRUE(set->answers_queries);
  EXPECT_TRUE(set->answers_retrievals);

  // Failures name the endpoint by its name, not its id.
  struct Case {
    std::string json, error;
  };
  // The three failures are a missing dicom block, a block with no ae_title, and a 17-character
  // title, one over the DICOM limit of 16. Only the prefix of the error is compared, so the text
  // after "invalid AE title: " may vary.
  const std::vector<Case> failures = {
      {R"({"id":"d1","name":"CT room","format":"dicom"})",
       "endpoint 'CT room' has format dicom but no dicom configuration"},
      {R"({"id":"d1","name":"CT room","format":"dicom","dicom":{}})", "endpoint 'CT room': invalid AE title: "},
      {R"({"id":"d1","name":"CT room","format":"dicom","dicom":{"ae_title":"SEVENTEEN_CHARS_X"}})",
       "endpoint 'CT room': invalid AE title: "},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.json);
    auto r = vorlent::dicom::settings::scp_settings(config_of(c.json));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
  }
}

// A storage_directory that is set is returned verbatim, with no normalisation of "..". An empty
// string counts as unset and falls back to data_dir()/dicom/<id>.
TEST(DicomSettings, SpoolRoot) {
  using vorlent::dicom::settings::spool_root;
  const auto base = vorlent::paths::data_dir() / "dicom";
  EXPECT_EQ(spool_root(config_of(R"({"id":"d-1","format":"dicom","dicom":{"storage_directory":"/srv/x/../y"}})")),
            "/srv/x/../y")
      << "a set folder is used as it stands";
  EXPECT_EQ(spool_root(config_of(R"({"id":"d-1","format":"dicom","dicom":{"storage_directory":""}})")),
            base / "d-1");
  EXPECT_EQ(spool_root(config_of(R"({"id":"d-1","format":"dicom"})")), base / "d-1");
  // An id from the cloud never leads out of the spool folder.
  EXPECT_EQ(spool_root(config_of(R"({"id":"../../etc","format":"dicom"})")), base / "_.._etc");
  // An id of exactly ".." would name the parent folder, so it is replaced by "unknown". The
  // "../../etc" case above shows a multi-segment id flattened to the single name "_.._etc".
  EXPECT_EQ(spool_root(config_of(R"({"id":"..","format":"dicom"})")), base / "unknown");
}

// The lines written through an endpoint logger whose broadcaster keeps them.
struct Lines {
  // The broadcaster is never expected to deliver anything. The test reads what it queued back
  // through take_all.
  std::shared_ptr<vorlent::broadcaster::AnyCableBroadcaster> sink =
      std::make_shared<vorlent::broadcaster::AnyCableBroadcaster>("http://127.0.0.1:9/ingest");
  std::shared_ptr<const vorlent::logging::Logger> logger = std::make_shared<const vorlent::logging::Logger>(sink);
  std::shared_ptr<const EndpointConfig> config =
      std::make_shared<const EndpointConfig>(config_of(R"({"id":"d1","format":"dicom"})"));
  // take_all drains the sink, so drained lines pile up here. As a result, each count() covers
  // every line written through this Lines so far, not just the newest ones.
  std::vector<std::string> all;

  // Counts lines containing `text` as a substring, after first moving any newly queued lines into
  // `all`.
  std::size_t count(const std::string& text) {
    for (auto& l : sink->take_all()) all.push_back(std::move(l));
    std::size_t n = 0;
    for (const auto& l : all) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
};

// Builds a Stored event whose SOP instance UID ends in `i`; every other field is fixed, and each
// object is 100 bytes.
vd::AssociationEvent stored(int i) {
  return {vd::AssociationEvent::Stored{"1.2.3", "1.2.3.4." + std::to_string(i), "1.2.840.10008.1.2.1", 100, "1.2", "1.2.3.4"}};
}

TEST(DicomEventLog, CapsObjectLinesPerAssociation) {
  struct Case {
    int objects;
    std::size_t object_lines, notices, received_200, received_300;
  };
  // 100 objects fill the cap exactly, so no notice appears. At 101 the per-object lines stop at
  // 100 and one suppression notice appears. At 250 the count past the cap also reports a "200
  // objects received" line, and at 300 a "300" line as well.
  for (const Case c : {Case{100, 100, 0, 0, 0}, Case{101, 100, 1, 0, 0}, Case{250, 100, 1, 1, 0},
                       Case{300, 100, 1, 1, 1}}) {
    SCOPED_TRACE(c.objects);
    Lines lines;
    vorlent::dicom::events::EventLogger log(lines.logger, lines.config);
    for (int i = 1; i <= c.objects; ++i) log.record(stored(i));
    // A refusal after the cap is never capped.
    log.record({vd::AssociationEvent::Refused{std::nullopt, 0xA700, "out of resources"}});
    EXPECT_EQ(lines.count("C-STORE stored study=1.2.3 sop=1.2.3.4."), c.object_lines);
    // The first object is logged at DEBUG in the full "| level | text |" layout, with its transfer
    // syntax and byte count.
    EXPECT_EQ(lines.count("| DEBUG    | C-STORE stored study=1.2.3 sop=1.2.3.4.1 ts=1.2.840.10008.1.2.1 100 bytes |"), 1u);
    EXPECT_EQ(lines.count("further per-object DICOM logging suppressed for this association (over 100 objects)"),
              c.notices);
    EXPECT_EQ(lines.count("| 200 objects received |"), c.received_200);
    EXPECT_EQ(lines.count("| 300 objects received |"), c.received_300);
    EXPECT_EQ(lines.count("| WARNING  | C-STORE refused sop=unknown status=0xA700: out of resources |"), 1u);

    // A new association starts from 0.
    vorlent::dicom::events::EventLogger next(lines.logger, lines.config);
    next.record(stored(1));
    EXPECT_EQ(lines.count("C-STORE stored study=1.2.3 sop=1.2.3.4.1 "), 2u);
  }
}

// Refused prints its status as "0x" plus hex, while query and retrieval answers print four hex
// digits with no prefix. A missing query level reads "an unstated level".
TEST(DicomEventLog, LinesOfEveryKind) {
  Lines lines;
  vorlent::dicom::events::EventLogger log(lines.logger, lines.config);
  const auto ae = [](const char* t) { return *vd::AeTitle::parse(t); };
  const std::vector<std::pair<vd::AssociationEvent, std::string>> cases = {
      {{vd::AssociationEvent::Requested{ae("MODALITY"), ae("VORLENT")}},
       "| INFO     | DICOM association requested by MODALITY (called AE VORLENT) |"},
      {{vd::AssociationEvent::Accepted{16384, 2, 3}},
       "| INFO     | DICOM association accepted: max PDU 16384, 2/3 presentation contexts |"},
      {{vd::AssociationEvent::Released{3, 1500, 42, 1, 0}},
       "| INFO     | DICOM association released: 3 object(s), 1500 bytes in 42ms, 1 failure(s), 0 warning(s) |"},
      {{vd::AssociationEvent::Aborted{1, "peer aborted"}},
       "| INFO     | DICOM association aborted after 1 object(s): peer aborted |"},
      {{vd::AssociationEvent::EchoAnswered{}}, "| DEBUG    | C-ECHO answered |"},
      {{vd::AssociationEvent::Refused{"1.2.9", 0x0122, "SOP class not supported: 1.2"}},
       "| INFO     | C-STORE refused sop=1.2.9 status=0x0122: SOP class not supported: 1.2 |"},
      {{vd::AssociationEvent::QueryAnswered{"STUDY", 2, 0x0000}},
       "| INFO     | query at STUDY answered with 2 match(es), status 0000 |"},
      {{vd::AssociationEvent::QueryAnswered{std::nullopt, 0, 0xA700}},
       "| INFO     | query at an unstated level answered with 0 match(es), status A700 |"},
      {{vd::AssociationEvent::RetrievalAnswered{"STORE_SCP", 4, 1, 0xB000}},
       "| INFO     | retrieval to STORE_SCP answered: 4 sent, 1 failed, status B000 |"},
  };
  for (const auto& [event, line] : cases) {
    SCOPED_TRACE(line);
    // Because count() is cumulative and every expected line differs from the others, each should
    // be found exactly once right after its event is recorded.
    log.record(event);
    EXPECT_EQ(lines.count(line), 1u);
  }
  // No client, session or request is set on this logger, so each of the nine lines carries the
  // three "empty" context tags.
  EXPECT_EQ(lines.count("[client=empty] [session_id=empty] [request_id=empty]"), cases.size());
}

}  // namespace
