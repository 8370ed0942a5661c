// A fake ingest service for tests: plain HTTP/1.1 on 127.0.0.1 (ephemeral port, own thread),
// answering each POST with the next scripted status (or not at all) and recording what it got.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorlent::testing {

class FakeIngest {
 public:
  struct Request {
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  // The answer to one request: a status, silence (the connection is held open unanswered)
  // or a broken connection (reset once the request was read, without a word).
  struct Answer {
    unsigned status = 200;
    bool silent = false;
    bool broken = false;
    std::string headers;  // header lines added to the answer, each ended by CR LF
    static Answer with(unsigned status, std::string headers = {}) { return {status, false, false, std::move(headers)}; }
    static Answer none() { return {0, true, false, {}}; }
    static Answer reset() { return {0, false, true, {}}; }
  };

  FakeIngest();
  ~FakeIngest();
  FakeIngest(const FakeIngest&) = delete;
  FakeIngest& operator=(const FakeIngest&) = delete;

  std::uint16_t port() const { return port_; }
  // http://127.0.0.1:<port>/ingest/logs
  std::string url() const;

  // Answers for the next requests, in order; once they are used up every request gets 200.
  void script(std::vector<Answer> answers);

  // Keeps each connection for `requests` requests (answering "keep-alive"), then closes it
  // without a word, as a server does with an idle connection. 1 (the default): one request
  // per connection, answered with "Connection: close".
  void keep_connections_for(int requests);

  // Answers 413 to a request whose body is longer than this (without using a scripted answer).
  void limit_body(std::size_t bytes);

  // Reads request bodies no faster than this, as over a slow uplink (0: as fast as they
  // come). Its sockets then take little ahead of what it read, so a client sees the rate.
  void read_rate(std::size_t bytes_per_second);

  // Answers each request this long after its whole body arrived (the request counts as
  // taken then, whether the client still waits or not).
  void answer_delay(std::chrono::milliseconds delay);

  // Requests whose whole body arrived, in order.
  std::vector<Request> requests() const;
  int connections() const;
  // Waits until at least `n` requests arrived.
  bool wait_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  void serve();
  void handle(int fd);
  enum class Served { Answered, Held, Ended };
  Served handle_one(int fd);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Answer> answers_;
  std::vector<Request> requests_;
  std::vector<int> held_;  // silent connections, closed at the end
  int per_connection_ = 1;
  std::size_t read_rate_ = 0;
  std::chrono::milliseconds answer_delay_{0};
  std::size_t body_limit_ = SIZE_MAX;
  int connections_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vorlent::testing
