// MLLP load generator: N analyzers sending ~2 KB ORU^R01 messages to an HL7 server,
// each waiting for the ACK before sending the next one, either on a fresh TCP
// connection per message (what most analyzers do) or on one connection kept open.
// Prints the rate and the latency from the last byte sent to the last byte of the
// ACK (p50, p99) as one line of key=value pairs.
//
//   mllp_load --port 2575 --connections 32 --duration 5 [--keep-open] [--count N] [--sources N]
//
// Plain POSIX sockets and one thread per connection, so the generator itself adds
// no scheduling between a connection's steps. Fresh connections to a loopback server
// come from several loopback source addresses (127.0.0.2, .3, ...; --sources, default
// 16): one address runs out of ephemeral ports in TIME_WAIT at ~10-15,000 connections a
// second, which would make the generator, not the server, the limit.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int connections = 1;
  double duration_s = 5.0;
  double warmup_s = 0.5;
  long count = 0;  // total messages; 0 = run for duration_s
  bool keep_open = false;
  std::size_t size = 2048;
  int sources = 16;  // loopback source addresses for fresh connections; 0 = the system's choice
};

[[noreturn]] void usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s --port P [--host H] [--connections N] [--duration S] [--warmup S]\n"
               "          [--count N] [--keep-open] [--size BYTES] [--sources N]\n",
               argv0);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage(argv[0]);
      return argv[++i];
    };
    if (a == "--host") o.host = next();
    else if (a == "--port") o.port = std::stoi(next());
    else if (a == "--connections" || a == "-c") o.connections = std::stoi(next());
    else if (a == "--duration") o.duration_s = std::stod(next());
    else if (a == "--warmup") o.warmup_s = std::stod(next());
    else if (a == "--count") o.count = std::stol(next());
    else if (a == "--keep-open") o.keep_open = true;
    else if (a == "--fresh") o.keep_open = false;
    else if (a == "--size") o.size = static_cast<std::size_t>(std::stoul(next()));
    else if (a == "--sources") o.sources = std::stoi(next());
    else usage(argv[0]);
  }
  if (o.port <= 0 || o.connections < 1 || o.sources < 0 || o.sources > 250) usage(argv[0]);
  return o;
}

constexpr std::size_t kCounterDigits = 12;

// An ORU^R01 of about `size` bytes: header, patient, order and as many results as fit.
// Its control id is "C<connection>M" and a zero-padded message number that
// set_message_number() writes in place, so the generator builds the block only once.
std::string message_block(std::size_t size, int connection) {
  std::string m = "\x0bMSH|^~\\&|ANALYZER|LAB|LIS|HOSP|20240101120000||ORU^R01|C" + std::to_string(connection) +
                  "M" + std::string(kCounterDigits, '0') +
                  "|P|2.5.1\rPID|1||12345^^^HOSP||DOE^JANE||19800101|F\rOBR|1||ORD1|CBC^Complete blood count\r";
  for (int i = 1; m.size() + 100 < size; ++i) {
    m += "OBX|" + std::to_string(i) + "|NM|" + std::to_string(6690 + i) +
         "-2^Leukocytes^LN||7.5|10*9/L|4.0-10.0|N|||F|||20240101115900||operator^name|analyzer-0001^module-7\r";
  }
  m += "\x1c\r";
  return m;
}

void set_message_number(std::string& block, std::size_t counter_at, long n) {
  for (std::size_t i = 0; i < kCounterDigits; ++i) {
    block[counter_at + kCounterDigits - 1 - i] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
}

struct Result {
  std::vector<float> latencies_us;
  long errors = 0;
  long reconnects = 0;
};

// `source`: the loopback address to connect from (network order), 0 for the system's choice.
int open_connection(const sockaddr_storage& addr, socklen_t len, std::uint32_t source) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (source != 0) {
      // The port is chosen at connect() for the whole address pair, not at bind().
      ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = source;
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd);
        return -1;
      }
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) return fd;
    const int e = errno;
    ::close(fd);
    // Out of local ports for a moment, or a full backlog: back off briefly.
    if (e != EADDRNOTAVAIL && e != ECONNREFUSED && e != EAGAIN) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

bool write_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until one whole MLLP frame has arrived; true when it is an "AA".
bool read_ack(int fd, std::string& buffered) {
  char chunk[4096];
  for (;;) {
    const auto end = buffered.find("\x1c\r");
    if (end != std::string::npos) {
      const bool accepted = buffered.find("MSA|AA") < end;
      buffered.erase(0, end + 2);
      return accepted;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    buffered.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(opt.port);
  if (::getaddrinfo(opt.host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    std::fprintf(stderr, "cannot resolve %s\n", opt.host.c_str());
    return 1;
  }
  sockaddr_storage addr{};
  std::memcpy(&addr, found->ai_addr, found->ai_addrlen);
  const auto addr_len = static_cast<socklen_t>(found->ai_addrlen);
  ::freeaddrinfo(found);

  std::atomic<bool> stop{false};
  std::atomic<bool> measuring{opt.warmup_s <= 0 || opt.count > 0};
  std::atomic<long> remaining{opt.count};
  std::vector<Result> results(static_cast<std::size_t>(opt.connections));

  // Loopback servers are reached from several source addresses (see the top of the file).
  const bool loopback_v4 = addr.ss_family == AF_INET &&
                           (ntohl(reinterpret_cast<const sockaddr_in&>(addr).sin_addr.s_addr) >> 24) == 127;
  const int sources = loopback_v4 ? opt.sources : 0;

  auto analyzer = [&](int index) {
    Result& mine = results[static_cast<std::size_t>(index)];
    std::string buffered;
    int fd = -1;
    const std::uint32_t source = sources > 0 ? htonl((127u << 24) | static_cast<std::uint32_t>(2 + index % sources)) : 0;
    std::string block = message_block(opt.size, index);
    const std::size_t counter_at = block.find("|ORU^R01|C") + std::strlen("|ORU^R01|C") +
                                   std::to_string(index).size() + 1;
    for (long n = 0; !stop.load(std::memory_order_relaxed); ++n) {
      if (opt.count > 0 && remaining.fetch_sub(1, std::memory_order_relaxed) <= 0) break;
      set_message_number(block, counter_at, n);
      // A kept-open connection the server has closed meanwhile (a server that closes
      // after each ACK) is replaced before the message goes out, or once when the
      // message met the close; that is a reconnect, not an error.
      if (fd >= 0) {
        char probe;
        if (::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
          ::close(fd);
          fd = -1;
          ++mine.reconnects;
        }
      }
      bool ok = false;
      Clock::time_point sent;
      for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
        const bool reused = fd >= 0;
        if (fd < 0) {
          fd = open_connection(addr, addr_len, source);
          if (fd < 0) break;
          buffered.clear();
        }
        ok = write_all(fd, block);
        sent = Clock::now();
        ok = ok && read_ack(fd, buffered);
        if (!ok) {
          ::close(fd);
          fd = -1;
          if (!reused) break;
          ++mine.reconnects;
        }
      }
      const auto acked = Clock::now();
      if (ok && measuring.load(std::memory_order_relaxed)) {
        mine.latencies_us.push_back(std::chrono::duration<float, std::micro>(acked - sent).count());
      } else if (!ok) {
        ++mine.errors;
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (fd >= 0 && !opt.keep_open) {
        ::close(fd);
        fd = -1;
      }
    }
    if (fd >= 0) ::close(fd);
  };

  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(opt.connections));
  const auto started = Clock::now();
  for (int i = 0; i < opt.connections; ++i) threads.emplace_back(analyzer, i);

  Clock::time_point measure_start = started;
  if (opt.count == 0) {
    if (opt.warmup_s > 0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(opt.warmup_s));
      measure_start = Clock::now();
      measuring = true;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(opt.duration_s));
    stop = true;
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - measure_start).count();

  std::vector<float> all;
  long errors = 0;
  long reconnects = 0;
  for (auto& r : results) {
    reconnects += r.reconnects;
    all.insert(all.end(), r.latencies_us.begin(), r.latencies_us.end());
    errors += r.errors;
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) -> double {
    if (all.empty()) return 0;
    const auto i = std::min(all.size() - 1, static_cast<std::size_t>(p * static_cast<double>(all.size())));
    return all[i];
  };
  std::printf("connections=%d mode=%s messages=%zu errors=%ld reconnects=%ld seconds=%.2f msgs_per_s=%.0f p50_us=%.1f p99_us=%.1f\n",
              opt.connections, opt.keep_open ? "kept-open" : "fresh", all.size(), errors, reconnects, elapsed,
              static_cast<double>(all.size()) / elapsed, pct(0.50), pct(0.99));
  return errors > 0 && all.empty() ? 1 : 0;
}
