// The ASTM E1381 sender's side of a cloud-initiated send whose data opens with ENQ: ENQ,
// the ready-made frames Ostravine cut (each acknowledged, a NAKed one sent again up to six
// times), EOT, and, for a bidirectional send, the analyzer's own answer transmission.
// It builds no frames: numbers, checksums and CR LF come with the data parts.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <string>
#include <string_view>

#include "client_mode.hpp"

namespace vorlent::client_mode::astm {

inline constexpr std::string_view kTarget = "vorlent_engine::client_mode::astm";
// Writes of one frame: the first and up to five resends.
inline constexpr int kFrameAttempts = 6;

// The analyzer's replies during one transmission: bytes that arrived together are taken
// one at a time as successive replies; the connection is read only once all are taken.
struct ReplyReader {
  std::string buffer;   // the last read's bytes (buffer[0, size))
  std::size_t size = 0;
  std::size_t next = 0;

  std::size_t left() const { return size - next; }
};

// Format exactly "astm", at least one data part, and the first part is exactly ENQ.
bool is_handshake(const SendViaTcpRequest& request);

// The whole exchange of an ENQ-led send (after the time check of send_and_read).
boost::asio::awaitable<SendResult> transmit(boost::asio::ip::tcp::socket& stream, const SendViaTcpRequest& request,
                                            Clock::time_point deadline, Clock::duration margin);

// Writes one frame and waits for its ACK (recorded in `acks`), resending after NAK.
boost::asio::awaitable<boost::system::result<void, IoError>> send_frame(boost::asio::ip::tcp::socket& stream,
                                                                        ReplyReader& reader, std::string& acks,
                                                                        std::string_view frame,
                                                                        Clock::time_point deadline);

// The next reply byte.
boost::asio::awaitable<boost::system::result<char, IoError>> read_reply(boost::asio::ip::tcp::socket& stream,
                                                                        ReplyReader& reader,
                                                                        Clock::time_point deadline);

// An I/O error whose text is exactly `text`.
IoError refused(std::string_view text);

}  // namespace vorlent::client_mode::astm
