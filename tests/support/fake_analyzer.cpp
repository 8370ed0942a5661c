/*
 * Plays the analyzer side of a connection from a script. The step factories fill an AnalyzerStep
 * with a kind and its payload, and play runs the steps in order on one socket, stopping at the
 * first failure. A Reader keeps the bytes received but not yet matched across steps, so an Expect
 * consumes only its prefix and leaves the rest for the next step; it also remembers when the
 * stream has ended. Failures come back as text in which visible names the control bytes, and
 * mllp_block builds the framed messages that steps send.
 */
#include "support/fake_analyzer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <optional>

namespace vorlent::test {

namespace asio = boost::asio;
using boost::system::error_code;

AnalyzerStep send(std::string bytes) {
  AnalyzerStep s;
  s.kind = AnalyzerStep::Kind::Send;
  s.bytes = std::move(bytes);
  return s;
}
AnalyzerStep expect(std::string bytes) {
  AnalyzerStep s;
  s.kind = AnalyzerStep::Kind::Expect;
  s.bytes = std::move(bytes);
  return s;
}
// The acknowledgement code travels in `bytes` and the expected text in `text`; each factory sets
// only the fields its kind uses.
AnalyzerStep expect_ack(std::string code, std::string text) {
  AnalyzerStep s;
  s.kind = AnalyzerStep::Kind::ExpectAck;
  s.bytes = std::move(code);
  s.text = std::move(text);
  return s;
}
AnalyzerStep expect_silence(std::chrono::milliseconds ms) {
  AnalyzerStep s;
  s.kind = AnalyzerStep::Kind::ExpectSilence;
  s.wait = ms;
  return s;
}
AnalyzerStep expect_closed() {
  AnalyzerStep s;
  s.kind = AnalyzerStep::Kind::ExpectClosed;
  return s;
}
AnalyzerStep act(std::function<void()> action) {
  AnalyzerStep s;
  s.kind = AnalyzerStep::Kind::Action;
  s.action = std::move(action);
  return s;
}
AnalyzerStep pause(std::chrono::milliseconds ms) {
  AnalyzerStep s;
  s.kind = AnalyzerStep::Kind::Pause;
  s.wait = ms;
  return s;
}
AnalyzerStep until(std::function<bool()> ready) {
  AnalyzerStep s;
  s.kind = AnalyzerStep::Kind::Until;
  s.ready = std::move(ready);
  return s;
}
AnalyzerStep close_stream() {
  AnalyzerStep s;
  s.kind = AnalyzerStep::Kind::Close;
  return s;
}

std::string visible(std::string_view bytes) {
  static const char* names[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                  "BS",  "TAB", "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
                                  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                  "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
  std::string out;
  for (unsigned char c : bytes) {
    // Bytes below 32 are replaced by their names, so "\x0bMSH" shows as "<VT>MSH"; every other
    // byte is copied unchanged.
    if (c < 32) {
      out += '<';
      out += names[c];
      out += '>';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string mllp_block(const std::vector<std::string>& segments) {
  // Framing: start byte 0x0b, each segment followed by CR, then 0x1c and CR; {"MSH|a", "PID|b"}
  // gives "\x0bMSH|a\rPID|b\r\x1c\r".
  std::string out = "\x0b";
  for (const auto& s : segments) {
    out += s;
    out += '\r';
  }
  out += "\x1c\r";
  return out;
}

namespace {

// Bytes read but not yet matched, kept across steps.
struct Reader {
  asio::ip::tcp::socket& socket;
  std::string buffered;
  bool eof = false;

  // Reads more within `limit`; false when the time ran out or the stream ended.
  asio::awaitable<bool> more(std::chrono::milliseconds limit) {
    if (eof) co_return false;
    // One call reads at most 64 KiB into this frame-local buffer.
    char chunk[65536];
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto read = socket.async_read_some(asio::buffer(chunk), asio::deferred);
    auto wait = timer.async_wait(asio::deferred);
    // The read races the timer; wait_for_one cancels whichever operation is still pending once the
    // other completes.
    auto group = asio::experimental::make_parallel_group(std::move(read), std::move(wait));
    auto waiting = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // Both results come back: bytes a cancelled read had taken are kept.
    auto [order, ec, n, timer_ec] = co_await std::move(waiting);
    (void)order;
    (void)timer_ec;
    buffered.append(chunk, n);
    // Only a real error, such as the end of the stream, sets eof; operation_aborted means the
    // timer won and reading can go on. The return is true only when new bytes arrived, so both a
    // timeout and an end give false.
    if (ec && ec != asio::error::operation_aborted) eof = true;
    co_return n > 0;
  }
};

}  // namespace

asio::awaitable<std::vector<std::string>> play(asio::ip::tcp::socket& socket,
                                               std::vector<AnalyzerStep> steps,
                                               std::chrono::milliseconds limit) {
  std::vector<std::string> failures;
  Reader reader{socket, {}, false};
  // The loop stops at the first failure, so later steps, actions included, never run.
  for (std::size_t i = 0; i < steps.size() && failures.empty(); ++i) {
    AnalyzerStep& step = steps[i];
    const std::string where = fmt::format("step {}", i + 1);
    switch (step.kind) {
      case AnalyzerStep::Kind::Send: {
        // as_tuple turns a write error into a value, so a failed send becomes a failure line
        // instead of an exception.
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(step.bytes),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) failures.push_back(fmt::format("{}: send failed: {}", where, ec.message()));
        break;
      }
      case AnalyzerStep::Kind::Expect: {
        // `limit` bounds each waiting step on its own, not the whole script; reading stops once
        // enough bytes are buffered to compare, and extra bytes stay for the next step.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (reader.buffered.size() < step.bytes.size() &&
               std::chrono::steady_clock::now() < deadline) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              deadline - std::chrono::steady_clock::now());
          if (!co_await reader.more(left)) break;
        }
        // If fewer bytes came (timeout or end of stream), starts_with fails and everything
        // buffered is shown.
        if (!reader.buffered.starts_with(step.bytes)) {
          failures.push_back(fmt::format("{}: expected {} got {}", where, visible(step.bytes),
                                         visible(reader.buffered)));
        } else {
          reader.buffered.erase(0, step.bytes.size());
        }
        break;
      }
      case AnalyzerStep::Kind::ExpectAck: {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::size_t end = std::string::npos;
        // The block ends at the 0x1c CR marker and runs from the start of the buffer, so stray
        // bytes before the start byte make `framed` false.
        while ((end = reader.buffered.find("\x1c\r")) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              deadline - std::chrono::steady_clock::now());
          if (!co_await reader.more(left)) break;
        }
        if (end == std::string::npos) {
          failures.push_back(fmt::format("{}: expected an {} acknowledgement, got {}", where, step.bytes,
                                         visible(reader.buffered)));
          break;
        }
        const std::string block = reader.buffered.substr(0, end + 2);
        reader.buffered.erase(0, end + 2);
        const bool framed = block.starts_with("\x0b");
        // The code must follow a CR as an MSA segment: the code "AA" matches "\rMSA|AA|", so MSA
        // is never the block's first segment.
        const bool code = block.find("\rMSA|" + step.bytes + "|") != std::string::npos;
        const bool text = step.text.empty() || block.find(step.text) != std::string::npos;
        if (!framed || !code || !text) {
          failures.push_back(fmt::format("{}: expected an {} acknowledgement with \"{}\", got {}", where,
                                         step.bytes, step.text, visible(block)));
        }
        break;
      }
      case AnalyzerStep::Kind::ExpectSilence: {
        // Bytes left over from earlier steps already fail; otherwise any byte arriving within
        // `wait` fails, while an end of stream in that window counts as silence.
        if (!reader.buffered.empty() || co_await reader.more(step.wait)) {
          failures.push_back(fmt::format("{}: expected silence, got {}", where, visible(reader.buffered)));
        }
        break;
      }
      case AnalyzerStep::Kind::ExpectClosed: {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The wait ends at the end of the stream, on any data, or at the deadline; only an end
        // with nothing buffered passes.
        while (!reader.eof && reader.buffered.empty() && std::chrono::steady_clock::now() < deadline) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              deadline - std::chrono::steady_clock::now());
          co_await reader.more(left);
        }
        if (!reader.buffered.empty() || !reader.eof) {
          failures.push_back(fmt::format("{}: expected the connector to close, got {}{}", where,
                                         visible(reader.buffered), reader.eof ? " and the end" : ""));
        }
        break;
      }
      case AnalyzerStep::Kind::Action:
        // The action runs synchronously on the coroutine's executor, so nothing else on that
        // executor runs until it returns.
        step.action();
        break;
      case AnalyzerStep::Kind::Pause: {
        asio::steady_timer timer(co_await asio::this_coro::executor, step.wait);
        // as_tuple swallows a cancelled wait, so the pause simply ends early.
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        break;
      }
      case AnalyzerStep::Kind::Until: {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // `ready` is polled every 10 ms and checked once more after the loop, so a state reached
        // right at the deadline still passes.
        while (!step.ready() && std::chrono::steady_clock::now() < give_up) {
          timer.expires_after(std::chrono::milliseconds(10));
          co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (!step.ready()) failures.push_back(fmt::format("{}: the state waited for did not come", where));
        break;
      }
      case AnalyzerStep::Kind::Close: {
        error_code ignored;
        // Shutting down only sending half-closes the stream: the connector sees end of stream
        // while this side can still read its reply or its close.
        socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        break;
      }
    }
  }
  co_return failures;
}

}  // namespace vorlent::test
