// What the store acknowledges, its report reads: a data set that passes the
// store's check (and the head read of its study and series) is read, made into
// its document and gives back every bulk value through the reporter's own code
// (codec::read_for_report over a file, dicom::report_document, the bulk's
// write), and the document is JSON, or the fuzz target aborts.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <boost/json/value.hpp>

#include "config/json_read.hpp"
#include "dicom/document.hpp"
#include "vorlent-dicom/codec/split.hpp"
#include "vorlent-dicom/dataset.hpp"

namespace vorlent_fuzz {

// `bytes` as the store receives them under `ts`; `plain`: the same data set as
// the reporter reads it (a deflated one inflated), under `read_ts`.
inline void expect_reported(std::string_view bytes, const char* ts, std::string_view plain, const char* read_ts,
                            std::uint64_t max_inflated) {
  namespace vd = vorlent_dicom;
  if (!vd::check_dataset(bytes, ts, max_inflated) || !vd::decode_dataset_head(bytes, ts, 0x0020, 0x000F, max_inflated))
    return;
  const int fd = ::memfd_create("stored", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (std::size_t at = 0; at < plain.size();) {
    const ssize_t n = ::write(fd, plain.data() + at, plain.size() - at);
    if (n <= 0) std::abort();
    at += static_cast<std::size_t>(n);
  }
  auto file = vd::codec::OpenFile::adopt(fd, "stored");
  if (!file) std::abort();
  const auto fault = std::make_shared<std::optional<vd::DicomError>>();
  auto read = vd::codec::read_for_report(*file, vd::codec::FileSpan{0, plain.size()}, DcmXfer(read_ts).getXfer(),
                                         fault, 4096);
  // Acknowledged, and the report could not read it, or its bulk values back.
  auto refuse = [](const char* what, const std::string& why) {
    std::fprintf(stderr, "acknowledged but never reported: %s: %s\n", what, why.c_str());
    std::abort();
  };
  if (*fault) refuse("reading", (*fault)->to_string());
  if (!read) refuse(read.error().reading ? "reading" : "writing its JSON", read.error().condition.text());
  auto document = vorlent::dicom::report_document(std::move(read->json), read->bulk, "1.2.3", read_ts);
  if (!document) refuse("making its document", document.error().to_string());
  // The document is JSON: it parses strictly (no NaN or Infinity token) and every
  // number in it is finite.
  boost::system::error_code ec;
  const boost::json::value parsed = vorlent::config::json_read::parse_document(*document, ec);
  if (ec) refuse("parsing its document", ec.message() + ": " + *document);
  if (!vorlent::dicom::numbers_finite(parsed)) refuse("parsing its document", "a number that is not finite: " + *document);
  auto kept = read->bulk.write([](std::span<const std::uint8_t>) { return true; });
  if (!kept || *fault) refuse("reading its bulk back", *fault ? (*fault)->to_string() : std::string());
}

}  // namespace vorlent_fuzz
