#include "dicom/send.hpp"


#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <fstream>
#include <functional>
#include <system_error>

#include "blocking.hpp"
#include "config/json_read.hpp"
#include "dicom/outbound.hpp"
#include "logging.hpp"
#include "vorlent-dicom/ae.hpp"
#include "vorlent-dicom/codec/assemble.hpp"
#include "vorlent-dicom/codec/dicom_json.hpp"
#include "vorlent-dicom/roles/store_scu.hpp"
#include "vorlent-dicom/spool.hpp"

namespace vorlent::dicom::send {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
namespace vd = vorlent_dicom;

static_assert(config::json_read::kMaxDocumentDepth == vd::codec::kMaxJsonDepth,
              "DICOM JSON is read with the process's one depth");

namespace {

// Files named by one instruction: each call gives a name no other call of the
// process gives.
std::atomic<std::uint64_t> g_staging_counter{0};

// Removes a file of ours when the instruction is done with it, on every path.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(fs::path path) : path_(std::move(path)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() {
    std::error_code ec;
    fs::remove(path_, ec);  // a failed removal changes nothing for the answer
  }

 private:
  fs::path path_;
};

// outgoing/ holds patient data: the process's user alone may read it.
void make_private_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
}

using vd::codec::JsonNode;

// The metadata as read for the whole instruction, once: with the DICOM JSON
// reader that keeps numbers as written, so the same parse serves the
// instruction's own reading and the rebuild.
using ParsedMetadata = boost::system::result<JsonNode, std::string>;

ParsedMetadata parse_metadata(std::string_view metadata) { return vd::codec::parse_json(metadata); }

const JsonNode* object_of(const ParsedMetadata& parsed) {
  return parsed && parsed->is(JsonNode::Kind::Object) ? &*parsed : nullptr;
}

std::optional<std::string> tag_of(const JsonNode& doc, std::string_view tag_key) {
  const JsonNode* element = doc.find(tag_key);
  if (!element || !element->is(JsonNode::Kind::Object)) return std::nullopt;
  const JsonNode* value = element->find("Value");
  if (!value || !value->is(JsonNode::Kind::Array) || value->items.empty()) return std::nullopt;
  const JsonNode& first = value->items.front();
  if (!first.is(JsonNode::Kind::String)) return std::nullopt;
  return first.text;
}

std::optional<vd::codec::Bytes> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  vd::codec::Bytes bytes(static_cast<std::size_t>(size));
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) return std::nullopt;
  return bytes;
}

// "<SOP instance>.<pid>.<n><suffix>", unique in the process.
std::string fresh_name(std::string_view sop, std::string_view suffix) {
  return fmt::format("{}.{}.{}{}", path_safe(sop), ::getpid(), g_staging_counter.fetch_add(1) + 1, suffix);
}

json::object stored_answer(const SendRequest& request, const std::optional<std::string>& sop, std::uint16_t status) {
  json::object answer;
  answer["action_run_id"] = request.action_run_id ? json::value(*request.action_run_id) : json::value(nullptr);
  answer["sop_instance_uid"] = sop ? json::value(*sop) : json::value(nullptr);
  answer["status"] = fmt::format("{:04X}", status);
  answer["status_class"] = outbound::status_class(status);
  answer["error"] = nullptr;
  return answer;
}

json::object failed_answer(const SendRequest& request, const std::optional<std::string>& sop, const std::string& error) {
  const std::string line = fmt::format("DICOM send to {} ({}) failed: {}", request.host, request.called_ae, error);
  logging::warn(kTarget, "{}", line);
  logging::broadcast_line("ERROR", line);
  json::object answer;
  answer["action_run_id"] = request.action_run_id ? json::value(*request.action_run_id) : json::value(nullptr);
  answer["sop_instance_uid"] = sop ? json::value(*sop) : json::value(nullptr);
  answer["status"] = nullptr;
  answer["status_class"] = "failure";
  answer["error"] = error;
  return answer;
}

// The answer to an instruction that cannot be read: what is wrong with its peer, as
// the other commands say it, else that it carries no object.
json::object unreadable_answer(const json::value& message) {
  const json::value& body = outbound::body_of(message);
  SendRequest partial;
  std::optional<std::string> sop;
  if (const json::object* b = body.if_object()) {
    if (const json::value* run = b->if_contains("action_run_id"); run && run->is_string()) {
      partial.action_run_id = std::string(run->get_string());
    }
    if (const json::value* d = b->if_contains("destination"); d && d->is_object()) {
      if (const json::value* host = d->get_object().if_contains("host"); host && host->is_string()) {
        partial.host = host->get_string();
      }
      if (const json::value* called = d->get_object().if_contains("called_ae"); called && called->is_string()) {
        partial.called_ae = called->get_string();
      }
    }
    if (const json::value* metadata = b->if_contains("metadata"); metadata && metadata->is_string()) {
      sop = read_tag(metadata->get_string(), "00080018");
    }
  }
  auto peer = outbound::peer_from(body);
  return failed_answer(partial, sop, peer ? std::string("the instruction carries no object metadata") : peer.error());
}

// The spool's bulk file of the object under any endpoint folder of `dicom_dir`:
// the first that opens and reads is the object's (its faults then are its own);
// missing or unreadable ones are passed over.
std::optional<fs::path> spool_bulk_path(const JsonNode& doc, const fs::path& dicom_dir,
                                        const std::function<bool(const fs::path&)>& readable) {
  const auto study = tag_of(doc, "0020000D");
  const auto series = tag_of(doc, "0020000E");
  const auto instance = tag_of(doc, "00080018");
  if (!study || !series || !instance) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator entries(dicom_dir, ec);
  if (ec) return std::nullopt;
  for (const auto& entry : entries) {
    // The spool's own layout, every component made safe the spool's way.
    const fs::path candidate = vd::spool::Spool(entry.path()).bulk_path(*study, *series, *instance);
    if (readable(candidate)) {
      logging::debug(kTarget, "bulk for {} read from the spool", *instance);
      return candidate;
    }
  }
  return std::nullopt;
}

using Indexed = boost::system::result<vd::codec::BulkSetFile, vd::DicomError>;

// The object's bulk set in the spool, located: nothing when no spool holds a
// readable file, else that file's index or its fault.
std::optional<Indexed> spool_bulk(const JsonNode& doc, const fs::path& dicom_dir) {
  std::optional<Indexed> found;
  spool_bulk_path(doc, dicom_dir, [&found](const fs::path& candidate) {
    auto indexed = vd::codec::BulkSetFile::index(candidate);
    if (!indexed && indexed.error().kind() == vd::DicomError::Kind::SpoolIo) return false;
    found.emplace(std::move(indexed));
    return true;
  });
  return found;
}

std::vector<std::pair<std::string, std::string>> references_of(const JsonNode& doc) {
  return vd::codec::bulk_references(doc);
}

using Text = boost::system::result<void, std::string>;

// Where the container lies: the spool's file (located already), or a file
// fetched from the instruction's URL.
struct BulkSource {
  std::optional<vd::codec::BulkSetFile> located;
  std::optional<fs::path> downloaded;
};

// Fetches the object's bulk set from the instruction's URL into a file of ours in
// outgoing/ (never whole in memory while it arrives).
asio::awaitable<Text> fetch_bulk(const SendRequest& request, const HttpClient& http, const fs::path& download) {
  make_private_folder(download.parent_path());
  net::https::Headers no_headers;
  auto fetching = net::https::get_to_file(*request.bulk_url, std::move(no_headers), download, http.limits, http.cancel);
  net::https::Outcome fetched = co_await std::move(fetching);
  if (!fetched.ok()) {
    const bool timed_out = fetched.failure == net::https::Failure::TimedOut;
    co_return fmt::format("could not fetch bulk: {}", timed_out ? std::string("timed out") : *fetched.error);
  }
  if (fetched.answer.status < 200 || fetched.answer.status > 299) {
    std::string answered = std::to_string(fetched.answer.status);
    if (!fetched.answer.reason.empty()) answered += " " + fetched.answer.reason;
    co_return fmt::format("could not fetch bulk: the store answered {}", answered);
  }
  co_return Text();
}

// Locates the referenced values in the container and rebuilds the object into
// the staging file, the values going from one file to the other (blocking work).
boost::system::result<vd::codec::WrittenObject, std::string> rebuild(
    BulkSource source, const std::vector<std::pair<std::string, std::string>>& references, ParsedMetadata metadata,
    const std::string& object_name, const fs::path& staging) {
  using Rebuilt = boost::system::result<vd::codec::WrittenObject, std::string>;
  vd::codec::LocatedInput input;
  if (!references.empty()) {
    if (!source.located) {
      auto indexed = vd::codec::BulkSetFile::index(*source.downloaded);
      if (!indexed && indexed.error().kind() == vd::DicomError::Kind::SpoolIo) {
        return Rebuilt(boost::system::in_place_error,
                       fmt::format("could not fetch bulk: the downloaded bulk of {} could not be read", object_name));
      }
      if (!indexed) {
        return Rebuilt(boost::system::in_place_error, fmt::format("bulk is unreadable: {}", indexed.error().to_string()));
      }
      source.located.emplace(std::move(*indexed));
    }
    input.bulk_file = source.located->file();
    for (const auto& [key, uri] : references) {
      const vd::codec::LocatedValue* value = source.located->find(key);
      if (!value) {
        return Rebuilt(boost::system::in_place_error,
                       fmt::format("no bulk for {}: the object's bulk does not contain it", key));
      }
      input.bulk_values.insert_or_assign(key, *value);
    }
  }
  if (!metadata) {
    return Rebuilt(boost::system::in_place_error,
                   fmt::format("could not rebuild the object: {}", vd::DicomError::dataset_decode(metadata.error()).to_string()));
  }
  input.metadata = std::move(*metadata);
  make_private_folder(staging.parent_path());
  auto written = vd::codec::assemble_located_to_file(std::move(input), staging);
  if (!written) {
    return Rebuilt(boost::system::in_place_error, fmt::format("could not rebuild the object: {}", written.error().to_string()));
  }
  return std::move(*written);
}

}  // namespace

net::https::Limits HttpClient::default_limits() {
  net::https::Limits limits;
  limits.connect = std::chrono::seconds(10);
  limits.head = std::chrono::seconds(120);
  limits.total = std::chrono::minutes(30);
  limits.max_body_bytes = 4ull * 1024 * 1024 * 1024;
  return limits;
}

namespace {

// The process id in a name "<SOP instance>.<pid>.<n>.dcm" or "...<n>.bulk.download".
std::optional<long> owner_of(std::string_view name) {
  for (std::string_view suffix : {std::string_view(".bulk.download"), std::string_view(".dcm")}) {
    if (!name.ends_with(suffix)) continue;
    name.remove_suffix(suffix.size());
    const auto counter_dot = name.rfind('.');
    if (counter_dot == std::string_view::npos) return std::nullopt;
    name = name.substr(0, counter_dot);
    const auto pid_dot = name.rfind('.');
    if (pid_dot == std::string_view::npos) return std::nullopt;
    const std::string_view digits = name.substr(pid_dot + 1);
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    return std::stol(std::string(digits));
  }
  return std::nullopt;
}

}  // namespace

void sweep_outgoing(const fs::path& dicom_dir) {
  std::error_code ec;
  const long self = ::getpid();
  for (fs::directory_iterator it(dicom_dir / "outgoing", ec), end; !ec && it != end; it.increment(ec)) {
    const auto owner = owner_of(it->path().filename().string());
    if (!owner) continue;
    // Another process's file while that process runs is left alone.
    if (*owner != self && (::kill(static_cast<pid_t>(*owner), 0) == 0 || errno == EPERM)) continue;
    std::error_code rec;
    if (fs::remove(it->path(), rec)) logging::debug(kTarget, "removed {} left by an earlier run", it->path().string());
  }
}

std::string path_safe(std::string_view text) { return vd::spool::replace_unsafe_characters(text); }

std::optional<SendRequest> parse_request(const json::value& message) {
  const json::value& body = outbound::body_of(message);
  if (!body.is_object()) return std::nullopt;
  const json::object& b = body.get_object();
  const json::value* destination = b.if_contains("destination");
  if (!destination || !destination->is_object()) return std::nullopt;
  const json::object& d = destination->get_object();
  SendRequest request;
  const json::value* port = d.if_contains("port");
  const auto port_number = port ? outbound::read_port(*port) : std::nullopt;
  if (!port_number) return std::nullopt;
  request.port = *port_number;
  if (const json::value* timeout = d.if_contains("timeout")) {
    if (timeout->is_uint64()) request.timeout = std::chrono::seconds(std::min<std::uint64_t>(timeout->get_uint64(), 1'000'000'000));
    if (timeout->is_int64() && timeout->get_int64() >= 0) {
      request.timeout = std::chrono::seconds(std::min<std::int64_t>(timeout->get_int64(), 1'000'000'000));
    }
  }
  if (const json::value* bulk = b.if_contains("bulk"); bulk && bulk->is_object()) {
    if (const json::value* url = bulk->get_object().if_contains("url"); url && url->is_string()) {
      request.bulk_url = std::string(url->get_string());
    }
  }
  if (const json::value* run = b.if_contains("action_run_id"); run && run->is_string()) {
    request.action_run_id = std::string(run->get_string());
  }
  const json::value* host = d.if_contains("host");
  const json::value* called = d.if_contains("called_ae");
  const json::value* calling = d.if_contains("calling_ae");
  const json::value* metadata = b.if_contains("metadata");
  if (!host || !host->is_string() || !called || !called->is_string() || !calling || !calling->is_string() ||
      !metadata || !metadata->is_string()) {
    return std::nullopt;
  }
  request.host = host->get_string();
  request.called_ae = called->get_string();
  request.calling_ae = calling->get_string();
  request.metadata = metadata->get_string();
  return request;
}

std::optional<std::string> read_tag(std::string_view metadata, std::string_view tag_key) {
  const auto parsed = parse_metadata(metadata);
  const JsonNode* doc = object_of(parsed);
  if (!doc) return std::nullopt;
  return tag_of(*doc, tag_key);
}

std::vector<std::pair<std::string, std::string>> bulk_references(std::string_view metadata) {
  const auto parsed = parse_metadata(metadata);
  const JsonNode* doc = object_of(parsed);
  if (!doc) return {};
  return references_of(*doc);
}

std::optional<vd::codec::Bytes> local_bulk(std::string_view metadata, const fs::path& dicom_dir) {
  const auto parsed = parse_metadata(metadata);
  const JsonNode* doc = object_of(parsed);
  if (!doc) return std::nullopt;
  std::optional<vd::codec::Bytes> bytes;
  spool_bulk_path(*doc, dicom_dir, [&bytes](const fs::path& candidate) { return (bytes = read_whole(candidate)).has_value(); });
  return bytes;
}

fs::path staging_path(const fs::path& dicom_dir, std::string_view metadata) {
  return dicom_dir / "outgoing" / fresh_name(read_tag(metadata, "00080018").value_or("object"), ".dcm");
}

asio::awaitable<std::optional<json::object>> handle_in(json::value message, HttpClient http, fs::path dicom_dir) {
  auto parsed = parse_request(message);
  if (!parsed) co_return unreadable_answer(message);
  const SendRequest& request = *parsed;
  // The metadata is parsed here once; what the instruction reads of it and the
  // rebuild both take this one document.
  ParsedMetadata metadata = parse_metadata(request.metadata);
  const JsonNode* doc = object_of(metadata);
  const std::optional<std::string> sop = doc ? tag_of(*doc, "00080018") : std::nullopt;
  // The field is 16 bits: a larger number would name another port.
  if (request.port > 65535) {
    co_return failed_answer(request, sop, fmt::format("the peer's port {} is above 65535", request.port));
  }
  const std::string object_name = sop.value_or("object");
  const auto references = doc ? references_of(*doc) : std::vector<std::pair<std::string, std::string>>{};

  // Locating, rebuilding and sending a large object take a while: the file work
  // runs on the blocking pool, so that the thread this instruction came on (the
  // cloud link's, devices' associations) goes on serving meanwhile. No value of
  // the object is ever whole in memory: the bulk set is located in its file,
  // the values go from there into the staging file, and the data set is sent
  // from that file a piece at a time.
  BulkSource source;
  const fs::path outgoing = dicom_dir / "outgoing";
  const fs::path download = outgoing / fresh_name(object_name, ".bulk.download");
  std::optional<RemoveOnExit> remove_download;
  if (!references.empty()) {
    auto looking = blocking::run([doc, &dicom_dir] { return spool_bulk(*doc, dicom_dir); });
    std::optional<Indexed> spooled = co_await std::move(looking);
    if (spooled && !*spooled) {
      co_return failed_answer(request, sop, fmt::format("bulk is unreadable: {}", spooled->error().to_string()));
    }
    if (spooled) {
      source.located.emplace(std::move(**spooled));
    } else {
      if (!request.bulk_url) {
        co_return failed_answer(request, sop,
                                "the metadata references bulk, but it is not in the spool and no URL was offered");
      }
      remove_download.emplace(download);
      auto fetching = fetch_bulk(request, http, download);
      if (auto fetched = co_await std::move(fetching); !fetched) co_return failed_answer(request, sop, fetched.error());
      source.downloaded = download;
    }
  }

  const fs::path staging = outgoing / fresh_name(object_name, ".dcm");
  RemoveOnExit remove_staging(staging);
  auto rebuilding = blocking::run([&source, &references, &metadata, &object_name, &staging] {
    return rebuild(std::move(source), references, std::move(metadata), object_name, staging);
  });
  auto rebuilt = co_await std::move(rebuilding);
  if (!rebuilt) co_return failed_answer(request, sop, rebuilt.error());
  remove_download.reset();  // its values are in the staging file now

  auto called = vd::AeTitle::parse(request.called_ae);
  if (!called) co_return failed_answer(request, sop, fmt::format("called AE title: {}", called.error().to_string()));
  auto calling = vd::AeTitle::parse(request.calling_ae);
  if (!calling) co_return failed_answer(request, sop, fmt::format("calling AE title: {}", calling.error().to_string()));

  vd::Peer peer{fmt::format("{}:{}", request.host, request.port), std::move(*called), std::move(*calling),
                std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout)};
  auto storing = vd::roles::store_scu::c_store_file(std::move(peer), rebuilt->sop_class, rebuilt->sop_instance,
                                                    rebuilt->transfer_syntax, staging, rebuilt->dataset_offset);
  auto stored = co_await std::move(storing);
  if (!stored) co_return failed_answer(request, sop, stored.error().to_string());

  logging::broadcast_line("INFO", fmt::format("DICOM {} stored on {} with status {:04X}", object_name,
                                              request.called_ae, stored->code));
  co_return stored_answer(request, sop, stored->code);
}

}  // namespace vorlent::dicom::send
