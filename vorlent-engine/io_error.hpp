// An I/O failure: the system error (its kind) and the text shown for it.
#pragma once

#include <boost/system/error_code.hpp>

#include <string>
#include <utility>

namespace vorlent {

class IoError {
 public:
  IoError() = default;
  // The system error with its own text.
  explicit IoError(boost::system::error_code code) : code_(code), text_(code.message()) {}
  // The system error's kind with a text of the caller's ("setsockopt TCP_NODELAY=1: ...").
  IoError(boost::system::error_code code, std::string text)
      : code_(code), text_(std::move(text)) {}

  const boost::system::error_code& code() const { return code_; }
  const std::string& text() const { return text_; }
  std::string to_string() const { return text_; }

 private:
  boost::system::error_code code_;
  std::string text_;
};

}  // namespace vorlent
