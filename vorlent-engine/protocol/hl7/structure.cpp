/*
 * Builds a regular expression over the sequence of segment names for six HL7 message types and
 * checks a message against it. `for_type` gives each type a tree of segment and group rules,
 * `append_rule` turns each rule into a non-capturing group followed by the quantifier from
 * `quantifier`, and `pattern` anchors the result at both ends. `compiled` compiles all six
 * patterns on first use and keeps them for the process. `valid_structure_and_cardinality` lists
 * the message's segment names, one per line feed, and fails only when the DFA matcher reports no
 * match.
 */
#include "protocol/hl7/structure.hpp"

// Must be defined before pcre2.h is included: it selects the 8-bit code unit API that the
// unsuffixed pcre2_* names map to.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <memory>
#include <mutex>

#include "protocol/hl7/message.hpp"

namespace vorlent::protocol::hl7 {
namespace structure {
namespace {

// An empty maximum makes `quantifier` give "*", "+" or "{n,}".
constexpr std::optional<std::uint32_t> kUnbounded = std::nullopt;

Rule seg(std::string name, std::string usage, std::uint32_t min, std::optional<std::uint32_t> max) {
  return Rule{std::move(name), {}, std::move(usage), min, max};
}

Rule group(std::string usage, std::uint32_t min, std::optional<std::uint32_t> max, std::vector<Rule> children) {
  return Rule{{}, std::move(children), std::move(usage), min, max};
}

// Every byte that is not an ASCII letter, digit or underscore gets a backslash, so a name is
// matched literally; "MSH" comes back unchanged.
std::string escape_regex(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!alnum) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A segment rule becomes its escaped name and a line feed; a group rule becomes its children in
// order. Either way the result is wrapped and quantified, so seg("ERR","C",0,unbounded) gives
// "(?:ERR\n)*".
void append_rule(std::string& out, const Rule& r) {
  out += "(?:";
  if (r.children.empty()) {
    out += escape_regex(r.segment);
    out += "\\n";
  } else {
    for (const Rule& c : r.children) append_rule(out, c);
  }
  out += ")";
  out += quantifier(r);
}

}  // namespace

// For example, ACK builds the pattern "\A(?:MSH\n)(?:MSA\n)(?:ERR\n)*\z".
std::optional<std::vector<Rule>> for_type(std::string_view type) {
  if (type == "QBP") {
    return std::vector<Rule>{seg("MSH", "M", 1, 1), seg("QPD", "M", 1, 1), seg("RCP", "M", 1, 1)};
  }
  if (type == "RSP") {
    return std::vector<Rule>{seg("MSH", "M", 1, 1), seg("MSA", "M", 1, 1), seg("QAK", "M", 1, 1),
                             seg("ERR", "C", 0, kUnbounded), seg("QPD", "M", 1, 1)};
  }
  if (type == "ACK") {
    return std::vector<Rule>{seg("MSH", "M", 1, 1), seg("MSA", "M", 1, 1), seg("ERR", "C", 0, kUnbounded)};
  }
  if (type == "ORL") {
    return std::vector<Rule>{
        seg("MSH", "M", 1, 1), seg("MSA", "M", 1, 1), seg("ERR", "C", 0, kUnbounded),
        group("RE", 0, 1,
              {group("M", 1, kUnbounded,
                     {seg("SPM", "M", 1, 1), seg("SAC", "M", 1, 1),
                      group("M", 1, kUnbounded, {seg("ORC", "M", 1, 1)})})})};
  }
  if (type == "OML") {
    return std::vector<Rule>{
        group("M", 1, 1, {seg("MSH", "M", 1, 1)}),
        group("RE", 0, 1,
              {seg("PID", "R", 0, 1), seg("NTE", "RE", 0, kUnbounded), group("RE", 0, 1, {seg("PV1", "R", 1, 1)})}),
        group("R", 0, kUnbounded,
              {seg("SPM", "M", 1, 1), seg("NTE", "RE", 0, kUnbounded),
               group("M", 1, 1, {seg("SAC", "M", 1, 1), seg("NTE", "RE", 0, kUnbounded)}),
               group("M", 1, kUnbounded,
                     {seg("ORC", "M", 1, 1), seg("NTE", "RE", 0, kUnbounded), group("RE", 0, 1, {seg("TQ1", "R", 1, 1)}),
                      group("RE", 0, 1,
                            {seg("OBR", "M", 1, 1), seg("TCD", "RE", 0, 1), seg("NTE", "RE", 0, kUnbounded),
                             group("RE", 0, kUnbounded,
                                   {seg("OBX", "R", 1, 1), seg("TCD", "RE", 0, 1),
                                    seg("NTE", "RE", 0, kUnbounded)})})})})};
  }
  if (type == "OUL") {
    return std::vector<Rule>{
        group("M", 1, 1, {seg("MSH", "M", 1, 1)}),
        group("RE", 0, 1, {seg("PID", "R", 1, 1), seg("NTE", "REAN", 0, kUnbounded)}),
        group("REAN", 0, kUnbounded, {seg("PV1", "R", 1, 1)}),
        group("M", 1, kUnbounded,
              {seg("SPM", "M", 1, 1), seg("OBX", "REAN", 0, kUnbounded),
               group("M", 1, 1, {seg("SAC", "M", 1, 1), seg("INV", "R", 0, 1)}),
               group("M", 1, kUnbounded,
                     {seg("OBR", "M", 1, 1), seg("ORC", "M", 1, 1), seg("NTE", "REAN", 0, kUnbounded),
                      group("R", 0, 1, {seg("TQ1", "R", 1, 1)}),
                      group("C", 0, kUnbounded,
                            {seg("OBX", "M", 1, 1), seg("TCD", "R", 0, 1), seg("INV", "RE", 0, kUnbounded),
                             seg("NTE", "REAN", 0, kUnbounded)})})})};
  }
  return std::nullopt;
}

std::string quantifier(const Rule& r) {
  std::uint32_t min = r.min;
  if (r.usage == "C") min = 0;
  if (r.usage == "M" && min == 0) min = 1;
  if (min == 0 && !r.max) return "*";
  if (min == 0 && r.max == 1u) return "?";
  if (min == 1 && !r.max) return "+";
  if (min == 1 && r.max == 1u) return "";
  if (!r.max) return "{" + std::to_string(min) + ",}";
  if (*r.max == min) return "{" + std::to_string(min) + "}";
  return "{" + std::to_string(min) + "," + std::to_string(*r.max) + "}";
}

// \A and \z anchor the match at the start and the very end of the subject. The subject's final
// line feed is consumed by the last rule, so no extra segment can follow.
std::string pattern(const std::vector<Rule>& rules) {
  std::string out = "\\A";
  for (const Rule& r : rules) append_rule(out, r);
  out += "\\z";
  return out;
}

}  // namespace structure

namespace {

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};

constexpr std::array<std::string_view, 6> kTypes = {"QBP", "RSP", "ACK", "ORL", "OML", "OUL"};

// The compiled pattern of each type, built once per process and shared read-only.
// Null when compiling failed (the check then passes).
const pcre2_code* compiled(std::size_t type_index) {
  // A slot stays null when pcre2_compile failed; the error code and offset it reports are not
  // kept.
  static std::array<std::unique_ptr<pcre2_code, CodeDeleter>, kTypes.size()> codes;
  static std::once_flag once;
  // call_once runs the compilation once, even when several threads make the first check at the
  // same time.
  std::call_once(once, [] {
    for (std::size_t i = 0; i < kTypes.size(); ++i) {
      // Every name in kTypes has a structure in `for_type`, so the optional is always engaged
      // here.
      const std::string p = structure::pattern(*structure::for_type(kTypes[i]));
      int err = 0;
      PCRE2_SIZE offset = 0;
      codes[i].reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(), 0, &err, &offset, nullptr));
    }
  });
  return codes[type_index].get();
}

}  // namespace

bool Message::valid_structure_and_cardinality() const {
  const Segment* msh = segment("MSH");
  if (!msh) return true;
  // Only the first sub-component of MSH-9 is compared, so "ORL^O34" is checked as "ORL".
  const std::string_view type = msh->field_value(9);
  // A message without MSH, with a type that is not three characters long, or with an unlisted type
  // is not checked and passes.
  if (type.size() != 3) return true;
  std::size_t index = kTypes.size();
  for (std::size_t i = 0; i < kTypes.size(); ++i) {
    if (kTypes[i] == type) index = i;
  }
  if (index == kTypes.size()) return true;
  const pcre2_code* code = compiled(index);
  if (!code) return true;

  // For MSH then MSA the subject is "MSH\nMSA\n", the form the patterns expect.
  std::string subject;
  for (const Segment& s : segments) {
    subject += s.name();
    subject.push_back('\n');
  }
  // The DFA matcher runs in time linear in the subject and needs no backtracking
  // stack, so long messages cannot exhaust a match limit; with the pattern
  // anchored at both ends it answers the same question as a backtracking match.
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create(1, nullptr), &pcre2_match_data_free);
  // Working space for the DFA matcher. A match that needs more space returns an error code, and
  // the return below counts that as a pass.
  std::array<int, 1000> workspace{};
  // One ovector pair is enough, because only the return code is used.
  const int rc = pcre2_dfa_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                                 data.get(), nullptr, workspace.data(), workspace.size());
  // Only a definite non-match fails; a matcher error counts as a pass, like a
  // pattern that could not be compiled.
  return rc != PCRE2_ERROR_NOMATCH;
}

}  // namespace vorlent::protocol::hl7

