// The smallest sensible MLLP server: answers every frame with one fixed "AA" ACK.
// It marks the loopback limit the connector is measured against. One thread per
// core, each with its own epoll loop and its own SO_REUSEPORT listening socket, so
// the kernel spreads connections and a connection never leaves its thread.
//
//   mllp_reference [--port P] [--threads N]     (prints "listening on PORT")
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

constexpr char kAck[] =
    "\x0bMSH|^~\\&|LIS|HOSP|ANALYZER|LAB|20240101120000||ACK^R01|ACK1|P|2.5.1\rMSA|AA|MSG1\r\x1c\r";

int listen_socket(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

struct Conn {
  bool saw_fs = false;  // the previous chunk ended in FS; a CR now ends the frame
};

void serve(int listener) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  std::unordered_map<int, Conn> conns;
  std::vector<epoll_event> events(256);
  char buf[65536];
  for (;;) {
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == listener) {
        for (;;) {
          const int c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          const int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event cev{};
          cev.events = EPOLLIN | EPOLLRDHUP;
          cev.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
          conns[c] = Conn{};
        }
        continue;
      }
      Conn& conn = conns[fd];
      bool closed = false;
      for (;;) {
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
          closed = true;
          break;
        }
        if (r < 0) break;
        int frames = 0;
        for (ssize_t k = 0; k < r; ++k) {
          if (conn.saw_fs && buf[k] == '\r') ++frames;
          conn.saw_fs = buf[k] == '\x1c';
        }
        for (int f = 0; f < frames && !closed; ++f) {
          if (::send(fd, kAck, sizeof kAck - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kAck - 1)) closed = true;
        }
        if (r < static_cast<ssize_t>(sizeof buf)) break;
      }
      if (closed) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        conns.erase(fd);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  int threads = static_cast<int>(std::thread::hardware_concurrency());
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
    else if (a == "--threads" && i + 1 < argc) threads = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: %s [--port P] [--threads N]\n", argv[0]);
      return 2;
    }
  }
  if (threads < 1) threads = 1;
  std::signal(SIGPIPE, SIG_IGN);
  // The first socket picks the port (port 0: an ephemeral one); the others join it.
  std::vector<int> listeners;
  listeners.push_back(listen_socket(port));
  if (listeners[0] < 0) {
    std::fprintf(stderr, "cannot listen on port %d: %s\n", port, std::strerror(errno));
    return 1;
  }
  port = bound_port(listeners[0]);
  for (int i = 1; i < threads; ++i) listeners.push_back(listen_socket(port));
  std::printf("listening on %d\n", port);
  std::fflush(stdout);
  std::vector<std::thread> workers;
  for (int fd : listeners)
    if (fd >= 0) workers.emplace_back(serve, fd);
  for (auto& w : workers) w.join();
}
