// The process's HTTP client. Bulk-data transfers with the storage the cloud names: a PUT of
// a file streamed from disk and a GET streamed to a file, both over verified TLS only (system
// trust store, SNI, host-name check). And the log shipper's POSTs (`Poster`), over verified
// TLS or, where the target says so, plain HTTP, on a kept connection. Everything Beast and
// OpenSSL of HTTP requests stays in https_client.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_target.hpp"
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

// Where a POST goes: the URL's parts, and whether the connection is TLS (verified as for the
// transfers above) or plain HTTP.
struct PostTarget : net::HttpTarget {
  bool tls = true;
};

// Time limits of one POST. The request and its answer have limits of their own: a slow
// uplink and a service slow to answer are told apart, and a body the service may already
// have taken is not reported as one that never arrived.
struct PostLimits {
  std::chrono::steady_clock::duration connect = std::chrono::seconds(5);  // resolve, connect, TLS
  // From the first byte written until the server's side acknowledged the whole request.
  std::chrono::steady_clock::duration send = std::chrono::seconds(5);
  // From then until the whole answer arrived.
  std::chrono::steady_clock::duration answer = std::chrono::seconds(5);
};

// What one POST came to.
struct PostOutcome {
  enum class Kind {
    Status,         // the server answered: `status` and `reason`
    ConnectFailed,  // no connection could be made (resolve, TCP, TLS, or its time limit)
    Failed,         // anything else: a time limit, a failure after connecting
    Refused,        // not sent at all: a header name or value a request cannot carry
  };
  Kind kind = Kind::Failed;
  unsigned status = 0;
  std::string reason;  // the standard phrase of the status, else the one the server sent
  std::string error;   // ConnectFailed / Failed / Refused: what went wrong; names the host and port at most
  bool timed_out = false;  // Failed: the send or the answer limit ran out
  // The server's side acknowledged every byte of the request: the service may hold the body
  // even when no answer came. A request stopped before that is cut off with a reset, so its
  // body never arrives whole.
  bool body_sent = false;
  // Bytes of the request the server's side acknowledged, and how long that took (from the
  // first byte written until the whole request, or until the send limit ran out).
  std::uint64_t bytes_sent = 0;
  std::chrono::steady_clock::duration send_time{};
  // Status: from the whole request until the answer's head.
  std::chrono::steady_clock::duration answer_time{};
  // Status: how long the server asked the client to wait (its Retry-After header), when it did.
  std::optional<std::chrono::seconds> retry_after;
};

// The wait a Retry-After header value asks for at `now`: delta-seconds or an HTTP date
// (a date in the past: no wait). Nothing when the value is neither.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now);

// POSTs whose answer's status is all the caller reads. A request goes over the idle connection
// when one to the same scheme, host and port is kept (for at most 30 s), else over a new one;
// a kept connection the server closed meanwhile is replaced once. One post at a time: the
// caller runs them on one strand.
class Poster {
 public:
  Poster();
  ~Poster();
  Poster(const Poster&) = delete;
  Poster& operator=(const Poster&) = delete;

  // POSTs `body` to `target` with Host, then `headers` as given, and Content-Length. The
  // answer's body is read (up to 64 KiB) only to keep the connection.
  boost::asio::awaitable<PostOutcome> post(PostTarget target, Headers headers, std::string body, PostLimits limits);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vorlent::net::https
