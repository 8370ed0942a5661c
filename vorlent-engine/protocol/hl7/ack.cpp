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
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace ack

namespace {

// A copy of field `n` of `s`; an empty field when `s` or the field is missing.
Field copy_field(const Segment* s, std::uint64_t n) {
  if (!s) return Field{};
  const Field* f = s->fields.find(n);
  return f ? *f : Field{};
}

Field components(std::initializer_list<std::string_view> values) {
  Field f;
  std::uint64_t n = 1;
  for (std::string_view v : values) f.set_component_value(n++, v);
  return f;
}

}  // namespace

Message Message::build_ack(const Message& request, std::string_view code, std::optional<std::string_view> error_text) {
  const Segment* req_msh = request.segment("MSH");
  const Field req_type = copy_field(req_msh, 9);
  const bool query = req_type.component_value(1) == "QBP";
  const std::string_view trigger = req_type.component_value(2);
  const std::string version = request.hl7_version();
  const bool from_2_5 = ack::version_from_2_5(version);

  Message reply = Message::create();
  reply.segments.reserve(4);
  Segment& msh = reply.segments.front();
  msh.fields.reserve(19);
  msh.fields.insert_or_assign(3, Field::from_text(Text::literal(ack::kSendingApplication)));
  msh.fields.insert_or_assign(4, Field::from_text(Text::literal(ack::kSendingFacility)));
  msh.fields.insert_or_assign(5, copy_field(req_msh, 3));
  msh.fields.insert_or_assign(6, copy_field(req_msh, 4));
  msh.fields.insert_or_assign(7, Field::from_text(Text(ack::timestamp_now())));
  if (query) {
    msh.fields.insert_or_assign(9, from_2_5 ? components({"RSP", "K11", "RSP_K11"}) : Field::from_text(Text::literal("RSP")));
  } else if (from_2_5 && !trigger.empty()) {
    msh.fields.insert_or_assign(9, components({"ACK", trigger, "ACK"}));
  } else {
    msh.fields.insert_or_assign(9, Field::from_text(Text::literal("ACK")));
  }
  msh.fields.insert_or_assign(10, Field::from_text(Text(ack::message_control_id(version))));
  msh.fields.insert_or_assign(11, copy_field(req_msh, 11));
  msh.fields.insert_or_assign(12, copy_field(req_msh, 12));
  msh.fields.insert_or_assign(15, Field::from_value(query ? "ER" : "NE"));
  msh.fields.insert_or_assign(16, query ? copy_field(req_msh, 16) : Field::from_text(Text::literal("NE")));
  msh.fields.insert_or_assign(17, Field::from_text(Text::literal("AUS")));
  if (query) msh.fields.insert_or_assign(18, copy_field(req_msh, 18));

  Segment msa = Segment::create("MSA");
  msa.fields.insert_or_assign(1, Field::from_value(code));
  msa.fields.insert_or_assign(2, copy_field(req_msh, 10));

  if (!query) {
    std::string text;
    if (code == "AA") {
      text = "Message accepted";
    } else if (error_text) {
      text = std::string(*error_text);
    } else {
      text = "Unknown Error occurred " + std::string(code);
    }
    msa.fields.insert_or_assign(3, Field::from_value(text));
    reply.segments.push_back(std::move(msa));
    if (code != "AA" && from_2_5) {
      Segment err = Segment::create("ERR");
      err.fields.insert_or_assign(3, code == "AE" ? components({"100", "Segment sequence error", "HL70357"})
                                                  : components({"207", "Application internal error", "HL70357"}));
      err.fields.insert_or_assign(4, Field::from_text(Text::literal("E")));
      err.fields.insert_or_assign(8, Field::from_text(Text(std::move(text))));
      reply.segments.push_back(std::move(err));
    }
    return reply;
  }

  reply.segments.push_back(std::move(msa));
  if (error_text) {
    Segment err = Segment::create("ERR");
    err.fields.insert_or_assign(2, Field::from_text(Text::literal(ack::kSendingApplication)));
    err.fields.insert_or_assign(3, Field::from_text(Text::literal("207")));
    reply.segments.push_back(std::move(err));
    return reply;
  }

  const Segment* req_qpd = request.segment("QPD");
  Segment qak = Segment::create("QAK");
  qak.fields.insert_or_assign(1, copy_field(req_qpd, 2));
  qak.fields.insert_or_assign(2, Field::from_text(Text::literal("OK")));
  qak.fields.insert_or_assign(3, copy_field(req_qpd, 1));
  reply.segments.push_back(std::move(qak));

  if (req_qpd && req_qpd->fields.max_key() >= 1) {
    Segment qpd = Segment::create("QPD");
    for (const auto& [n, f] : req_qpd->fields) {
      if (n >= 1) qpd.fields.insert_or_assign(n, f);
    }
    reply.segments.push_back(std::move(qpd));
  }
  return reply;
}

}  // namespace vorlent::protocol::hl7
