/*
 * Tests ProtocolError and ErrorChain. For ProtocolError it checks the display text from to_string,
 * the structured form from debug_string, the list of underlying error texts from causes, and the
 * kind test is. For ErrorChain it checks how a top message and its causes are joined into a
 * report, and it also checks how debug_quoted escapes text for debug output.
 */
#include <gtest/gtest.h>

#include <boost/system/error_code.hpp>

#include <cerrno>

#include <string>
#include <vector>

#include "error.hpp"

namespace {

using vorlent::ErrorChain;
using vorlent::ProtocolError;
using Kind = ProtocolError::Kind;
namespace hl7 = vorlent::protocol::hl7;

TEST(ProtocolError, PayloadFreeVariantsDisplayTheirTextAndNameWithoutCause) {
  struct Case { Kind kind; const char* text; const char* name; };
  const Case cases[] = {
      {Kind::ConnectionClosed, "connection closed by client or network", "ConnectionClosed"},
      {Kind::HealthcheckClosed, "healthcheck connection closed", "HealthcheckClosed"},
      {Kind::Hl7Ihe25ValidationFailed, "HL7 IHE 2.5 cardinality and usage validation failed",
       "Hl7Ihe25ValidationFailed"},
      {Kind::TimedOutReceivingMessage, "timed out receiving message", "TimedOutReceivingMessage"},
      {Kind::NoResponseToSentFrame, "no response to sent frame", "NoResponseToSentFrame"},
      {Kind::ContentionDetected, "contention detected", "ContentionDetected"},
      {Kind::EnqReceivedInTransferPhase, "ENQ received in transfer phase", "EnqReceivedInTransferPhase"},
      {Kind::EotReceivedInTransferPhase, "EOT received in transfer phase", "EotReceivedInTransferPhase"},
      {Kind::EotReceivedInEstablishmentPhase, "EOT received in establishment phase",
       "EotReceivedInEstablishmentPhase"},
      {Kind::EotReceivedBeforeEstablishmentPhase, "EOT received before establishment phase",
       "EotReceivedBeforeEstablishmentPhase"},
      {Kind::NackReceivedInEstablishmentPhase, "NACK received in establishment phase",
       "NackReceivedInEstablishmentPhase"},
      {Kind::NackReceivedBeforeEstablishmentPhase, "NACK received before establishment phase",
       "NackReceivedBeforeEstablishmentPhase"},
      {Kind::UnexpectedMessageReceived, "unexpected message received", "UnexpectedMessageReceived"},
      {Kind::TerminationPhaseDetected, "termination phase detected", "TerminationPhaseDetected"},
      {Kind::GotoNextLoop, "goto next loop", "GotoNextLoop"},
  };
  // The size check pins the table at fifteen rows, so removing a row fails the test.
  ASSERT_EQ(std::size(cases), 15u);
  for (const auto& c : cases) {
    const ProtocolError e{c.kind};
    EXPECT_EQ(e.to_string(), c.text);
    EXPECT_EQ(e.debug_string(), c.name);
    // A kind without a payload has no underlying error, so its cause list is empty.
    EXPECT_TRUE(e.causes().empty()) << c.name;
    EXPECT_TRUE(e.is(c.kind));
  }
}

TEST(ProtocolError, PayloadVariantsDisplayRenderAndChainTheirCause) {
  const auto refused = boost::system::error_code(ECONNREFUSED, boost::system::system_category());
  const auto in_use = boost::system::error_code(EADDRINUSE, boost::system::system_category());
  struct Case {
    // The table rows build ProtocolError both from its factories and implicitly from
    // hl7::Hl7Error, hl7::FrameError and boost::system::error_code.
    ProtocolError error;
    Kind kind;
    std::string text;
    std::string debug;
    std::vector<std::string> causes;
  };
  // Text payloads from hl7_response_error and ws have no cause, and their debug form quotes the
  // text with escapes such as \" and \r. A parse or frame error adds a prefix and lists its inner
  // text as the one cause. Bind puts the port into both forms and lists the OS message as its
  // cause.
  const std::vector<Case> cases = {
      {ProtocolError::hl7_response_error("AE \"bad\"\r"), Kind::Hl7ResponseError,
       "HL7 response error: AE \"bad\"\r", R"(Hl7ResponseError("AE \"bad\"\r"))", {}},
      {hl7::Hl7Error::NoMsh, Kind::Hl7Parse, "HL7 parse error: No MSH segment present in message",
       "Hl7Parse(NoMsh)", {"No MSH segment present in message"}},
      {hl7::Hl7Error::InvalidLlp, Kind::Hl7Parse,
       "HL7 parse error: Invalid LLP message, header and trailer were expected", "Hl7Parse(InvalidLlp)",
       {"Invalid LLP message, header and trailer were expected"}},
      {hl7::FrameError{100000, 99999}, Kind::Hl7Frame,
       "HL7 framing error: " + hl7::FrameError{100000, 99999}.to_string(),
       "Hl7Frame(BlockTooLong { len: 100000, max: 99999 })", {hl7::FrameError{100000, 99999}.to_string()}},
      {ProtocolError::ws("websocket disconnected"), Kind::Ws, "websocket error: websocket disconnected",
       R"(Ws("websocket disconnected"))", {}},
      // Io is the I/O error itself: same text, and the error is not repeated as its cause.
      {refused, Kind::Io, refused.message(),
       "Io(Os { code: " + std::to_string(refused.value()) + ", category: system, message: \"" +
           refused.message() + "\" })",
       {}},
      {ProtocolError::bind(0, in_use), Kind::Bind, "could not bind port 0: " + in_use.message(),
       "Bind { port: 0, source: Os { code: " + std::to_string(in_use.value()) + ", category: system, message: \"" +
           in_use.message() + "\" } }",
       {in_use.message()}},
      {ProtocolError::bind(2575, in_use), Kind::Bind, "could not bind port 2575: " + in_use.message(),
       "Bind { port: 2575, source: Os { code: " + std::to_string(in_use.value()) +
           ", category: system, message: \"" + in_use.message() + "\" } }",
       {in_use.message()}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.error.is(c.kind)) << c.text;
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    EXPECT_EQ(c.error.causes(), c.causes) << c.text;
  }
}

// After the move, b keeps the payload: text() returns the bare payload, and to_string adds the
// "websocket error: " prefix.
TEST(ProtocolError, MovesKeepThePayload) {
  ProtocolError a = ProtocolError::ws("websocket connect error: refused");
  ProtocolError b = std::move(a);
  EXPECT_EQ(b.to_string(), "websocket error: websocket connect error: refused");
  EXPECT_EQ(b.text(), "websocket connect error: refused");
}

TEST(ErrorChain, ReportsTextAndCausesAndWrapsWithContext) {
  const auto in_use = boost::system::error_code(EADDRINUSE, boost::system::system_category());
  const ProtocolError bind = ProtocolError::bind(2575, in_use);

  EXPECT_EQ(ErrorChain::of(ProtocolError{Kind::ContentionDetected}).report(), "Error: contention detected");
  // A single cause is printed after a blank line and "Caused by:", indented four spaces without a
  // number.
  EXPECT_EQ(ErrorChain::of(bind).report(),
            "Error: could not bind port 2575: " + in_use.message() + "\n\nCaused by:\n    " + in_use.message());

  // context makes the given text the message and pushes the old message to the front of the
  // causes, so two causes follow, numbered from 0.
  const ErrorChain wrapped = ErrorChain::of(bind).context("supervisor error: could not bind port 2575");
  EXPECT_EQ(wrapped.causes, (std::vector<std::string>{bind.to_string(), in_use.message()}));
  EXPECT_EQ(wrapped.report(), "Error: supervisor error: could not bind port 2575\n\nCaused by:\n    0: " +
                                  bind.to_string() + "\n    1: " + in_use.message());

  // Numbers keep a five-column field: the eleventh cause reads "   10: ".
  ErrorChain deep{"outer", {}};
  // Eleven causes make index 10 the first with two digits, which shows the numbers are
  // right-aligned.
  for (int i = 0; i < 11; ++i) deep.causes.push_back("c" + std::to_string(i));
  const std::string report = deep.report();
  EXPECT_NE(report.find("\n    9: c9\n   10: c10"), std::string::npos) << report;
}

TEST(DebugQuoted, EscapesQuotesBackslashesAndControlCharacters) {
  struct Case { std::string in; std::string out; };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\r\n\t", R"("\r\n\t")"},
      {std::string{"\0\x1b\x7f", 3}, R"("\0\u{1b}\u{7f}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(vorlent::debug_quoted(c.in), c.out);
}

}  // namespace
