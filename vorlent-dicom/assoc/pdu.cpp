/*
 * Turns upper-layer association PDUs into bytes and back. Encoders append big-endian fields to a
 * string. start_pdu writes a six-byte header with a zero length, the body is appended after it,
 * and finish_pdu then fills in the length, so encoders that use start_pdu must call these in that
 * order. Parsers take a body without its header and walk it with Reader, whose reads fail rather
 * than go past the end. items_of splits a run of type-length-value items into views, which
 * parse_user, parse_associate_rq and parse_associate_ac then interpret; these views point into the
 * caller's buffer, and errors come back as short strings.
 */
#include "vorlent-dicom/assoc/pdu.hpp"

#include <fmt/format.h>

namespace vorlent_dicom::assoc {

namespace {

void put8(std::string& o, std::uint8_t v) { o.push_back(static_cast<char>(v)); }
// Writes the most significant byte first, the order every multi-byte PDU field uses: 0x1234
// becomes 0x12 then 0x34.
void put16(std::string& o, std::uint16_t v) {
  o.push_back(static_cast<char>(v >> 8));
  o.push_back(static_cast<char>(v & 0xFF));
}
// Also big-endian, from the top byte down: 0x00010203 is pushed as 00 01 02 03.
void put32(std::string& o, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) o.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Overwrites four bytes already present at `at`, in the same big-endian order; the caller must
// have reserved them, because operator[] does not grow the string.
void set32(std::string& o, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) o[at + i] = static_cast<char>((v >> (8 * (3 - i))) & 0xFF);
}

// AE title fields are fixed at 16 bytes. Longer titles are cut to 16 and shorter ones are padded
// with spaces, so "CT1" becomes CT1 followed by 13 spaces.
void put_ae(std::string& o, std::string_view ae) {
  std::string field(ae.substr(0, 16));
  field.resize(16, ' ');
  o += field;
}

// Item layout: a type byte, a zero reserved byte, a 16-bit big-endian length, then the value
// bytes.
void put_item(std::string& o, std::uint8_t type, std::string_view value) {
  put8(o, type);
  put8(o, 0);
  put16(o, static_cast<std::uint16_t>(value.size()));
  o += value;
}

// Starts a PDU; finish_pdu fills in its length.
std::size_t start_pdu(std::string& o, PduType t) {
  put8(o, static_cast<std::uint8_t>(t));
  put8(o, 0);
  put32(o, 0);
  // The returned offset is where the body begins, six bytes after the PDU's start; bytes 2 to 5
  // hold a zero length until finish_pdu fills it in.
  return o.size();
}
void finish_pdu(std::string& o, std::size_t body_start) {
  // The length field sits just before the body and counts only body bytes, so a 68-byte body makes
  // it 68. This must run after the last body byte is appended.
  set32(o, body_start - 4, static_cast<std::uint32_t>(o.size() - body_start));
}

void put_user(std::string& o, const UserInformation& u) {
  // The sub-items are built in a separate string so the enclosing 0x50 item can be written with
  // its final length.
  std::string items;
  // The maximum-length sub-item is written even when its value is 0, because parse_user refuses
  // user information that lacks it.
  put8(items, 0x51);
  put8(items, 0);
  put16(items, 4);
  put32(items, u.max_pdu_length);
  // The optional sub-items are left out when empty rather than sent with a zero length.
  if (!u.implementation_class_uid.empty()) put_item(items, 0x52, u.implementation_class_uid);
  if (!u.implementation_version_name.empty()) put_item(items, 0x55, u.implementation_version_name);
  put_item(o, 0x50, items);
}

// Writes the 68 bytes that come before the items of an A-ASSOCIATE-RQ or -AC: the version, two
// reserved bytes, the called and then the calling AE title, and 32 zero bytes. parse_fixed reads
// the same layout.
void put_fixed_header(std::string& o, std::uint16_t version, std::string_view called, std::string_view calling) {
  put16(o, version);
  put16(o, 0);
  put_ae(o, called);
  put_ae(o, calling);
  o.append(32, '\0');
}

// A reader over one byte range that never goes past its end.
struct Reader {
  std::string_view s;
  std::size_t pos = 0;
  std::size_t left() const { return s.size() - pos; }
  // Every read checks left() first. A read that does not fit returns false and leaves pos where it
  // was, so callers can chain reads with || and stop at the first failure.
  bool u8(std::uint8_t& v) {
    if (left() < 1) return false;
    v = static_cast<std::uint8_t>(s[pos++]);
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (left() < 2) return false;
    v = static_cast<std::uint16_t>((static_cast<std::uint8_t>(s[pos]) << 8) | static_cast<std::uint8_t>(s[pos + 1]));
    pos += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (left() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(s[pos + i]);
    pos += 4;
    return true;
  }
  bool bytes(std::size_t n, std::string_view& out) {
    if (left() < n) return false;
    out = s.substr(pos, n);
    pos += n;
    return true;
  }
};

// Drops trailing spaces and NULs only; leading spaces are kept, so "  CT1" followed by a space and
// a NUL becomes "  CT1".
std::string trim_ae(std::string_view field) {
  while (!field.empty() && (field.back() == ' ' || field.back() == '\0')) field.remove_suffix(1);
  return std::string(field);
}

// UIDs in items may be padded with a NUL (some peers do); drop it.
std::string trim_uid(std::string_view v) {
  while (!v.empty() && (v.back() == '\0' || v.back() == ' ')) v.remove_suffix(1);
  return std::string(v);
}

// One type-length-value item. Its value is a view into the parsed bytes and is valid only while
// those bytes live.
struct Item {
  std::uint8_t type;
  std::string_view value;
};

// Splits s into items until it is used up. An empty s gives no items, and any header or value that
// runs past the end fails the whole split with a message naming `what`. Item types are not checked
// here.
boost::system::result<std::vector<Item>, std::string> items_of(std::string_view s, std::string_view what) {
  std::vector<Item> out;
  Reader r{s};
  while (r.left() > 0) {
    std::uint8_t type = 0, reserved = 0;
    std::uint16_t len = 0;
    std::string_view value;
    if (!r.u8(type) || !r.u8(reserved) || !r.u16(len) || !r.bytes(len, value)) {
      return fmt::format("truncated item in {}", what);
    }
    out.push_back({type, value});
  }
  return out;
}

// A maximum-length sub-item must be present and exactly 4 bytes long; if it repeats, the last one
// wins. Sub-item types other than 0x51, 0x52 and 0x55 are skipped.
boost::system::result<UserInformation, std::string> parse_user(std::string_view value) {
  UserInformation u;
  auto sub = items_of(value, "user information");
  if (!sub) return sub.error();
  bool have_max = false;
  for (const auto& it : *sub) {
    switch (it.type) {
      case 0x51: {
        Reader r{it.value};
        if (it.value.size() != 4 || !r.u32(u.max_pdu_length)) return std::string("bad maximum length sub-item");
        have_max = true;
        break;
      }
      case 0x52: u.implementation_class_uid = trim_uid(it.value); break;
      case 0x55: u.implementation_version_name = trim_ae(it.value); break;
      default: break;  // other negotiation is not used: ignored
    }
  }
  if (!have_max) return std::string("user information without maximum length sub-item");
  return u;
}

// The 68-byte part shared by A-ASSOCIATE-RQ and -AC, with the AE titles already unpadded; items
// views the rest of the body.
struct FixedHeader {
  std::uint16_t version;
  std::string called;
  std::string calling;
  std::string_view items;
};

// Needs at least 68 bytes. The reserved fields are read only to skip them, and whatever follows,
// possibly nothing, becomes items.
boost::system::result<FixedHeader, std::string> parse_fixed(std::string_view body, std::string_view what) {
  Reader r{body};
  FixedHeader h{};
  std::uint16_t reserved = 0;
  std::string_view called, calling, reserved32;
  if (!r.u16(h.version) || !r.u16(reserved) || !r.bytes(16, called) || !r.bytes(16, calling) ||
      !r.bytes(32, reserved32)) {
    return fmt::format("{} shorter than its fixed fields", what);
  }
  h.called = trim_ae(called);
  h.calling = trim_ae(calling);
  h.items = body.substr(r.pos);
  return h;
}

}  // namespace

// The bound depends on the type: 0x01 to 0x03 get kMaxAssociatePduBytes, 0x04 gets pdata_limit,
// and 0x05 to 0x07 get 1024. For example, a 20000-byte P-DATA-TF with pdata_limit 16384 is
// refused, while a length exactly equal to its bound passes.
boost::system::result<void, DicomError> check_pdu_header(std::uint8_t type, std::uint32_t length,
                                                        std::uint32_t pdata_limit) {
  if (type < 0x01 || type > 0x07) {
    return DicomError::malformed_pdu(fmt::format("unknown PDU type 0x{:02X}", type));
  }
  const std::uint32_t bound = type <= 0x03 ? kMaxAssociatePduBytes : (type == 0x04 ? pdata_limit : 1024);
  if (length > bound) {
    return DicomError::malformed_pdu(
        fmt::format("{} of {} bytes exceeds the {} byte limit", pdu_name(type), length, bound));
  }
  return {};
}

std::string pdu_name(std::uint8_t type) {
  switch (type) {
    case 0x01: return "A-ASSOCIATE-RQ";
    case 0x02: return "A-ASSOCIATE-AC";
    case 0x03: return "A-ASSOCIATE-RJ";
    case 0x04: return "P-DATA-TF";
    case 0x05: return "A-RELEASE-RQ";
    case 0x06: return "A-RELEASE-RP";
    case 0x07: return "A-ABORT";
    default: return fmt::format("unknown PDU type 0x{:02X}", type);
  }
}

// Writes the application context, then each proposed context as a 0x20 item, then user
// information; parse_associate_rq accepts these items in any order.
std::string encode(const AssociateRq& rq) {
  std::string o;
  const auto body = start_pdu(o, PduType::AssociateRq);
  put_fixed_header(o, rq.protocol_version, rq.called_ae, rq.calling_ae);
  put_item(o, 0x10, rq.application_context);
  for (const auto& pc : rq.contexts) {
    std::string v;
    // Context item: the id, three reserved zero bytes, one 0x30 abstract syntax sub-item, then one
    // 0x40 sub-item per transfer syntax.
    put8(v, pc.id);
    v.append(3, '\0');
    put_item(v, 0x30, pc.abstract_syntax);
    for (const auto& ts : pc.transfer_syntaxes) put_item(v, 0x40, ts);
    put_item(o, 0x20, v);
  }
  put_user(o, rq.user);
  finish_pdu(o, body);
  return o;
}

std::string encode(const AssociateAc& ac) {
  std::string o;
  const auto body = start_pdu(o, PduType::AssociateAc);
  put_fixed_header(o, ac.protocol_version, ac.called_ae, ac.calling_ae);
  put_item(o, 0x10, ac.application_context);
  for (const auto& pc : ac.contexts) {
    std::string v;
    // Answer item: the id, a reserved byte, the result, a reserved byte, then a single 0x40
    // sub-item holding the chosen transfer syntax, even when that is empty.
    put8(v, pc.id);
    put8(v, 0);
    put8(v, pc.result);
    put8(v, 0);
    put_item(v, 0x40, pc.transfer_syntax);
    put_item(o, 0x21, v);
  }
  put_user(o, ac.user);
  finish_pdu(o, body);
  return o;
}

std::string encode(const AssociateRj& rj) {
  std::string o;
  const auto body = start_pdu(o, PduType::AssociateRj);
  // The body is four bytes, one reserved followed by result, source and reason, which gives a PDU
  // length of 4.
  put8(o, 0);
  put8(o, rj.result);
  put8(o, rj.source);
  put8(o, rj.reason);
  finish_pdu(o, body);
  return o;
}

std::string encode(const Abort& a) {
  std::string o;
  const auto body = start_pdu(o, PduType::Abort);
  // Two reserved bytes come before source and reason, which is why parse_abort reads bytes 2 and
  // 3.
  put8(o, 0);
  put8(o, 0);
  put8(o, a.source);
  put8(o, a.reason);
  finish_pdu(o, body);
  return o;
}

std::string encode_release_rq() {
  std::string o;
  const auto body = start_pdu(o, PduType::ReleaseRq);
  // A release body is four reserved zero bytes.
  put32(o, 0);
  finish_pdu(o, body);
  return o;
}

std::string encode_release_rp() {
  std::string o;
  const auto body = start_pdu(o, PduType::ReleaseRp);
  put32(o, 0);
  finish_pdu(o, body);
  return o;
}

// Builds only the 12 header bytes of a one-PDV P-DATA-TF; the caller must send `length` data bytes
// right after them. The PDU length adds the PDV's 4-byte length field, its context id and its flag
// byte, while the PDV length adds only the last two. For length 100 this gives a PDU length of
// 106, a PDV length of 102 and 112 bytes in all.
std::string encode_pdata_header(std::uint8_t context_id, bool command, bool last, std::uint32_t length) {
  std::string o;
  put8(o, static_cast<std::uint8_t>(PduType::PData));
  put8(o, 0);
  put32(o, length + 6);
  put32(o, length + 2);
  put8(o, context_id);
  // In the message control byte, bit 0 marks a command and bit 1 the last fragment, so a whole
  // command is 0x03.
  put8(o, static_cast<std::uint8_t>((command ? 0x01 : 0x00) | (last ? 0x02 : 0x00)));
  return o;
}

// Items may come in any order, and a repeated application context or user information item
// overwrites the earlier one. Any item type other than 0x10, 0x20 or 0x50 fails the parse, unlike
// parse_user, which skips unknown sub-items.
boost::system::result<AssociateRq, std::string> parse_associate_rq(std::string_view body) {
  auto h = parse_fixed(body, "A-ASSOCIATE-RQ");
  if (!h) return h.error();
  AssociateRq rq;
  rq.protocol_version = h->version;
  rq.called_ae = std::move(h->called);
  rq.calling_ae = std::move(h->calling);
  auto items = items_of(h->items, "A-ASSOCIATE-RQ");
  if (!items) return items.error();
  bool have_context = false, have_user = false;
  for (const auto& it : *items) {
    switch (it.type) {
      case 0x10:
        rq.application_context = trim_uid(it.value);
        have_context = true;
        break;
      case 0x20: {
        Reader r{it.value};
        ProposedContext pc;
        std::string_view reserved;
        if (!r.u8(pc.id) || !r.bytes(3, reserved)) return std::string("truncated presentation context item");
        auto sub = items_of(it.value.substr(r.pos), "presentation context item");
        if (!sub) return sub.error();
        bool have_abstract = false;
        // Each proposed context needs exactly one abstract syntax and at least one transfer
        // syntax; any other sub-item type fails the parse.
        for (const auto& s : *sub) {
          if (s.type == 0x30) {
            if (have_abstract) return std::string("presentation context with two abstract syntaxes");
            pc.abstract_syntax = trim_uid(s.value);
            have_abstract = true;
          } else if (s.type == 0x40) {
            pc.transfer_syntaxes.push_back(trim_uid(s.value));
          } else {
            return fmt::format("unexpected sub-item 0x{:02X} in a presentation context", s.type);
          }
        }
        if (!have_abstract || pc.transfer_syntaxes.empty()) {
          return fmt::format("presentation context {} without abstract or transfer syntax", pc.id);
        }
        rq.contexts.push_back(std::move(pc));
        break;
      }
      case 0x50: {
        auto u = parse_user(it.value);
        if (!u) return u.error();
        rq.user = std::move(*u);
        have_user = true;
        break;
      }
      default: return fmt::format("unexpected item 0x{:02X} in A-ASSOCIATE-RQ", it.type);
    }
  }
  if (!have_context) return std::string("A-ASSOCIATE-RQ without application context");
  if (!have_user) return std::string("A-ASSOCIATE-RQ without user information");
  return rq;
}

// Looser than parse_associate_rq. The application context item is optional, and within a 0x21 item
// only 0x40 sub-items are read, with the last one winning. A context that has none keeps an empty
// transfer_syntax.
boost::system::result<AssociateAc, std::string> parse_associate_ac(std::string_view body) {
  auto h = parse_fixed(body, "A-ASSOCIATE-AC");
  if (!h) return h.error();
  AssociateAc ac;
  ac.protocol_version = h->version;
  ac.called_ae = std::move(h->called);
  ac.calling_ae = std::move(h->calling);
  auto items = items_of(h->items, "A-ASSOCIATE-AC");
  if (!items) return items.error();
  bool have_user = false;
  for (const auto& it : *items) {
    switch (it.type) {
      case 0x10: ac.application_context = trim_uid(it.value); break;
      case 0x21: {
        Reader r{it.value};
        ContextAnswer pc;
        std::uint8_t reserved = 0;
        if (!r.u8(pc.id) || !r.u8(reserved) || !r.u8(pc.result) || !r.u8(reserved)) {
          return std::string("truncated presentation context item");
        }
        auto sub = items_of(it.value.substr(r.pos), "presentation context item");
        if (!sub) return sub.error();
        for (const auto& s : *sub) {
          if (s.type == 0x40) pc.transfer_syntax = trim_uid(s.value);
        }
        ac.contexts.push_back(std::move(pc));
        break;
      }
      case 0x50: {
        auto u = parse_user(it.value);
        if (!u) return u.error();
        ac.user = std::move(*u);
        have_user = true;
        break;
      }
      default: return fmt::format("unexpected item 0x{:02X} in A-ASSOCIATE-AC", it.type);
    }
  }
  if (!have_user) return std::string("A-ASSOCIATE-AC without user information");
  return ac;
}

// The body must be exactly four bytes; byte 0 is reserved and ignored.
boost::system::result<AssociateRj, std::string> parse_associate_rj(std::string_view body) {
  if (body.size() != 4) return std::string("A-ASSOCIATE-RJ of the wrong length");
  return AssociateRj{static_cast<std::uint8_t>(body[1]), static_cast<std::uint8_t>(body[2]),
                     static_cast<std::uint8_t>(body[3])};
}

boost::system::result<Abort, std::string> parse_abort(std::string_view body) {
  if (body.size() != 4) return std::string("A-ABORT of the wrong length");
  return Abort{static_cast<std::uint8_t>(body[2]), static_cast<std::uint8_t>(body[3])};
}

// Each PDV is a 4-byte length, counting its context id, its flag byte and its data, followed by
// those bytes. So 00 00 00 05 01 03 AA BB CC is one PDV on context 1, flagged command and last,
// with 3 data bytes. An empty body is refused.
boost::system::result<std::vector<Pdv>, std::string> parse_pdata(std::string_view body) {
  std::vector<Pdv> out;
  Reader r{body};
  if (r.left() == 0) return std::string("P-DATA-TF without presentation data values");
  while (r.left() > 0) {
    std::uint32_t len = 0;
    if (!r.u32(len)) return std::string("truncated PDV item");
    if (len < 2) return std::string("PDV item shorter than its header");
    if (len > r.left()) return std::string("PDV item longer than its PDU");
    Pdv pdv;
    std::uint8_t mch = 0;
    // These reads are not checked because the two checks above already guarantee that len bytes,
    // at least 2 of them, remain.
    r.u8(pdv.context_id);
    r.u8(mch);
    pdv.command = (mch & 0x01) != 0;
    pdv.last = (mch & 0x02) != 0;
    // pdv.bytes views into body, so body must outlive the returned PDVs.
    r.bytes(len - 2, pdv.bytes);
    out.push_back(pdv);
  }
  return out;
}

}  // namespace vorlent_dicom::assoc
