// A fake HTTPS object store for tests: TLS on 127.0.0.1 (ephemeral port, a thread per
// connection), with a certificate for 127.0.0.1 and localhost issued at run time by a test
// CA. Each request is recorded (method, target, headers, body) and answered with the next
// scripted answer, or, once the script is used up, as a store: a PUT keeps its body under
// its target (200), a GET serves what is kept there (404 when nothing is).
//
// The CA is made once per process. A client trusts it when OpenSSL's SSL_CERT_FILE names
// `ca_file()`: call `trust_test_ca()` before the first TLS connection of the test process,
// and put SSL_CERT_FILE=<ca_file()> into the environment of a started `vorlent`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorlent::testing {

class FakeHttps {
 public:
  // Which certificate the server shows.
  enum class Certificate {
    Trusted,    // issued by the test CA for 127.0.0.1, ::1 and localhost
    OtherHost,  // issued by the test CA for other.invalid only
    SelfSigned  // for 127.0.0.1 and localhost, signed by itself (no CA trusts it)
  };

  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> header_lines;  // as sent, in order
    std::map<std::string, std::string> headers;                     // names in lower case
    std::string body;
  };

  // The answer to one request.
  struct Answer {
    unsigned status = 200;
    std::string reason;  // empty: the standard phrase of the status
    std::string body;
    std::chrono::milliseconds delay{0};  // before the answer is sent
    std::chrono::milliseconds body_delay{0};  // between the answer's head and its body
    // No answer: the connection is held open until the fake stops.
    bool silent = false;
    // Answer as soon as the request head is in, before reading the body (a store that
    // refuses early; the rest of the body is then read and dropped).
    bool before_body = false;
    // Content-Length sent instead of the body's size; with a larger value the connection is
    // held open after the body (a stalled transfer), or closed when `close_short` is set.
    std::optional<std::uint64_t> declared_length;
    bool close_short = false;

    static Answer with(unsigned status, std::string body = {}) {
      Answer a;
      a.status = status;
      a.body = std::move(body);
      return a;
    }
    static Answer none() {
      Answer a;
      a.silent = true;
      return a;
    }
  };

  explicit FakeHttps(Certificate certificate = Certificate::Trusted);
  ~FakeHttps();
  FakeHttps(const FakeHttps&) = delete;
  FakeHttps& operator=(const FakeHttps&) = delete;

  // The PEM file of the test CA (made on first use; removed when the process ends).
  static const std::filesystem::path& ca_file();
  // setenv SSL_CERT_FILE=ca_file() for this process.
  static void trust_test_ca();

  std::uint16_t port() const { return port_; }
  // https://127.0.0.1:<port><path> and https://localhost:<port><path>
  std::string url(std::string_view path = "/") const;
  std::string localhost_url(std::string_view path = "/") const;

  // Answers for the next requests, in order; after them the store answers.
  void script(std::vector<Answer> answers);
  // Kept bytes served to a GET of `target` (a path with its query, as sent).
  void put_object(const std::string& target, std::string bytes);
  std::optional<std::string> object(const std::string& target) const;

  std::vector<Request> requests() const;
  // Waits until at least `n` requests (heads) arrived.
  bool wait_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Connections whose TLS handshake failed (a client that did not trust the certificate).
  int failed_handshakes() const;

 private:
  struct Tls;
  void serve();
  void handle(int fd);
  Answer next_answer(const Request& req);
  // Sleeps up to `d`; false when the fake stops meanwhile.
  bool pause(std::chrono::milliseconds d);
  void hold();

  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Answer> answers_;
  std::map<std::string, std::string> objects_;
  std::vector<Request> requests_;
  int failed_handshakes_ = 0;
  bool stopping_ = false;
  std::vector<int> open_fds_;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

}  // namespace vorlent::testing
