/*
 * Answers device C-MOVE requests by passing each to the cloud's "dicom_move" action and replying
 * with the sub-operation counts it reports. spawn makes a bounded channel and a detached task that
 * takes each queued request and runs carry_out_retrieval on it. carry_out_retrieval renders the
 * identifier, sends it with the destination and model as one JSON object, waits up to `wait`, then
 * reads the counts with read_counts. Every failure along that path replies Failed with 0xC000.
 */
#include "dicom/retriever.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string_view>

#include "dicom/query.hpp"
#include "protocol/ascii.hpp"
#include "vorlent-dicom/codec/dicom_json.hpp"

namespace vorlent::dicom::retriever {

namespace move_scp = vorlent_dicom::roles::move_scp;
using move_scp::RetrieveOutcome;
using move_scp::RetrieveRequest;

namespace {

constexpr std::uint16_t kUnableToProcess = 0xC000;

// A JSON string of the text (made valid UTF-8 first).
std::string json_text(std::string_view text) {
  // serialize yields a quoted, escaped JSON string, so the result can be placed straight into the
  // request's JSON template.
  return boost::json::serialize(boost::json::string(protocol::ascii::log_text(text)));
}

// Decimal digits (at least one) as a number; one beyond 64 bits is held at the largest.
std::optional<std::uint64_t> digits_value(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Adding the digit would exceed the maximum exactly when value > (max - digit) / 10. Once the
    // value is held at the maximum it stays there, but the loop goes on, so a later non-digit
    // still rejects the whole text.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      value = std::numeric_limits<std::uint64_t>::max();
    } else {
      value = value * 10 + digit;
    }
  }
  return value;
}

// One count: a non-negative integer number or a digit text; anything else 0.
// DICOM carries 16 bits: a larger count is held at 65535 (cutting it to its
// low bits would report a wrong, possibly zero, number to the device).
std::uint16_t count_of(const vorlent_dicom::codec::JsonNode* node) {
  using Kind = vorlent_dicom::codec::JsonNode::Kind;
  std::optional<std::uint64_t> value;
  if (node != nullptr && node->is(Kind::Number)) {
    value = digits_value(node->text);  // "-5", "2.5" and "1e3" are not digits
  } else if (node != nullptr && node->is(Kind::String)) {
    std::string_view text = node->text;
    // Only one leading "+" is dropped, so "++5" is rejected. Numbers get no such allowance.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    value = digits_value(text);
  }
  if (!value) return 0;
  // For example, "70000" gives 65535 rather than 70000 mod 65536 = 4464.
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(*value, 0xFFFF));
}

}  // namespace

std::optional<move_scp::RetrieveSender> spawn(const boost::asio::any_io_executor& ex,
                                              std::shared_ptr<const config::EndpointConfig> config,
                                              backend::Backend backend, std::shared_ptr<const logging::Logger> logger,
                                              rt::CancellationToken cancel, std::chrono::steady_clock::duration wait) {
  // Without a dicom section that answers retrievals, neither a channel nor a task is created.
  if (!config || !config->dicom || !config->dicom->answers_retrievals) return std::nullopt;
  auto channel = std::make_shared<move_scp::RetrieveChannel>(ex, kQueueCapacity);
  // The shared pointers and the backend are captured by value, so every request served gets its
  // own copies that outlive spawn.
  auto serve = [config, backend, logger, wait](std::unique_ptr<RetrieveRequest> request) {
    return carry_out_retrieval(std::move(request), config, backend, logger, wait);
  };
  boost::asio::co_spawn(ex, query::take_requests<RetrieveRequest>(channel, std::move(cancel), std::move(serve)),
                        boost::asio::detached);
  return query::sending_end<RetrieveRequest>(channel);
}

boost::asio::awaitable<void> carry_out_retrieval(std::unique_ptr<RetrieveRequest> request,
                                                 std::shared_ptr<const config::EndpointConfig> config,
                                                 backend::Backend backend,
                                                 std::shared_ptr<const logging::Logger> logger,
                                                 std::chrono::steady_clock::duration wait) {
  const query::Asker asker{std::move(config), std::move(backend), std::move(logger), "retrieval"};
  // Captures `request` by reference and is only called while the request is still held here.
  const auto fail = [&] { request->reply.send(RetrieveOutcome{RetrieveOutcome::Failed{kUnableToProcess}}); };

  auto identifier = asker.render(*request->identifier);
  if (!identifier) co_return fail();
  // The identifier goes in as the writer gave it (numbers keep their text).
  std::string data = fmt::format(R"({{"identifier":{},"destination":{},"model":{}}})", *identifier,
                                 json_text(request->destination), json_text(request->model));
  auto asking = asker.ask(std::move(data), "dicom_move", wait);
  const auto entries = co_await std::move(asking);
  if (!entries) co_return fail();
  const auto counts = read_counts(*entries);
  // An answer with no JSON object among its entries is logged as an error before the failure
  // reply.
  if (!counts) {
    asker.log("a DICOM retrieval answer did not carry sub-operation counts", "error");
    co_return fail();
  }
  asker.log(fmt::format("retrieval to {}: {} sent, {} failed", protocol::ascii::log_text(request->destination),
                        counts->completed, counts->failed),
            "info");
  request->reply.send(RetrieveOutcome{RetrieveOutcome::Completed{*counts}});
}

std::optional<vorlent_dicom::dimse::SubOperationCounts> read_counts(const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    const auto parsed = vorlent_dicom::codec::parse_json(text);
    // Entries that are not JSON objects are skipped. The first object wins even without any of the
    // keys, which then gives all-zero counts. Remaining is always 0.
    if (!parsed || !parsed->is(vorlent_dicom::codec::JsonNode::Kind::Object)) continue;
    return vorlent_dicom::dimse::SubOperationCounts{0, count_of(parsed->find("completed")),
                                                    count_of(parsed->find("failed")),
                                                    count_of(parsed->find("warning"))};
  }
  return std::nullopt;
}

}  // namespace vorlent::dicom::retriever
