// Segment structures of the message types whose order and cardinality the
// connector checks (Message::valid_structure_and_cardinality).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlent::protocol::hl7::structure {

// A segment rule (name set, no children) or a group rule (children).
struct Rule {
  std::string segment;
  std::vector<Rule> children;
  std::string usage;  // "M", "C", "R", "RE", "REAN": only "M" and "C" change the check
  std::uint32_t min = 0;
  std::optional<std::uint32_t> max;  // nullopt: unbounded
};

// The structure of a message type ("QBP", "RSP", "ACK", "ORL", "OML", "OUL");
// nullopt for any other type.
std::optional<std::vector<Rule>> for_type(std::string_view message_type);

// The quantifier of a rule: "", "?", "*", "+", "{n}", "{n,}" or "{n,m}". "C"
// makes the minimum 0, "M" raises a minimum of 0 to 1.
std::string quantifier(const Rule& rule);

// The anchored pattern over segment names each followed by a line feed.
std::string pattern(const std::vector<Rule>& rules);

}  // namespace vorlent::protocol::hl7::structure
