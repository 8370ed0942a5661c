// An HL7 message parsed from test text; the test fails (and gets an empty message) when it does not parse.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "protocol/hl7/message.hpp"

namespace vorlent::test {

inline protocol::hl7::Message parsed(std::string_view text) {
  auto r = protocol::hl7::Message::parse(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r.has_value() ? std::move(*r) : protocol::hl7::Message{};
}

}  // namespace vorlent::test
