// The one error of the DICOM toolkit: every fallible operation of vorlent-dicom
// returns it, with a fixed display text per variant.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

namespace vorlent_dicom {

class DicomError {
 public:
  // The variants, in their fixed order.
  enum class Kind : std::uint8_t {
    Io,
    MalformedPdu,
    AssociationRejected,
    AssociationAborted,
    AssociationTimeout,
    ClosedBeforeAssociation,
    NoPresentationContext,
    UnsupportedTransferSyntax,
    InvalidAeTitle,
    CommandDecode,
    UnexpectedCommand,
    MissingElement,
    DatasetDecode,
    DatasetEncode,
    Timeout,
    PeerStatus,
    Cancelled,
    SpoolIo,
    OutOfResources,
    TooLarge,
    SopClassNotSupported,
    SopInstanceMismatch,
  };
  static constexpr std::size_t kKindCount = 22;

  // Cancelled; lets boost::system::result<T, DicomError>::error() compile.
  DicomError() : kind_(Kind::Cancelled) {}

  // Io: an operating-system error shown with its own text (or the given one).
  static DicomError io(boost::system::error_code ec);
  static DicomError io(boost::system::error_code ec, std::string text);
  static DicomError malformed_pdu(std::string text);
  static DicomError association_rejected(std::uint8_t result, std::uint8_t source, std::uint8_t reason);
  static DicomError association_aborted(std::uint8_t source, std::uint8_t reason);
  static DicomError association_timeout();
  static DicomError closed_before_association();
  static DicomError no_presentation_context(std::string abstract_syntax);
  static DicomError unsupported_transfer_syntax(std::string uid);
  static DicomError invalid_ae_title(std::string reason);
  static DicomError command_decode(std::string text);
  static DicomError unexpected_command(std::uint16_t command_field);
  static DicomError missing_element(std::string name);
  static DicomError dataset_decode(std::string text);
  static DicomError dataset_encode(std::string text);
  static DicomError timeout(std::string operation);
  static DicomError peer_status(std::uint16_t status);
  static DicomError cancelled();
  static DicomError spool_io(std::filesystem::path path, boost::system::error_code ec);
  static DicomError spool_io(std::filesystem::path path, std::string text);
  static DicomError out_of_resources(std::uint64_t free, std::uint64_t required);
  static DicomError too_large(std::uint64_t size, std::uint64_t limit);
  static DicomError sop_class_not_supported(std::string uid);
  static DicomError sop_instance_mismatch(std::string command_uid, std::string dataset_uid);

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }

  // Payload accessors; meaningful only for the kinds noted.
  const std::string& text() const { return text_; }    // every text-carrying kind; Io/SpoolIo: the I/O text
  const std::string& text2() const { return text2_; }  // SopInstanceMismatch: the data set's UID
  const std::filesystem::path& path() const { return path_; }  // SpoolIo
  const boost::system::error_code& io_error() const { return ec_; }  // Io, SpoolIo (when known)
  std::uint8_t result() const { return b0_; }   // AssociationRejected
  std::uint8_t source() const { return kind_ == Kind::AssociationAborted ? b0_ : b1_; }  // Rejected, Aborted
  std::uint8_t reason() const { return kind_ == Kind::AssociationAborted ? b1_ : b2_; }  // Rejected, Aborted
  std::uint16_t code() const { return code_; }  // UnexpectedCommand, PeerStatus
  std::uint64_t first() const { return n0_; }   // OutOfResources: free; TooLarge: size
  std::uint64_t second() const { return n1_; }  // OutOfResources: required; TooLarge: limit

  // Display text ("malformed PDU: ...", "peer returned status 0xA700", ...).
  std::string to_string() const;
  // The variant's name, for diagnostics and tests ("MalformedPdu").
  std::string_view kind_name() const;

  // The C-STORE-RSP status that answers a store that failed with this error.
  std::uint16_t c_store_status() const;

 private:
  explicit DicomError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::uint8_t b0_ = 0, b1_ = 0, b2_ = 0;
  std::uint16_t code_ = 0;
  std::uint64_t n0_ = 0, n1_ = 0;
  std::string text_;
  std::string text2_;
  std::filesystem::path path_;
  boost::system::error_code ec_;
};

}  // namespace vorlent_dicom
