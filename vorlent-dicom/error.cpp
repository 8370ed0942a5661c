/*
 * Builds DicomError values through one named constructor per kind, each filling only the payload
 * slots its kind uses, and turns them into display text, a kind name and a C-STORE-RSP status. The
 * slots are shared between kinds: b0_ to b2_ hold association bytes, code_ a command field or
 * status, n0_ and n1_ two sizes, and text_, text2_, path_ and ec_ strings, a path and an I/O code.
 * Because to_string, kind_name and c_store_status all switch on or index by kind_, a new Kind
 * needs a case in to_string, a name in the array and a decision in c_store_status.
 */
#include "vorlent-dicom/error.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace vorlent_dicom {


// The one-argument form takes its text from the error code's own message, so an Io error displays
// exactly that message.
DicomError DicomError::io(boost::system::error_code ec) { return io(ec, ec.message()); }
DicomError DicomError::io(boost::system::error_code ec, std::string text) {
  DicomError e(Kind::Io);
  e.ec_ = ec;
  e.text_ = std::move(text);
  return e;
}
// Generates the factories whose only payload is text_; each expansion defines DicomError::fn,
// which takes the text by value and moves it in.
#define VORLENT_TEXT_KIND(fn, K)            \
  DicomError DicomError::fn(std::string t) { \
    DicomError e(Kind::K);                   \
    e.text_ = std::move(t);                  \
    return e;                                \
  }
VORLENT_TEXT_KIND(malformed_pdu, MalformedPdu)
VORLENT_TEXT_KIND(no_presentation_context, NoPresentationContext)
VORLENT_TEXT_KIND(unsupported_transfer_syntax, UnsupportedTransferSyntax)
VORLENT_TEXT_KIND(invalid_ae_title, InvalidAeTitle)
VORLENT_TEXT_KIND(command_decode, CommandDecode)
VORLENT_TEXT_KIND(missing_element, MissingElement)
VORLENT_TEXT_KIND(dataset_decode, DatasetDecode)
VORLENT_TEXT_KIND(dataset_encode, DatasetEncode)
VORLENT_TEXT_KIND(timeout, Timeout)
VORLENT_TEXT_KIND(sop_class_not_supported, SopClassNotSupported)
#undef VORLENT_TEXT_KIND

DicomError DicomError::association_rejected(std::uint8_t result, std::uint8_t source, std::uint8_t reason) {
  // A rejection keeps its three bytes in the order result, source, reason; for this kind source()
  // and reason() read b1_ and b2_.
  DicomError e(Kind::AssociationRejected);
  e.b0_ = result;
  e.b1_ = source;
  e.b2_ = reason;
  return e;
}
DicomError DicomError::association_aborted(std::uint8_t source, std::uint8_t reason) {
  // An abort has no result byte, so source and reason sit one slot lower in b0_ and b1_, which is
  // why source() and reason() test the kind.
  DicomError e(Kind::AssociationAborted);
  e.b0_ = source;
  e.b1_ = reason;
  return e;
}
DicomError DicomError::association_timeout() { return DicomError(Kind::AssociationTimeout); }
DicomError DicomError::closed_before_association() { return DicomError(Kind::ClosedBeforeAssociation); }
DicomError DicomError::cancelled() { return DicomError(Kind::Cancelled); }
DicomError DicomError::unexpected_command(std::uint16_t command_field) {
  DicomError e(Kind::UnexpectedCommand);
  e.code_ = command_field;
  return e;
}
DicomError DicomError::peer_status(std::uint16_t status) {
  DicomError e(Kind::PeerStatus);
  e.code_ = status;
  return e;
}
DicomError DicomError::spool_io(std::filesystem::path path, boost::system::error_code ec) {
  // Delegates to the text form with ec.message() as the text and then also keeps the code, so
  // io_error() is set only through this overload.
  DicomError e = spool_io(std::move(path), ec.message());
  e.ec_ = ec;
  return e;
}
DicomError DicomError::spool_io(std::filesystem::path path, std::string text) {
  DicomError e(Kind::SpoolIo);
  e.path_ = std::move(path);
  e.text_ = std::move(text);
  return e;
}
// n0_ is the free amount and n1_ the required one; too_large reuses the same pair as size and
// limit, so too_large(5000, 4096) displays "5000 bytes exceeds the 4096 byte limit".
DicomError DicomError::out_of_resources(std::uint64_t free, std::uint64_t required) {
  DicomError e(Kind::OutOfResources);
  e.n0_ = free;
  e.n1_ = required;
  return e;
}
DicomError DicomError::too_large(std::uint64_t size, std::uint64_t limit) {
  DicomError e(Kind::TooLarge);
  e.n0_ = size;
  e.n1_ = limit;
  return e;
}
// The command's UID goes in text_ and the data set's in text2_, the same order in which to_string
// prints them.
DicomError DicomError::sop_instance_mismatch(std::string command_uid, std::string dataset_uid) {
  DicomError e(Kind::SopInstanceMismatch);
  e.text_ = std::move(command_uid);
  e.text2_ = std::move(dataset_uid);
  return e;
}

std::string DicomError::to_string() const {
  switch (kind_) {
    // Io adds no prefix, so the display is the OS message unless an explicit text was passed.
    case Kind::Io: return text_;
    case Kind::MalformedPdu: return fmt::format("malformed PDU: {}", text_);
    case Kind::AssociationRejected:
      return fmt::format("association rejected (result={} source={} reason={})", b0_, b1_, b2_);
    case Kind::AssociationAborted: return fmt::format("association aborted by peer (source={} reason={})", b0_, b1_);
    case Kind::AssociationTimeout: return "association establishment timed out";
    case Kind::ClosedBeforeAssociation: return "peer closed the connection before requesting an association";
    case Kind::NoPresentationContext: return fmt::format("no accepted presentation context for {}", text_);
    case Kind::UnsupportedTransferSyntax:
      return fmt::format("unsupported transfer syntax {}: this build never transcodes", text_);
    case Kind::InvalidAeTitle: return fmt::format("invalid AE title: {}", text_);
    case Kind::CommandDecode: return fmt::format("command set decode failed: {}", text_);
    // Codes print as "0x" and four upper-case hex digits, e.g. 0x211 becomes 0x0211.
    case Kind::UnexpectedCommand: return fmt::format("unexpected command field 0x{:04X}", code_);
    case Kind::MissingElement: return fmt::format("missing command element {}", text_);
    case Kind::DatasetDecode: return fmt::format("dataset decode failed: {}", text_);
    case Kind::DatasetEncode: return fmt::format("dataset encode failed: {}", text_);
    case Kind::Timeout: return fmt::format("{} timed out", text_);
    case Kind::PeerStatus: return fmt::format("peer returned status 0x{:04X}", code_);
    case Kind::Cancelled: return "operation cancelled";
    case Kind::SpoolIo: return fmt::format("spool I/O at {}: {}", path_.string(), text_);
    case Kind::OutOfResources: return fmt::format("out of resources: {} free, {} required", n0_, n1_);
    case Kind::TooLarge: return fmt::format("object too large: {} bytes exceeds the {} byte limit", n0_, n1_);
    case Kind::SopClassNotSupported: return fmt::format("SOP class not supported: {}", text_);
    case Kind::SopInstanceMismatch: return fmt::format("SOP instance mismatch: command {}, dataset {}", text_, text2_);
  }
  // Reached only if kind_ holds a value that is not an enumerator, because every Kind returns
  // inside the switch.
  return {};
}

std::string_view DicomError::kind_name() const {
  // The array is indexed by the enum's underlying value, so its names must keep the enum's order
  // and number exactly kKindCount (22).
  static constexpr std::array<std::string_view, kKindCount> names{
      "Io",          "MalformedPdu",     "AssociationRejected", "AssociationAborted",   "AssociationTimeout",
      "ClosedBeforeAssociation", "NoPresentationContext", "UnsupportedTransferSyntax", "InvalidAeTitle",
      "CommandDecode", "UnexpectedCommand", "MissingElement",   "DatasetDecode",        "DatasetEncode",
      "Timeout",     "PeerStatus",       "Cancelled",           "SpoolIo",              "OutOfResources",
      "TooLarge",    "SopClassNotSupported", "SopInstanceMismatch"};
  return names[static_cast<std::size_t>(kind_)];
}

// Kinds not listed here, such as MalformedPdu, Timeout or DatasetDecode, fall through to 0xC000.
std::uint16_t DicomError::c_store_status() const {
  switch (kind_) {
    case Kind::NoPresentationContext:
    case Kind::UnsupportedTransferSyntax:
    // These three kinds concern what was offered rather than the object's content, and they share
    // one status.
    case Kind::SopClassNotSupported: return 0x0122;
    // Our own disk or journal failing (a full disk, a quota, an unusable journal) is no
    // fault of the object: a refusal for lack of resources, which devices send again.
    case Kind::SpoolIo:
    case Kind::OutOfResources:
    // A size over the limit gets the same resource refusal as a full disk.
    case Kind::TooLarge: return 0xA700;
    case Kind::SopInstanceMismatch: return 0xA900;
    case Kind::UnexpectedCommand: return 0x0211;
    case Kind::MissingElement: return 0x0120;
    // A peer's status is passed back unchanged; a peer's 0xA700 is answered with 0xA700.
    case Kind::PeerStatus: return code_;
    // This is the same code that Status::is_cancel recognises.
    case Kind::Cancelled: return 0xFE00;
    default: return 0xC000;
  }
}

}  // namespace vorlent_dicom
