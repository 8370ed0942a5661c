// Sends the cloud starts towards an analyzer ("send_via_tcp_action" and its
// "..._bidirectional_response" variant): read the instruction and how long Ostravine
// waits for the answer, dial the analyzer (or reuse a held connection, held.hpp),
// write the data, read the answer within the time left and answer
// "send_via_tcp_action_response" on the WebSocket that brought the instruction.
//
// The task needs nothing of an endpoint: it serves whatever process owns the cloud
// link, on connections of its own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io_error.hpp"
#include "rt/channel.hpp"
#include "ws/client.hpp"

namespace vorlent::client_mode {

namespace held {
class Table;
}

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kTarget = "vorlent_engine::client_mode";

// Every read from the analyzer takes at most this many bytes ...
inline constexpr std::size_t kReadChunk = 102400;
// ... and waits at most this long (and never past the deadline).
inline constexpr Clock::duration kReadLimit = std::chrono::seconds(15);
// Longest wait for a connection, name resolution included.
inline constexpr Clock::duration kConnectLimit = std::chrono::seconds(3);
// Ostravine's wait when the instruction names none.
inline constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(10);

inline constexpr std::string_view kTooLate = "too little time left before Ostravine stops waiting; not sent";

// One instruction as read.
struct SendViaTcpRequest {
  std::string ip;  // host to dial, as given: an address literal or a name
  std::uint16_t port = 0;
  std::vector<std::string> parts;  // the data parts, UTF-8 text from the cloud
  std::string data;                // the parts joined
  std::optional<std::string> action_run_id;
  std::optional<std::string> format;
  std::optional<std::chrono::nanoseconds> timeout;  // nothing: invalid (Ostravine's wait already over)
  bool bidirectional = false;
  bool bidirectional_response = false;  // the "..._bidirectional_response" variant
  bool keep_connection_open = false;

  bool operator==(const SendViaTcpRequest&) const = default;
};

// What a successful send gives back.
struct SendOutcome {
  boost::json::value data;  // the analyzer's answer (UTF-8 JSON)
  bool reusable = true;     // whether the connection may be held for the next send
};

using SendResult = boost::system::result<SendOutcome, IoError>;

// The message object of the cable event -> the instruction; nothing when it is unreadable.
// The instruction sits under "payload", else "messageData", else is the message itself.
std::optional<SendViaTcpRequest> parse_request(const boost::json::value& message);

// Half the timeout below 4 seconds, else 2 seconds: the answer must be on its way at least
// this long before Ostravine stops waiting.
Clock::duration margin_for(std::chrono::nanoseconds timeout);
// The deadline minus now, or zero once it has passed.
Clock::duration time_left(Clock::time_point deadline);

// An I/O error carrying exactly `text`.
IoError send_error(std::string_view text);

// Dials (ip, port) within the time left, at most kConnectLimit ("connect timed out"), and
// sets TCP_NODELAY (a failure there is ignored).
boost::asio::awaitable<boost::system::result<boost::asio::ip::tcp::socket, IoError>> connect(
    const SendViaTcpRequest& request, Clock::time_point deadline, Clock::duration margin);

// Writes the data and reads the analyzer's answer the way the request asks; ENQ-led ASTM
// sends go to astm::transmit. Fails before writing anything when less than the margin is
// left.
boost::asio::awaitable<SendResult> send_and_read(boost::asio::ip::tcp::socket& stream,
                                                 const SendViaTcpRequest& request,
                                                 Clock::time_point deadline, Clock::duration margin);

// The task of one cable event: everything from the instruction to the answer frame on
// `outgoing` (or a log line). Held sends use `table` (the process-wide one by default).
boost::asio::awaitable<void> handle_send_via_tcp(std::string identifier, boost::json::value message,
                                                 rt::Sender<std::string> outgoing);
boost::asio::awaitable<void> handle_send_via_tcp(std::string identifier, boost::json::value message,
                                                 rt::Sender<std::string> outgoing, held::Table& table);

// The handler a process that owns a cloud link registers with
// ws::set_send_via_tcp_handler: each event starts handle_send_via_tcp on a strand of
// `executor` and returns at once.
ws::InstructionHandler send_via_tcp_handler(boost::asio::any_io_executor executor);

// ---- Timed I/O shared by the exchange, the ASTM sender and held connections.

// One read of at most kReadChunk bytes into `buffer`, waiting at most the time left and at
// most kReadLimit.
struct Read {
  std::size_t size = 0;    // bytes read (0 on time-out and end of stream)
  bool timed_out = false;  // nothing arrived in the wait
  bool closed = false;     // end of stream
};
boost::asio::awaitable<boost::system::result<Read, IoError>> read_within(boost::asio::ip::tcp::socket& stream,
                                                                         std::string& buffer,
                                                                         Clock::time_point deadline);

// Writes all of `bytes` before the deadline ("write timed out" after it).
boost::asio::awaitable<boost::system::result<void, IoError>> write_within(boost::asio::ip::tcp::socket& stream,
                                                                          std::string_view bytes,
                                                                          Clock::time_point deadline);

}  // namespace vorlent::client_mode
