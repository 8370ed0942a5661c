#include "protocol/hl7/ack.hpp"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "util/uuid.hpp"

namespace vorlent::protocol::hl7 {
namespace ack {

bool version_from_2_5(std::string_view version) { return version.compare("2.5") >= 0; }

bool version_up_to_2_5_1(std::string_view version) { return version.compare("2.5.1") <= 0; }

std::string message_control_id(std::string_view version) {
  if (version_up_to_2_5_1(version)) return util::uuid_v4_simple().substr(0, 20);
  return (util::uuid_v4_simple() + util::uuid_v4_simple()).substr(0, 40);
}

std::string timestamp_now() {
  // Replies come many to a second: each thread writes the text once a second.
  thread_local std::time_t written_at = -1;
  thread_local std::string text;
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != written_at) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    text = fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
    written_at = now;
  }
  return text;
}

}  // namespace ack

namespace {

// Field `n` of `s` copied into `to` as field `to_n`, its texts viewing the
// request's bytes (the reply keeps them alive); an empty field when `s` or the
// field is missing.
void copy_field(FieldTable& to, std::uint64_t to_n, const Segment* s, std::uint64_t n) {
  const FieldRef f = s ? s->fields.find(n) : FieldRef();
  if (f) {
    to.insert_alias(to_n, *f);
  } else {
    to.set_empty(to_n);
  }
}

// A field of the given literal components.
Field components(std::initializer_list<std::string_view> literals) {
  Field f;
  std::uint64_t n = 1;
  for (std::string_view v : literals) f.set_component_text(n++, Text::literal(v));
  return f;
}

// A segment named by the literal `name` (upper case), with room for `fields` entries.
Segment literal_segment(std::string_view name, std::size_t fields) {
  EntryVector rows;
  rows.reserve(fields + 1);
  rows.emplace_back(Text::literal(name), 0u, 1u, 1u, 1u);
  Segment s;
  s.fields = FieldTable::owning(std::move(rows));
  return s;
}

}  // namespace

Message Message::build_ack(const Message& request, std::string_view code, std::optional<std::string_view> error_text) {
  const Segment* req_msh = request.segment("MSH");
  const FieldRef req_type = req_msh ? req_msh->fields.find(9) : FieldRef();
  const bool query = req_type && req_type->component_value(1) == "QBP";
  const Text* trigger = req_type ? req_type->component_text(2) : nullptr;
  const std::string version = request.hl7_version();
  const bool from_2_5 = ack::version_from_2_5(version);

  Message reply = Message::create();
  reply.kept_ = request.kept_;  // copied fields view the request's bytes
  reply.segments.reserve(4);
  FieldTable& msh = reply.segments.front().fields;
  msh.reserve(24);
  msh.set_value(3, Text::literal(ack::kSendingApplication));
  msh.set_value(4, Text::literal(ack::kSendingFacility));
  copy_field(msh, 5, req_msh, 3);
  copy_field(msh, 6, req_msh, 4);
  msh.set_value(7, Text(ack::timestamp_now()));
  if (query) {
    if (from_2_5) {
      msh.insert_or_assign(9, components({"RSP", "K11", "RSP_K11"}));
    } else {
      msh.set_value(9, Text::literal("RSP"));
    }
  } else if (from_2_5 && trigger && !trigger->empty()) {
    Field type;
    type.set_component_text(1, Text::literal("ACK"));
    type.set_component_text(2, Text::alias(*trigger));
    type.set_component_text(3, Text::literal("ACK"));
    msh.insert_or_assign(9, std::move(type));
  } else {
    msh.set_value(9, Text::literal("ACK"));
  }
  msh.set_value(10, Text(ack::message_control_id(version)));
  copy_field(msh, 11, req_msh, 11);
  copy_field(msh, 12, req_msh, 12);
  msh.set_value(15, Text::literal(query ? "ER" : "NE"));
  if (query) {
    copy_field(msh, 16, req_msh, 16);
  } else {
    msh.set_value(16, Text::literal("NE"));
  }
  msh.set_value(17, Text::literal("AUS"));
  if (query) copy_field(msh, 18, req_msh, 18);

  Segment msa = literal_segment("MSA", 4);
  msa.fields.set_value(1, Text(code));
  copy_field(msa.fields, 2, req_msh, 10);

  if (!query) {
    Text text;
    if (code == "AA") {
      text = Text::literal("Message accepted");
    } else if (error_text) {
      text = Text(*error_text);
    } else {
      text = Text("Unknown Error occurred " + std::string(code));
    }
    const bool with_err = code != "AA" && from_2_5;
    msa.fields.set_value(3, with_err ? Text(text) : std::move(text));
    reply.segments.push_back(std::move(msa));
    if (with_err) {
      Segment err = literal_segment("ERR", 6);
      err.fields.insert_or_assign(3, code == "AE" ? components({"100", "Segment sequence error", "HL70357"})
                                                  : components({"207", "Application internal error", "HL70357"}));
      err.fields.set_value(4, Text::literal("E"));
      err.fields.set_value(8, std::move(text));
      reply.segments.push_back(std::move(err));
    }
    return reply;
  }

  reply.segments.push_back(std::move(msa));
  if (error_text) {
    Segment err = literal_segment("ERR", 2);
    err.fields.set_value(2, Text::literal(ack::kSendingApplication));
    err.fields.set_value(3, Text::literal("207"));
    reply.segments.push_back(std::move(err));
    return reply;
  }

  const Segment* req_qpd = request.segment("QPD");
  Segment qak = literal_segment("QAK", 3);
  copy_field(qak.fields, 1, req_qpd, 2);
  qak.fields.set_value(2, Text::literal("OK"));
  copy_field(qak.fields, 3, req_qpd, 1);
  reply.segments.push_back(std::move(qak));

  if (req_qpd && req_qpd->fields.max_key() >= 1) {
    const auto rows = req_qpd->fields.entries();
    EntryVector echoed;
    echoed.reserve(rows.size() + 1);
    echoed.emplace_back(Text::literal("QPD"), 0u, 1u, 1u, 1u);
    for (const Entry& e : rows) {
      if (e.field >= 1) echoed.emplace_back(Text::alias(e.text), e.field, e.repetition, e.component, e.subcomponent);
    }
    Segment qpd;
    qpd.fields = FieldTable::owning(std::move(echoed));
    reply.segments.push_back(std::move(qpd));
  }
  return reply;
}

}  // namespace vorlent::protocol::hl7
