/*
 * Builds replies to a parsed HL7 request. Message::build_ack reads the request's MSH: field 9 for
 * the type, field 12 for the version and field 10 for the control id. It then assembles each reply
 * segment with Rows, which appends rows in ascending field order and hands them to an owning
 * FieldTable. Copied fields alias the request's text, so the reply shares the request's kept
 * bytes. The ack helpers supply the version tests, the control ids and the timestamp.
 */
#include "protocol/hl7/ack.hpp"

#include <chrono>
#include <initializer_list>
#include <ctime>

#include <fmt/format.h>

#include "util/uuid.hpp"

namespace vorlent::protocol::hl7 {
namespace ack {

bool version_from_2_5(std::string_view version) { return version.compare("2.5") >= 0; }

bool version_up_to_2_5_1(std::string_view version) { return version.compare("2.5.1") <= 0; }

std::string message_control_id(std::string_view version) {
  std::string id = util::uuid_v4_simple();
  if (version_up_to_2_5_1(version)) {
    // Keeps the first 20 characters; the other branch keeps the whole first identifier and appends
    // the first 8 characters of a second one.
    id.resize(20);
  } else {
    id.append(util::uuid_v4_simple(), 0, 8);
  }
  return id;
}

std::string timestamp_now() {
  // Replies come many to a second: each thread writes the text once a second.
  thread_local std::time_t written_at = -1;
  thread_local std::string text;
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // The text is formatted again only when the second has changed; otherwise the cached text is
  // returned, copied because the function returns by value.
  if (now != written_at) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets; tm_mon 0 prints as 01.
    text = fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
    written_at = now;
  }
  return text;
}

}  // namespace ack

namespace {

// The rows of one reply segment, appended in position order (each field once,
// ascending), so nothing is searched or moved while the reply is built.
class Rows {
 public:
  Rows(std::string_view name, std::size_t room) {
    rows_.reserve(room);
    // The field-0 row carries the segment name and comes first, which keeps the rows in position
    // order.
    rows_.emplace_back(Text::literal(name), 0u, 1u, 1u, 1u);
  }

  void value(std::uint32_t f, Text text) { rows_.emplace_back(std::move(text), f, 1u, 1u, 1u); }
  // Components 1, 2, ... of repetition 1.
  void components(std::uint32_t f, std::initializer_list<Text> texts) {
    std::uint32_t c = 1;
    // Texts are numbered from component 1 in list order, each with repetition 1 and subcomponent
    // 1.
    for (const Text& t : texts) rows_.emplace_back(Text::alias(t), f, 1u, c++, 1u);
  }
  // Field `n` of `s` as field `f`, its texts viewing the request's bytes (the
  // reply keeps them alive); present but empty when `s` or the field is missing.
  void copy(std::uint32_t f, const Segment* s, std::uint64_t n) {
    const std::size_t before = rows_.size();
    if (const FieldRef src = s ? s->fields.find(n) : FieldRef()) {
      for (const Entry& e : src->entries()) {
        // Rows with repetition 0 are not copied; when nothing is copied, the row below with only
        // field `f` and zeros stands for the empty field.
        if (e.repetition != 0) rows_.emplace_back(Text::alias(e.text), f, e.repetition, e.component, e.subcomponent);
      }
    }
    if (rows_.size() == before) rows_.emplace_back(f, 0u, 0u, 0u);
  }

  // Callable only on an rvalue, so the rows move into the table and the Rows object is spent.
  Segment segment(bool is_msh = false) && {
    Segment s;
    s.fields = FieldTable::owning(std::move(rows_));
    s.is_msh = is_msh;
    return s;
  }

 private:
  EntryVector rows_;
};

// The first segment named `upper` (already upper case).
const Segment* find_segment(const Message& m, std::string_view upper) {
  for (const Segment& s : m.segments) {
    if (s.name() == upper) return &s;
  }
  return nullptr;
}

// MSA-1 as given: the usual codes without a copy.
Text code_text(std::string_view code) {
  for (std::string_view known : {"AA", "AE", "AR", "CA", "CE", "CR"}) {
    if (code == known) return Text::literal(known);
  }
  return Text(code);
}

}  // namespace

Message Message::build_ack(const Message& request, std::string_view code, std::optional<std::string_view> error_text) {
  const Segment* req_msh = find_segment(request, "MSH");
  const FieldRef req_type = req_msh ? req_msh->fields.find(9) : FieldRef();
  const bool query = req_type && req_type->component_value(1) == "QBP";
  const Text* trigger = req_type ? req_type->component_text(2) : nullptr;
  std::string_view version = req_msh ? req_msh->field_value(12) : std::string_view();
  // A missing or empty MSH-12 counts as "2.5.1", which passes both version tests; for example,
  // "2.3" fails from_2_5, so MSH-9 is plain "ACK" and no ERR is added.
  if (version.empty()) version = "2.5.1";
  const bool from_2_5 = ack::version_from_2_5(version);

  Message reply;
  // Sharing the request's kept bytes keeps the aliased rows valid for as long as the reply lives.
  reply.kept_ = request.kept_;  // copied fields view the request's bytes
  reply.segments.reserve(4);

  Rows msh("MSH", 24);
  msh.value(1, Text::literal("|"));
  msh.value(2, Text::literal("^~\\&"));
  msh.value(3, Text::literal(ack::kSendingApplication));
  msh.value(4, Text::literal(ack::kSendingFacility));
  msh.copy(5, req_msh, 3);
  msh.copy(6, req_msh, 4);
  msh.value(7, Text(ack::timestamp_now()));
  // MSH-9 for a QBP request at 2.5 or later is RSP^K11^RSP_K11; for ORU^R01 at 2.5.1 it is
  // ACK^R01^ACK; without a trigger, or before 2.5, it is plain ACK.
  if (query) {
    if (from_2_5) {
      msh.components(9, {Text::literal("RSP"), Text::literal("K11"), Text::literal("RSP_K11")});
    } else {
      msh.value(9, Text::literal("RSP"));
    }
  } else if (from_2_5 && trigger && !trigger->empty()) {
    msh.components(9, {Text::literal("ACK"), Text::alias(*trigger), Text::literal("ACK")});
  } else {
    msh.value(9, Text::literal("ACK"));
  }
  msh.value(10, Text(ack::message_control_id(version)));
  msh.copy(11, req_msh, 11);
  msh.copy(12, req_msh, 12);
  // Fields 13 and 14 are skipped; every call is still made in ascending field number, as Rows
  // needs.
  msh.value(15, Text::literal(query ? "ER" : "NE"));
  if (query) {
    msh.copy(16, req_msh, 16);
  } else {
    msh.value(16, Text::literal("NE"));
  }
  msh.value(17, Text::literal("AUS"));
  if (query) msh.copy(18, req_msh, 18);
  reply.segments.push_back(std::move(msh).segment(true));

  Rows msa("MSA", 4);
  msa.value(1, code_text(code));
  // MSA-2 echoes the request's MSH-10 control id.
  msa.copy(2, req_msh, 10);

  if (!query) {
    Text text;
    if (code == "AA") {
      text = Text::literal("Message accepted");
    } else if (error_text) {
      text = Text(*error_text);
    } else {
      text = Text("Unknown Error occurred " + std::string(code));
    }
    // The text is needed twice when an ERR follows, so MSA-3 gets a copy and ERR-8 gets the moved
    // original; for example, "AE" at 2.5.1 yields ERR-3 100^Segment sequence error^HL70357, and
    // any other non-AA code yields 207.
    const bool with_err = code != "AA" && from_2_5;
    msa.value(3, with_err ? Text(text) : std::move(text));
    reply.segments.push_back(std::move(msa).segment());
    if (with_err) {
      Rows err("ERR", 6);
      if (code == "AE") {
        err.components(3, {Text::literal("100"), Text::literal("Segment sequence error"), Text::literal("HL70357")});
      } else {
        err.components(3,
                       {Text::literal("207"), Text::literal("Application internal error"), Text::literal("HL70357")});
      }
      err.value(4, Text::literal("E"));
      err.value(8, std::move(text));
      reply.segments.push_back(std::move(err).segment());
    }
    return reply;
  }

  reply.segments.push_back(std::move(msa).segment());
  // For a query with an error text, the reply ends after ERR-2 and ERR-3; the error text itself is
  // not written and there is no QAK.
  if (error_text) {
    Rows err("ERR", 2);
    err.value(2, Text::literal(ack::kSendingApplication));
    err.value(3, Text::literal("207"));
    reply.segments.push_back(std::move(err).segment());
    return reply;
  }

  const Segment* req_qpd = find_segment(request, "QPD");
  Rows qak("QAK", 3);
  // QAK-1 comes from QPD-2 and QAK-3 from QPD-1; both are empty when the request has no QPD.
  qak.copy(1, req_qpd, 2);
  qak.value(2, Text::literal("OK"));
  qak.copy(3, req_qpd, 1);
  reply.segments.push_back(std::move(qak).segment());

  // Field 0 is rewritten as the literal name, and the rows from field 1 on alias the request's
  // QPD.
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
