// MLLP/HLLP block codec and the reply helpers on arbitrary bytes. The first byte
// chooses the checksum mode; the rest is the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "parser/hl7/reply.hpp"
#include "protocol/hl7/mllp.hpp"

using vorlent::config::Checksum;
namespace mllp = vorlent::protocol::hl7::mllp;
namespace reply = vorlent::parser::hl7;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Checksum mode = static_cast<Checksum>(data[0] % 3);
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  // Unframing never reads outside the content, and a payload is a part of it.
  if (auto payload = mllp::unframe(bytes, mode)) {
    if (payload->data() < bytes.data() || payload->data() + payload->size() > bytes.data() + bytes.size()) std::abort();
  } else if (payload.error().to_string().empty()) {
    std::abort();
  }

  // What is framed unframes to the same payload.
  if (auto block = mllp::frame(bytes, mode)) {
    if (block->size() < 3 || block->front() != mllp::kStart || block->substr(block->size() - 2) != mllp::kEnd) {
      std::abort();
    }
    auto back = mllp::unframe(std::string_view(*block).substr(1, block->size() - 3), mode);
    if (!back || *back != bytes) std::abort();
  } else if (mode != Checksum::Hllp || bytes.size() <= 99994) {
    std::abort();
  }

  (void)reply::parse_reply(bytes, mode);
  if (auto out = reply::reframe(bytes, mode)) {
    (void)reply::parse_reply(*out, mode);
  }
  return 0;
}
