/*
 * Turns the cloud's answer text into a BidiResponse and runs the timed wait on a service's answer
 * queue. await_bidi_response takes an answer that is already queued without waiting; otherwise it
 * races a receive against a timer. The answer, a closed queue or the timeout then becomes a
 * response that is stored in last_response.
 */
#include "bidi/service.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "config/json_read.hpp"
#include "rt/cancel.hpp"
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "logging.hpp"

namespace vorlent::bidi {

BidiResponse BidiResponse::parse(std::string_view text) {
  BidiResponse response;
  boost::system::error_code ec;
  const auto parsed = config::json_read::parse_document(text, ec);
  if (ec) return response;
  const auto* obj = parsed.if_object();
  if (obj == nullptr) return response;
  // A "message" that is not an array leaves the packets empty. Each optional field below stays
  // empty unless its value is a string.
  if (const auto* packets = obj->if_contains("message"); packets != nullptr && packets->is_array())
    response.message.assign(packets->get_array().begin(), packets->get_array().end());
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    if (const auto* v = obj->if_contains(key); v != nullptr && v->is_string())
      return std::string(v->get_string());
    return std::nullopt;
  };
  response.return_queue_name = text_of("return_queue_name");
  response.request_id = text_of("request_id");
  response.action_run_id = text_of("action_run_id");
  return response;
}

BidiResponse BidiResponse::error(std::string_view text) {
  BidiResponse response;
  boost::json::object packet;
  packet["error"] = text;
  response.message.emplace_back(std::move(packet));
  return response;
}

bool BidiResponse::has_error() const {
  for (const auto& packet : message) {
    if (const auto* obj = packet.if_object(); obj != nullptr && obj->contains("error")) return true;
  }
  return false;
}

boost::asio::awaitable<BidiResponse> await_bidi_response(BidiService& service) {
  using namespace boost::asio::experimental::awaitable_operators;

  // An answer that is already queued is taken at once, with no timer.
  std::optional<std::string> text = service.responses.try_recv();
  bool closed = false;
  if (!text) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, service.timeout);
    auto receive = service.responses.recv();
    auto expire = timer.async_wait(boost::asio::use_awaitable);
    auto raced = rt::race(std::move(receive), std::move(expire));
    auto outcome = co_await std::move(raced);
    // Index 0 means the receive finished first. It yields nullopt only when the queue is closed
    // and empty, which marks it closed. If the timer won, text stays empty and the timeout branch
    // runs.
    if (outcome.index() == 0) {
      text = std::move(std::get<0>(outcome));
      closed = !text.has_value();
    }
  }

  BidiResponse response;
  if (text) {
    response = BidiResponse::parse(*text);
    // This is overwritten by every parsed answer, so an answer without action_run_id resets it to
    // empty.
    service.action_run_id = response.action_run_id;
  } else if (closed) {
    response = BidiResponse::error("bidirectional channel closed");
  } else {
    // duration_cast truncates: a 2500 ms timeout reports "2s".
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(service.timeout).count();
    response = BidiResponse::error(fmt::format("timed out after waiting {}s for a message", seconds));
  }
  // Error responses are stored here as well.
  service.last_response = response;
  co_return response;
}

void log_unsent_answers(rt::Receiver<std::string>& responses, std::string_view request_id, std::string_view why) {
  // Drains without waiting and logs one warning per answer. It stops as soon as the queue yields
  // nothing.
  while (responses.try_recv()) {
    logging::warn("bidi", "an answer of the cloud to request_id={} is dropped: {}", request_id, why);
  }
}

}  // namespace vorlent::bidi
