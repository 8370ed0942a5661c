// ASTM E1381 low-level frames: finding complete frames in a receive buffer,
// checking a frame's checksum and number, cutting out one ENQ ... EOT
// transmission and turning it into E1394 record text.
//
// A frame is STX, a frame number digit, text, ETB (intermediate) or ETX (last),
// two hexadecimal checksum characters, CR LF. All functions work on analyzer
// text (one byte per character) and are pure; results never point into the input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlent::protocol::astm {

inline constexpr char STX = '\x02';
inline constexpr char ETX = '\x03';
inline constexpr char EOT = '\x04';
inline constexpr char ENQ = '\x05';
inline constexpr char ACK = '\x06';
inline constexpr char LF = '\x0a';
inline constexpr char CR = '\x0d';
inline constexpr char NAK = '\x15';
inline constexpr char ETB = '\x17';

// Outcome of a frame checksum check.
struct ChecksumCheck {
  std::string computed;  // two upper-case hexadecimal digits computed here
  std::string received;  // the two checksum characters of the frame
  bool valid = false;    // computed and received agree

  bool operator==(const ChecksumCheck&) const = default;
};

// Two upper-case hexadecimal digits of the byte sum of `bytes` modulo 256.
std::string sum_mod_256_hex(std::string_view bytes);

// True for 0-9, A-F, a-f.
constexpr bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Every complete frame of `text`, in order and without overlap, each from its STX
// through its CR LF. A complete frame is STX, at least one character, then the
// first ETX or ETB that is followed by two hexadecimal digits and CR LF. Text
// between or after complete frames (a frame still arriving) is not returned.
std::vector<std::string> extract_complete_frames(std::string_view text);

// Where the first complete frame at or after `from` lies (as `extract_complete_frames` finds
// them), without copying it: its first character and its size.
struct FrameSpan {
  std::size_t begin = 0;
  std::size_t size = 0;
};
std::optional<FrameSpan> next_complete_frame(std::string_view text, std::size_t from);

// Checks the checksum of the first "STX, at least one character, ETX or ETB, two
// hexadecimal digits" in `frame`; nothing when there is none. The sum runs over
// the bytes after STX up to and including the terminator; `include_stx` adds the
// STX, `include_etx` = false leaves the terminator out. The received digits are
// compared ignoring ASCII case.
std::optional<ChecksumCheck> validate_frame_checksum(std::string_view frame, bool include_stx,
                                                     bool include_etx);

// Frame number of a frame: nothing when it does not start with STX or has nothing
// after the STX; else the digit's value when the second character is 0-9, and 0
// for any other character.
std::optional<std::uint32_t> extract_frame_sequence(std::string_view frame);

// The first transmission of `text`: ENQ, at least one character, the first EOT
// after that. With `inner` false the whole transmission including ENQ and EOT,
// with `inner` true only what lies between them. Nothing when there is none.
std::optional<std::string> extract_first_llp_segment(std::string_view text, bool inner);

// The body of one frame: after STX and an optional frame digit, up to its first ETB or ETX
// (to its end without one). `last` when that terminator is ETX (the frame ends a message's
// text, or a record). Empty without an STX.
struct FrameBody {
  std::string_view text;
  bool last = false;
};
FrameBody frame_body(std::string_view frame);

// Where messages end in the record text of a transmission, a frame body at a time: a message
// ends where its terminator record ("L" first, after leading white space) ends: at the CR
// that ends it or, when it is still open there, at the end of an ETX frame's body.
class MessageEnds {
 public:
  // The offset in `body` just past the next end at or after `from`, with the state brought
  // forward to it; nothing when no message ends in the rest of `body` (the state is then
  // brought forward past it). `last`: the body is an ETX frame's.
  std::optional<std::size_t> next_end(std::string_view body, std::size_t from, bool last);
  // Forgets a record left open (a new transmission).
  void reset() { *this = MessageEnds(); }

 private:
  bool at_record_start_ = true;
  bool in_terminator_ = false;
};

// The record text `to_astm` makes of a transmission, built a frame at a time as the frames
// arrive (one copy of the message, however many frames it has).
class RecordText {
 public:
  // Adds the body of one frame (after STX and an optional frame digit, up to its first ETB
  // or ETX; to its end without one).
  void add_frame(std::string_view frame);
  // Adds a piece of frame body (`frame_body`): records may begin and end anywhere in it.
  void add_text(std::string_view body) { add_body(body); }
  // Adds the bodies of the frames found in `text` as `to_astm` finds them (each STX, an
  // optional digit, up to the next ETB or ETX; nothing after an STX without one).
  void add_frames_in(std::string_view text);
  const std::string& text() const { return out_; }
  std::size_t size() const { return out_.size(); }
  // Reserves room for `bytes` of text (its pages are used only as text is added).
  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  // The text; the builder starts again empty.
  std::string take();

  // Where the builder stands, to go back to (a frame added and then refused).
  struct Mark {
    std::size_t size = 0;
    bool at_start = true;
    bool leading = false;
    bool first = true;
  };
  Mark mark() const { return Mark{out_.size(), at_start_, leading_, first_}; }
  void back_to(const Mark& mark);

 private:
  void add_body(std::string_view body);
  std::string out_;
  bool at_start_ = true;   // the next character begins a record
  bool leading_ = false;   // within a record's leading white space
  bool first_ = true;      // no record written yet
};

// Record text of the first transmission in `text`: the frame bodies (after STX and
// an optional frame digit, up to ETB or ETX) joined without separator, split into
// records at CR, empty records dropped, leading white space removed from each,
// joined again with CR (no CR after the last). Empty when there is no transmission.
std::string to_astm(std::string_view text);

}  // namespace vorlent::protocol::astm
