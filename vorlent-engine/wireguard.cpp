/*
 * Writes a WireGuard configuration to a private file and runs wg-quick up or down on it as a child
 * process under a time limit. up first replaces the file through write_config_to, then calls
 * run_wg_quick; down only calls run_wg_quick on the file already in place. run_wg_quick starts the
 * child in its own process group, reads its two pipes at once and races that against a timer,
 * kills the group on timeout, then reaps the child. On failure, the child's standard error is made
 * valid UTF-8 and the secret values found in the configuration file are replaced before the text
 * goes into the error.
 */
#include "wireguard.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cctype>
#include <csignal>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "paths.hpp"
#include "process.hpp"
#include "protocol/ascii.hpp"
#include "rt/cancel.hpp"
#include "rt/on_strand.hpp"

namespace vorlent::wireguard {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Reads errno at the moment of the call, so it must run straight after the failing call, before
// anything else can change errno.
error_code last_error() { return error_code(errno, boost::system::system_category()); }

// Owns one descriptor and closes it when destroyed; release hands ownership out, so that the
// caller's close or a stream_descriptor closes it instead.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { int f = fd_; fd_ = -1; return f; }
  void reset() { if (fd_ >= 0) ::close(fd_); fd_ = -1; }

 private:
  int fd_;
};

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string lossy_utf8(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const auto n = in.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  while (i < n) {
    const unsigned char c = byte(i);
    std::size_t len = 0;
    // lo and hi bound only the second byte and are narrowed per lead byte: E0 to A0..BF (no
    // overlong forms), ED to 80..9F (no surrogates), F0 to 90..BF, F4 to 80..8F (nothing above
    // U+10FFFF).
    unsigned lo = 0x80, hi = 0xBF;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
    // Bytes 80..C1 and F5..FF never start a sequence, and each one becomes its own U+FFFD.
    if (len == 0) { out += "\xEF\xBF\xBD"; ++i; continue; }
    std::size_t k = 1;
    for (; k < len && i + k < n; ++k) {
      const unsigned char b = byte(i + k);
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
    }
    // Example: a truncated E2 82 at the end passes k=1, stops at k=2 because the input ends, and
    // becomes one U+FFFD with i advanced by 2.
    if (k == len) { out.append(in, i, len); i += len; }
    else { out += "\xEF\xBF\xBD"; i += k; }  // the maximal invalid prefix counts once
  }
  return out;
}

asio::awaitable<std::string> read_all(asio::posix::stream_descriptor& d) {
  std::string data;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await d.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // The bytes are kept before ec is checked, since a read that ends with an error can still have
    // delivered some.
    data.append(buf, n);
    if (ec) break;  // end of file (or a read error: what was read is kept)
  }
  co_return data;
}

// Reads both streams to their end; gives the second one's text.
asio::awaitable<std::string> read_both(asio::posix::stream_descriptor& out, asio::posix::stream_descriptor& err) {
  using namespace asio::experimental::awaitable_operators;
  auto reading = read_all(out) && read_all(err);
  auto [stdout_text, stderr_text] = co_await std::move(reading);
  (void)stdout_text;
  co_return stderr_text;
}

}  // namespace

// The file lives under the process's data directory, and up and down both use this path.
std::filesystem::path config_path() { return paths::data_dir() / "wireguard" / "wg0.conf"; }

boost::system::result<void, IoError> write_config_to(const std::filesystem::path& path,
                                                     std::string_view text) {
  const std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    if (auto ec = paths::create_private_dirs(dir)) return IoError(ec);
  }

  // The temporary file sits in the target's own directory, so the rename below replaces the target
  // on the same file system.
  std::string tmpl = (dir.empty() ? std::filesystem::path(".") : dir) / (path.filename().string() + ".tmp-XXXXXX");
  Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));  // created 0600, exclusively
  if (fd.get() < 0) return IoError(last_error());
  auto fail = [&](error_code ec) {
    fd.reset();
    ::unlink(tmpl.c_str());
    return IoError(ec);
  };
  if (::fchmod(fd.get(), 0600) != 0) return fail(last_error());
  // A short write goes on from `done`, and an interrupted write is retried.
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    done += static_cast<std::size_t>(n);
  }
  // The data is synced before the rename, so the path names either the old file or the complete
  // new one. close takes the descriptor through release, so a later fail() finds no descriptor
  // left to close.
  if (::fsync(fd.get()) != 0) return fail(last_error());
  if (::close(fd.release()) != 0) return fail(last_error());
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail(last_error());
  // Syncing the directory makes the rename itself durable. If the directory cannot be opened, the
  // write still counts as a success.
  Fd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());
  return {};
}

namespace {

// The secret values of a configuration (PrivateKey, PresharedKey): wg quotes a value it
// cannot read back on standard error, which becomes an error text that is logged.
std::vector<std::string> secrets_in(const std::filesystem::path& path) {
  std::vector<std::string> secrets;
  std::ifstream in(path);
  std::string line;
  // Keys are trimmed and compared without regard to case, and the value keeps any '=' after the
  // first one. Example: "  PrivateKey = abc= " gives "abc=". A file that cannot be read gives no
  // secrets.
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key(protocol::ascii::trim_white_space(std::string_view(line).substr(0, eq)));
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key != "privatekey" && key != "presharedkey") continue;
    const auto value = protocol::ascii::trim_white_space(std::string_view(line).substr(eq + 1));
    if (!value.empty()) secrets.emplace_back(value);
  }
  return secrets;
}

std::string without_secrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    // The search resumes after the eight bytes of "[hidden]", so the replacement text is never
    // searched again.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 8))
      text.replace(at, secret.size(), "[hidden]");
  }
  return text;
}

}  // namespace

asio::awaitable<boost::system::result<void, IoError>> run_wg_quick(std::string action, std::filesystem::path path,
                                                                   std::chrono::steady_clock::duration limit) {
  auto cannot_run = [&](error_code ec) {
    return IoError(ec, "could not run wg-quick " + action + ": " + ec.message());
  };

  process::SpawnOptions options;
  options.search_path = true;
  options.capture = true;
  options.new_process_group = true;  // so a hung run can be killed with everything it started
  std::vector<std::string> args = {action, path.string()};
  auto started = process::spawn("wg-quick", args, options);
  if (!started) co_return cannot_run(started.error());
  const pid_t pid = started->pid;
  Fd out_r(started->stdout_fd), err_r(started->stderr_fd);

  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(ex, out_r.release()), err(ex, err_r.release());
  // Both pipes are read at once (a child blocked on one full pipe never ends); the two
  // reads run on a strand, since `&&` starts and finishes them from this coroutine.
  auto reading = rt::on_strand(asio::make_strand(ex), read_both(out, err));
  asio::steady_timer limit_timer(ex, limit);
  auto expiring = limit_timer.async_wait(asio::use_awaitable);
  // Index 1 means the timer finished first.
  auto outcome = co_await rt::race(std::move(reading), std::move(expiring));
  const bool timed_out = outcome.index() == 1;
  std::string stderr_text;
  if (timed_out) {
    ::kill(-pid, SIGKILL);
  } else {
    stderr_text = std::move(std::get<0>(outcome));
  }

  // Both streams are closed; the child has ended or is about to.
  int status = 0;
  asio::steady_timer tick(ex);
  // waitpid is polled every 10 ms with WNOHANG rather than blocking the executor's thread. EINTR
  // retries, and any other error ends the run.
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) co_return cannot_run(last_error());
    tick.expires_after(std::chrono::milliseconds(10));
    co_await tick.async_wait(asio::use_awaitable);
  }
  // A timeout is reported only after the child is reaped, so no zombie is left behind.
  if (timed_out) {
    co_return IoError(make_error_code(boost::system::errc::timed_out), "wg-quick " + action + " failed: timed out");
  }
  // Only a normal exit with status 0 succeeds. A child killed by a signal falls through to the
  // error carrying its standard error.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) co_return boost::system::result<void, IoError>{};
  // The text is made valid UTF-8 first, so the secrets are then searched in the same text that
  // ends up in the error.
  const std::string told = without_secrets(lossy_utf8(stderr_text), secrets_in(path));
  co_return IoError(make_error_code(boost::system::errc::io_error),
                    "wg-quick " + action + " failed: " + std::string(protocol::ascii::trim_white_space(told)));
}

asio::awaitable<boost::system::result<void, IoError>> up(std::string text) {
  const auto path = config_path();
  // A failed write returns before wg-quick is started.
  auto written = write_config_to(path, text);
  if (!written) co_return written.error();
  co_return co_await run_wg_quick("up", path);
}

asio::awaitable<boost::system::result<void, IoError>> down() {
  co_return co_await run_wg_quick("down", config_path());
}

}  // namespace vorlent::wireguard
