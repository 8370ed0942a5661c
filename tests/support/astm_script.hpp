// Pieces of ASTM analyzer scripts: control bytes, frames with their checksums,
// and a harness run of one protocol routine (a receive or a send loop) on a
// fresh connection.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "net/connection.hpp"
#include "protocol/astm.hpp"
#include "support/connection_harness.hpp"
#include "support/fake_analyzer.hpp"

namespace vorlent::test::astm {

inline const std::string ENQ = "\x05";
inline const std::string ACK = "\x06";
inline const std::string NAK = "\x15";
inline const std::string EOT = "\x04";

// The request id the routine's connection carries.
inline const std::string kRequestId = "5d6e7f80-91a2-4b3c-8d4e-5f60718293a4";

// STX, frame number (modulo 8), text, ETX or ETB, checksum, CR LF.
inline std::string frame(int number, const std::string& text, char end = '\x03') {
  std::string body = std::to_string(number % 8) + text + end;
  return "\x02" + body + protocol::astm::sum_mod_256_hex(body) + "\r\n";
}

// A frame whose checksum is off by one digit.
inline std::string corrupt(std::string framed) {
  char& digit = framed[framed.size() - 3];
  digit = digit == '0' ? '1' : '0';
  return framed;
}

using Routine = std::function<boost::asio::awaitable<void>(net::connection::Connection&)>;

// Plays `steps` while `routine` runs on the harness's fresh connection (with
// kRequestId as its request id). Gives the failed steps.
inline std::vector<std::string> play_routine(ConnectionHarness& harness, std::vector<AnalyzerStep> steps,
                                             Routine routine,
                                             std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  harness.runner = [routine = std::move(routine)](net::connection::Connection& conn,
                                                  rt::CancellationToken) -> boost::asio::awaitable<void> {
    conn.request_id = kRequestId;
    auto running = routine(conn);
    co_await std::move(running);
  };
  return harness.play(std::move(steps), limit);
}

}  // namespace vorlent::test::astm
