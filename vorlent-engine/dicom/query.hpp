// What a device's C-FIND and C-MOVE have in common on their way through the
// cloud: the identifier as DICOM JSON, one "create_message" answered by a
// bidirectional response for its request id, and the task that takes the
// endpoint's requests off their queue and serves each in a task of its own.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend.hpp"
#include "bidi/service.hpp"
#include "config/endpoint.hpp"
#include "error.hpp"
#include "logging.hpp"
#include "rt/cancel.hpp"

class DcmDataset;

namespace vorlent::dicom::query {

// A data set in the DICOM JSON model as compact UTF-8 JSON text (texts in
// another declared character set are converted first). Error: the writer's text.
boost::system::result<std::string, std::string> render_json(const DcmDataset& dataset);

// How asking the cloud went.
struct Asked {
  enum class Kind {
    Answered,  // `response` holds the answer (a time-out or closed channel: an "error" entry)
    NotSent,   // the message could not be created: `error`
    Offline,   // the cloud link is down: nothing was sent
  };
  Kind kind = Kind::Answered;
  bidi::BidiResponse response;
  ProtocolError error;
};

// Sends `data` as a message of `format` with a fresh request id (also the
// session id) and waits at most `wait` for the cloud's bidirectional answer.
// The answer's channel is registered before the message goes out and removed
// when the wait ends. Nothing goes to the offline queue: while the link is down
// the call ends at once (Offline); a link lost on the way is NotSent.
boost::asio::awaitable<Asked> ask_cloud(backend::Backend backend, std::string endpoint_id, std::string data,
                                        std::string format, std::chrono::steady_clock::duration wait);

// True when the answer holds no entry, or an object with the key "error".
bool unanswered(const bidi::BidiResponse& response);
// The answer's string entries, in order.
std::vector<std::string> string_entries(const bidi::BidiResponse& response);

// One device request of an endpoint on its way to the cloud, with the log
// lines its failures share; `what` names it in them ("query", "retrieval").
struct Asker {
  std::shared_ptr<const config::EndpointConfig> config;
  backend::Backend backend;
  std::shared_ptr<const logging::Logger> logger;
  std::string_view what;

  void log(const std::string& line, std::string_view level) const;
  // The identifier as DICOM JSON; nothing after "a DICOM {what} could not be
  // rendered as JSON: {}".
  std::optional<std::string> render(const DcmDataset& identifier) const;
  // ask_cloud with the endpoint's id: the answer's string entries, or nothing
  // after "a DICOM {what} could not be reported to Ostravine: {}" or "a DICOM
  // {what} went unanswered by its orchestration".
  boost::asio::awaitable<std::optional<std::vector<std::string>>> ask(
      std::string data, std::string format, std::chrono::steady_clock::duration wait) const;
};

// The wait for an answer: `seconds`, held far below the clock's range.
std::chrono::steady_clock::duration wait_of(std::uint64_t seconds);

template <class Request>
using RequestChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::unique_ptr<Request>)>;

// The sending end handed to associations: when its last copy is gone the
// channel closes, which ends the task that takes requests from it.
template <class Request>
std::shared_ptr<RequestChannel<Request>> sending_end(const std::shared_ptr<RequestChannel<Request>>& channel) {
  return std::shared_ptr<RequestChannel<Request>>(channel.get(),
                                                  [keep = channel](RequestChannel<Request>*) { keep->close(); });
}

// Takes requests until the token is cancelled or the channel closes and starts
// `serve(std::unique_ptr<Request>)` (an awaitable<void>) for each as a task of
// its own, not awaited. When cancelled it closes the channel and drops the
// requests not yet taken, so their associations learn at once that nobody
// answers them.
template <class Request, class Serve>
boost::asio::awaitable<void> take_requests(std::shared_ptr<RequestChannel<Request>> channel,
                                           rt::CancellationToken cancel, Serve serve) {
  const auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto receiving = channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto racing = rt::until_cancelled(cancel, std::move(receiving));
    auto taken = co_await std::move(racing);
    if (!taken) break;
    auto& [ec, request] = *taken;
    if (ec || !request) break;
    boost::asio::co_spawn(executor, serve(std::move(request)), boost::asio::detached);
  }
  // Requests still queued (or waiting for room) are dropped with their reply
  // channels; senders still waiting after the close are turned away.
  while (channel->try_receive([](boost::system::error_code, std::unique_ptr<Request>) {})) {
  }
  channel->close();
  channel->cancel();
}

}  // namespace vorlent::dicom::query
