// The WebSocket connection under the cloud link: plain ws over TCP or wss over
// TLS (verified against the system trust store, with SNI and host-name check).
// Text frames in and out; everything Beast and OpenSSL stays in transport.cpp.
//
// Every operation on one transport must run on its strand (`executor()`):
// spawn the coroutines that use it there. `close()` may be called from
// anywhere; it closes the socket, which ends a pending read.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/resolve.hpp"

namespace vorlent::ws {

// What one read gives.
struct Incoming {
  enum class Kind {
    Text,     // `text` holds the frame
    Other,    // a binary frame: skipped by callers
    Closed,   // close frame or end of stream
    Error,    // `text` describes the failure (a deadline that passed included)
  };
  Kind kind = Kind::Closed;
  std::string text;
};

class Transport {
 public:
  using Duration = std::chrono::steady_clock::duration;

  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Resolves, connects (TCP, then TLS for wss), and performs the upgrade
  // asking for `subprotocol`; a server that does not name it in its answer is
  // refused. Each step may take at most `step_limit` (the name lookup through `lookup`
  // too: it is abandoned then). The socket probes a silent peer with TCP keep-alive (30 s
  // idle, every 10 s, 3 probes), so a half-open link ends within about a minute, and sends
  // without waiting to fill segments (TCP_NODELAY). The URL
  // must be ws:// or
  // wss://. Error texts describe the failure and never quote the URL's query.
  // Must be awaited from a coroutine running on `strand`.
  static boost::asio::awaitable<boost::system::result<std::unique_ptr<Transport>, std::string>>
  open(boost::asio::any_io_executor strand, std::string url, std::string subprotocol,
       Duration step_limit, net::Lookup lookup = net::system_lookup);

  boost::asio::any_io_executor executor() const;

  // Next frame. With a deadline armed, a read still pending when it passes
  // closes the socket and reports Kind::Error "timed out ...".
  boost::asio::awaitable<Incoming> read();

  // Writes one text frame; the error text when that fails.
  boost::asio::awaitable<std::optional<std::string>> write_text(std::string_view text);
  // Writes text frames in order, several of them in one write to the socket; the error text
  // when that fails (frames after a failure are not written).
  boost::asio::awaitable<std::optional<std::string>> write_texts(std::span<const std::string> texts);

  // Arms a deadline for the following operations (each arm replaces the last).
  void arm_deadline(Duration limit, std::string what);
  void disarm_deadline();

  // Closes the socket (posted to the strand). No close frame is sent.
  void close();

  struct Impl;

 private:
  explicit Transport(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace vorlent::ws
