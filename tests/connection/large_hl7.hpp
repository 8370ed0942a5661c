// Large HL7 messages for the connection tests: blocks of many lines, the parse
// budget set for one test, and what reading a block takes of it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "parser/hl7/receive.hpp"
#include "protocol/hl7/message.hpp"
#include "support/eventually.hpp"
#include "support/fake_analyzer.hpp"

namespace vorlent::test {

// How long one large message may take to be answered (a loaded machine, a sanitizer build).
inline std::chrono::milliseconds large_message_limit() {
  return testing::limit_from_env("VORLENT_HL7_LARGE_LIMIT_MS", std::chrono::milliseconds(30000));
}

// A process budget set for one test (the parse budget unless told), with its
// peak reset, and the one before it restored after.
class BudgetOf {
 public:
  using Set = std::size_t (*)(std::size_t);
  using ResetPeak = void (*)();
  explicit BudgetOf(std::size_t bytes)
      : BudgetOf(protocol::hl7::set_parse_budget, protocol::hl7::reset_parse_memory_peak, bytes) {}
  BudgetOf(Set set, ResetPeak reset_peak, std::size_t bytes) : set_(set), before_(set(bytes)) { reset_peak(); }
  BudgetOf(const BudgetOf&) = delete;
  BudgetOf& operator=(const BudgetOf&) = delete;
  ~BudgetOf() { set_(before_); }

 private:
  Set set_;
  std::size_t before_;
};

// A time limit of the HL7 loop set for one test (`set_budget_wait`,
// `set_receive_limit`), and the one before it restored after.
class LimitOf {
 public:
  using Set = std::chrono::milliseconds (*)(std::chrono::milliseconds);
  LimitOf(Set set, std::chrono::milliseconds limit) : set_(set), before_(set(limit)) {}
  LimitOf(const LimitOf&) = delete;
  LimitOf& operator=(const LimitOf&) = delete;
  ~LimitOf() { set_(before_); }

 private:
  Set set_;
  std::chrono::milliseconds before_;
};

// An MLLP block: the header, then lines of `line` ("#" replaced by a counter) up to `bytes`.
inline std::string large_block(const std::string& header, std::string_view line, std::size_t bytes) {
  std::vector<std::string> segments = {header, "PID|1||123456^^^HOSP^MR||DOE^JANE"};
  const std::size_t at = line.find('#');
  for (std::size_t i = 1, size = 0; size < bytes; ++i) {
    std::string s(line);
    if (at != std::string_view::npos) s.replace(at, 1, std::to_string(i % 1000));
    size += s.size() + 1;
    segments.push_back(std::move(s));
  }
  return mllp_block(segments);
}

inline const std::string kLargeHeader = "MSH|^~\\&|LABAPP|LABFAC|LIS|HOSP|20240101||ORU^R01|CTRL-77|P|2.5.1";

// The header of the large blocks with its control id replaced by `id`.
inline std::string large_header(std::string_view id) {
  std::string header = kLargeHeader;
  header.replace(header.find("CTRL-77"), 7, id);
  return header;
}

// What reading `block` takes of the parse budget, alone.
inline std::size_t parse_share_of(const std::string& block) {
  const std::size_t before = protocol::hl7::parse_memory_in_use();
  const auto alone = protocol::hl7::Message::parse(block.substr(1, block.size() - 3));
  EXPECT_TRUE(alone.has_value());
  return protocol::hl7::parse_memory_in_use() - before;
}

}  // namespace vorlent::test
