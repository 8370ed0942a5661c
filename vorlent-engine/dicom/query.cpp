#include "dicom/query.hpp"

#include <fmt/format.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcjson.h>

#include <algorithm>
#include <sstream>

#include "config/json_read.hpp"
#include "protocol/ascii.hpp"
#include "util/uuid.hpp"

namespace vorlent::dicom::query {

boost::system::result<std::string, std::string> render_json(const DcmDataset& dataset) {
  using Rendered = boost::system::result<std::string, std::string>;
  const auto fault = [](std::string text) { return Rendered(boost::system::in_place_error, std::move(text)); };
  // Texts in a declared character set other than UTF-8 are converted; when
  // that is not possible the bytes are written as they are and made valid
  // UTF-8 below. A data set that declares none is left as it is: converting it
  // would add a (0008,0005) its sender never sent.
  DcmDataset copy(dataset);
  OFString charset;
  if (copy.findAndGetOFStringArray(DCM_SpecificCharacterSet, charset).good() && !charset.empty() &&
      charset != "ISO_IR 192") {
    if (!copy.convertToUTF8().good()) copy = dataset;
  }
  std::ostringstream out;
  DcmJsonFormatCompact format(OFFalse);
  const OFCondition written = copy.writeJsonExt(out, format, OFTrue, OFFalse);
  if (written.bad()) return fault(written.text());
  std::string text = out.str();
  if (!protocol::ascii::is_valid_utf8(text)) text = protocol::ascii::log_text(text);
  // What the writer gave must be one JSON object.
  boost::system::error_code ec;
  const auto parsed = config::json_read::parse_document(text, ec);
  if (ec) return fault(ec.message());
  if (!parsed.is_object()) return fault("DICOM JSON for a data set must be an object");
  return Rendered(boost::system::in_place_value, std::move(text));
}

namespace {

// Removes the request's registration with the hub when the exchange ends,
// whatever its outcome.
struct Registration {
  bidi::BidiHubPtr hub;
  std::string request_id;
  Registration(bidi::BidiHubPtr h, std::string id) : hub(std::move(h)), request_id(std::move(id)) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { hub->deregister(request_id); }
};

}  // namespace

boost::asio::awaitable<Asked> ask_cloud(backend::Backend backend, std::string endpoint_id, std::string data,
                                        std::string format, std::chrono::steady_clock::duration wait) {
  Asked asked;
  if (!backend.link_up()) {
    asked.kind = Asked::Kind::Offline;
    co_return asked;
  }
  const std::string request_id = util::uuid_v4();
  // The answer's channel exists before the cloud hears of the request.
  const Registration registration(backend.bidi_hub(), request_id);
  auto responses = registration.hub->pre_register_service(request_id);
  auto creating = backend.create_message(std::move(endpoint_id), std::move(data), std::move(format), request_id,
                                         request_id, std::nullopt, backend::DataText::Utf8,
                                         backend::LinkLoss::Fail, backend::WhenOffline::Fail);
  auto created = co_await std::move(creating);
  if (!created) {
    asked.kind = Asked::Kind::NotSent;
    asked.error = created.error();
    co_return asked;
  }
  registration.hub->register_record(request_id, *created);
  bidi::BidiService service{request_id, std::nullopt, std::nullopt, wait, std::move(responses)};
  auto waiting = bidi::await_bidi_response(service);
  asked.response = co_await std::move(waiting);
  co_return asked;
}

bool unanswered(const bidi::BidiResponse& response) { return response.message.empty() || response.has_error(); }

std::vector<std::string> string_entries(const bidi::BidiResponse& response) {
  std::vector<std::string> texts;
  for (const auto& entry : response.message) {
    if (const auto* text = entry.if_string()) texts.emplace_back(*text);
  }
  return texts;
}

void Asker::log(const std::string& line, std::string_view level) const { logger->log(*config, line, level); }

std::optional<std::string> Asker::render(const DcmDataset& identifier) const {
  auto rendered = render_json(identifier);
  if (rendered) return std::move(*rendered);
  log(fmt::format("a DICOM {} could not be rendered as JSON: {}", what, rendered.error()), "error");
  return std::nullopt;
}

boost::asio::awaitable<std::optional<std::vector<std::string>>> Asker::ask(
    std::string data, std::string format, std::chrono::steady_clock::duration wait) const {
  auto asking = ask_cloud(backend, config->id, std::move(data), std::move(format), wait);
  const Asked asked = co_await std::move(asking);
  if (asked.kind == Asked::Kind::NotSent) {
    log(fmt::format("a DICOM {} could not be reported to Ostravine: {}", what, asked.error.to_string()), "error");
    co_return std::nullopt;
  }
  // With the link down the device is told at once what it would otherwise be
  // told after the whole wait: nobody answered.
  if (asked.kind == Asked::Kind::Offline || unanswered(asked.response)) {
    log(fmt::format("a DICOM {} went unanswered by its orchestration", what), "error");
    co_return std::nullopt;
  }
  co_return string_entries(asked.response);
}

std::chrono::steady_clock::duration wait_of(std::uint64_t seconds) {
  // Ten years: far beyond any wait that makes sense, far within the clock.
  constexpr std::uint64_t kLongest = 10ULL * 366 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kLongest)));
}

}  // namespace vorlent::dicom::query
