// The upper-layer PDUs of a DICOM association: their in-memory form, their
// encoding, and a strict parser for each body. Parsers never throw and never
// read past the bytes given; failures are a short description.
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorlent-dicom/assoc/assembler.hpp"

namespace vorlent_dicom::assoc {

enum class PduType : std::uint8_t {
  AssociateRq = 0x01,
  AssociateAc = 0x02,
  AssociateRj = 0x03,
  PData = 0x04,
  ReleaseRq = 0x05,
  ReleaseRp = 0x06,
  Abort = 0x07,
};

// "A-ASSOCIATE-RQ", "P-DATA-TF", ... ("unknown PDU type 0x..").
std::string pdu_name(std::uint8_t type);

inline constexpr std::size_t kPduHeaderBytes = 6;
// An A-ASSOCIATE-RQ or -AC larger than this is refused before its body is read.
inline constexpr std::uint32_t kMaxAssociatePduBytes = 1024 * 1024;
// The largest P-DATA-TF PDU we announce and accept, whatever a configuration
// asks for (0, "no limit", included): one PDU is what a peer can make us hold.
inline constexpr std::uint32_t kMaxPduLengthCap = 1024 * 1024;

// A configured maximum PDU length as we announce it: 0 and anything larger
// than the cap become the cap.
constexpr std::uint32_t capped_pdu_length(std::uint32_t configured) {
  return configured == 0 || configured > kMaxPduLengthCap ? kMaxPduLengthCap : configured;
}

// Whether a PDU whose header names this type and length may be read: an
// unknown type, or a length beyond its bound (association PDUs 1 MiB, P-DATA-TF
// `pdata_limit`, the others 1 KiB), is MalformedPdu before any body byte is
// taken.
boost::system::result<void, DicomError> check_pdu_header(std::uint8_t type, std::uint32_t length,
                                                        std::uint32_t pdata_limit);

struct ProposedContext {
  std::uint8_t id = 0;
  std::string abstract_syntax;
  std::vector<std::string> transfer_syntaxes;
};

// Results of a presentation context.
namespace pc_result {
inline constexpr std::uint8_t kAcceptance = 0;
inline constexpr std::uint8_t kUserRejection = 1;
inline constexpr std::uint8_t kNoReason = 2;
inline constexpr std::uint8_t kAbstractSyntaxNotSupported = 3;
inline constexpr std::uint8_t kTransferSyntaxesNotSupported = 4;
}  // namespace pc_result

struct ContextAnswer {
  std::uint8_t id = 0;
  std::uint8_t result = 0;
  std::string transfer_syntax;
};

struct UserInformation {
  std::uint32_t max_pdu_length = 0;  // 0: no limit
  std::string implementation_class_uid;
  std::string implementation_version_name;
};

struct AssociateRq {
  std::uint16_t protocol_version = 1;
  std::string called_ae;   // without padding
  std::string calling_ae;  // without padding
  std::string application_context;
  std::vector<ProposedContext> contexts;
  UserInformation user;
};

struct AssociateAc {
  std::uint16_t protocol_version = 1;
  std::string called_ae;
  std::string calling_ae;
  std::string application_context;
  std::vector<ContextAnswer> contexts;
  UserInformation user;
};

struct AssociateRj {
  std::uint8_t result = 1;
  std::uint8_t source = 1;
  std::uint8_t reason = 1;
};

struct Abort {
  std::uint8_t source = 0;
  std::uint8_t reason = 0;
};

using ParseResult = boost::system::result<void, std::string>;

std::string encode(const AssociateRq& rq);
std::string encode(const AssociateAc& ac);
std::string encode(const AssociateRj& rj);
std::string encode(const Abort& abort);
std::string encode_release_rq();
std::string encode_release_rp();
// A P-DATA-TF PDU holding one PDV.
std::string encode_pdata_header(std::uint8_t context_id, bool command, bool last, std::uint32_t length);

// Body parsers (the bytes after the 6-byte header).
boost::system::result<AssociateRq, std::string> parse_associate_rq(std::string_view body);
boost::system::result<AssociateAc, std::string> parse_associate_ac(std::string_view body);
boost::system::result<AssociateRj, std::string> parse_associate_rj(std::string_view body);
boost::system::result<Abort, std::string> parse_abort(std::string_view body);
// The PDVs of a P-DATA-TF body, pointing into it.
boost::system::result<std::vector<Pdv>, std::string> parse_pdata(std::string_view body);

}  // namespace vorlent_dicom::assoc
