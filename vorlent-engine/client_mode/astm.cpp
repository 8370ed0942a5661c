/*
 * Drives the sender's side of an ENQ-led ASTM transmission over an already connected TCP socket.
 * transmit writes ENQ and needs an ACK back. It then passes each data part after the first to
 * send_frame, which writes the part and reads one reply byte, resending after NAK up to
 * kFrameAttempts times. After that it writes EOT and, for a bidirectional request, collects the
 * analyzer's answer with receive_answer. One ReplyReader is shared by every step of a
 * transmission, so bytes that arrive in one socket read are handed out one per reply across calls.
 * The gathered ACK bytes, plus the answer when there is one, become the result data.
 */
#include "client_mode/astm.hpp"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include "logging.hpp"
#include "protocol/ascii.hpp"
#include "protocol/astm.hpp"

namespace vorlent::client_mode::astm {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::ip::tcp;
using protocol::astm::ACK;
using protocol::astm::ENQ;
using protocol::astm::EOT;
using protocol::astm::ETB;
using protocol::astm::ETX;
using protocol::astm::LF;
using protocol::astm::NAK;
using protocol::astm::STX;

// Each step yields either its value or an IoError, and callers pass the error up unchanged with
// co_return x.error().
template <class T>
using Result = boost::system::result<T, IoError>;

namespace {

// Renders a byte for error texts as 0x and two lower-case hex digits, so ACK gives 0x06. The
// unsigned cast keeps bytes above 0x7f from printing as negative numbers.
std::string hex_byte(char c) { return fmt::format("0x{:02x}", static_cast<unsigned char>(c)); }

// Wraps the single byte in a one-byte view so that write_within sends exactly that byte, under the
// same deadline as the rest of the exchange.
asio::awaitable<Result<void>> write_byte(tcp::socket& stream, char c, Clock::time_point deadline) {
  const char byte[1] = {c};
  auto writing = write_within(stream, std::string_view(byte, 1), deadline);
  co_return co_await std::move(writing);
}

// The analyzer's own transmission after our EOT: from its ENQ to its EOT, each frame
// acknowledged at its LF. No checksum is checked and NAK is never sent.
asio::awaitable<Result<std::string>> receive_answer(tcp::socket& stream, ReplyReader& reader,
                                                    Clock::time_point deadline) {
  // Any bytes read before the analyzer's ENQ are dropped; only an ENQ opens its transmission.
  for (;;) {
    auto reading = read_reply(stream, reader, deadline);
    auto b = co_await std::move(reading);
    if (!b) co_return b.error();
    if (*b == ENQ) break;
  }
  // The answer starts with that ENQ, and every later byte, EOT included, is appended before it is
  // examined, so the returned text holds the whole transmission.
  std::string answer(1, ENQ);
  if (auto w = co_await write_byte(stream, ACK, deadline); !w) co_return w.error();
  // STX sets in_frame, ETX or ETB inside a frame sets frame_ended, and the LF after that closes
  // the frame and earns an ACK. Example: STX 1H|... CR ETX C1 C2 CR LF gets one ACK at the final
  // LF, while an LF seen before the ETX gets none.
  bool in_frame = false;
  bool frame_ended = false;
  for (;;) {
    auto reading = read_reply(stream, reader, deadline);
    auto b = co_await std::move(reading);
    if (!b) co_return b.error();
    answer.push_back(*b);
    bool acknowledge = false;
    switch (*b) {
      case STX:
        in_frame = true;
        frame_ended = false;
        break;
      case ETX:
      case ETB:
        if (in_frame) frame_ended = true;
        break;
      case LF:
        if (in_frame && frame_ended) {
          in_frame = false;
          acknowledge = true;
        }
        break;
      // An ENQ repeated inside the transmission is acknowledged again.
      case ENQ:
        acknowledge = true;
        break;
      case EOT:
        co_return answer;
      default:
        break;
    }
    if (acknowledge) {
      if (auto w = co_await write_byte(stream, ACK, deadline); !w) co_return w.error();
    }
  }
}

}  // namespace

bool is_handshake(const SendViaTcpRequest& request) {
  return request.format == "astm" && !request.parts.empty() && request.parts.front() == std::string_view(&ENQ, 1);
}

IoError refused(std::string_view text) { return send_error(text); }

// Reads the socket only when every byte of the previous read has been handed out. A read may bring
// several bytes, and later calls return them one at a time without touching the socket.
asio::awaitable<Result<char>> read_reply(tcp::socket& stream, ReplyReader& reader, Clock::time_point deadline) {
  if (reader.left() == 0) {
    auto reading = read_within(stream, reader.buffer, deadline);
    auto read = co_await std::move(reading);
    if (!read) co_return read.error();
    // A timeout and the peer's close both become errors here, so callers see only a byte or an
    // error.
    if (read->timed_out) {
      co_return IoError(boost::system::errc::make_error_code(boost::system::errc::timed_out), "read timed out");
    }
    if (read->closed) co_return refused("the receiver closed the connection mid-transmission");
    reader.size = read->size;
    reader.next = 0;
  }
  // Post-increment returns the current byte and advances, so left() falls by one for each reply
  // taken.
  co_return reader.buffer[reader.next++];
}

namespace {

// Writes `bytes` and reads the reply to them.
asio::awaitable<Result<char>> write_and_read_reply(tcp::socket& stream, ReplyReader& reader, std::string_view bytes,
                                                   Clock::time_point deadline) {
  // When the reader still holds unread bytes from an earlier read, the reply is taken from them
  // and the socket is not read.
  auto writing = write_within(stream, bytes, deadline);
  if (auto w = co_await std::move(writing); !w) co_return w.error();
  auto reading = read_reply(stream, reader, deadline);
  co_return co_await std::move(reading);
}

}  // namespace

asio::awaitable<Result<void>> send_frame(tcp::socket& stream, ReplyReader& reader, std::string& acks,
                                         std::string_view frame, Clock::time_point deadline) {
  // Each NAK uses up one attempt. ACK records one byte in acks and succeeds. EOT or any other byte
  // fails at once, with no resend.
  for (int attempt = 1; attempt <= kFrameAttempts; ++attempt) {
    auto asking = write_and_read_reply(stream, reader, frame, deadline);
    auto reply = co_await std::move(asking);
    if (!reply) co_return reply.error();
    switch (*reply) {
      case ACK:
        acks.push_back(ACK);
        co_return Result<void>();
      case NAK:
        logging::warn(kTarget, "frame rejected with <NAK> (attempt {} of {})", attempt, kFrameAttempts);
        continue;
      case EOT:
        co_return refused("the receiver interrupted the transmission with <EOT>");
      default:
        co_return refused(fmt::format("unexpected reply {} to a frame", hex_byte(*reply)));
    }
  }
  (void)co_await write_byte(stream, EOT, deadline);  // the transmission ends either way
  co_return refused(fmt::format("frame rejected {} times; transmission aborted", kFrameAttempts));
}

asio::awaitable<SendResult> transmit(tcp::socket& stream, const SendViaTcpRequest& request,
                                     Clock::time_point deadline, Clock::duration margin) {
  (void)margin;
  // One reader and one acks string serve the whole transmission. acks gains one ACK for the ENQ
  // and one per accepted frame, so an ENQ plus three frames yields four ACK bytes.
  ReplyReader reader;
  std::string acks;

  {
    const std::string_view enq(&ENQ, 1);
    auto asking = write_and_read_reply(stream, reader, enq, deadline);
    auto reply = co_await std::move(asking);
    if (!reply) co_return reply.error();
    // Only ACK lets the transmission continue; NAK, a crossing ENQ or any other byte fails before
    // any frame is written.
    switch (*reply) {
      case ACK:
        acks.push_back(ACK);
        break;
      case NAK:
        co_return refused("the receiver answered <ENQ> with <NAK> (busy); not sent");
      case ENQ:
        co_return refused("the receiver sent <ENQ> at the same time (contention); not sent");
      default:
        co_return refused(fmt::format("unexpected reply {} to <ENQ>; not sent", hex_byte(*reply)));
    }
  }

  // Starts at index 1 because part 0 is the ENQ already written, which is_handshake requires. Each
  // part is converted from UTF-8 to instrument bytes before it is compared or sent.
  for (std::size_t i = 1; i < request.parts.size(); ++i) {
    const std::string frame = protocol::ascii::utf8_to_instrument_bytes(request.parts[i]);
    if (frame == std::string_view(&EOT, 1)) break;  // Ostravine's own end: later parts are not sent
    auto sending = send_frame(stream, reader, acks, frame, deadline);
    if (auto sent = co_await std::move(sending); !sent) co_return sent.error();
  }
  // EOT is written whether the loop ran out of parts or stopped at an EOT part, so the receiver
  // sees exactly one end.
  if (auto w = co_await write_byte(stream, EOT, deadline); !w) co_return w.error();

  json::value data;
  if (request.bidirectional) {
    auto receiving = receive_answer(stream, reader, deadline);
    auto answer = co_await std::move(receiving);
    if (!answer) co_return answer.error();
    // Bidirectional data is a two-element array: the ACK string, then the answer converted from
    // Latin-1 to UTF-8.
    data = json::array{json::string(acks), json::string(protocol::ascii::latin1_to_utf8(*answer))};
  } else {
    data = json::string(acks);
  }
  // Bytes still held by the reader were received but never taken as replies; they are only logged.
  if (reader.left() > 0) {
    logging::warn(kTarget, "{} unexpected bytes from {}:{} after the transmission ended", reader.left(), request.ip,
                  request.port);
  }
  co_return SendOutcome{std::move(data), true};
}

}  // namespace vorlent::client_mode::astm
