// The HL7 receive loop: one exchange on an HL7 connection. It answers the health
// probe, refuses input without a start block ("AR"), or collects one MLLP block,
// unframes, parses and (optionally) checks it, forwards the message to the
// backend and only then acknowledges it ("AA"; "AE" for what cannot be read).
// Bidirectional messages continue in the HL7 bidirectional loop; asynchronous
// answers that the cloud pushed to the connection are delivered from here too.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string_view>

#include "net/connection.hpp"

namespace vorlent::parser::hl7 {

// How long a message waits for its share of the receive or parse budget while
// the budget gives nothing back (the receive budget) or the line of messages
// waiting for it does not move (the parse budget); then it is answered "AE"
// (the analyzer sends it again later). A message waiting for forward room goes
// to the offline queue once it has waited that long, or a third of it while
// messages wait for receive or parse room.
inline constexpr std::chrono::milliseconds kDefaultBudgetWait{30000};
// Replaces the wait (tests); returns the previous one.
std::chrono::milliseconds set_budget_wait(std::chrono::milliseconds wait);

// How long a large message being received (one that holds a share of the
// receive budget) may go without a byte from its sender; then it is dropped,
// its share given back and the connection closed.
inline constexpr std::chrono::milliseconds kDefaultReceiveLimit{30000};
// Replaces the limit (tests); returns the previous one.
std::chrono::milliseconds set_receive_limit(std::chrono::milliseconds limit);

// Memory that the receive buffers of large messages hold for all connections of
// the process together. A connection whose buffer holds more than kLargeReceive
// of a message takes a share of it that follows what has arrived: its buffer
// grows in steps (2 MiB, then doubling, up to the message limit and one read).
// A step is granted only when every message holding a share could still be
// read to its limit one after the other with what is free (the one closest to
// its limit first, each giving its share back when done), so the budget never
// runs out with all of them stuck; a step that must wait waits without reading
// (new messages wait behind it, in a line of their own, but the first of them
// is not passed without end). Once the message is read whole it keeps only its
// bytes and room for kLargeReceive more (what the analyzer sends while the
// message waits) until it is handed on: once it holds its forward share or its
// turn to be queued, its bytes are counted there and the share is given back.
// A sender that sends nothing for the receive limit while its message holds a
// share (more than kLargeReceive of it has arrived) loses the partial message
// and its connection.
inline constexpr std::size_t kLargeReceive = std::size_t{1} << 20;
inline constexpr std::size_t kDefaultReceiveBudget = std::size_t{256} << 20;
// Replaces the budget (tests, benchmarks); returns the previous one.
std::size_t set_receive_budget(std::size_t bytes);
std::size_t receive_budget();
// Bytes taken from the budget now, and the most taken at once since the last
// `reset_receive_memory_peak`.
std::size_t receive_memory_in_use();
std::size_t receive_memory_peak();
void reset_receive_memory_peak();

// Memory that messages being forwarded hold for all connections of the process
// together: each counts its received bytes and the copies its forward makes of
// them (the local backend's text and record, counted as 2 times its size; the
// cloud's text, JSON, frame and offline-queue copy, measured at about 5.5 times
// and counted as 6), taken before the first copy is made and given back once
// the backend has confirmed or queued the message. A message waits in line for
// its share (a message that needs more than the whole budget takes all of it
// once it is free); one that has waited for the budget wait (a third of it
// while messages wait for receive or parse room) goes to the offline
// queue instead (one such message at a time in the process, holding its text,
// taken over from its received bytes, and its queue line: at most 4 times its
// size) and is answered "AA" once its line is synced.
// 448 MiB forwards one message of the 64 MiB limit to the cloud at a time.
inline constexpr std::size_t kDefaultForwardBudget = std::size_t{448} << 20;
// Replaces the budget (tests, benchmarks); returns the previous one.
std::size_t set_forward_budget(std::size_t bytes);
std::size_t forward_budget();
// Bytes taken from the budget now, and the most taken at once since the last
// `reset_forward_memory_peak`.
std::size_t forward_memory_in_use();
std::size_t forward_memory_peak();
void reset_forward_memory_peak();

// One exchange. Success: the exchange ended in order, answered or not;
// HealthcheckClosed: the probe was answered; any other error comes from the
// stream, the framing of an answer, the backend, or the size guard (the
// connection is then marked to close).
boost::asio::awaitable<net::connection::Result<void>> parse_hl7_stream(
    net::connection::Connection& conn);

// Writes an acknowledgement with `code` and `text` that answers no parsed request
// (the fields copied from a request stay empty), framed for the endpoint's mode.
boost::asio::awaitable<net::connection::Result<void>> send_hl7_ack(
    net::connection::Connection& conn, std::string_view code, std::string_view text);

}  // namespace vorlent::parser::hl7
