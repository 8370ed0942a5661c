/*
 * Rebuilds an outgoing ASTM message as one ENQ, its complete frames and one EOT, so control bytes
 * the sender added are not doubled.
 */
#include "parser/astm/helpers.hpp"

#include "protocol/astm.hpp"

namespace vorlent::parser::astm {

namespace frames = vorlent::protocol::astm;

std::vector<std::string> astm_normalize_send(const std::vector<std::string>& texts) {
  std::string joined;
  for (const auto& t : texts) joined += t;
  auto found = frames::extract_complete_frames(joined);
  // Without any complete frame, the texts go out exactly as given.
  if (found.empty()) return texts;
  std::vector<std::string> out;
  // Two extra slots: the ENQ and the EOT.
  out.reserve(found.size() + 2);
  out.emplace_back(1, frames::ENQ);
  for (auto& f : found) out.push_back(std::move(f));
  out.emplace_back(1, frames::EOT);
  return out;
}

}  // namespace vorlent::parser::astm
