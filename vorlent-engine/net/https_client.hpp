// Bulk-data transfers with the storage the cloud names: a PUT of a file streamed
// from disk and a GET streamed to a file, both over verified TLS only (system
// trust store, SNI, host-name check). Everything Beast and OpenSSL of these
// transfers stays in https_client.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rt/cancel.hpp"

namespace vorlent::net::https {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Limits {
  // Name lookup, TCP connect and TLS handshake together.
  std::chrono::steady_clock::duration connect = std::chrono::seconds(10);
  // The whole exchange, connect included; nothing: no limit.
  std::optional<std::chrono::steady_clock::duration> total;
  // From the start until the answer's head is in (connect and request included); the body
  // is then bounded by `total` alone. Nothing: no limit of its own.
  std::optional<std::chrono::steady_clock::duration> head;
  // GET: largest body written to the file; a longer one fails the transfer.
  std::uint64_t max_body_bytes = UINT64_MAX;
  // Bytes of a non-2xx answer's body that are kept in `Answer::body`.
  std::size_t kept_error_body = 64 * 1024;
};

// What the server answered. For a GET with a 2xx status the body went to the
// file and `body` is empty; otherwise `body` holds the first `kept_error_body`
// bytes of a non-2xx answer's body (a 2xx answer to a PUT: empty).
struct Answer {
  unsigned status = 0;
  // The reason phrase as sent ("Forbidden"); the standard phrase when the server
  // sent none; empty for a status without one.
  std::string reason;
  std::string body;
  std::uint64_t body_bytes = 0;  // bytes written to the file (GET, 2xx)
};

// Why a transfer came to no answer (or, for a GET, to no whole body).
enum class Failure {
  None,
  Refused,    // refused before any connection: bad URL, not https, a bad header
  Connect,    // name lookup, TCP connect or TLS handshake (an untrusted certificate)
  TimedOut,   // the connect, head or total limit passed
  Cancelled,  // the token was cancelled
  Transfer,   // the request or the answer broke off
  TooLarge,   // GET: the body is larger than max_body_bytes
  File,       // the file could not be read (PUT) or written (GET)
};

// Either the answer, or why no answer came: the client's error text (bad URL,
// not https, header name or value holding CR or LF, name lookup, connect, TLS,
// time limit, cancelled, body too large, file error). Texts never quote the URL
// beyond its host and port, nor a header value (a signed URL is a credential).
struct Outcome {
  std::optional<std::string> error;
  Answer answer;
  Failure failure = Failure::None;
  bool ok() const { return !error; }
};

// PUT `url` with Content-Length (the file's size), then `headers` as given, and
// the file's bytes read in 4096-byte chunks while they are sent. A header
// Transfer-Encoding, or a Content-Length other than the file's size, is refused;
// a Host header replaces the URL's.
boost::asio::awaitable<Outcome> put_file(std::string url, Headers headers, std::filesystem::path file, Limits limits,
                                         rt::CancellationToken cancel);

// GET `url` with `headers`; a 2xx body is streamed into `file` (created 0600 or
// truncated). Afterwards `file` exists only when the outcome is ok with a 2xx
// status and holds the whole body; otherwise it is removed.
boost::asio::awaitable<Outcome> get_to_file(std::string url, Headers headers, std::filesystem::path file,
                                            Limits limits, rt::CancellationToken cancel);

}  // namespace vorlent::net::https
