/*
 * Checks the protocol's pure text functions against exact expected strings, so key order, escaping
 * and UTF-8 handling are part of what is tested. Outgoing frames come from `subscribe_command`,
 * `perform_command`, `perform_command_text` and `pong_command`. Incoming text goes through
 * `parse_message` into optional typed fields beside the raw value. `debug_type` and
 * `redact_for_log` shape what reaches the log. No network or runtime is involved.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "ws/protocol.hpp"

namespace {

namespace json = boost::json;
using namespace vorlent::ws::protocol;

// The identifier is itself compact JSON carried as a string inside the frame. `channel` always
// comes first, then the params in the order given.
TEST(CableFrames, SubscribeNestsTheIdentifierAsCompactTextInKeyOrder) {
  EXPECT_EQ(subscribe_command("TCPServerChannel", {{"endpoint_id", "42"}}),
            R"({"command":"subscribe","identifier":"{\"channel\":\"TCPServerChannel\",\"endpoint_id\":\"42\"}"})");
  EXPECT_EQ(subscribe_command("TCPSupervisorChannel",
                              {{"connector_id", "c1"}, {"app_version", "v3.0.0-rc1"}}),
            R"({"command":"subscribe","identifier":"{\"channel\":\"TCPSupervisorChannel\",\"connector_id\":\"c1\",\"app_version\":\"v3.0.0-rc1\"}"})");
  // A param named "channel" replaces the channel where it stands; a repeated key keeps its place.
  EXPECT_EQ(subscribe_command("TCPServerChannel", {{"channel", "Other"}}),
            R"({"command":"subscribe","identifier":"{\"channel\":\"Other\"}"})");
  // Params a=1, b=2, a=3 give `"a":3,"b":2`: the later value wins, but the key stays where it
  // first appeared, and numbers stay numbers.
  EXPECT_EQ(subscribe_command("C", {{"a", 1}, {"b", 2}, {"a", 3}}),
            R"({"command":"subscribe","identifier":"{\"channel\":\"C\",\"a\":3,\"b\":2}"})");
}

// The data object gains `action` as its last key, and the identifier text is passed through
// unchanged as a string.
TEST(CableFrames, PerformAppendsOrReplacesActionInPlace) {
  const std::string id = R"({"channel":"TCPServerChannel","endpoint_id":"e-1"})";
  EXPECT_EQ(perform_command(id, "register_pid", json::object{{"endpoint_id", "e-1"}, {"pid", 4242}}),
            R"({"command":"message","identifier":"{\"channel\":\"TCPServerChannel\",\"endpoint_id\":\"e-1\"}","data":"{\"endpoint_id\":\"e-1\",\"pid\":4242,\"action\":\"register_pid\"}"})");
  struct Case {
    json::value data;
    const char* expected_data;
  };
  // Data that is not an object (null, an array, a string) is replaced by an object holding only
  // `action`. An existing `action` is overwritten where it stands, so it stays ahead of `x`.
  const Case cases[] = {
      {nullptr, R"({"action":"register_pid"})"},
      {json::array{1, 2}, R"({"action":"register_pid"})"},
      {"text", R"({"action":"register_pid"})"},
      {json::object{{"action", "old"}, {"x", 1}}, R"({"action":"register_pid","x":1})"},
  };
  for (const auto& c : cases) {
    // An empty identifier is still sent, as an empty string.
    auto frame = json::parse(perform_command("", "register_pid", c.data)).as_object();
    EXPECT_EQ(frame.at("data").as_string(), c.expected_data) << json::serialize(c.data);
    EXPECT_EQ(frame.at("identifier").as_string(), "");
  }
}

// A request built from the JSON text of its members is the frame the object would make.
TEST(CableFrames, PerformFromTextIsTheFrameOfTheSameObject) {
  // The identifier holds an escaped é. The data holds quotes, a backslash, CR, a control byte and
  // UTF-8, so both build paths must escape the same way.
  const std::string id = R"({"channel":"TCPServerChannel","endpoint_id":"e-\u00e9"})";
  const std::string data = "MSH|\"quoted\" \\ back\r\x01 caf\xC3\xA9";
  json::object object{{"endpoint_id", "e-1"}, {"data", data}, {"filename", nullptr}, {"correlation_id", "c-1"}};
  // `perform_command_text` takes members already rendered as JSON text. The data member is
  // therefore the serialized string token, and each member after the first begins with its comma.
  const std::string data_token = json::serialize(json::value(json::string(data)));
  const std::vector<std::string_view> members = {R"("endpoint_id":"e-1")", R"(,"data":)", data_token,
                                                 R"(,"filename":null)"};
  // Both paths put `correlation_id` after the caller's members and `action` last, so the two
  // frames match byte for byte.
  EXPECT_EQ(perform_command_text(id, "create_message", members, "c-1"), perform_command(id, "create_message", object));
  // With no members, the data holds only the correlation id and the action.
  EXPECT_EQ(perform_command_text(id, "x", {}, "c-2"),
            perform_command(id, "x", json::object{{"correlation_id", "c-2"}}));
}

TEST(CableFrames, TextStaysUtf8AndNeverBecomesInvalid) {
  // Non-ASCII travels as UTF-8 inside the escaped string, not as \u escapes.
  const std::string frame = perform_command("", "create_message", json::object{{"data", "caf\xC3\xA9"}});
  EXPECT_NE(frame.find("caf\xC3\xA9"), std::string::npos) << frame;
  // A stray Latin-1 byte (0xE9) is carried as the character it stands for.
  const std::string latin = perform_command("", "create_message", json::object{{"data", "caf\xE9"}});
  // The lone byte 0xE9 is not valid UTF-8; it must come out as the two bytes C3 A9, the same
  // character that byte has in Latin-1.
  EXPECT_NE(latin.find("caf\xC3\xA9"), std::string::npos) << latin;
  json::error_code ec;
  auto outer = json::parse(latin, ec);
  ASSERT_FALSE(ec);
  // Data is parsed twice: once for the outer frame, then again for the data string, which is
  // itself JSON text.
  auto inner = json::parse(outer.as_object().at("data").as_string(), ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(inner.as_object().at("data").as_string(), "caf\xC3\xA9");
  // Control characters are escaped, the text parses back to the same value.
  const std::string ctl = perform_command("", "x", json::object{{"data", "a\x02" "b\r\n"}});
  auto back = json::parse(json::parse(ctl).as_object().at("data").as_string()).as_object();
  EXPECT_EQ(back.at("data").as_string(), "a\x02" "b\r\n");
}

// Plain text is scanned a word at a time: a stray byte is caught wherever it sits.
TEST(CableFrames, StrayByteAnywhereInLongTextIsCarriedAsItsCharacter) {
  // Moving the bad byte through all 40 positions puts it at each offset inside a block and in the
  // trailing bytes after the last whole block.
  for (std::size_t at = 0; at < 40; ++at) {
    std::string data(40, 'x');
    data[at] = '\xE9';
    const std::string frame = perform_command("", "create_message", json::object{{"data", data}});
    json::error_code ec;
    auto outer = json::parse(frame, ec);
    ASSERT_FALSE(ec) << at;
    auto inner = json::parse(outer.as_object().at("data").as_string(), ec);
    ASSERT_FALSE(ec) << at;
    EXPECT_EQ(inner.as_object().at("data").as_string(),
              data.substr(0, at) + "\xC3\xA9" + data.substr(at + 1)) << at;
  }
}

TEST(CableFrames, PongIsExact) { EXPECT_EQ(pong_command(), R"({"command":"pong"})"); }

// `parses` says whether any JSON value was accepted. `type` is set only when the value is an
// object whose `type` is a string.
TEST(CableFrames, ParseMessageTable) {
  struct Case {
    const char* text;
    bool parses;
    std::optional<std::string> type;
  };
  // Empty text, white space alone (ASCII or Unicode), non-JSON, trailing text and two concatenated
  // values are all refused. Leading Unicode space before a value is skipped. When `type` appears
  // twice, the last one is kept.
  const Case cases[] = {
      {"", false, {}},
      {" \t\r\n", false, {}},
      {"\xC2\xA0\xE2\x80\x83", false, {}},  // Unicode white space only
      {"hello", false, {}},
      {R"({"type":"ping"} x)", false, {}},
      {R"({"type":"ping"}{})", false, {}},
      {"[1,2]", true, {}},
      {"42", true, {}},
      {R"({"type":7})", true, {}},
      {"\xE2\x80\x83 {\"type\":\"ping\"}\n", true, "ping"},
      {R"({"type":"welcome","type":"confirm_subscription"})", true, "confirm_subscription"},
  };
  for (const auto& c : cases) {
    auto m = parse_message(c.text);
    ASSERT_EQ(m.has_value(), c.parses) << c.text;
    if (m) {
      EXPECT_EQ(m->type, c.type) << c.text;
    }
  }
  // A value that is not an object keeps `raw`, but every typed field stays empty.
  auto arr = parse_message("[1,2]");
  EXPECT_TRUE(arr->raw.is_array());
  EXPECT_FALSE(arr->identifier || arr->message || arr->sid || arr->restored || arr->restored_ids ||
               arr->stream_id || arr->epoch || arr->offset);
}

// Deeply nested documents (DICOM JSON sequences) are read; absurd nesting is refused without
// harm.
TEST(CableFrames, DeepDocumentsAreReadUpToAFarBound) {
  // Each layer wraps the inner text as `{"a":[...]}` and adds two nesting levels. Depth 1 gives
  // `{"a":[1]}`, so depth 200 is about 400 levels.
  auto nested = [](int depth) {
    std::string inner = "1";
    for (int i = 0; i < depth; ++i) inner = "{\"a\":[" + inner + "]}";
    return R"({"type":"reply","message":)" + inner + "}";
  };
  for (int depth : {20, 200}) {
    SCOPED_TRACE(depth);
    auto m = parse_message(nested(depth));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->type, "reply");
    // With nothing to hide, redaction returns the deep text unchanged.
    EXPECT_EQ(redact_for_log(nested(depth)), nested(depth));
  }
  // 5000 layers, about 10000 levels, gives no message rather than a crash.
  EXPECT_FALSE(parse_message(nested(5000)).has_value());
}

TEST(CableFrames, ParseMessageReadsEveryFieldByKind) {
  auto m = parse_message(
      R"({"type":"confirm_subscription","identifier":"{\"channel\":\"C\"}","message":{"a":[1]},"sid":"s1","restored":true,"restored_ids":["a",1,null,"b"],"stream_id":"st","epoch":"ep","offset":-3,"extra":1})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->identifier, R"({"channel":"C"})");
  EXPECT_EQ(json::serialize(*m->message), R"({"a":[1]})");
  EXPECT_EQ(m->sid, "s1");
  EXPECT_EQ(m->restored, true);
  // Only the string elements of `restored_ids` are kept; `1` and `null` are dropped.
  EXPECT_EQ(m->restored_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m->stream_id, "st");
  EXPECT_EQ(m->epoch, "ep");
  EXPECT_EQ(m->offset, -3);
  EXPECT_TRUE(m->raw.is_object());

  struct Offset {
    const char* json;
    std::optional<std::int64_t> expected;
  };
  // `offset` is kept only as an integer that fits in int64. INT64_MAX itself passes, while 1.5,
  // the unsigned maximum and the string `"7"` give none.
  const Offset offsets[] = {
      {"42", 42}, {"-3", -3}, {"1.5", {}}, {"18446744073709551615", {}},
      {"9223372036854775807", INT64_MAX}, {"\"7\"", {}},
  };
  for (const auto& o : offsets) {
    auto p = parse_message(std::string(R"({"offset":)") + o.json + "}");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->offset, o.expected) << o.json;
  }
  // A field of the wrong kind leaves just that field empty; the rest of the message still parses.
  EXPECT_FALSE(parse_message(R"({"restored_ids":"a"})")->restored_ids);
  EXPECT_FALSE(parse_message(R"({"restored":"true","sid":1})")->restored);
}

TEST(CableFrames, DebugTypeRendering) {
  EXPECT_EQ(debug_type(std::nullopt), "None");
  EXPECT_EQ(debug_type(std::string{"disconnect"}), R"(Some("disconnect"))");
  EXPECT_EQ(debug_type(std::string{"a\"b\\c\td\r\ne\x01"}), R"(Some("a\"b\\c\td\r\ne\u{1}"))");
  EXPECT_EQ(debug_type(std::string{"caf\xC3\xA9"}), "Some(\"caf\xC3\xA9\")");
}

TEST(CableFrames, RedactionHidesSecretsInBothDirections) {
  // Incoming broadcast token and signed upload target.
  const std::string in =
      R"({"identifier":"x","message":{"action":"broadcast_token","correlation_id":"c","payload":{"token":"SECRET-T","expires_in":60}}})";
  // Only the token's value disappears; the sibling key `expires_in` is still shown.
  std::string r = redact_for_log(in);
  EXPECT_EQ(r.find("SECRET-T"), std::string::npos) << r;
  EXPECT_NE(r.find("expires_in"), std::string::npos);
  const std::string upload =
      R"({"message":{"correlation_id":"c","payload":{"url":"https://bucket.example/obj?X-Sig=SECRET-S","headers":{"x-amz-acl":"SECRET-H"},"signed_id":"sid"}}})";
  r = redact_for_log(upload);
  EXPECT_EQ(r.find("SECRET-S"), std::string::npos) << r;
  EXPECT_EQ(r.find("SECRET-H"), std::string::npos) << r;
  // The URL is cut after its `?`, so the signed query is hidden while the base stays readable.
  // Header values are hidden as well.
  EXPECT_NE(r.find("https://bucket.example/obj?"), std::string::npos) << r;
  // Outgoing: the data object is JSON text inside a string.
  const std::string out = perform_command("", "x", json::object{{"token", "SECRET-O"}, {"n", 1}});
  r = redact_for_log(out);
  EXPECT_EQ(r.find("SECRET-O"), std::string::npos) << r;
  // Redaction reaches into the data string of an outgoing frame. The untouched members keep their
  // escaped quotes, as in `\"n\":1`.
  EXPECT_NE(r.find("\\\"n\\\":1"), std::string::npos) << r;
  // Text that is not JSON is shown as it is.
  EXPECT_EQ(redact_for_log("hello"), "hello");
}

}  // namespace
