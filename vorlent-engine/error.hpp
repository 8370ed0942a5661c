// The engine's one error for everything that happens on an instrument link:
// ASTM phase errors, HL7 reply/parse/framing/validation failures, WebSocket
// failures met while forwarding, I/O failures and listeners that cannot bind.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "io_error.hpp"
#include "protocol/hl7/errors.hpp"

namespace vorlent {

class ProtocolError {
 public:
  // The variants, in their fixed order. The first fifteen carry nothing.
  enum class Kind : std::uint8_t {
    ConnectionClosed,
    HealthcheckClosed,
    Hl7Ihe25ValidationFailed,
    TimedOutReceivingMessage,
    NoResponseToSentFrame,
    ContentionDetected,
    EnqReceivedInTransferPhase,
    EotReceivedInTransferPhase,
    EotReceivedInEstablishmentPhase,
    EotReceivedBeforeEstablishmentPhase,
    NackReceivedInEstablishmentPhase,
    NackReceivedBeforeEstablishmentPhase,
    UnexpectedMessageReceived,
    TerminationPhaseDetected,
    GotoNextLoop,
    Hl7ResponseError,  // text
    Hl7Parse,          // Hl7Error
    Hl7Frame,          // FrameError
    Ws,                // the WebSocket error's display text
    Io,                // I/O error
    Bind,              // port + I/O error
  };
  static constexpr std::size_t kKindCount = 21;

  // ConnectionClosed; lets boost::system::result<T, ProtocolError>::error() compile.
  ProtocolError() : ProtocolError(Kind::ConnectionClosed) {}
  // A variant without payload (ConnectionClosed ... GotoNextLoop). Passing a
  // payload-carrying kind is a programming error.
  ProtocolError(Kind kind);  // NOLINT(google-explicit-constructor)
  // Hl7Parse.
  ProtocolError(protocol::hl7::Hl7Error e);  // NOLINT(google-explicit-constructor)
  // Hl7Frame.
  ProtocolError(protocol::hl7::FrameError e);  // NOLINT(google-explicit-constructor)
  // Io.
  ProtocolError(boost::system::error_code ec);  // NOLINT(google-explicit-constructor)

  // Io with the I/O error's own text ("setsockopt TCP_NODELAY=1: ...").
  static ProtocolError io(const IoError& e);
  static ProtocolError hl7_response_error(std::string text);
  // Ws, holding the display text of the WebSocket error.
  static ProtocolError ws(std::string text);
  static ProtocolError bind(std::uint16_t port, boost::system::error_code source);

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }

  // Payload accessors; meaningful only for the kinds noted.
  const std::string& text() const { return text_; }                    // Hl7ResponseError, Ws, Io (when given)
  protocol::hl7::Hl7Error hl7_error() const { return hl7_; }            // Hl7Parse
  const protocol::hl7::FrameError& frame_error() const { return frame_; }  // Hl7Frame
  const boost::system::error_code& io_error() const { return ec_; }   // Io, Bind
  std::uint16_t port() const { return port_; }                          // Bind

  // Display text ("contention detected", "HL7 parse error: {}", ...).
  std::string to_string() const;
  // Diagnostic rendering: the variant's name, with its payload in parentheses
  // or braces ("ContentionDetected", "Ws(\"websocket disconnected\")",
  // "Bind { port: 2575, source: ... }").
  std::string debug_string() const;
  // Display texts of the chain of causes, nearest first. Io stands for the I/O
  // error itself, so the I/O error does not appear again as its own cause.
  std::vector<std::string> causes() const;

  // The variant's name ("ContentionDetected").
  static std::string_view kind_name(Kind k);

 private:
  struct WithPayload {};
  ProtocolError(Kind kind, WithPayload) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  protocol::hl7::Hl7Error hl7_ = protocol::hl7::Hl7Error::NoMsh;
  protocol::hl7::FrameError frame_{};
  boost::system::error_code ec_{};
  std::uint16_t port_ = 0;
};

// An error reduced to its display text and the display texts of its causes
// (nearest first), so that errors of any module can be wrapped with context and
// reported the same way.
struct ErrorChain {
  std::string text;
  std::vector<std::string> causes;

  // Any error type with to_string(), and causes() when it has one.
  template <class E>
  static ErrorChain of(const E& e) {
    if constexpr (requires { e.causes(); }) {
      return ErrorChain{e.to_string(), e.causes()};
    } else {
      return ErrorChain{e.to_string(), {}};
    }
  }

  // A new chain whose text is `context` and whose first cause is this error.
  ErrorChain context(std::string context_text) const;

  // What the process entry prints on standard error when it fails:
  // "Error: <text>", then, when there are causes, a blank line, "Caused by:"
  // and one indented line per cause (numbered when there are several).
  std::string report() const;
};

// `text` in double quotes with quotes, backslashes and control characters
// escaped (\", \\, \n, \r, \t, \0, \u{1b}); other bytes are kept as they are.
std::string debug_quoted(std::string_view text);

}  // namespace vorlent
