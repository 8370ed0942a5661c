#include "vorlent-dicom/spool.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fmt/format.h>

namespace vorlent_dicom::spool {

namespace fs = std::filesystem;

std::string replace_unsafe_characters(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (std::size_t i = 0; i < id.size();) {
    const auto c = static_cast<unsigned char>(id[i]);
    std::size_t len = 1;
    // One "_" per character: a UTF-8 lead byte takes its continuation bytes along.
    if (c >= 0xC0) {
      len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      std::size_t k = 1;
      while (k < len && i + k < id.size() && (static_cast<unsigned char>(id[i + k]) & 0xC0) == 0x80) ++k;
      len = k;
    }
    const bool keep = len == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                   c == '-' || c == '.');
    out.push_back(keep ? static_cast<char>(c) : '_');
    i += len;
  }
  return out;
}

std::string sanitize_component(std::string_view id) {
  std::string out = replace_unsafe_characters(id);
  const auto first = out.find_first_not_of('.');
  if (first == std::string::npos) return "unknown";
  const auto last = out.find_last_not_of('.');
  out = out.substr(first, last - first + 1);
  return out.empty() ? "unknown" : out;
}

std::string path_component(std::string_view id) {
  std::string safe = sanitize_component(id);
  if (safe == id) return safe;
  // Ids that lose characters to the rule ("1/2" and "1_2") would share a name:
  // the original id's hash keeps them apart.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : id) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return fmt::format("{}-{:016x}", safe, h);
}

void sweep_incoming(const fs::path& incoming) {
  std::error_code ec;
  for (fs::directory_iterator it(incoming, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (!it->is_directory(ignored)) continue;
    for (fs::directory_iterator f(it->path(), ignored), fend; !ignored && f != fend; f.increment(ignored)) {
      std::error_code gone;
      if (f->path().extension() == ".part" && f->is_regular_file(gone)) fs::remove(f->path(), gone);
    }
    fs::remove(it->path(), ignored);  // only when empty
  }
}

boost::system::result<std::shared_ptr<const Spool>, DicomError> Spool::open(fs::path root) {
  for (const char* sub : {"incoming", "studies"}) {
    const fs::path dir = root / sub;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return DicomError::spool_io(dir, boost::system::error_code(ec.value(), boost::system::system_category()));
  }
  auto same = assert_same_filesystem(root);
  if (!same) return same.error();
  // Objects a stop or a crash left half-written were never acknowledged: the
  // devices send them again.
  sweep_incoming(root / "incoming");
  return std::make_shared<const Spool>(std::move(root));
}

void Spool::remove_association_dir(std::string_view association_id) const {
  std::error_code ignored;
  fs::remove_all(association_dir(association_id), ignored);
}

boost::system::result<void, DicomError> Spool::assert_same_filesystem(const fs::path& root) {
  struct stat a {};
  struct stat b {};
  if (::stat((root / "incoming").c_str(), &a) != 0 || ::stat((root / "studies").c_str(), &b) != 0) return {};
  if (a.st_dev != b.st_dev) {
    return DicomError::spool_io(root,
                                "incoming/ and studies/ are on different filesystems, so publishing an object could "
                                "not be atomic");
  }
  return {};
}

std::optional<std::uint64_t> Spool::free_bytes() const {
  const std::string path = root_.string();
  if (path.find('\0') != std::string::npos) return std::nullopt;
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

fs::path Spool::association_dir(std::string_view association_id) const {
  return root_ / "incoming" / sanitize_component(association_id);
}

fs::path Spool::partial_path(std::string_view association_id, std::string_view name) const {
  return association_dir(association_id) / (path_component(name) + ".part");
}

fs::path Spool::study_dir(std::string_view study) const { return root_ / "studies" / sanitize_component(study); }

fs::path Spool::object_path(std::string_view study, std::string_view series, std::string_view instance) const {
  return study_dir(study) / sanitize_component(series) / (path_component(instance) + ".dcm");
}

fs::path Spool::bulk_path(std::string_view study, std::string_view series, std::string_view instance) const {
  return study_dir(study) / sanitize_component(series) / (path_component(instance) + ".bulk");
}

}  // namespace vorlent_dicom::spool
