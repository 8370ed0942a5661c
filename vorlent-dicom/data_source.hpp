// The bytes of a data set on their way to a peer, handed out piece by piece:
// from memory, from a file read as it is sent, or re-encoded from a file into
// another transfer syntax as it is sent. A file's data set never has to be
// whole in memory.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "vorlent-dicom/error.hpp"

namespace vorlent_dicom {

// A file source holds one piece of at most this size read ahead; a re-encoding
// source three (the encoder's buffer, the piece handed out and the next).
inline constexpr std::size_t kSourcePieceBytes = 1024 * 1024;

class DataSource {
 public:
  virtual ~DataSource() = default;
  // The next bytes, at most `max` (> 0) of them; empty only when there are
  // none left. The view holds until the next call.
  virtual boost::asio::awaitable<boost::system::result<std::string_view, DicomError>> next(std::size_t max) = 0;
  // True once every byte has been handed out: the piece last returned was the last.
  virtual bool finished() const = 0;
};

// The bytes as they are, borrowed: they must outlive the source.
std::unique_ptr<DataSource> memory_source(std::string_view bytes);
// The bytes, owned by the source.
std::unique_ptr<DataSource> owned_source(std::string bytes);

// The file's bytes from `offset` to its end, read on the blocking pool a piece
// at a time as they are asked for. A file that cannot be opened is SpoolIo.
boost::system::result<std::unique_ptr<DataSource>, DicomError> file_source(const std::filesystem::path& path,
                                                                           std::uint64_t offset);

// The data set that the file holds from `offset` to its end in transfer syntax
// `from`, encoded in `to` as it is handed out (values read from the file as
// they are written, on the blocking pool). Both must be uncompressed syntaxes
// the toolkit knows (else UnsupportedTransferSyntax from the first next());
// a data set that does not read is DatasetDecode.
std::unique_ptr<DataSource> reencoding_source(std::filesystem::path path, std::uint64_t offset, std::string from,
                                              std::string to);

}  // namespace vorlent_dicom
