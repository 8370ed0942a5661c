// The cloud's C-STORE instructions: the object arrives as DICOM JSON metadata
// plus a bulk set (from our own spool when the object was received here, else
// fetched over HTTPS), is rebuilt as a Part-10 file in <data dir>/dicom/outgoing,
// sent to the peer the instruction names, and answered like the other DICOM
// instructions.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/https_client.hpp"
#include "rt/cancel.hpp"
#include "vorlent-dicom/codec/bulk.hpp"

namespace vorlent::dicom::send {

inline constexpr std::string_view kTarget = "vorlent_engine::dicom::send";

// How one instruction fetches a bulk set over HTTPS.
struct HttpClient {
  net::https::Limits limits = default_limits();
  // Fires when the process stops: the transfer ends where it stands.
  rt::CancellationToken cancel;

  // Connect within 10 s; the request sent and the answer's head in within 120 s;
  // the whole transfer within 30 minutes; at most 4 GiB
  // (more than any DICOM value can hold).
  static net::https::Limits default_limits();
};

// One instruction as read.
struct SendRequest {
  std::string host;
  std::uint64_t port = 0;  // as given; above 65535 is refused with an answer
  std::string called_ae;   // not yet validated
  std::string calling_ae;  // not yet validated
  std::chrono::seconds timeout{30};
  std::string metadata;
  std::optional<std::string> action_run_id;
  std::optional<std::string> bulk_url;
};

// Carries out one C-STORE instruction (the whole channel message) and gives its
// answer; one that cannot be read is answered in the failed form with what is
// wrong (its peer read as the other commands read theirs, or no metadata).
boost::asio::awaitable<std::optional<boost::json::object>> handle_in(boost::json::value message, HttpClient http,
                                                                     std::filesystem::path dicom_dir);

std::optional<SendRequest> parse_request(const boost::json::value& message);

// The first string of the member's "Value", or nothing (also for text that is not JSON).
std::optional<std::string> read_tag(std::string_view metadata, std::string_view tag_key);

// (key, BulkDataURI) of each member that names bulk, in document order: a top-level
// member under its tag key, one in a sequence item under its path ("00880200/0/7FE00010").
std::vector<std::pair<std::string, std::string>> bulk_references(std::string_view metadata);

// The bytes of the object's .bulk file in the spool of any endpoint under
// `dicom_dir` (the first one found), or nothing.
std::optional<vorlent_dicom::codec::Bytes> local_bulk(std::string_view metadata, const std::filesystem::path& dicom_dir);

// A staging file of its own for each call: outgoing/<SOP instance>.<pid>.<n>.dcm
// ("object" for a metadata without SOP Instance UID). Creates nothing.
std::filesystem::path staging_path(const std::filesystem::path& dicom_dir, std::string_view metadata);

// Removes the files in `dicom_dir`/outgoing that a process no longer running (or an
// earlier process with this one's id) left there: a staging file or a download that
// was under way when it was killed.
void sweep_outgoing(const std::filesystem::path& dicom_dir);

// Every character other than an ASCII letter, digit, "-" or "." becomes "_".
std::string path_safe(std::string_view text);

}  // namespace vorlent::dicom::send
