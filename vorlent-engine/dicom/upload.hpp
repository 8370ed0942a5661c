// A received object as the cloud gets it: its DICOM JSON metadata with the
// large binary values split out as bulk, the checksum of its bulk file, and the
// PUT of that file to the storage the cloud names.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/dicom.hpp"
#include "error.hpp"
#include "net/https_client.hpp"
#include "rt/cancel.hpp"
#include "vorlent-dicom/dataset.hpp"
#include "vorlent-dicom/codec/split.hpp"
#include "vorlent-dicom/error.hpp"

namespace vorlent::dicom::upload {

// One stored object rendered for the cloud.
struct RenderedObject {
  // Compact UTF-8 DICOM JSON, top-level members sorted by key; every bulk
  // element appears as {"vr", "BulkDataURI": "dicom-bulk:<SOP instance>/<key>"}
  // and "00020010" carries the transfer syntax.
  std::string metadata;
  std::vector<vorlent_dicom::codec::BulkElement> bulk;  // ascending tag order
  std::string transfer_syntax_uid;
};

// Reads the Part-10 file at `path` and renders it; binary values of at least
// `min_bulk_length` bytes (and encapsulated pixel data always) become bulk.
// Failures: SpoolIo (the file cannot be read as Part-10) or DatasetEncode. A
// SpoolIo that carries an I/O error (`io_error()`) may pass: the file could not
// be opened or read, or memory ran out. Any other failure is the file's own: it
// reads whole and does not render. A deflated data set is inflated to at most
// `max_inflated_bytes` (TooLarge beyond, before anything is built of it).
boost::system::result<RenderedObject, vorlent_dicom::DicomError> render_object(
    const std::filesystem::path& path, std::uint64_t min_bulk_length, std::string_view sop_instance_uid,
    std::uint64_t max_inflated_bytes = vorlent_dicom::kMaxInflatedBytes);

// Whether a failure of render_object may pass when tried again later.
bool may_pass(const vorlent_dicom::DicomError& failure);

// Runs the crypto library's one-time set-up on the calling thread (call it from
// a runtime thread): done first on a thread of the blocking pool, it leaves
// that thread's error state behind.
void init_crypto();

// MD5 of the file's bytes in standard base64 (24 characters) and the number of
// bytes read. Failures: ProtocolError::Io.
boost::system::result<std::pair<std::string, std::uint64_t>, ProtocolError> checksum_of(
    const std::filesystem::path& path);

// Time limits of one PUT. The total limit grows with the file: `total_base`
// plus one second for every `min_rate_bytes_per_second` bytes.
struct PutLimits {
  std::chrono::steady_clock::duration connect = std::chrono::seconds(10);
  std::chrono::steady_clock::duration total_base = std::chrono::minutes(10);
  std::uint64_t min_rate_bytes_per_second = 256 * 1024;
};

// PUTs the file to the target's URL (https only) with Content-Length and the
// target's headers, streamed from disk; stops when `cancel` fires. Failures are
// ProtocolError::Io whose text is the whole message ("upload target has no URL",
// "upload failed: ...", "upload rejected with 403 Forbidden: <body>").
boost::asio::awaitable<boost::system::result<void, ProtocolError>> put_bulk(config::UploadTarget target,
                                                                           std::filesystem::path path,
                                                                           PutLimits limits,
                                                                           rt::CancellationToken cancel);

// The text kept of a rejected upload's answer: the body read as UTF-8 (bad
// sequences replaced) cut to its first 200 characters.
std::string rejected_body_text(std::string_view body);

}  // namespace vorlent::dicom::upload
