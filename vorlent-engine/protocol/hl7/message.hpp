// One HL7 v2 message: its segments in order, header first, and its separators.
#pragma once

#include <boost/system/result.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/hl7/errors.hpp"
#include "protocol/hl7/model.hpp"

namespace vorlent::protocol::hl7 {

// Memory that parsing holds for all messages of the process together: their
// copies of the received bytes, their row tables and line bookkeeping. 768 MiB
// takes any real message up to the 64 MiB message limit (an ORU of 64 MiB
// needs about 520 MiB); only messages made mostly of separators or of lines of
// a few bytes need more at that size.
inline constexpr std::size_t kDefaultParseBudget = std::size_t{768} << 20;
// Replaces the budget (tests, benchmarks); returns the previous one.
std::size_t set_parse_budget(std::size_t bytes);
std::size_t parse_budget();
// Bytes taken from the budget now, and the most taken at once since the last
// `reset_parse_memory_peak`.
std::size_t parse_memory_in_use();
std::size_t parse_memory_peak();
void reset_parse_memory_peak();

class Message {
 public:
  std::vector<Segment> segments;
  std::string segment_terminator = "\r";
  SeparatorChars separators;

  // A new message: only the header MSH|^~\& with the default separators.
  static Message create();

  // Parses the text of an unframed block: segments end at CR (LF is data), empty
  // lines and batch envelope lines (FHS, BHS, BTS, FTS) are dropped, the first
  // line beginning "MSH" is the header and comes first. NoMsh without one.
  // The message keeps one copy of `text` and one table of entries for all of
  // its segments; the segments read their rows of that table and their texts
  // view that copy.
  //
  // What a parse allocates (the copy, the row table, the segment list and the
  // line index) is taken from the process's parse budget (`set_parse_budget`)
  // before it is allocated, and held until the message, its copies and the
  // replies built from it are gone. A message that needs more than the whole
  // budget is refused with TooLarge; one that does not fit what other messages
  // leave of it now is refused with Busy, and `*need` (when given) gets what it
  // needs of the budget, to wait until that much is free and parse again.
  // A row (32 bytes) is made per text and per position present without text;
  // a line costs about 120 bytes besides its rows: a dense ORU about 7 bytes a
  // received byte, a PID line full of components about 10, one "NTE|1" a line
  // about 28, a base64 document almost nothing.
  static boost::system::result<Message, Hl7Error> parse(std::string_view text, std::size_t* need = nullptr);

  // A message of the header of `text` alone (its first line beginning "MSH",
  // at most its first kHeaderBytes bytes), read outside the parse budget: what
  // an answer to a message that cannot be read whole copies from it. A new
  // message (`create`) when there is no such line.
  static Message header_of(std::string_view text);
  static constexpr std::size_t kHeaderBytes = 8192;

  // Parses the first VT ... FS CR block of `text`; a missing VT is put in front
  // and a missing FS CR appended first, so a bare message is accepted.
  // InvalidLlp when no block with content is found.
  static boost::system::result<Message, Hl7Error> parse_llp(std::string_view text);

  // The first block: VT, then the shortest non-empty run, then FS CR. Gives the
  // run between them when `content_only`, otherwise the whole block.
  static std::optional<std::string_view> extract_first_llp_segment(std::string_view text, bool content_only);

  // Every segment written with the message's separators, each followed by CR.
  std::string to_hl7() const;
  // The same text appended to `out`.
  void append_hl7(std::string& out) const;

  // The received text, when it is exactly what to_hl7() writes: for a parsed
  // message whose text had the header first, every segment ending in CR and
  // nothing to drop or trim, while its segments still read the rows the parse
  // gave them. Nullopt otherwise (to_hl7() then writes the text anew).
  std::optional<std::string_view> received_hl7() const;

  // The first segment whose name equals `name` upper-cased; null when none.
  const Segment* segment(std::string_view name) const;
  Segment* segment(std::string_view name);
  // The same search; a new segment of that name is appended when none matches.
  Segment& segment_mut_or_add(std::string_view name);

  // MSH-12 (first component), or "2.5.1" when missing or empty.
  std::string hl7_version() const;
  // MSH-9 message code is "ACK".
  bool is_ack() const;
  // MSH-9 message code is "QBP" (a query answered through the cloud).
  bool bidirectional_enabled() const;
  // An ERR segment, or an MSA whose MSA-1 is neither "AA" nor "CA".
  bool has_error() const;
  // When has_error: the ERR segment (else the MSA segment) as HL7 text.
  std::optional<std::string> error_message() const;

  // The connector's reply to `request`: an ACK, or for a query (MSH-9 code QBP)
  // an RSP^K11 query response or error reply. `code` goes to MSA-1 unchanged.
  static Message build_ack(const Message& request, std::string_view code,
                           std::optional<std::string_view> error_text);

  // Whether the segment sequence fits the usage and cardinality table of the
  // message type (QBP, RSP, ACK, ORL, OML, OUL); other types pass.
  bool valid_structure_and_cardinality() const;

  friend bool operator==(const Message& a, const Message& b) {
    return a.segments == b.segments && a.segment_terminator == b.segment_terminator &&
           a.separators == b.separators;
  }

 private:
  struct Kept;
  // The received bytes and the table the parsed segments read (shared by copies
  // of the message and by replies built from it, whose copied texts view them).
  std::shared_ptr<const Kept> kept_;
};

}  // namespace vorlent::protocol::hl7
