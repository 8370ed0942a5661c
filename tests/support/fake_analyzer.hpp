// A scripted fake analyzer: a table of steps played against the connector over a
// connected stream (loopback TCP or a socket pair). Each step sends bytes,
// expects bytes (exactly, or an HL7 acknowledgement with a code), expects silence
// for a while, expects the connector to close, runs an action, or closes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlent::test {

struct AnalyzerStep {
  enum class Kind { Send, Expect, ExpectAck, ExpectSilence, ExpectClosed, Action, Close, Pause, Until };
  Kind kind = Kind::Send;
  std::string bytes;  // Send, Expect; ExpectAck: the code
  std::string text;   // ExpectAck: a text the acknowledgement must contain
  std::chrono::milliseconds wait{0};
  std::function<void()> action;
  std::function<bool()> ready;  // Until
};

AnalyzerStep send(std::string bytes);
// Exactly these bytes next (LF included when the connector sends one).
AnalyzerStep expect(std::string bytes);
// One MLLP block next (VT ... FS CR) whose MSA-1 is `code` and which contains `text`.
AnalyzerStep expect_ack(std::string code, std::string text = {});
// Nothing at all for `ms`.
AnalyzerStep expect_silence(std::chrono::milliseconds ms);
// The connector closes the stream (any bytes before are a failure).
AnalyzerStep expect_closed();
AnalyzerStep act(std::function<void()> action);
AnalyzerStep pause(std::chrono::milliseconds ms);
// Waits (at most the script's limit) until `ready` is true, looking every 10 ms.
AnalyzerStep until(std::function<bool()> ready);
AnalyzerStep close_stream();

// Plays `steps` on `socket`; each expectation waits at most `limit`. Gives one text
// per failed step ("step 3: expected ..."); empty when the script passed.
boost::asio::awaitable<std::vector<std::string>> play(boost::asio::ip::tcp::socket& socket,
                                                      std::vector<AnalyzerStep> steps,
                                                      std::chrono::milliseconds limit);

// Control bytes spelled out for failure messages ("<VT>MSH|...<FS><CR>").
std::string visible(std::string_view bytes);

// An HL7 message as an analyzer frames it: VT, segments joined by CR, CR, FS CR.
std::string mllp_block(const std::vector<std::string>& segments);

}  // namespace vorlent::test
