/*
 * Implements ProtocolError's constructors and renderings, ErrorChain's wrapping and report, and
 * debug_quoted. A table indexed by Kind supplies each variant's name and the display text of the
 * payload-free kinds. to_string, debug_string and causes switch over the kinds that carry a
 * payload and fall back to that table for all the others. ErrorChain::context and report turn any
 * error into the "Error: ... Caused by:" text.
 */
#include "error.hpp"

#include <fmt/format.h>

#include <cassert>

namespace vorlent {

namespace hl7 = protocol::hl7;

namespace {

struct KindInfo {
  std::string_view name;
  std::string_view text;  // display text of the payload-free kinds
};

// Indexed by Kind's underlying value, so the rows must follow the enum order exactly and number
// kKindCount. The payload-carrying kinds have empty text because to_string renders them from their
// payload and never reads it.
constexpr KindInfo kKinds[ProtocolError::kKindCount] = {
    {"ConnectionClosed", "connection closed by client or network"},
    {"HealthcheckClosed", "healthcheck connection closed"},
    {"Hl7Ihe25ValidationFailed", "HL7 IHE 2.5 cardinality and usage validation failed"},
    {"TimedOutReceivingMessage", "timed out receiving message"},
    {"NoResponseToSentFrame", "no response to sent frame"},
    {"ContentionDetected", "contention detected"},
    {"EnqReceivedInTransferPhase", "ENQ received in transfer phase"},
    {"EotReceivedInTransferPhase", "EOT received in transfer phase"},
    {"EotReceivedInEstablishmentPhase", "EOT received in establishment phase"},
    {"EotReceivedBeforeEstablishmentPhase", "EOT received before establishment phase"},
    {"NackReceivedInEstablishmentPhase", "NACK received in establishment phase"},
    {"NackReceivedBeforeEstablishmentPhase", "NACK received before establishment phase"},
    {"UnexpectedMessageReceived", "unexpected message received"},
    {"TerminationPhaseDetected", "termination phase detected"},
    {"GotoNextLoop", "goto next loop"},
    {"Hl7ResponseError", ""},
    {"Hl7Parse", ""},
    {"Hl7Frame", ""},
    {"Ws", ""},
    {"Io", ""},
    {"Bind", ""},
};

// No bounds check: the index comes from a Kind value, which stays below kKindCount.
const KindInfo& info(ProtocolError::Kind k) { return kKinds[static_cast<std::size_t>(k)]; }

// Rendering of an I/O error inside Io and Bind.
std::string io_debug(const boost::system::error_code& ec) {
  // Doubled braces print as literal braces, so code 13 gives "Os { code: 13, category: system,
  // message: "..." }" with the message quoted by debug_quoted.
  return fmt::format("Os {{ code: {}, category: {}, message: {} }}", ec.value(), ec.category().name(),
                     debug_quoted(ec.message()));
}

}  // namespace

ProtocolError::ProtocolError(Kind kind) : kind_(kind) {
  // The check relies on every payload-free kind preceding Hl7ResponseError in the enum. As an
  // assert, it is compiled out under NDEBUG.
  assert(static_cast<std::size_t>(kind) < static_cast<std::size_t>(Kind::Hl7ResponseError));
}

ProtocolError::ProtocolError(hl7::Hl7Error e) : kind_(Kind::Hl7Parse), hl7_(e) {}

ProtocolError::ProtocolError(hl7::FrameError e) : kind_(Kind::Hl7Frame), frame_(e) {}

ProtocolError::ProtocolError(boost::system::error_code ec) : kind_(Kind::Io), ec_(ec) {}

// Keeps the code and also the IoError's own text; to_string and debug_string then prefer that text
// over the code's message.
ProtocolError ProtocolError::io(const IoError& e) {
  ProtocolError out(e.code());
  out.text_ = e.text();
  return out;
}

ProtocolError ProtocolError::hl7_response_error(std::string text) {
  // The private WithPayload constructor sets the kind without the payload-free assert, which would
  // reject Hl7ResponseError, Ws and Bind.
  ProtocolError e{Kind::Hl7ResponseError, WithPayload{}};
  e.text_ = std::move(text);
  return e;
}

ProtocolError ProtocolError::ws(std::string text) {
  ProtocolError e{Kind::Ws, WithPayload{}};
  e.text_ = std::move(text);
  return e;
}

ProtocolError ProtocolError::bind(std::uint16_t port, boost::system::error_code source) {
  ProtocolError e{Kind::Bind, WithPayload{}};
  e.port_ = port;
  e.ec_ = source;
  return e;
}

std::string_view ProtocolError::kind_name(Kind k) { return info(k).name; }

std::string ProtocolError::to_string() const {
  switch (kind_) {
    case Kind::Hl7ResponseError: return "HL7 response error: " + text_;
    case Kind::Hl7Parse: return "HL7 parse error: " + hl7::to_string(hl7_);
    case Kind::Hl7Frame: return "HL7 framing error: " + frame_.to_string();
    case Kind::Ws: return "websocket error: " + text_;
    // An Io built by io() shows its own text, while one built from a bare error_code shows the
    // code's message.
    case Kind::Io: return text_.empty() ? ec_.message() : text_;
    case Kind::Bind: return fmt::format("could not bind port {}: {}", port_, ec_.message());
    // Every payload-free kind lands here and reads its fixed text from the table.
    default: return std::string{info(kind_).text};
  }
}

std::string ProtocolError::debug_string() const {
  const std::string_view name = info(kind_).name;
  switch (kind_) {
    case Kind::Hl7ResponseError:
    case Kind::Ws: return fmt::format("{}({})", name, debug_quoted(text_));
    case Kind::Hl7Parse: return fmt::format("{}({})", name, hl7::debug_string(hl7_));
    case Kind::Hl7Frame: return fmt::format("{}({})", name, frame_.debug_string());
    case Kind::Io:
      if (!text_.empty()) {
        // When it carries text, the result reads "Io(Custom { code: N, error: "..." })", with N
        // the code's value and the text quoted.
        return fmt::format("{}(Custom {{ code: {}, error: {} }})", name, ec_.value(), debug_quoted(text_));
      }
      return fmt::format("{}({})", name, io_debug(ec_));
    case Kind::Bind: return fmt::format("{} {{ port: {}, source: {} }}", name, port_, io_debug(ec_));
    default: return std::string{name};
  }
}

std::vector<std::string> ProtocolError::causes() const {
  switch (kind_) {
    case Kind::Hl7Parse: return {hl7::to_string(hl7_)};
    case Kind::Hl7Frame: return {frame_.to_string()};
    // Bind's cause is the OS error message, while its own text leads with the port. Hl7Parse and
    // Hl7Frame repeat their payload's text as the single cause.
    case Kind::Bind: return {ec_.message()};
    // Io is the I/O error itself; an error_code has no cause of its own.
    default: return {};
  }
}

// Pushes the old text ahead of the old causes. For example, {"a", ["b"]}.context("c") gives {"c",
// ["a", "b"]}, nearest cause first.
ErrorChain ErrorChain::context(std::string context_text) const {
  ErrorChain outer{std::move(context_text), {}};
  outer.causes.reserve(causes.size() + 1);
  outer.causes.push_back(text);
  outer.causes.insert(outer.causes.end(), causes.begin(), causes.end());
  return outer;
}

std::string ErrorChain::report() const {
  std::string out = "Error: " + text;
  if (causes.empty()) return out;
  // With two causes the output is "Error: c\n\nCaused by:\n    0: a\n    1: b".
  out += "\n\nCaused by:";
  if (causes.size() == 1) {
    // A single cause is indented four spaces and carries no number.
    out += "\n    " + causes.front();
  } else {
    // Numbered from 0, the number right-aligned in five columns.
    for (std::size_t i = 0; i < causes.size(); ++i) out += fmt::format("\n{:>5}: {}", i, causes[i]);
  }
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  // The reserve covers only the quotes and unescaped bytes; each escape grows the string further.
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char ch : text) {
    // The cast to unsigned char keeps bytes of 0x80 and above from comparing as negative, so UTF-8
    // sequences pass through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace vorlent
