// A minimal analyzer for end-to-end tests: sends one MLLP-framed HL7 message over a
// blocking file descriptor (TCP socket or PTY) and reads the framed reply; also the
// listening side for analyzers the connector dials.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vorlent::test {

// An HL7 result message with control id `control_id`, segments ended by CR.
std::string hl7_result_message(std::string_view control_id);

// "\x0b" + message + "\x1c\x0d".
std::string mllp_frame(std::string_view message);

// Connects to 127.0.0.1:`port`; -1 on failure.
int connect_loopback(unsigned short port, std::chrono::milliseconds limit = std::chrono::seconds(5));

// A listening socket on 127.0.0.1 with an ephemeral port (stored in `port`); -1 on failure.
int listen_loopback(unsigned short& port);

// Accepts one connection on `listener` within `limit`; -1 on time-out or failure.
int accept_within(int listener, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Writes all of `bytes`; false on failure.
bool write_all(int fd, std::string_view bytes);

// Reads until the bytes hold "\x1c\x0d" (the end of one MLLP block) or `limit` passes;
// what was read, or nothing on time-out or end of stream before a block.
std::optional<std::string> read_mllp_reply(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Reads what one read gives once bytes arrive within `limit`; nothing on time-out or end of stream.
std::optional<std::string> read_some(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace vorlent::test
