/*
 * Tests how EndpointConfig, DicomConfig and UploadTarget are read from parsed JSON, and the views
 * EndpointConfig derives from its text fields. Each from_json takes either an object, read by key,
 * or an array, read by position in declaration order. Absent fields keep their defaults, unknown
 * keys are skipped, a repeated key keeps its last value, and the first bad value fails the whole
 * record with one error text. The views (serial_settings, client_mode, is_dicom, is_serial,
 * should_ignore_logging_for_ip and peer_host) interpret stored text and fall back to defaults when
 * the text is not understood.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>
#include <string>

#include "config/endpoint.hpp"

namespace {

using vorlent::config::Checksum;
using vorlent::config::DicomConfig;
using vorlent::config::EndpointConfig;
using vorlent::config::FlowControl;
using vorlent::config::Parity;
using vorlent::config::SerialSettings;

// Reads a record that is expected to parse; on failure it records a non-fatal failure with the
// reader's text and returns a default record, so the caller's own checks still run.
EndpointConfig read_ok(const std::string& json) {
  auto r = EndpointConfig::from_json(boost::json::parse(json));
  EXPECT_TRUE(r.has_value()) << json << ": " << (r.has_value() ? "" : r.error().to_string());
  return r.has_value() ? *r : EndpointConfig{};
}

// Every field given, in declaration order, with a value other than its default.
const char* const kFullObject = R"({
  "id": "ep-1", "name": "Cobas", "format": "astm", "account_id": "acc",
  "receiving_tcp_server_port": 5000, "retrieval_method": "receiving_connector_serial",
  "receiving_serial_port": "/dev/ttyS0", "receiving_serial_baud_rate": "19200",
  "receiving_serial_data_bits": "7", "receiving_serial_stop_bits": "2", "receiving_serial_parity": "even",
  "receiving_serial_flow_control": "hardware", "tcp_connection_mode": "client",
  "client_tcp_hostname": "192.0.2.7", "client_tcp_port": 6000, "client_tcp_ssl": true,
  "always_open_connection": true, "close_client_connection_for_error": true,
  "enable_bidirectional_response": true, "enable_line_feed": true,
  "enable_hl7_ihe_25_cardinality_and_usage_validation": true, "hl7_checksum_mode": "hllp",
  "tcp_send_async_responses": true, "tcp_send_message_timeout": 31, "tcp_receive_message_timeout": 32,
  "timeout_seconds": 11, "tcp_nodelay": "enabled", "tcp_keepalive": "disabled",
  "tcp_ignore_logging_ips": ["10.0.0.1", "10.1.0.0/16"], "min_concurrent_connections": 1,
  "max_concurrent_connections": 7, "send_eot_after_nack_for_terminating_session": true,
  "astm_error_response_strategy": "nack", "astm_enable_enq_contention_handling": true,
  "validate_frame_checksum": true, "validate_frame_sequence": true, "include_stx_checksum": true,
  "include_etx_checksum": false, "wait_seconds_before_resending_enq_after_nack": 12,
  "enq_last_nacked_at": "2026-01-02T03:04:05Z", "encoding": "latin1",
  "enable_tcp_persistent_logging": true, "persistent_log_file_path": "/var/log/x",
  "dicom": {"ae_title": "VORLENT"}
})";

TEST(EndpointConfigJson, OnlyIdGivesTheDocumentedDefaults) {
  const EndpointConfig c = read_ok(R"({"id":"ep"})");
  EXPECT_EQ(c.id, "ep");
  EXPECT_EQ(c.name, "");
  // An absent format reads as "hl7", not as an empty string like name.
  EXPECT_EQ(c.format, "hl7");
  EXPECT_EQ(c.receiving_tcp_server_port, 0);
  EXPECT_EQ(c.client_tcp_port, 0);
  EXPECT_EQ(c.hl7_checksum_mode, Checksum::None);
  // include_etx_checksum is the only flag that defaults to true; every flag in the next check
  // defaults to false.
  EXPECT_TRUE(c.include_etx_checksum);
  EXPECT_FALSE(c.include_stx_checksum || c.client_tcp_ssl || c.always_open_connection ||
               c.close_client_connection_for_error || c.enable_bidirectional_response || c.enable_line_feed ||
               c.enable_hl7_ihe_25_cardinality_and_usage_validation || c.tcp_send_async_responses ||
               c.send_eot_after_nack_for_terminating_session || c.astm_enable_enq_contention_handling ||
               c.validate_frame_checksum || c.validate_frame_sequence || c.enable_tcp_persistent_logging);
  EXPECT_TRUE(c.tcp_ignore_logging_ips.empty());
  // Each of these members is tested for truth, so each must read as absent when its key is
  // missing, including the nested dicom record.
  EXPECT_FALSE(c.account_id || c.retrieval_method || c.receiving_serial_port || c.receiving_serial_baud_rate ||
               c.receiving_serial_data_bits || c.receiving_serial_stop_bits || c.receiving_serial_parity ||
               c.receiving_serial_flow_control || c.tcp_connection_mode || c.client_tcp_hostname ||
               c.tcp_send_message_timeout || c.tcp_receive_message_timeout || c.timeout_seconds ||
               c.tcp_nodelay || c.tcp_keepalive || c.min_concurrent_connections ||
               c.max_concurrent_connections || c.astm_error_response_strategy ||
               c.wait_seconds_before_resending_enq_after_nack || c.enq_last_nacked_at || c.encoding ||
               c.persistent_log_file_path || c.dicom);
  // A default-constructed record is the same all-default record.
  EndpointConfig expected;
  expected.id = "ep";
  // Whole-record equality also covers members not named above, so any default that differs from a
  // default-constructed record fails here.
  EXPECT_EQ(c, expected);
}

// Converts the full object into an array and checks that reading by position gives the same record
// as reading by key.
TEST(EndpointConfigJson, ArrayFormReadsFieldsByPositionInDeclarationOrder) {
  const boost::json::value obj = boost::json::parse(kFullObject);
  // The object must name every field exactly once for its values, taken in key order, to form one
  // array element per field.
  ASSERT_EQ(obj.as_object().size(), EndpointConfig::kFieldCount);
  boost::json::array arr;
  // boost::json::object keeps insertion order, so arr holds the values in the order kFullObject
  // writes them, which is declaration order.
  for (const auto& e : obj.as_object()) arr.push_back(e.value());

  const EndpointConfig from_object = read_ok(kFullObject);
  const EndpointConfig from_array = read_ok(boost::json::serialize(arr));
  EXPECT_EQ(from_array, from_object);
  // These checks prove that non-default values were actually read, rather than both forms falling
  // back to the same defaults.
  EXPECT_EQ(from_object.format, "astm");
  EXPECT_EQ(from_object.hl7_checksum_mode, Checksum::Hllp);
  EXPECT_FALSE(from_object.include_etx_checksum);
  EXPECT_EQ(from_object.max_concurrent_connections, 7u);
  ASSERT_TRUE(from_object.dicom);
  EXPECT_EQ(from_object.dicom->ae_title, "VORLENT");

  // A short array leaves the remaining fields at their defaults.
  EndpointConfig only_id;
  only_id.id = "ep-1";
  EXPECT_EQ(read_ok(R"(["ep-1"])"), only_id);
  // The five elements are id, name, format, account_id and receiving_tcp_server_port; a null in
  // the port position reads as 0, just as a null port does in the object form.
  EXPECT_EQ(read_ok(R"(["ep-1", "n", "hl7", null, null])").receiving_tcp_server_port, 0);

  // One element more than the record has fails after the fields were read.
  arr.push_back(nullptr);
  // After the 44 fields, the 45th element makes the reader fail, and the error reports the array's
  // full length of 45.
  auto too_long = EndpointConfig::from_json(arr);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().to_string(), "invalid length 45, expected fewer elements in array");
}

// Each row pairs an input that must be read successfully with a predicate on the resulting record.
TEST(EndpointConfigJson, AcceptedValuesTable) {
  struct Case { const char* json; std::function<bool(const EndpointConfig&)> check; };
  const Case cases[] = {
      {R"({"id":"ep","receiving_tcp_server_port":null})", [](auto& c) { return c.receiving_tcp_server_port == 0; }},
      {R"({"id":"ep","receiving_tcp_server_port":65535})",
       [](auto& c) { return c.receiving_tcp_server_port == 65535; }},
      {R"({"id":"ep","receiving_serial_baud_rate":"9600"})",
       [](auto& c) { return c.receiving_serial_baud_rate == "9600"; }},
      {R"({"id":"ep","account_id":null})", [](auto& c) { return !c.account_id; }},
      {R"({"id":"ep","dicom":null})", [](auto& c) { return !c.dicom; }},
      {R"({"id":"ep","dicom":[]})", [](auto& c) { return c.dicom == DicomConfig{}; }},
      {R"({"id":"ep","format":"HL7"})", [](auto& c) { return c.format == "HL7"; }},
      {R"({"id":"ep","tcp_nodelay":"Enabled"})", [](auto& c) { return c.tcp_nodelay == "Enabled"; }},
      {R"({"id":"ep","hl7_checksum_mode":{"sum_mod_256":null}})",
       [](auto& c) { return c.hl7_checksum_mode == Checksum::SumMod256; }},
      {R"({"id":"ep","tcp_send_message_timeout":18446744073709551615})",
       [](auto& c) { return c.tcp_send_message_timeout == 18446744073709551615u; }},
      {R"({"id":"ep","timeout_seconds":0})", [](auto& c) { return c.timeout_seconds == 0u; }},
      {R"({"id":"ep","ID":"other","extra":{"a":[1,null]},"x":null,"y":[{}]})", [](auto& c) { return c.id == "ep"; }},
      {R"({"id":"first","name":"n","id":"second"})", [](auto& c) { return c.id == "second" && c.name == "n"; }},
      {R"({"id":"caf\u00e9"})", [](auto& c) { return c.id == "caf\xc3\xa9"; }},
  };
  // read_ok already reports a refused input, so the expectation here reports only a record that
  // parsed but failed its predicate.
  for (const auto& c : cases) EXPECT_TRUE(c.check(read_ok(c.json))) << c.json;
}

// Every row must fail, and the reader's complete error text must match, type names included.
TEST(EndpointConfigJson, RefusedValuesFailTheWholeRecordWithTheReaderText) {
  struct Case { std::string json; std::string error; };
  // The rows show the following. Keys are case-sensitive, so "ID" leaves id missing. An integer
  // field refuses a whole float such as 2575.0 or 1e3, refuses a numeric string, and checks its
  // range. A number above the u64 maximum is parsed as a double and reported as floating point. An
  // empty array reports the 44 elements it expected. A bad element inside a list or a nested dicom
  // reports that element's own error.
  const Case cases[] = {
      {"{}", "missing field `id`"},
      {R"({"name":"n"})", "missing field `id`"},
      {R"({"ID":"ep"})", "missing field `id`"},
      {R"({"id":null})", "invalid type: null, expected a string"},
      {R"({"id":7})", "invalid type: integer `7`, expected a string"},
      {R"("ep")", "invalid type: string \"ep\", expected struct EndpointConfig"},
      {"null", "invalid type: null, expected struct EndpointConfig"},
      {"12", "invalid type: integer `12`, expected struct EndpointConfig"},
      {"[]", "invalid length 0, expected struct EndpointConfig with 44 elements"},
      {R"({"id":"ep","receiving_tcp_server_port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"id":"ep","receiving_tcp_server_port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"id":"ep","receiving_tcp_server_port":2575.0})",
       "invalid type: floating point `2575.0`, expected u16"},
      {R"({"id":"ep","receiving_tcp_server_port":"2575"})", "invalid type: string \"2575\", expected u16"},
      {R"({"id":"ep","client_tcp_port":1e3})", "invalid type: floating point `1000.0`, expected u16"},
      {R"({"id":"ep","receiving_serial_baud_rate":9600})", "invalid type: integer `9600`, expected a string"},
      {R"({"id":"ep","always_open_connection":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"ep","include_etx_checksum":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"id":"ep","hl7_checksum_mode":null})", "invalid type: null, expected string or map"},
      {R"({"id":"ep","hl7_checksum_mode":"HLLP"})",
       "unknown variant `HLLP`, expected one of `none`, `sum_mod_256`, `hllp`"},
      {R"({"id":"ep","dicom":"x"})", "invalid type: string \"x\", expected struct DicomConfig"},
      {R"({"id":"ep","dicom":{"peer_port":70000}})", "invalid value: integer `70000`, expected u16"},
      {R"({"id":"ep","tcp_ignore_logging_ips":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"ep","tcp_ignore_logging_ips":"10.0.0.1"})",
       "invalid type: string \"10.0.0.1\", expected a sequence"},
      {R"({"id":"ep","tcp_ignore_logging_ips":["10.0.0.1",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"id":"ep","tcp_send_message_timeout":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"id":"ep","max_concurrent_connections":-5})", "invalid value: integer `-5`, expected u64"},
      // The first bad value in key order wins, also over a missing id.
      {R"({"timeout_seconds":"10","client_tcp_ssl":1})", "invalid type: string \"10\", expected u64"},
      {R"(["ep","name",7])", "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = EndpointConfig::from_json(boost::json::parse(c.json));
    ASSERT_FALSE(r.has_value()) << c.json;
    // Only the first error is kept, so each row's text names exactly one value.
    EXPECT_EQ(r.error().to_string(), c.error) << c.json;
  }
}

TEST(DicomConfigJson, DefaultsAndFieldKinds) {
  // An empty object and an empty array both give the all-default DicomConfig.
  for (const char* empty : {"{}", "[]"}) {
    auto r = DicomConfig::from_json(boost::json::parse(empty));
    ASSERT_TRUE(r.has_value()) << empty;
    EXPECT_EQ(*r, DicomConfig{});
    EXPECT_EQ(r->peer_port, 0);
    EXPECT_FALSE(r->max_pdu_length || r->payload_mode || r->storage_directory);
  }
  // This object repeats ae_title so that the last value wins. It passes null for max_pdu_length,
  // which leaves it absent, and null for peer_port, which reads as 0. It puts the u32 maximum in
  // peer_max_pdu_length, gives an empty but present storage_directory, and includes one unknown
  // key that is skipped.
  auto full = DicomConfig::from_json(boost::json::parse(R"({
    "ae_title":"FIRST","ae_title":"VORLENT","accepted_calling_ae_titles":["MOD1"],"answers_queries":true,
    "answers_retrievals":true,"accepted_sop_classes":["1.2.840.10008.5.1.4.1.1.7"],
    "accepted_transfer_syntaxes":["1.2.840.10008.1.2.1"],"max_pdu_length":null,"association_timeout_seconds":5,
    "dimse_timeout_seconds":6,"payload_mode":"Upload","storage_directory":"","max_upload_bytes":1024,
    "peer_hostname":"pacs","peer_port":null,"peer_called_ae_title":"PACS","peer_calling_ae_title":"ME",
    "peer_max_pdu_length":4294967295,"peer_timeout_seconds":9,"peer_roles":["find","move"],"unknown":1})"));
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_EQ(full->ae_title, "VORLENT");
  EXPECT_TRUE(full->answers_queries && full->answers_retrievals);
  EXPECT_FALSE(full->max_pdu_length);
  EXPECT_EQ(full->peer_port, 0);
  EXPECT_EQ(full->peer_max_pdu_length, 4294967295u);
  EXPECT_EQ(full->storage_directory, "");
  EXPECT_FALSE(full->uploads_bulk());  // only "upload" exactly
  EXPECT_EQ(full->peer_roles, (std::vector<std::string>{"find", "move"}));

  struct Case { const char* json; const char* error; };
  // The last row lists DicomConfig's 19 fields in the same order as the object above, with 0 in
  // the peer_port position, so the 20th element fails the record with length 20.
  const Case refused[] = {
      {R"({"peer_port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"max_pdu_length":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"max_pdu_length":16384.0})", "invalid type: floating point `16384.0`, expected u32"},
      {R"({"ae_title":null})", "invalid type: null, expected a string"},
      {R"({"accepted_sop_classes":null})", "invalid type: null, expected a sequence"},
      {R"({"accepted_sop_classes":"1.2.3"})", "invalid type: string \"1.2.3\", expected a sequence"},
      {"true", "invalid type: boolean `true`, expected struct DicomConfig"},
      {R"(["AE",[],false,false,[],[],null,null,null,null,null,null,null,0,null,null,null,null,[],"extra"])",
       "invalid length 20, expected fewer elements in array"},
  };
  for (const auto& c : refused) {
    auto r = DicomConfig::from_json(boost::json::parse(c.json));
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().to_string(), c.error) << c.json;
  }
  // Only the exact lowercase payload_mode "upload" turns uploads_bulk on; "Upload" above leaves it
  // off.
  auto upload = DicomConfig::from_json(boost::json::parse(R"({"payload_mode":"upload"})"));
  ASSERT_TRUE(upload.has_value());
  EXPECT_TRUE(upload->uploads_bulk());
}

// Equality compares lists element by element in order and tells an absent payload_mode apart from
// an empty one.
TEST(DicomConfig, EqualityCoversOrderOfListsAndAbsentVersusEmpty) {
  DicomConfig a;
  a.accepted_sop_classes = {"1", "2"};
  DicomConfig b = a;
  EXPECT_EQ(a, b);
  b.accepted_sop_classes = {"2", "1"};
  EXPECT_NE(a, b);
  b = a;
  b.payload_mode = "";
  EXPECT_NE(a, b);
}

// UploadTarget reads an object by key or an array by position; the five-element row shows that it
// has four fields, in the order duplicate, signed_id, url and headers.
TEST(UploadTargetJson, ReadsObjectAndArrayAndRefusesWrongKinds) {
  using vorlent::config::UploadTarget;
  auto empty = UploadTarget::from_json(boost::json::parse("{}"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, UploadTarget{});

  auto full = UploadTarget::from_json(
      boost::json::parse(R"({"duplicate":false,"signed_id":"sid","url":"https://h/put","headers":{"A":"1"}})"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->url, "https://h/put");
  EXPECT_EQ(full->headers.at("A"), "1");
  // In the array form, position one is duplicate and position two is signed_id, so null leaves
  // signed_id absent.
  auto arr = UploadTarget::from_json(boost::json::parse(R"([true, null])"));
  ASSERT_TRUE(arr.has_value());
  EXPECT_TRUE(arr->duplicate);
  EXPECT_FALSE(arr->signed_id);

  struct Case { const char* json; const char* error; };
  // headers must be an object whose values are all strings, and duplicate refuses null.
  const Case refused[] = {
      {R"({"headers":{"A":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"headers":null})", "invalid type: null, expected a map"},
      {R"({"duplicate":null})", "invalid type: null, expected a boolean"},
      {R"("x")", "invalid type: string \"x\", expected struct UploadTarget"},
      {R"([false,null,null,{},1])", "invalid length 5, expected fewer elements in array"},
  };
  for (const auto& c : refused) {
    auto r = UploadTarget::from_json(boost::json::parse(c.json));
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().to_string(), c.error) << c.json;
  }
}

// Views ----------------------------------------------------------------------

EndpointConfig with_serial(const char* key, const char* value) {
  // Builds an object holding id and one text field, then serializes it and reads it back, so every
  // view case goes through the JSON reader.
  boost::json::object o{{"id", "ep"}};
  o[key] = value;
  return read_ok(boost::json::serialize(o));
}

TEST(EndpointConfigViews, SerialSettingsFallBackToDefaultsForValuesNotUnderstood) {
  EXPECT_EQ(read_ok(R"({"id":"ep"})").serial_settings(), SerialSettings{});
  // An absent or unreadable baud rate gives 9600.
  EXPECT_EQ(SerialSettings{}.baud_rate, 9600u);

  struct Num { const char* text; std::uint32_t baud; };
  // A baud rate is read as digits with an optional leading '+'. Whitespace, '-', separators, an
  // empty string or a lone '+' fall back to 9600, and so does 4294967296, because it overflows
  // u32. "0" is kept as 0.
  const Num bauds[] = {{"19200", 19200}, {"+19200", 19200}, {" 19200", 9600}, {"19200 ", 9600},
                       {"-19200", 9600}, {"19,200", 9600},  {"abc", 9600},    {"", 9600},
                       {"+", 9600},      {"4294967296", 9600}, {"0", 0},       {"4294967295", 4294967295u}};
  for (const auto& b : bauds) {
    EXPECT_EQ(with_serial("receiving_serial_baud_rate", b.text).serial_settings().baud_rate, b.baud) << b.text;
  }
  struct Bits { const char* text; unsigned bits; };
  // Data bits accept a leading '+' or zero. Among these cases 5 and 7 are kept, while 4, 9, 300
  // and words fall back to 8.
  const Bits data_bits[] = {{"7", 7}, {"+7", 7}, {"07", 7}, {"5", 5}, {"4", 8}, {"9", 8}, {"300", 8}, {"seven", 8}};
  for (const auto& d : data_bits) {
    EXPECT_EQ(with_serial("receiving_serial_data_bits", d.text).serial_settings().data_bits, d.bits) << d.text;
  }
  // Only "2" gives two stop bits; unlike data bits, "02" falls back, as do trailing spaces, "1.5"
  // and words, all to 1.
  const Bits stop_bits[] = {{"2", 2}, {"2 ", 1}, {"02", 1}, {"1.5", 1}, {"two", 1}, {"1", 1}};
  for (const auto& s : stop_bits) {
    EXPECT_EQ(with_serial("receiving_serial_stop_bits", s.text).serial_settings().stop_bits, s.bits) << s.text;
  }
  // Parity and flow control match only the exact lowercase names; any other text, including a
  // different case, gives None.
  EXPECT_EQ(with_serial("receiving_serial_parity", "odd").serial_settings().parity, Parity::Odd);
  EXPECT_EQ(with_serial("receiving_serial_parity", "even").serial_settings().parity, Parity::Even);
  EXPECT_EQ(with_serial("receiving_serial_parity", "ODD").serial_settings().parity, Parity::None);
  EXPECT_EQ(with_serial("receiving_serial_parity", "mark").serial_settings().parity, Parity::None);
  EXPECT_EQ(with_serial("receiving_serial_flow_control", "hardware").serial_settings().flow_control,
            FlowControl::Hardware);
  EXPECT_EQ(with_serial("receiving_serial_flow_control", "software").serial_settings().flow_control,
            FlowControl::Software);
  EXPECT_EQ(with_serial("receiving_serial_flow_control", "Hardware").serial_settings().flow_control,
            FlowControl::None);
  EXPECT_EQ(with_serial("receiving_serial_port", "/dev/ttyUSB0").serial_settings().path, "/dev/ttyUSB0");
}

// Shows that is_serial wins when retrieval_method is "receiving_connector_serial" and then turns
// off client_mode and is_dicom. Otherwise client_mode needs tcp_connection_mode to be exactly
// "client" and is_dicom needs format to be exactly "dicom". Any other retrieval_method suppresses
// neither.
TEST(EndpointConfigViews, TransportSelection) {
  struct Case { const char* json; bool client; bool dicom; bool serial; };
  const Case cases[] = {
      {R"({"id":"e","tcp_connection_mode":"client"})", true, false, false},
      {R"({"id":"e","tcp_connection_mode":"Client"})", false, false, false},
      {R"({"id":"e","tcp_connection_mode":"client","retrieval_method":"receiving_connector_serial"})", false, false,
       true},
      {R"({"id":"e","format":"dicom"})", false, true, false},
      {R"({"id":"e","format":"DICOM"})", false, false, false},
      {R"({"id":"e","format":"dicom","retrieval_method":"receiving_connector_serial"})", false, false, true},
      {R"({"id":"e","format":"dicom","tcp_connection_mode":"client","retrieval_method":"other"})", true, true,
       false},
  };
  for (const auto& c : cases) {
    const EndpointConfig cfg = read_ok(c.json);
    EXPECT_EQ(cfg.client_mode(), c.client) << c.json;
    EXPECT_EQ(cfg.is_dicom(), c.dicom) << c.json;
    EXPECT_EQ(cfg.is_serial(), c.serial) << c.json;
  }
}

TEST(EndpointConfigViews, IgnoreListMatchesAddressesNetworksAndPeerTexts) {
  struct Case { std::vector<std::string> list; const char* peer; bool ignored; };
  // An entry with '/' is tried as a network of the peer's own address family. Host bits are
  // ignored, but a prefix past the family's width, an empty prefix or trailing text makes it
  // unusable, and then it is passed over. Any other entry must equal the peer host as text. A
  // mapped IPv6 form never matches an IPv4 network. An empty peer matches nothing, not even "/0"
  // or an empty entry, and an empty list ignores nothing.
  const Case cases[] = {
      {{"10.1.0.0/16"}, "10.1.2.3", true},
      {{"10.1.0.0/16"}, "10.2.0.1", false},
      {{"10.1.0.0/16"}, "::ffff:10.1.2.3", false},
      {{"10.1.2.5/24"}, "10.1.2.200", true},  // host bits are ignored
      {{"10.1.2.3"}, "10.1.2.3", true},
      {{"10.1.2.3"}, "10.1.2.30", false},
      {{"0.0.0.0/0"}, "192.0.2.1", true},
      {{"0.0.0.0/0"}, "2001:db8::1", false},
      {{"::/0"}, "2001:db8::1", true},
      {{"::/0"}, "192.0.2.1", false},
      {{"2001:db8::/32"}, "2001:db8:ffff::9", true},
      {{"2001:db8::/32"}, "2001:db9::1", false},
      {{"10.1.2.3/32"}, "10.1.2.3", true},
      {{"10.0.0.0/8 "}, "10.1.2.3", false},  // trailing space: not a network
      {{"10.0.0.0/33"}, "10.1.2.3", false},
      {{"10.0.0.0/"}, "10.1.2.3", false},
      {{"bogus/8", "10.1.2.3"}, "10.1.2.3", true},  // a bad network is passed over
      {{"localhost"}, "localhost", true},
      {{"::1"}, "0:0:0:0:0:0:0:1", false},  // plain entries compare as text
      {{"10.0.0.1"}, "010.0.0.1", false},
      {{"10.0.0.1"}, "", false},
      {{"0.0.0.0/0", ""}, "", false},
      {{}, "10.0.0.1", false},
      // Peer texts as connections give them: the host is taken out first.
      {{"10.0.0.7"}, "10.0.0.7:5000", true},
      {{"10.0.0.0/24"}, "10.0.0.7:49152", true},
      {{"::1"}, "[::1]:5000", true},
      {{"::1"}, "::1", true},
      {{"::1/128"}, "[::1]:5000", true},
      {{"fe80::/10"}, "[fe80::1]:104", true},
      {{"2001:db8::/32"}, "2001:db8::5", true},
      {{"10.0.0.7"}, "[::1]:5000", false},
      {{"localhost"}, "localhost:5000", true},
  };
  // Each row starts from a fresh record so that only the given list affects the result.
  for (const auto& c : cases) {
    EndpointConfig cfg;
    cfg.id = "ep";
    cfg.tcp_ignore_logging_ips = c.list;
    EXPECT_EQ(cfg.should_ignore_logging_for_ip(c.peer), c.ignored)
        << "peer " << c.peer << " list[0] " << (c.list.empty() ? "" : c.list[0]);
  }
}

TEST(EndpointConfigViews, PeerHostTakesTheHostOutOfPeerTexts) {
  struct Case { const char* peer; const char* host; };
  // Brackets around an IPv6 host are dropped along with the port, and a zone suffix is kept. A
  // bare address with several colons is kept whole, while a single colon splits off the port.
  // Empty text gives empty.
  const Case cases[] = {{"1.2.3.4:5000", "1.2.3.4"}, {"1.2.3.4", "1.2.3.4"}, {"[::1]:5000", "::1"},
                        {"::1", "::1"},                 {"[fe80::1%eth0]:7", "fe80::1%eth0"},
                        {"host:80", "host"},            {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(vorlent::config::peer_host(c.peer), c.host) << c.peer;
}

}  // namespace
