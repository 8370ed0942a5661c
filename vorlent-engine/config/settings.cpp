/*
 * Reads, writes and stores the settings file. One table, `fields`, maps each JSON key to a member
 * of Settings, and both the reader and the writer walk it. parse_settings parses the text once
 * into a value. It takes either an object, checked for repeated keys in a second streaming pass,
 * or an array filled by position. serialize_settings writes every field in table order.
 * SettingsStore::save writes only text that reads back equal, and writes it through a private
 * temporary file that replaces the old one by rename.
 */
#include "config/settings.hpp"

#include "config/json_read.hpp"
#include "paths.hpp"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <vector>

namespace vorlent::config {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// One key of the file and where its value lives in Settings.
struct Field {
  // In every table entry exactly one of `text` and `flag` is set. assign relies on this: a null
  // `text` means the field is the switch at `flag`.
  std::string_view key;
  std::string Settings::*text = nullptr;
  bool Settings::*flag = nullptr;
};

// Order matters here. It is the written order and also the meaning of array positions, so element
// i of an array settings file fills fields[i]. Reordering this table changes both formats.
const Field fields[] = {
    {"ostravine_url", &Settings::ostravine_url, nullptr},
    {"license_key", &Settings::license_key, nullptr},
    {"connector_id", &Settings::connector_id, nullptr},
    {"pelkin_url", &Settings::pelkin_url, nullptr},
    {"nickname", &Settings::nickname, nullptr},
    {"debug_mode", nullptr, &Settings::debug_mode},
    {"wireguard_enabled", nullptr, &Settings::wireguard_enabled},
    {"wireguard_config", &Settings::wireguard_config, nullptr},
    {"brand_slug", &Settings::brand_slug, nullptr},
};

// A parse handler that only watches the keys of the outermost object and
// fails on the first key seen twice. Boost.JSON's value parser keeps the last
// of repeated keys silently, so repeated keys are found in this separate pass.
class DuplicateKeyCheck {
 public:
  // basic_parser requires its handler to state these limits; size_t(-1) adds no limit of its own.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // Set only by on_key. A syntax error also stops the parse, and this flag tells a repeated key
  // apart from that.
  bool duplicate = false;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  // depth_ counts open arrays and objects, so 1 means directly inside the outermost one; keys of
  // nested objects are ignored.
  bool on_array_begin(boost::system::error_code&) { ++depth_; return true; }
  bool on_array_end(std::size_t, boost::system::error_code&) { --depth_; return true; }
  bool on_object_begin(boost::system::error_code&) { ++depth_; return true; }
  bool on_object_end(std::size_t, boost::system::error_code&) { --depth_; return true; }
  bool on_string_part(json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, boost::system::error_code&) { return true; }
  // A long key may arrive in pieces; they build up in key_ until on_key delivers the last piece.
  bool on_key_part(json::string_view s, std::size_t, boost::system::error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, boost::system::error_code& ec) {
    if (depth_ != 1) return true;
    key_.append(s.data(), s.size());
    // Moving key_ into the set leaves it unspecified, so the next line empties it for the next
    // key.
    bool fresh = keys_.insert(std::move(key_)).second;
    key_.clear();
    if (!fresh) {
      duplicate = true;
      // Returning false with an error stops the parser at the first repeat, e.g. the second
      // "license_key" in {"license_key":"a","license_key":"b"}.
      ec = json::error::syntax;
      return false;
    }
    return true;
  }
  bool on_number_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, boost::system::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, boost::system::error_code&) { return true; }
  bool on_double(double, json::string_view, boost::system::error_code&) { return true; }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }

 private:
  int depth_ = 0;
  std::string key_;
  std::set<std::string> keys_;
};

// The error code is dropped and only the flag is returned, so a syntax error here yields false.
// parse_settings has already rejected such text before calling this.
bool has_duplicate_keys(std::string_view text) {
  json::basic_parser<DuplicateKeyCheck> p{json_read::document_options()};
  boost::system::error_code ec;
  p.write_some(false, text.data(), text.size(), ec);
  return p.handler().duplicate;
}

// Stores `v` into the field; false when its JSON kind is wrong.
bool assign(Settings& s, const Field& f, const json::value& v) {
  // A text field takes only a JSON string, e.g. "nickname": 5 fails.
  if (f.text != nullptr) {
    if (!v.is_string()) return false;
    const auto& str = v.get_string();
    s.*f.text = std::string(str.data(), str.size());
    return true;
  }
  // Otherwise this is a switch and needs a JSON true/false; "debug_mode": "true" fails.
  if (!v.is_bool()) return false;
  s.*f.flag = v.get_bool();
  return true;
}

// Must run right after the failing call. In fail(last_errno()) the argument is evaluated before
// close and unlink can change errno.
boost::system::error_code last_errno() {
  return boost::system::error_code(errno, boost::system::system_category());
}

}  // namespace

std::optional<Settings> parse_settings(std::string_view text) {
  boost::system::error_code ec;
  json::value doc = json_read::parse_document(text, ec);
  if (ec) return std::nullopt;
  Settings s;
  if (doc.is_object()) {
    // Run only for objects, since only their keys can repeat; this scans the text a second time.
    if (has_duplicate_keys(text)) return std::nullopt;
    for (const auto& f : fields) {
      // Keys not in the table are never looked at. A missing key leaves its default in `s`.
      const json::value* v = doc.get_object().if_contains(json::string_view(f.key.data(), f.key.size()));
      if (v != nullptr && !assign(s, f, *v)) return std::nullopt;
    }
    return s;
  }
  if (doc.is_array()) {
    const auto& arr = doc.get_array();
    if (arr.size() > std::size(fields)) return std::nullopt;
    for (std::size_t i = 0; i < arr.size(); ++i) {
      if (!assign(s, fields[i], arr[i])) return std::nullopt;
    }
    return s;
  }
  // A top-level string, number, bool or null is not settings.
  return std::nullopt;
}

std::string serialize_settings(const Settings& settings) {
  std::string out = "{\n";
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    // json::serialize quotes and escapes the key and each text. Every field is written, empty ones
    // included, so the output always has nine lines between the braces.
    out += json::serialize(json::string_view(f.key.data(), f.key.size()));
    out += ": ";
    if (f.text != nullptr) {
      const std::string& t = settings.*f.text;
      out += json::serialize(json::string_view(t.data(), t.size()));
    } else {
      out += (settings.*f.flag) ? "true" : "false";
    }
  }
  out += "\n}";
  return out;
}

SettingsStore SettingsStore::for_config_dir() {
  return SettingsStore(paths::config_dir() / "settings.json");
}

// An unreadable file also becomes the defaults here.
Settings SettingsStore::load() const { return load_if_readable().value_or(Settings{}); }

std::optional<Settings> SettingsStore::load_if_readable() const {
  std::error_code ec;
  // A file that is surely absent reads as defaults. If existence cannot be determined, ec is set
  // and the open below decides instead.
  if (!fs::exists(path_, ec) && !ec) return Settings{};
  std::ifstream in(path_, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // bad() marks a read error; the failbit set by reaching end of file is normal.
  if (in.bad()) return std::nullopt;
  return parse_settings(text);
}

boost::system::result<void> SettingsStore::save(const Settings& settings) const {
  // A bare file name is written in the current directory, and no directory is created for it.
  const fs::path dir = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
  if (path_.has_parent_path()) {
    if (auto ec = paths::create_private_dirs(dir)) return ec;
  }

  // A text that is not valid UTF-8 would make a file that loads as defaults:
  // refuse it rather than write it.
  std::string text = serialize_settings(settings);
  // The comparison also catches any field that would not read back identical. The result is
  // invalid_argument, and no file is touched.
  auto back = parse_settings(text);
  if (!back || !(*back == settings)) {
    return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
  }

  // The temporary file sits in the target's own directory, so the rename stays within one file
  // system. mkostemp needs a writable, NUL-terminated copy, whose XXXXXX it replaces.
  std::string tmpl = (dir / ("." + path_.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return last_errno();
  // Closes the descriptor if still open and removes the temporary file, so a failed save leaves
  // settings.json as it was.
  auto fail = [&](boost::system::error_code ec) -> boost::system::result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(name.data());
    return ec;
  };
  if (::fchmod(fd, 0600) != 0) return fail(last_errno());
  const char* p = text.data();
  std::size_t left = text.size();
  // write may write only part of the text or be interrupted; the loop resumes until every byte is
  // written.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_errno());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The data reaches disk before the rename makes it the settings file.
  if (::fsync(fd) != 0) return fail(last_errno());
  // fd is marked closed before fail so that fail does not close it a second time.
  if (::close(fd) != 0) {
    fd = -1;
    return fail(last_errno());
  }
  fd = -1;
  if (::rename(name.data(), path_.c_str()) != 0) return fail(last_errno());
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failure to open or fsync the directory is ignored; once the rename has succeeded the save
  // counts as done.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace vorlent::config
