/*
 * Turns HL7 messages and texts into the bytes written for an endpoint's checksum mode, and reads
 * replies back. Mode None writes plain blocks or the text as it is; every other mode hands the
 * block content to mllp::frame or mllp::unframe.
 */
#include "parser/hl7/reply.hpp"

#include "protocol/ascii.hpp"
#include "protocol/hl7/mllp.hpp"

namespace vorlent::parser::hl7 {

namespace mllp = protocol::hl7::mllp;

boost::system::result<std::string, FrameError> llp_bytes(const Message& message, config::Checksum mode) {
  // A built message is analyzer text already (latin1_encode is the identity on
  // it): a plain block is written around it in place, the other modes frame
  // its text.
  if (mode == config::Checksum::None) {
    // The block starts as the single VT byte and the message text is appended behind it, so no
    // separate copy of the text is built.
    std::string block(1, mllp::kStart);
    message.append_hl7(block);
    block.append(mllp::kEnd);
    return block;
  }
  return mllp::frame(message.to_hl7(), mode);
}

boost::system::result<std::string, FrameError> reframe(std::string_view text, config::Checksum mode) {
  std::string bytes = protocol::ascii::latin1_encode(text);
  if (mode == config::Checksum::None) return bytes;
  // The content is the bytes strictly between the start and end markers of the first block;
  // anything before or after that block is left out of the result.
  const auto block = mllp::find_block(bytes);
  if (!block) return bytes;
  return mllp::frame(std::string_view(bytes).substr(block->start + 1, block->end - block->start - 1), mode);
}

boost::system::result<std::optional<Message>, UnframeError> parse_reply(std::string_view bytes,
                                                                        config::Checksum mode) {
  if (mode == config::Checksum::None) {
    // Mode None has no check to fail, so this branch never yields an UnframeError.
    auto parsed = Message::parse_llp(bytes);
    if (!parsed) return std::optional<Message>();
    return std::optional<Message>(std::move(*parsed));
  }
  const auto block = mllp::find_block(bytes);
  if (!block) return std::optional<Message>();
  auto payload = mllp::unframe(bytes.substr(block->start + 1, block->end - block->start - 1), mode);
  if (!payload) return payload.error();
  auto parsed = Message::parse(*payload);
  if (!parsed) return std::optional<Message>();
  return std::optional<Message>(std::move(*parsed));
}

std::vector<std::string> hl7_failure_response(const Message& query) {
  std::string block(1, mllp::kStart);
  Message::build_ack(query, "AE", std::nullopt).append_hl7(block);
  block += mllp::kEnd;
  return {std::move(block)};
}

}  // namespace vorlent::parser::hl7
