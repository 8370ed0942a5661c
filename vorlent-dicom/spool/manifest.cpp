#include "vorlent-dicom/spool/manifest.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/string_view.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "protocol/ascii.hpp"
#include "util/fd_io.hpp"

namespace vorlent_dicom::spool {
namespace {

// A JSON string body: backslash and quote escaped, and every control
// character U+0000-U+001F too, so that no value read from a device can end or
// split a line. Text that is not UTF-8 is read as Latin-1, so the line stays
// valid UTF-8.
std::string escape(std::string_view raw) {
  const std::string quoted = boost::json::serialize(boost::json::string_view(vorlent::protocol::ascii::log_text(raw)));
  return quoted.substr(1, quoted.size() - 2);
}

using vorlent::util::last_error;

}  // namespace

std::string_view delivery_text(Delivery d) {
  switch (d) {
    case Delivery::Pending: return "pending";
    case Delivery::Delivered: return "delivered";
    case Delivery::Failed: return "failed";
  }
  return "pending";
}

std::string StudyManifest::format_line(const ManifestEntry& e) {
  return fmt::format(
      R"({{"sop_instance_uid":"{}","sop_class_uid":"{}","series_instance_uid":"{}","transfer_syntax_uid":"{}","bytes":{},"delivery":"{}"}})",
      escape(e.sop_instance_uid), escape(e.sop_class_uid), escape(e.series_instance_uid),
      escape(e.transfer_syntax_uid), e.bytes, delivery_text(e.delivery));
}

boost::system::result<void, DicomError> StudyManifest::append(const ManifestEntry& entry) const {
  if (path_.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec) return DicomError::spool_io(path_.parent_path(), boost::system::error_code(ec.value(), boost::system::system_category()));
  }
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return DicomError::spool_io(path_, last_error());
  std::string line = format_line(entry);
  line += '\n';
  const bool ok = vorlent::util::write_all(fd, line);
  const auto write_error = last_error();
  ::close(fd);
  if (!ok) return DicomError::spool_io(path_, write_error);
  return {};
}

}  // namespace vorlent_dicom::spool
