/*
 * Carries out a cloud instruction to send bytes to an analyzer over TCP and hands back the
 * analyzer's reply. parse_request turns the JSON into a SendViaTcpRequest. handle_send_via_tcp
 * then fixes one deadline and margin from its timeout and either passes the send to the
 * held-connection table or dials with connect and runs send_and_read on a socket of its own. Every
 * read and write goes through read_within or write_within, which race the operation against the
 * time left. A success becomes a "send_via_tcp_action_response" command on the outgoing channel,
 * while a failure is only logged.
 */
#include "client_mode.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include "client_mode/astm.hpp"
#include "client_mode/handshake_log.hpp"
#include "client_mode/held.hpp"
#include "logging.hpp"
#include "net/resolve.hpp"
#include "protocol/ascii.hpp"
#include "rt/cancel.hpp"
#include "rt/timed_io.hpp"
#include "ws/protocol.hpp"

namespace vorlent::client_mode {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// ---- reading the instruction

std::optional<std::uint16_t> read_port(const json::value& v) {
  // Accepts a JSON signed or unsigned integer, or a decimal string with at most one leading '+';
  // doubles, bools and anything else are unreadable. Example: "+8080" gives 8080, while "-1",
  // "80.0" and 8080.0 give nothing.
  std::uint64_t value = 0;
  if (v.is_int64()) {
    if (v.get_int64() < 0) return std::nullopt;
    value = static_cast<std::uint64_t>(v.get_int64());
  } else if (v.is_uint64()) {
    value = v.get_uint64();
  } else if (v.is_string()) {
    std::string_view text = v.get_string();
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Only ASCII digits pass, so " 80", "8 0", "-5" and a lone "+" are rejected before from_chars
    // sees them.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports an out-of-range error for values beyond 64 bits, and the end check
    // requires every character to be consumed.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // A port that does not fit is unreadable: folding it to its low 16 bits would dial
  // another service (70000 -> 4464).
  if (value > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Longest wait we take: a deadline beyond it could not be represented on the clock.
constexpr double kMaxTimeoutSeconds = 4.0e9;  // about 126 years

// An absent or null value means the default wait, and nothing returned means unusable. Numbers and
// numeric strings are seconds and may be fractional. Example: "1.5" gives 1'500'000'000 ns.
std::optional<std::chrono::nanoseconds> read_timeout(const json::value* v) {
  if (v == nullptr || v->is_null()) return kDefaultTimeout;
  double seconds = 0;
  if (v->is_int64()) {
    seconds = static_cast<double>(v->get_int64());
  } else if (v->is_uint64()) {
    seconds = static_cast<double>(v->get_uint64());
  } else if (v->is_double()) {
    seconds = v->get_double();
  } else if (v->is_string()) {
    std::string_view text = v->get_string();
    // from_chars does not take a leading '+', so one is stripped, but only when a non-sign
    // follows. That way "++1" and "+-1" do not become "+1" or "-1".
    if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // from_chars for double also accepts forms such as "1e3", "inf" and "nan"; the last two are
    // turned away by the isfinite check below.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Zero, negative, NaN, infinite and over-limit waits all become nothing. The handler then drops
  // the instruction.
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > kMaxTimeoutSeconds) return std::nullopt;
  // Rounded to the nearest nanosecond. The largest allowed value, 4e9 s, is 4e18 ns and still fits
  // a long long.
  return std::chrono::nanoseconds(std::llround(seconds * 1e9));
}

// Only JSON true or the exact strings "true" and "yes" keep the connection. "True", "1", 1 and a
// missing key all mean close after the send.
bool read_keep_open(const json::value* v) {
  if (v == nullptr) return false;
  if (v->is_bool()) return v->get_bool();
  if (v->is_string()) return v->get_string() == "true" || v->get_string() == "yes";
  return false;
}

// A key whose value is not a string counts as absent.
std::optional<std::string> string_of(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// ---- timed I/O

using rt::IoResult;

// as_tuple returns the error as a value instead of throwing, so rt::within can race the read
// against its timer.
asio::awaitable<IoResult> read_some(tcp::socket& stream, asio::mutable_buffer buffer) {
  auto [ec, n] = co_await stream.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
  co_return IoResult{ec, n};
}

// async_write keeps writing until every byte is out or an error stops it; n counts the bytes that
// did go out.
asio::awaitable<IoResult> write_all(tcp::socket& stream, asio::const_buffer bytes) {
  auto [ec, n] = co_await asio::async_write(stream, bytes, asio::as_tuple(asio::use_awaitable));
  co_return IoResult{ec, n};
}

// ---- dialling

asio::awaitable<error_code> connect_any(tcp::socket& socket, std::vector<tcp::endpoint> endpoints) {
  // async_connect tries the endpoints in order and keeps the first that connects; with an empty
  // list it fails without dialling.
  auto [ec, where] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  (void)where;
  co_return ec;
}

IoError timed_out(std::string_view text) {
  return IoError(boost::system::errc::make_error_code(boost::system::errc::timed_out), std::string(text));
}

// Cloud text is converted and written a piece at a time, the time checked before each
// piece, so a large message neither holds its worker past the deadline nor is converted
// whole before its first byte goes out.
constexpr std::size_t kWritePiece = 64 * 1024;

// UTF-8 continuation bytes have the bit pattern 10xxxxxx.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The end of the piece of `utf8` that starts at `begin`: at most kWritePiece bytes, and
// never inside a UTF-8 sequence, so the pieces convert to the bytes the whole text does.
// A cut before a byte that is no continuation byte splits nothing (a sequence reaching
// past it is malformed either way), nor does one after three continuation bytes.
std::size_t piece_end(std::string_view utf8, std::size_t begin) {
  // Example: with 100 KiB left from begin 0, end is 65536. That index is the first byte of the
  // next piece, and it always exists because more than kWritePiece bytes remain.
  if (utf8.size() - begin <= kWritePiece) return utf8.size();
  const std::size_t end = begin + kWritePiece;
  // Example: if bytes 65536 and 65535 are continuation bytes and 65534 is a lead byte, the cut
  // falls at 65534. The whole sequence then goes into the next piece.
  for (std::size_t back = 0; back <= 3; ++back) {
    if (!is_continuation(utf8[end - back])) return end - back;
  }
  return end;
}

// Empty data is not an ACK reply; every byte must be ASCII ACK (0x06).
bool all_ack(std::string_view data) {
  return !data.empty() && std::all_of(data.begin(), data.end(), [](char c) { return c == '\x06'; });
}

}  // namespace

// "payload" is taken over "messageData" whenever it is present. If the chosen one is not an
// object, the request is unreadable even when the other key holds a usable one.
std::optional<SendViaTcpRequest> parse_request(const json::value& message) {
  const auto* outer = message.if_object();
  if (outer == nullptr) return std::nullopt;
  const json::value* inner = &message;
  if (const auto* p = outer->if_contains("payload")) {
    inner = p;
  } else if (const auto* m = outer->if_contains("messageData")) {
    inner = m;
  }
  const auto* msg = inner->if_object();
  if (msg == nullptr) return std::nullopt;

  const auto* source = msg->if_contains("source");
  if (source == nullptr || !source->is_object()) return std::nullopt;
  const auto* ip = source->get_object().if_contains("ip");
  const auto* port_value = source->get_object().if_contains("port");
  // The host must be a string and the port must be present; read_port decides whether the port is
  // readable.
  if (ip == nullptr || !ip->is_string() || port_value == nullptr) return std::nullopt;
  auto port = read_port(*port_value);
  if (!port) return std::nullopt;

  SendViaTcpRequest r;
  r.ip = std::string(ip->get_string());
  r.port = *port;
  // A missing data key, or one of another type, leaves both parts and data empty, and the request
  // stays valid. A single string is kept even when empty, while array elements that are empty or
  // not strings are skipped.
  if (const auto* d = msg->if_contains("data")) {
    if (d->is_string()) {
      r.parts.emplace_back(d->get_string());
    } else if (d->is_array()) {
      for (const auto& e : d->get_array()) {
        if (e.is_string() && !e.get_string().empty()) r.parts.emplace_back(e.get_string());
      }
    }
  }
  // Example: ["A","","B",7] gives parts {"A","B"} and data "AB".
  for (const auto& p : r.parts) r.data += p;
  // The action is read from the outer object, not from the inner instruction; a missing action
  // compares unequal.
  r.bidirectional_response = string_of(*outer, "action") == "send_via_tcp_action_bidirectional_response";
  // Only a JSON bool sets bidirectional; "true" as a string leaves it false.
  if (const auto* b = msg->if_contains("bidirectional"); b != nullptr && b->is_bool()) r.bidirectional = b->get_bool();
  r.timeout = read_timeout(msg->if_contains("timeout_seconds"));
  r.keep_connection_open = read_keep_open(msg->if_contains("keep_connection_open"));
  r.action_run_id = string_of(*msg, "action_run_id");
  r.format = string_of(*msg, "format");
  return r;
}

// Example: a 3 s timeout gives 1.5 s, while 4 s and 10 s both give 2 s.
Clock::duration margin_for(std::chrono::nanoseconds timeout) {
  if (timeout < std::chrono::seconds(4)) return std::chrono::duration_cast<Clock::duration>(timeout / 2);
  return std::chrono::seconds(2);
}

Clock::duration time_left(Clock::time_point deadline) {
  const auto now = Clock::now();
  return deadline > now ? deadline - now : Clock::duration::zero();
}

IoError send_error(std::string_view text) {
  return IoError(boost::system::errc::make_error_code(boost::system::errc::protocol_error), std::string(text));
}

asio::awaitable<boost::system::result<Read, IoError>> read_within(tcp::socket& stream, std::string& buffer,
                                                                  Clock::time_point deadline) {
  // The buffer grows to at least kReadChunk and is never shrunk, so callers reuse it across reads
  // and look only at the first size bytes.
  if (buffer.size() < kReadChunk) buffer.resize(kReadChunk);
  // Example: with 40 s left the read waits 15 s; with 2 s left it waits 2 s. With no time left, no
  // read is issued.
  const auto wait = std::min(time_left(deadline), kReadLimit);
  if (wait <= Clock::duration::zero()) co_return Read{0, true, false};
  auto reading = read_some(stream, asio::buffer(buffer.data(), kReadChunk));
  auto timed = rt::within(std::move(reading), wait);
  const rt::TimedIo raced = co_await std::move(timed);
  // Bytes a read took win even when the timer fired at the same moment.
  if (raced.timer_first && raced.io.second == 0) co_return Read{0, true, false};
  // End of stream is reported as closed, not as an error.
  if (raced.io.first == asio::error::eof) co_return Read{0, false, true};
  if (raced.io.first) co_return IoError(raced.io.first);
  co_return Read{raced.io.second, false, false};
}

asio::awaitable<boost::system::result<void, IoError>> write_within(tcp::socket& stream, std::string_view bytes,
                                                                   Clock::time_point deadline) {
  // Empty data succeeds at once, even past the deadline, without touching the socket.
  if (bytes.empty()) co_return boost::system::result<void, IoError>();
  const auto wait = time_left(deadline);
  if (wait <= Clock::duration::zero()) co_return timed_out("write timed out");
  auto writing = write_all(stream, asio::buffer(bytes.data(), bytes.size()));
  auto timed = rt::within(std::move(writing), wait);
  const rt::TimedIo raced = co_await std::move(timed);
  // A write cut short by the deadline leaves the analyzer with part of the data.
  if (raced.timer_first && raced.io.first) co_return timed_out("write timed out");
  // A write that finished without error counts as done even if the timer also fired.
  if (raced.io.first) co_return IoError(raced.io.first);
  co_return boost::system::result<void, IoError>();
}

asio::awaitable<boost::system::result<tcp::socket, IoError>> connect(const SendViaTcpRequest& request,
                                                                     Clock::time_point deadline,
                                                                     Clock::duration margin) {
  (void)margin;
  // One time point bounds resolution and connection together. Example: with 10 s left, until is
  // now plus 3 s; with 1 s left, it is now plus 1 s.
  const auto until = Clock::now() + std::min(time_left(deadline), kConnectLimit);
  auto ex = co_await asio::this_coro::executor;

  std::vector<tcp::endpoint> endpoints;
  error_code parse_error;
  const auto address = asio::ip::make_address(request.ip, parse_error);
  if (!parse_error) {
    endpoints.emplace_back(address, request.port);
  } else {
    // The lookup cannot be interrupted: it is abandoned when the time runs out.
    asio::steady_timer timer(ex, until);
    auto resolving = net::resolve(request.ip, std::to_string(request.port), net::system_lookup);
    auto expiring = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = co_await rt::race(std::move(resolving), std::move(expiring));
    // Index 0 means the lookup finished first; any other index means the timer expired.
    if (first.index() != 0) co_return timed_out("connect timed out");
    auto& resolved = std::get<0>(first);
    if (!resolved) co_return IoError(resolved.error());
    // Every resolved endpoint is kept in lookup order for connect_any to try.
    for (const auto& e : *resolved) endpoints.push_back(e.endpoint());
  }

  tcp::socket socket(ex);
  {
    // This timer is built on the same until, so connecting gets only what resolution left over.
    asio::steady_timer timer(ex, until);
    auto connecting = connect_any(socket, std::move(endpoints));
    auto expiring = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = co_await rt::race(std::move(connecting), std::move(expiring));
    if (first.index() != 0) co_return timed_out("connect timed out");
    if (const error_code ec = std::get<0>(first)) co_return IoError(ec);
  }
  error_code ignored;
  // TCP_NODELAY sends small frames such as a lone ACK at once instead of holding them for
  // coalescing.
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::move(socket);
}

asio::awaitable<SendResult> send_and_read(tcp::socket& stream, const SendViaTcpRequest& request,
                                          Clock::time_point deadline, Clock::duration margin) {
  // Example: with a 10 s timeout the margin is 2 s, so if only 1.5 s is left the send fails with
  // kTooLate and nothing is written.
  if (time_left(deadline) < margin) co_return send_error(kTooLate);
  // ENQ-led ASTM sends are handed whole to astm::transmit, which does its own writing and reading.
  if (astm::is_handshake(request)) {
    auto transmitting = astm::transmit(stream, request, deadline, margin);
    co_return co_await std::move(transmitting);
  }

  // Cloud text goes to the analyzer as the instrument's bytes; nothing is framed.
  std::string converted;
  const std::string_view text = request.data;
  for (std::size_t at = 0; at < text.size();) {
    // Each piece is checked against the deadline before it is converted.
    if (time_left(deadline) <= Clock::duration::zero()) co_return timed_out("write timed out");
    const std::size_t end = piece_end(text, at);
    std::string_view piece = text.substr(at, end - at);
    // Pure-ASCII pieces go out as they are. Other pieces are converted into one reused string,
    // which stays alive until the write of that piece ends.
    if (protocol::ascii::ascii_run(piece) != piece.size()) {
      converted = protocol::ascii::utf8_to_instrument_bytes(piece);
      piece = converted;
    }
    auto writing = write_within(stream, piece, deadline);
    // The first failed write ends the send, and any earlier pieces have already reached the
    // analyzer.
    if (auto wrote = co_await std::move(writing); !wrote) co_return wrote.error();
    at = end;
  }

  // A bidirectional response reads nothing and succeeds with empty data on a reusable connection.
  if (request.bidirectional_response) co_return SendOutcome{json::string(), true};

  std::string buffer;
  if (request.bidirectional) {
    // Until the MLLP end block, a quiet wait or the analyzer's close.
    std::string collected;
    bool reusable = true;
    // The wait ends at a time-out, at the analyzer's close, or once FS CR ("\x1c\x0d") appears. A
    // quiet read, of at most 15 s, ends collection successfully rather than failing.
    for (;;) {
      auto reading = read_within(stream, buffer, deadline);
      auto read = co_await std::move(reading);
      if (!read) co_return read.error();
      if (read->timed_out) break;
      if (read->closed) {
        // What arrived before the close is still returned, but the connection may not be held.
        reusable = false;
        break;
      }
      collected.append(buffer.data(), read->size);
      // The whole collection is searched each time, so an end block split across two reads is
      // still found.
      if (collected.find("\x1c\x0d") != std::string::npos) break;
    }
    // The analyzer's bytes are taken as Latin-1 and turned into UTF-8 for the JSON answer.
    co_return SendOutcome{json::string(protocol::ascii::latin1_to_utf8(collected)), reusable};
  }

  // Only one read happens, so the answer is whatever that single read brought, even if more
  // follows. A time-out here fails the send.
  auto reading = read_within(stream, buffer, deadline);
  auto read = co_await std::move(reading);
  if (!read) co_return read.error();
  if (read->timed_out) co_return timed_out("read timed out");
  // A close before any byte arrives is a success with empty data and a connection that may not be
  // held.
  if (read->closed) co_return SendOutcome{json::string(), false};
  const std::string_view got(buffer.data(), read->size);
  co_return SendOutcome{json::string(protocol::ascii::latin1_to_utf8(got)), true};
}

asio::awaitable<void> handle_send_via_tcp(std::string identifier, json::value message,
                                          rt::Sender<std::string> outgoing) {
  // This overload uses the process-wide table returned by held::slots().
  auto handling = handle_send_via_tcp(std::move(identifier), std::move(message), std::move(outgoing), held::slots());
  co_await std::move(handling);
}

asio::awaitable<void> handle_send_via_tcp(std::string identifier, json::value message,
                                          rt::Sender<std::string> outgoing, held::Table& table) {
  auto parsed = parse_request(message);
  // An unreadable instruction is dropped without any answer or log line.
  if (!parsed) co_return;
  const SendViaTcpRequest& request = *parsed;

  if (request.bidirectional_response && request.format == "astm" && all_ack(request.data) &&
      handshake_log::was_handshake(request)) {
    logging::debug(kTarget,
                   "skipping Ostravine's ASTM <ACK> to {}:{}; the answer was acknowledged during the handshake",
                   request.ip, request.port);
    co_return;
  }
  if (!request.timeout) {
    logging::warn(kTarget, "send_via_tcp to {}:{} not sent: Ostravine asked for a wait that has already run out",
                  request.ip, request.port);
    co_return;
  }
  // The deadline is fixed once here, and every later step measures against it.
  const Clock::time_point deadline = Clock::now() + *request.timeout;
  const Clock::duration margin = margin_for(*request.timeout);

  if (request.format == "astm" && !request.bidirectional_response) {
    // Only ASTM sends that are not responses are recorded, together with whether they were
    // ENQ-led; was_handshake above consults this record.
    handshake_log::record(request, astm::is_handshake(request));
  }

  SendResult result = send_error(kTooLate);
  // Held sends leave connecting and reuse to the table. Otherwise the socket lives only for this
  // one send.
  if (request.keep_connection_open) {
    auto exchanging = table.exchange(request, deadline, margin);
    result = co_await std::move(exchanging);
  } else {
    auto connecting = connect(request, deadline, margin);
    auto connected = co_await std::move(connecting);
    if (!connected) {
      result = connected.error();
    } else {
      tcp::socket stream = std::move(*connected);  // closed when the send ends
      auto sending = send_and_read(stream, request, deadline, margin);
      result = co_await std::move(sending);
    }
  }
  // A failure only logs, and the cloud receives no response frame.
  if (!result) {
    logging::warn(kTarget, "send_via_tcp to {}:{} failed: {}", request.ip, request.port, result.error().text());
    co_return;
  }

  json::object answer;
  // An absent format or action_run_id is sent as JSON null rather than left out.
  answer["format"] = request.format ? json::value(*request.format) : json::value(nullptr);
  json::object source;
  source["ip"] = request.ip;
  source["port"] = request.port;
  answer["source"] = std::move(source);
  answer["action_run_id"] = request.action_run_id ? json::value(*request.action_run_id) : json::value(nullptr);
  answer["mllp"] = true;
  answer["data"] = std::move(result->data);
  // The answer goes out under the identifier of the event that carried the instruction.
  outgoing.send(ws::protocol::perform_command(identifier, "send_via_tcp_action_response", json::value(std::move(answer))));
}

ws::InstructionHandler send_via_tcp_handler(asio::any_io_executor executor) {
  return [executor](std::string identifier, json::value message, rt::Sender<std::string> outgoing) {
    auto task = handle_send_via_tcp(std::move(identifier), std::move(message), std::move(outgoing));
    // Each event gets a new strand, so one task's steps run in order while separate events are not
    // serialized against each other.
    asio::co_spawn(asio::make_strand(executor), std::move(task), asio::detached);
  };
}

}  // namespace vorlent::client_mode
