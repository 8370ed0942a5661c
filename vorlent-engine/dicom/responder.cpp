/*
 * The endpoint's C-FIND answerer. spawn opens a queue of query requests and starts a detached task
 * that hands each request to answer_query. answer_query renders the request's identifier, asks the
 * cloud and waits for its answer, decodes that answer with decode_matches and replies once: with
 * the matches, or with status 0xC000 when any step fails.
 */
#include "dicom/responder.hpp"

#include <fmt/format.h>

#include "dicom/query.hpp"
#include "vorlent-dicom/codec/dicom_json.hpp"

namespace vorlent::dicom::responder {

namespace find_scp = vorlent_dicom::roles::find_scp;
using find_scp::QueryAnswer;
using find_scp::QueryRequest;

namespace {

constexpr std::uint16_t kUnableToProcess = 0xC000;
// The wait for the cloud's answer when the endpoint names none.
constexpr std::uint64_t kDefaultWaitSeconds = 30;

}  // namespace

std::optional<find_scp::QuerySender> spawn(const boost::asio::any_io_executor& ex,
                                           std::shared_ptr<const config::EndpointConfig> config,
                                           backend::Backend backend, std::shared_ptr<const logging::Logger> logger,
                                           rt::CancellationToken cancel) {
  // With no config, no DICOM section or queries not answered, there is no queue and no task, and
  // the caller gets nothing to send to.
  if (!config || !config->dicom || !config->dicom->answers_queries) return std::nullopt;
  auto channel = std::make_shared<find_scp::QueryChannel>(ex, kQueueCapacity);
  // Captures the config, backend and logger by value, so the detached task keeps them alive for as
  // long as it takes requests.
  auto serve = [config, backend, logger](std::unique_ptr<QueryRequest> request) {
    return answer_query(std::move(request), config, backend, logger);
  };
  boost::asio::co_spawn(ex, query::take_requests<QueryRequest>(channel, std::move(cancel), std::move(serve)),
                        boost::asio::detached);
  return query::sending_end<QueryRequest>(channel);
}

boost::asio::awaitable<void> answer_query(std::unique_ptr<QueryRequest> request,
                                          std::shared_ptr<const config::EndpointConfig> config,
                                          backend::Backend backend, std::shared_ptr<const logging::Logger> logger) {
  const query::Asker asker{config, std::move(backend), std::move(logger), "query"};
  // Every path that ends early calls this, so each request gets exactly one reply.
  const auto fail = [&] { request->reply.send(QueryAnswer{QueryAnswer::Failed{kUnableToProcess}}); };

  auto identifier = asker.render(*request->identifier);
  if (!identifier) co_return fail();
  // The endpoint's own timeout wins; with none set, the wait is 30 seconds.
  const auto wait = query::wait_of(config->timeout_seconds.value_or(kDefaultWaitSeconds));
  auto asking = asker.ask(std::move(*identifier), "dicom_query", wait);
  const auto entries = co_await std::move(asking);
  if (!entries) co_return fail();
  auto matches = decode_matches(*entries);
  // Only a decode failure is logged here, at error level, before the failed reply.
  if (!matches) {
    asker.log(matches.error(), "error");
    co_return fail();
  }
  asker.log(fmt::format("answered a DICOM query with {} match(es)", matches->size()), "info");
  request->reply.send(QueryAnswer{QueryAnswer::Matches{std::move(*matches)}});
}

boost::system::result<std::vector<vorlent_dicom::Dataset>, std::string> decode_matches(
    const std::vector<std::string>& texts) {
  using vorlent_dicom::codec::JsonNode;
  std::vector<vorlent_dicom::Dataset> matches;
  const auto read = [&](const JsonNode& node) -> boost::system::result<void, std::string> {
    // A JSON null adds no match and is not an error, so a text of "[null, {…}]" yields one
    // dataset.
    if (node.is(JsonNode::Kind::Null)) return {};
    auto dataset = std::make_unique<DcmDataset>();
    auto r = vorlent_dicom::codec::read_dicom_json(node, *dataset);
    if (!r) return fmt::format("a DICOM query match was not DICOM JSON: {}", r.error());
    matches.push_back(std::move(dataset));
    return {};
  };
  for (const auto& text : texts) {
    auto parsed = vorlent_dicom::codec::parse_json(text);
    if (!parsed) return fmt::format("a DICOM query answer was not JSON: {}", parsed.error());
    // A text may hold one match or an array of them. The first bad text or item ends the whole
    // decode with its error, and any matches already read are dropped.
    if (parsed->is(JsonNode::Kind::Array)) {
      for (const auto& item : parsed->items) {
        if (auto r = read(item); !r) return r.error();
      }
    } else if (auto r = read(*parsed); !r) {
      return r.error();
    }
  }
  return matches;
}

}  // namespace vorlent::dicom::responder
