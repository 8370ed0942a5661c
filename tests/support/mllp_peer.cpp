/*
 * Test-side helpers for playing an analyzer over MLLP: they build a sample HL7 result message and
 * frame it, open loopback TCP connections as client or as listener, and read and write raw
 * descriptors. Each wait works from a steady-clock deadline taken once at entry, so polls retried
 * after EINTR do not stretch the overall limit. Callers own the descriptors these functions return
 * and close them.
 */
#include "support/mllp_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace vorlent::test {

// The control id becomes the tenth field of the MSH segment, which lets a test match a reply to
// its message; each segment ends with CR and none with LF.
std::string hl7_result_message(std::string_view control_id) {
  std::string m = "MSH|^~\\&|ANALYZER|LAB|VORLENT|SITE|20240501101500||ORU^R01|";
  m += control_id;
  m += "|P|2.5.1\r";
  m += "PID|1||12345^^^LAB||Doe^Jane\r";
  m += "OBR|1||S1|GLU^Glucose\r";
  m += "OBX|1|NM|GLU^Glucose||5.4|mmol/L|||||F\r";
  return m;
}

// The message goes between the leading byte and the two trailing bytes unchanged; nothing inside
// it is escaped.
std::string mllp_frame(std::string_view message) {
  std::string out = "\x0b";
  out += message;
  out += "\x1c\x0d";
  return out;
}

// Retries every 50 ms until the deadline, so a test can connect while the connector is still
// starting to listen; each round uses a fresh socket rather than reusing the one whose connect
// failed.
int connect_loopback(unsigned short port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    // The deadline is checked only after a failed try, so even a zero limit makes one attempt.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Binding port 0 lets the kernel pick a free port, which getsockname then reads back; `port` is
// written only on success.
int listen_loopback(unsigned short& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

namespace {

// Waits until `fd` is readable (or has hung up) within the time left until `deadline`.
bool readable_by(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A deadline already passed gives false without polling at all.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // After EINTR the poll is retried with the time still left; a time-out and any other poll
    // error both give false, while POLLHUP counts as ready so the caller's read sees the end of
    // stream.
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

}  // namespace

int accept_within(int listener, std::chrono::milliseconds limit) {
  if (!readable_by(listener, std::chrono::steady_clock::now() + limit)) return -1;
  // A readable listener has a connection waiting, but accept4 can still fail and then returns -1.
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

std::optional<std::string> read_some(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!readable_by(fd, deadline)) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of stream (0) and a read error both give nothing; a single read returns at most 4096
    // bytes.
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes is treated as failure, so the loop cannot spin.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Bytes pile up across reads and the whole buffer is searched each time, so a trailer split over
// two reads is still found; the result holds everything read, including any bytes after the
// trailer.
std::optional<std::string> read_mllp_reply(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string got;
  while (got.find("\x1c\x0d") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

}  // namespace vorlent::test
