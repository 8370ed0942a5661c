/*
 * Runs a plain-HTTP ingest endpoint on a loopback port. One thread accepts connections and handles
 * them one at a time: it reads each request head and its Content-Length body, records the request,
 * and answers from a scripted queue or with 200. Settings (body limit, read pacing, answer delay,
 * requests per connection) are guarded by mutex_ and read by the serving thread when each
 * connection or request starts. A silent answer leaves its socket open in held_ until the
 * destructor closes it, and changed_ wakes wait_requests whenever a request is recorded.
 */
#include "support/fake_ingest.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/http_head.hpp"

namespace vorlent::testing {

namespace {

// Reads until `pred(data)` holds, the peer closes, or 5 s pass.
template <class Pred>
bool read_until(int fd, std::string& data, Pred pred) {
  // Each poll waits at most 5 s, so a stalled client ends the read with false instead of blocking
  // the serving thread.
  char buf[4096];
  while (!pred(data)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

FakeIngest::FakeIngest() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("fake ingest: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// Shutting down the listener wakes the poll; serve sees stopping_ within one 100 ms round and
// returns before the join completes.
FakeIngest::~FakeIngest() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
  for (int fd : held_) ::close(fd);
}

std::string FakeIngest::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ingest/logs"; }

void FakeIngest::script(std::vector<Answer> answers) {
  std::lock_guard lock(mutex_);
  answers_.assign(answers.begin(), answers.end());
}

// A body larger than this gets 413 in handle_one, ahead of any scripted answer.
void FakeIngest::limit_body(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  body_limit_ = bytes;
}

void FakeIngest::read_rate(std::size_t bytes_per_second) {
  std::lock_guard lock(mutex_);
  read_rate_ = bytes_per_second;
  // Accepted sockets inherit the listener's receive buffer: a small one acknowledges little
  // more than was read, as a slow link does.
  const int buffer = bytes_per_second == 0 ? 0 : 16 << 10;
  if (buffer != 0) ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
}

void FakeIngest::answer_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  answer_delay_ = delay;
}

void FakeIngest::keep_connections_for(int requests) {
  std::lock_guard lock(mutex_);
  per_connection_ = requests;
}

int FakeIngest::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::vector<FakeIngest::Request> FakeIngest::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FakeIngest::wait_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

// Connections are handled inline, so the next accept waits until the current connection is closed
// or held.
void FakeIngest::serve() {
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, 100);
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    if (r <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
  }
}

// One connection: as many requests as configured, then closed.
void FakeIngest::handle(int fd) {
  int per_connection = 1;
  {
    std::lock_guard lock(mutex_);
    ++connections_;
    // The request count is read once per connection, so a change takes effect from the next
    // connection.
    per_connection = per_connection_;
  }
  for (int n = 1; n <= per_connection; ++n) {
    const Served served = handle_one(fd);
    if (served == Served::Held) return;  // left open, unanswered
    if (served == Served::Ended) break;
  }
  ::close(fd);
}

// Reads one request and answers it (or holds the connection unanswered).
FakeIngest::Served FakeIngest::handle_one(int fd) {
  std::string data;
  if (!read_until(fd, data, [](const std::string& d) { return d.find("\r\n\r\n") != std::string::npos; })) {
    return Served::Ended;
  }
  const auto head_end = data.find("\r\n\r\n");
  RequestHead head = parse_request_head(data, head_end);
  Request req;
  req.target = std::move(head.target);
  req.headers = std::move(head.headers);
  const std::size_t length = head.content_length;
  std::size_t rate = 0;
  {
    std::lock_guard lock(mutex_);
    rate = read_rate_;
  }
  const auto started = std::chrono::steady_clock::now();
  const bool whole = read_until(fd, data, [&](const std::string& d) {
    if (d.size() >= head_end + 4 + length) return true;
    if (rate != 0) {
      // Past the rate: wait until the link would have carried what arrived.
      const auto due = started + std::chrono::microseconds((d.size() - head_end) * 1'000'000 / rate);
      std::this_thread::sleep_until(due);
    }
    return false;
  });
  if (!whole) return Served::Ended;  // the client gave up: no request arrived
  req.body = data.substr(head_end + 4, length);

  Answer answer;
  bool keep_alive = false;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mutex_);
    // A 413 leaves the scripted queue untouched; with neither case, the default Answer is used.
    if (req.body.size() > body_limit_) {
      answer = Answer::with(413);
    } else if (!answers_.empty()) {
      answer = answers_.front();
      answers_.pop_front();
    }
    // Keep-alive is announced whenever more than one request per connection is configured, even on
    // the connection's last request.
    keep_alive = per_connection_ > 1;
    delay = answer_delay_;
    requests_.push_back(std::move(req));
    // The held descriptor is recorded under the lock, before the request is announced, so the
    // destructor closes it.
    if (answer.silent) held_.push_back(fd);
  }
  changed_.notify_all();
  if (answer.silent) return Served::Held;
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  if (answer.broken) {
    // A zero linger time makes the close in handle send a reset instead of a normal end.
    const linger abort{1, 0};  // close with a reset
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    return Served::Ended;
  }
  // Every answer carries the two-byte body "ok" and the reason "Scripted"; answer.headers is
  // inserted as is, before the Connection line.
  const std::string reply = "HTTP/1.1 " + std::to_string(answer.status) + " Scripted\r\nContent-Length: 2\r\n" +
                            answer.headers + (keep_alive ? "Connection: keep-alive" : "Connection: close") +
                            "\r\n\r\nok";
  (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);  // the client may have gone
  return Served::Answered;
}

}  // namespace vorlent::testing
