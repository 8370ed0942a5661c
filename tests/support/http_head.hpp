// The head of an HTTP/1.1 request as the fake servers of the tests read it.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vorlent::testing {

struct RequestHead {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> lines;  // as sent, in order
  std::map<std::string, std::string> headers;             // names in lower case
  std::uint64_t content_length = 0;
};

// `data` holds the head up to `head_end`, where "\r\n\r\n" begins.
inline RequestHead parse_request_head(const std::string& data, std::size_t head_end) {
  RequestHead head;
  const std::size_t line_end = data.find("\r\n");
  const std::string request_line = data.substr(0, line_end);
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.find(' ', sp1 + 1);
  head.method = request_line.substr(0, sp1);
  head.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  for (std::size_t at = line_end + 2; at < head_end;) {
    const auto end = data.find("\r\n", at);
    const std::string line = data.substr(at, end - at);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      head.lines.emplace_back(name, value);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      head.headers[name] = value;
    }
    at = end + 2;
  }
  if (auto it = head.headers.find("content-length"); it != head.headers.end()) {
    head.content_length = std::strtoull(it->second.c_str(), nullptr, 10);
  }
  return head;
}

}  // namespace vorlent::testing
