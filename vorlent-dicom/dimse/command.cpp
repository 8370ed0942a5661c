/*
 * Holds one DIMSE command set in an owned DCMTK data set and moves it to and from Implicit VR
 * Little Endian bytes. decode reads received bytes through decode_dataset; encode re-encodes the
 * elements through encode_dataset and puts a group length it computes itself in front. str_at and
 * u16_at read typed values, with u16_at accepting several value representations. The
 * rvalue-qualified with_* setters chain on a temporary to insert or replace elements. The response
 * builders copy the request's SOP class, message ID and, for C-STORE, its instance UID into a
 * fresh command set, and return an error when a required element is absent.
 */
#include "vorlent-dicom/dimse/command.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcvrae.h>
#include <dcmtk/dcmdata/dcvrui.h>
#include <dcmtk/dcmdata/dcvrus.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <charconv>

#include "vorlent-dicom/dataset.hpp"
#include "vorlent-dicom/uid.hpp"

namespace vorlent_dicom::dimse {

namespace {

// Little-endian writers for the hand-built group length element: tag, then a 4-byte length, then
// the UL value.
void put_le16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// decode and encode both check this first, so a library without this syntax gives
// UnsupportedTransferSyntax rather than a decode or encode error.
bool implicit_le_known() { return uid::is_known_transfer_syntax(uid::kImplicitVrLittleEndian); }

}  // namespace

CommandSet::CommandSet() : ds_(std::make_unique<DcmDataset>()) {}
CommandSet::~CommandSet() = default;
CommandSet::CommandSet(CommandSet&&) noexcept = default;
CommandSet& CommandSet::operator=(CommandSet&&) noexcept = default;
// The copy is deep: each CommandSet owns a separate DCMTK data set, so the with_* setters on a
// copy leave the original untouched.
CommandSet::CommandSet(const CommandSet& other) : ds_(std::make_unique<DcmDataset>(*other.ds_)) {}
CommandSet& CommandSet::operator=(const CommandSet& other) {
  if (this != &other) ds_ = std::make_unique<DcmDataset>(*other.ds_);
  return *this;
}

// A reader failure is reported as CommandDecode carrying the reader's text, not as the
// DatasetDecode that decode_dataset returned.
boost::system::result<CommandSet, DicomError> CommandSet::decode(std::string_view bytes) {
  if (!implicit_le_known()) return DicomError::unsupported_transfer_syntax(std::string(uid::kImplicitVrLittleEndian));
  auto ds = decode_dataset(bytes, uid::kImplicitVrLittleEndian);
  if (!ds) return DicomError::command_decode(ds.error().text());
  CommandSet out;
  out.ds_ = std::move(*ds);
  return out;
}

boost::system::result<std::string, DicomError> CommandSet::encode() const {
  if (!implicit_le_known()) return DicomError::unsupported_transfer_syntax(std::string(uid::kImplicitVrLittleEndian));
  // The group length is ours to compute: encode the body without it.
  DcmDataset body(*ds_);
  // remove detaches the element and hands it to the caller, so it is deleted here. When no group
  // length is present, remove yields null and the delete does nothing. This leaves the body free
  // of any stale length value.
  delete body.remove(DcmTagKey(0x0000, 0x0000));
  auto bytes = encode_dataset(body, uid::kImplicitVrLittleEndian);
  if (!bytes) return bytes.error();
  std::string out;
  out.reserve(12 + bytes->size());
  // Header of 12 bytes: tag (0000,0000), length 4, then the body size. For a 58-byte body the
  // output is 70 bytes and the value is 58, since the group length counts only the bytes after its
  // own element.
  put_le16(out, 0x0000);
  put_le16(out, 0x0000);
  put_le32(out, 4);
  put_le32(out, static_cast<std::uint32_t>(bytes->size()));
  out += *bytes;
  return out;
}

std::optional<std::string> CommandSet::str_at(Tag t) const { return string_of(*ds_, t.group, t.element); }

// Looks only at top-level elements (OFFalse turns off the deep search). Sequences and zero-length
// values give nothing. US is taken as it is; UL, SS and SL are accepted only within 0..65535, so
// UL 70000 or SS -1 give nothing. Any other representation falls through to the decimal-text parse
// below.
std::optional<std::uint16_t> CommandSet::u16_at(Tag t) const {
  DcmElement* e = nullptr;
  if (ds_->findAndGetElement(DcmTagKey(t.group, t.element), e, OFFalse).bad() || e == nullptr) return std::nullopt;
  if (!e->isLeaf() || e->ident() == EVR_SQ || e->ident() == EVR_pixelSQ) return std::nullopt;
  if (e->getLength() == 0) return std::nullopt;
  switch (e->ident()) {
    case EVR_US: {
      Uint16 v = 0;
      if (e->getUint16(v, 0).bad()) return std::nullopt;
      return v;
    }
    case EVR_UL: {
      Uint32 v = 0;
      if (e->getUint32(v, 0).bad() || v > 0xFFFF) return std::nullopt;
      return static_cast<std::uint16_t>(v);
    }
    case EVR_SS: {
      Sint16 v = 0;
      if (e->getSint16(v, 0).bad() || v < 0) return std::nullopt;
      return static_cast<std::uint16_t>(v);
    }
    case EVR_SL: {
      Sint32 v = 0;
      if (e->getSint32(v, 0).bad() || v < 0 || v > 0xFFFF) return std::nullopt;
      return static_cast<std::uint16_t>(v);
    }
    default: break;
  }
  // Decimal text (IS and other string values).
  OFString text;
  if (e->getOFString(text, 0, OFTrue).bad()) return std::nullopt;
  std::string_view s(text.c_str(), text.length());
  while (!s.empty() && (s.front() == ' ' || s.front() == '+')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  // After trimming, "+42 " parses to 42. "7a" leaves end short of the string, an empty string is
  // rejected explicitly, "-1" fails in from_chars for an unsigned type, and "70000" exceeds
  // 0xFFFF; each of these gives nothing.
  unsigned long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || v > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// A command field that is absent or unreadable as a 16-bit value gives MissingElement.
boost::system::result<std::uint16_t, DicomError> CommandSet::command_field() const {
  auto f = u16_at(tag::kCommandField);
  if (!f) return DicomError::missing_element("CommandField (0000,0100)");
  return *f;
}

// The two halves are read independently, so either one can be empty.
std::pair<std::optional<std::string>, std::optional<std::uint16_t>> CommandSet::move_originator() const {
  return {str_at(tag::kMoveOriginatorAeTitle), u16_at(tag::kMoveOriginatorMessageId)};
}

// insert with OFTrue replaces any element already under the tag, and the data set takes ownership
// of e. The result is moved out of *this, so call these on a temporary or through std::move.
CommandSet CommandSet::with_u16(Tag t, std::uint16_t value) && {
  auto* e = new DcmUnsignedShort(DcmTag(t.group, t.element, EVR_US));
  e->putUint16(value);
  ds_->insert(e, OFTrue);
  return std::move(*this);
}

CommandSet CommandSet::with_uid(Tag t, std::string_view text) && {
  auto* e = new DcmUniqueIdentifier(DcmTag(t.group, t.element, EVR_UI));
  e->putString(text.data(), static_cast<Uint32>(text.size()));
  ds_->insert(e, OFTrue);
  return std::move(*this);
}

CommandSet CommandSet::with_ae(Tag t, std::string_view text) && {
  auto* e = new DcmApplicationEntity(DcmTag(t.group, t.element, EVR_AE));
  e->putString(text.data(), static_cast<Uint32>(text.size()));
  ds_->insert(e, OFTrue);
  return std::move(*this);
}

namespace {

// A request with no readable message ID is answered as message 1.
std::uint16_t responded_to(const CommandSet& request) { return request.u16_at(tag::kMessageId).value_or(1); }

boost::system::result<std::string, DicomError> required_class(const CommandSet& request) {
  auto c = request.str_at(tag::kAffectedSopClassUid);
  if (!c) return DicomError::missing_element("AffectedSOPClassUID (0000,0002)");
  return *c;
}

}  // namespace

// Falls back to the Verification class UID when the request lacks one, so this builder never
// returns an error.
boost::system::result<CommandSet, DicomError> c_echo_rsp(const CommandSet& request, std::uint16_t status) {
  const std::string cls = request.str_at(tag::kAffectedSopClassUid).value_or(std::string(uid::kVerification));
  return CommandSet()
      .with_uid(tag::kAffectedSopClassUid, cls)
      .with_u16(tag::kCommandField, field::kCEchoRsp)
      .with_u16(tag::kMessageIdBeingRespondedTo, responded_to(request))
      .with_u16(tag::kCommandDataSetType, kNoDataSet)
      .with_u16(tag::kStatus, status);
}

boost::system::result<CommandSet, DicomError> c_find_rsp(const CommandSet& request, std::uint16_t status,
                                                         bool identifier_follows) {
  auto cls = required_class(request);
  if (!cls) return cls.error();
  return CommandSet()
      .with_uid(tag::kAffectedSopClassUid, *cls)
      .with_u16(tag::kCommandField, field::kCFindRsp)
      .with_u16(tag::kMessageIdBeingRespondedTo, responded_to(request))
      .with_u16(tag::kCommandDataSetType, identifier_follows ? kDataSetFollows : kNoDataSet)
      .with_u16(tag::kStatus, status);
}

boost::system::result<CommandSet, DicomError> c_move_rsp(const CommandSet& request, std::uint16_t status,
                                                         SubOperationCounts counts) {
  auto cls = required_class(request);
  if (!cls) return cls.error();
  auto rsp = CommandSet()
                 .with_uid(tag::kAffectedSopClassUid, *cls)
                 .with_u16(tag::kCommandField, field::kCMoveRsp)
                 .with_u16(tag::kMessageIdBeingRespondedTo, responded_to(request))
                 .with_u16(tag::kCommandDataSetType, kNoDataSet)
                 .with_u16(tag::kStatus, status)
                 .with_u16(tag::kCompletedSuboperations, counts.completed)
                 .with_u16(tag::kFailedSuboperations, counts.failed)
                 .with_u16(tag::kWarningSuboperations, counts.warning);
  // The remaining count is added only for the pending statuses 0xFF00 and 0xFF01; other responses
  // carry only the completed, failed and warning counts.
  if (status == 0xFF00 || status == 0xFF01) {
    rsp = std::move(rsp).with_u16(tag::kRemainingSuboperations, counts.remaining);
  }
  return rsp;
}

// Needs both the SOP class and the instance UID of the request, and echoes the instance UID back
// in the response.
boost::system::result<CommandSet, DicomError> c_store_rsp(const CommandSet& request, std::uint16_t status) {
  auto cls = required_class(request);
  if (!cls) return cls.error();
  auto inst = request.str_at(tag::kAffectedSopInstanceUid);
  if (!inst) return DicomError::missing_element("AffectedSOPInstanceUID (0000,1000)");
  return CommandSet()
      .with_uid(tag::kAffectedSopClassUid, *cls)
      .with_u16(tag::kCommandField, field::kCStoreRsp)
      .with_u16(tag::kMessageIdBeingRespondedTo, responded_to(request))
      .with_u16(tag::kCommandDataSetType, kNoDataSet)
      .with_u16(tag::kStatus, status)
      .with_uid(tag::kAffectedSopInstanceUid, *inst);
}

}  // namespace vorlent_dicom::dimse
