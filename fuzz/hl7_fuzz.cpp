// HL7 message codec on arbitrary text: parsing (plain and LLP), writing back,
// the questions of the connection loops, the structure check and the replies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/hl7/message.hpp"

using vorlent::protocol::hl7::Field;
using vorlent::protocol::hl7::Message;
using vorlent::protocol::hl7::Segment;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)Message::parse_llp(text);
  auto parsed = Message::parse(text);
  if (!parsed) return 0;
  const Message& m = *parsed;
  if (m.segments.empty() || !m.segments.front().is_msh) std::abort();

  // The received text stands for the written one exactly when they are equal.
  if (m.received_hl7().has_value() != (m.to_hl7() == text)) std::abort();

  // Written text reads back to a message that writes the same text, once the
  // positions that were present but empty (one level per pass) are gone.
  std::string written = m.to_hl7();
  bool stable = false;
  for (int pass = 0; pass < 6 && !stable; ++pass) {
    auto again = Message::parse(written);
    if (!again) std::abort();
    std::string next = again->to_hl7();
    stable = next == written;
    written = std::move(next);
  }
  if (!stable) std::abort();

  // Copies are equal; a field copied out, changed and put back keeps the
  // table in order (a row out of order would write runs of separators).
  const Message copy = m;
  if (!(copy == m)) std::abort();
  for (const Segment& s : m.segments) {
    Segment edited = s;
    for (const std::uint64_t n : s.field_keys()) {
      Field f = *s.fields.find(n);
      if (!(f.view() == *s.fields.find(n))) std::abort();
      f.set_component_value(2, "x");
      edited.fields.insert_or_assign(n, std::move(f));
    }
    if (edited.to_hl7(m.separators).size() > s.to_hl7(m.separators).size() + 2 * s.field_keys().size() + 4) {
      std::abort();
    }
  }

  (void)m.hl7_version();
  (void)m.is_ack();
  (void)m.bidirectional_enabled();
  if (m.has_error() != m.error_message().has_value()) std::abort();
  (void)m.valid_structure_and_cardinality();

  for (const char* code : {"AA", "AE", "AR"}) {
    for (bool with_text : {false, true}) {
      const Message reply = Message::build_ack(m, code, with_text ? std::optional<std::string_view>("reason") : std::nullopt);
      const std::string out = reply.to_hl7();
      auto back = Message::parse(out);
      if (!back || back->segments.size() != reply.segments.size()) std::abort();
    }
  }
  return 0;
}
