#include <gtest/gtest.h>

#include <string>

#include "protocol/ascii.hpp"

namespace ascii = vorlent::protocol::ascii;

namespace {

TEST(Latin1Encode, CodePointsBecomeOneByteOrTheirUtf8) {
  struct Case { std::u32string text; std::string bytes; };
  const Case cases[] = {
      {U"", ""},
      {U"\u00e9", "\xE9"},
      {std::u32string(U"A\0\u00ff", 3), std::string("A\0\xFF", 3)},
      {U"\u20ac", "\xE2\x82\xAC"},
      {U"\U0001F600", "\xF0\x9F\x98\x80"},
      {std::u32string(1, char32_t{0xD800}), "\xEF\xBF\xBD"},   // a surrogate cannot be written
      {std::u32string(1, char32_t{0x110000}), "\xEF\xBF\xBD"},  // nor a value beyond Unicode
  };
  for (const auto& c : cases) EXPECT_EQ(ascii::latin1_encode(c.text), c.bytes) << c.bytes;
}

TEST(Latin1Encode, AllByteValuesRoundTripThroughUtf8) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(ascii::latin1_encode(std::string_view(all)), all);

  const std::string utf8 = ascii::latin1_to_utf8(all);
  EXPECT_TRUE(ascii::is_valid_utf8(utf8));
  EXPECT_EQ(utf8.size(), 128u + 2 * 128u);
  EXPECT_EQ(ascii::utf8_to_instrument_bytes(utf8), all);
  const std::u32string cps = ascii::utf8_decode(utf8);
  ASSERT_EQ(cps.size(), 256u);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(cps[i], static_cast<char32_t>(i));
}

TEST(Latin1ToUtf8, E9BecomesTwoBytes) {
  EXPECT_EQ(ascii::latin1_to_utf8("caf\xE9"), "caf\xC3\xA9");
  EXPECT_EQ(ascii::utf8_to_instrument_bytes("caf\xC3\xA9 \xE2\x82\xAC"), "caf\xE9 \xE2\x82\xAC");
}

// The scanners read plain ASCII a word at a time: a byte above 0x7F is found wherever it sits
// against the word boundaries, at the start, inside and at the end of a run.
TEST(Latin1ToUtf8, FindsEveryByteAboveAsciiWhereverItSits) {
  for (std::size_t at = 0; at < 20; ++at) {
    for (const std::size_t length : {at + 1, at + 9, std::size_t{24}}) {
      if (at >= length) continue;
      std::string latin(length, 'a');
      latin[at] = '\xE9';
      std::string expected = latin.substr(0, at) + "\xC3\xA9" + latin.substr(at + 1);
      EXPECT_EQ(ascii::latin1_to_utf8(latin), expected) << at << "/" << length;
      EXPECT_TRUE(ascii::is_valid_utf8(expected)) << at << "/" << length;
      EXPECT_FALSE(ascii::is_valid_utf8(latin)) << at << "/" << length;
      EXPECT_EQ(ascii::ascii_run(latin), at);
      // A malformed sequence after a valid one further on is still found.
      std::string tail = expected + std::string(at, 'b') + "\xC3";
      EXPECT_FALSE(ascii::is_valid_utf8(tail)) << at << "/" << length;
    }
  }
  EXPECT_EQ(ascii::ascii_run(""), 0u);
  EXPECT_EQ(ascii::ascii_run(std::string(17, 'x')), 17u);
  EXPECT_EQ(ascii::latin1_to_utf8(std::string(17, '\xFF')).size(), 34u);
}

TEST(Utf8Decode, MalformedInputBecomesReplacementPerByte) {
  struct Case { std::string in; std::u32string out; };
  const Case cases[] = {
      {"\x80", U"\uFFFD"},                        // stray continuation byte
      {"a\xC3", U"a\uFFFD"},                      // truncated at the end
      {"\xC3(", U"\uFFFD("},                      // lead byte without continuation
      {"\xC0\xAF", U"\uFFFD\uFFFD"},              // overlong '/'
      {"\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD"},    // overlong three-byte form
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},    // surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xFF", U"\uFFFD"},
      {"\xF0\x9F\x98\x80", U"\U0001F600"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii::utf8_decode(c.in), c.out) << c.in;
    EXPECT_EQ(ascii::is_valid_utf8(c.in), c.out.find(U'\uFFFD') == std::u32string::npos) << c.in;
  }
}

// What was sent to an instrument reads back as the cloud's text.
TEST(InstrumentBytesToUtf8, UndoesTheInstrumentEncoding) {
  struct Case { std::string cloud; };
  const Case cases[] = {{"plain"}, {"\xC3\xA9\xE2\x82\xAC"}, {"\xE2\x82\xAC\xC3\xA9"}, {"\xF0\x9F\x98\x80|\xC3\xBF"},
                        {"\xC4\x80"}, {"\x02" "1H|\r\x17"}};
  for (const auto& c : cases) {
    EXPECT_EQ(ascii::instrument_bytes_to_utf8(ascii::utf8_to_instrument_bytes(c.cloud)), c.cloud) << c.cloud;
  }
  // Bytes that are no such sequence are Latin-1: C3 A9 are two characters, a lone E2 one.
  EXPECT_EQ(ascii::instrument_bytes_to_utf8("\xC3\xA9"), "\xC3\x83\xC2\xA9");
  EXPECT_EQ(ascii::instrument_bytes_to_utf8("\xE2\x82"), "\xC3\xA2\xC2\x82");
}

TEST(LogText, KeepsUtf8AndReadsOtherBytesAsLatin1) {
  EXPECT_EQ(ascii::log_text("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(ascii::log_text("caf\xE9"), "caf\xC3\xA9");
}

TEST(FormattedLogs, NamesControlCharactersOnly) {
  struct Case { std::string in; std::string out; };
  const Case cases[] = {
      {"\x02" "1H\r\x03", "<STX>1H<CR><ETX>"},
      {std::string(1, '\0'), std::string(1, '\0')},
      {"\x7F", "\x7F"},
      {"\xE9", "\xE9"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\x15\x16\x05", "<NACK><DLX><ENQ>"},
      {"\x01\x09\x0A\x0B\x1C\x1D\x1E\x1F", "<SOH><TAB><LF><VT><FS><GS><RS><US>"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii::formatted_logs(c.in), c.out) << c.out;
  for (int b = 1; b < 0x20; ++b) {
    const auto name = ascii::control_name(static_cast<unsigned char>(b));
    EXPECT_TRUE(name.size() >= 4 && name.front() == '<' && name.back() == '>') << b;
  }
}

TEST(TrimWhiteSpace, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case { std::string in; std::string out; };
  const Case cases[] = {
      {"  \n wg0 exists \n\t", "wg0 exists"},
      {"\xC2\xA0" "busy" "\xE3\x80\x80", "busy"},         // no-break space, ideographic space
      {"\xE2\x80\x8B" "a" "\xE2\x80\x8B", "\xE2\x80\x8B" "a" "\xE2\x80\x8B"},  // zero-width space is not white
      {" \xFF ", "\xFF"},                                  // a bad byte stays
      {"a \xC2\xA0 b", "a \xC2\xA0 b"},
      {" \r\n\x0B\x0C\xC2\x85", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii::trim_white_space(c.in), c.out) << c.in;
}

}  // namespace
