/*
 * Checks two ASTM helpers: astm_normalize_send joins frames split across texts, drops noise and
 * the sender's own ENQ and EOT, and wraps the frames in one ENQ and one EOT, while error_hash
 * builds a JSON error object whose keys must serialize in a fixed order.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

#include "parser/astm/helpers.hpp"

namespace helpers = vorlent::parser::astm;
using Texts = std::vector<std::string>;

namespace {

const std::string kHeader = "\x02" "1H|\\^&\r\x03" "E5\r\n";
const std::string kLast = "\x02" "2L|1\r\x03" "3B\r\n";

TEST(AstmNormalizeSend, FramesBetweenEnqAndEot) {
  struct Case { std::string name; Texts in; Texts out; };
  // Texts holding no complete frame pass through unchanged, and an empty list stays empty instead
  // of gaining an ENQ and EOT.
  const Case cases[] = {
      {"frame split over two texts", {kHeader.substr(0, 5), kHeader.substr(5)}, {"\x05", kHeader, "\x04"}},
      {"sender's ENQ, EOT and noise dropped", {"\x05", kHeader, "junk", kLast, "\x04"}, {"\x05", kHeader, kLast, "\x04"}},
      {"no complete frame", {"H|\\^&\r", "L|1\r"}, {"H|\\^&\r", "L|1\r"}},
      {"empty list", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(helpers::astm_normalize_send(c.in), c.out) << c.name;
}

TEST(ErrorHash, ErrorObjectInKeyOrder) {
  EXPECT_EQ(boost::json::serialize(helpers::error_hash("FrameError", "")),
            R"({"error":{"message":"","type":"FrameError","caught":true}})");
  EXPECT_EQ(boost::json::serialize(helpers::error_hash("ConnectionClosed", "client disconnected")),
            R"({"error":{"message":"client disconnected","type":"ConnectionClosed","caught":true}})");
}

}  // namespace
