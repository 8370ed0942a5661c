#include "broadcaster.hpp"

#include <cstdint>
#include <cstring>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <iterator>

#include "logging.hpp"
#include "net/https_client.hpp"
#include "supervisor/waits.hpp"

namespace vorlent::broadcaster {

namespace asio = boost::asio;

namespace {

// The shipper's own events: not a target the log sinks forward, so they never come back
// into the buffer.
constexpr std::string_view kTarget = "broadcaster";

}  // namespace

namespace {

// Where the POSTs go. Error texts name the host and port at most: the URL's query may carry a
// credential.
boost::system::result<net::https::PostTarget, std::string> parse_ingest_url(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::string("the ingest URL is not a valid URL");
  const boost::urls::url_view url = *parsed;
  const std::string scheme{url.scheme()};
  const bool tls = scheme == "https";
  if (!tls && scheme != "http") return fmt::format("unsupported URL scheme '{}' (expected http or https)", scheme);
  if (!url.has_authority() || url.host().empty()) return std::string("the ingest URL names no host");
  net::https::PostTarget t{net::http_target(url, tls ? "443" : "80")};
  t.tls = tls;
  return t;
}

IngestOutcome ingest_outcome(net::https::PostOutcome posted) {
  using Kind = net::https::PostOutcome::Kind;
  IngestOutcome o;
  o.kind = posted.kind == Kind::Status          ? IngestOutcome::Kind::Status
           : posted.kind == Kind::ConnectFailed ? IngestOutcome::Kind::ConnectFailed
                                                : IngestOutcome::Kind::Failed;
  o.status = posted.status;
  o.reason = std::move(posted.reason);
  o.error = std::move(posted.error);
  return o;
}

}  // namespace

// The process's one HTTP client does the requests; this one keeps its idle connection.
struct IngestClient::State {
  net::https::Poster poster;
};

IngestClient::IngestClient() : state_(std::make_shared<State>()) {}
IngestClient::~IngestClient() = default;

asio::awaitable<IngestOutcome> IngestClient::post(std::string url, std::string token, std::string body,
                                                  IngestLimits limits) {
  auto parsed = parse_ingest_url(url);
  if (!parsed) {
    IngestOutcome o;
    o.kind = IngestOutcome::Kind::Failed;
    o.error = std::move(parsed.error());
    co_return o;
  }
  net::https::Headers headers{
      {"User-Agent", "vorlent"}, {"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
  auto posting = state_->poster.post(std::move(*parsed), std::move(headers), std::move(body),
                                     net::https::PostLimits{limits.total, limits.connect});
  co_return ingest_outcome(co_await std::move(posting));
}

asio::awaitable<IngestOutcome> post_ingest(std::string url, std::string token, std::string body, IngestLimits limits) {
  IngestClient client;
  auto posting = client.post(std::move(url), std::move(token), std::move(body), limits);
  co_return co_await std::move(posting);
}

namespace {

// The JSON text of one string's contents: '"', '\\' and the characters below U+0020
// escaped (the short forms where JSON has one), every other byte copied.
constexpr char kHex[] = "0123456789abcdef";

// True when one of the eight bytes read at text[i] must be escaped (a byte below 0x20, '"' or
// '\\'): the plain bytes of a line are stepped over a word at a time.
bool word_needs_escape(std::string_view text, std::size_t i) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  std::uint64_t w;
  std::memcpy(&w, text.data() + i, 8);
  const auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  return (below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) != 0;
}

std::size_t escaped_size(std::string_view text) {
  std::size_t n = text.size();
  for (std::size_t i = 0; i < text.size();) {
    if (i + 8 <= text.size() && !word_needs_escape(text, i)) {
      i += 8;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i++]);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') n += 1;
    else if (c < 0x20) n += 5;
  }
  return n;
}

void append_escaped(std::string& out, std::string_view text) {
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    while (i + 8 <= text.size() && !word_needs_escape(text, i)) i += 8;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + plain, text.size() - plain);
}

}  // namespace

bool encode_ingest_body(const std::vector<std::string>& lines, std::string& out) {
  // Sized exactly first: a pass that carries thousands of lines (an ingest outage)
  // makes one allocation, not a doubling series of ever larger ones.
  std::size_t size = std::string_view("{\"messages\":[]}").size();
  for (const auto& line : lines) size += escaped_size(line) + 3;  // quotes and comma
  out.clear();
  out.reserve(size);
  out += "{\"messages\":[";
  bool first = true;
  for (const auto& line : lines) {
    if (!first) out += ',';
    first = false;
    out += '"';
    append_escaped(out, line);
    out += '"';
  }
  out += "]}";
  return true;
}

AnyCableBroadcaster::AnyCableBroadcaster(std::string ingest_url)
    : AnyCableBroadcaster(std::move(ingest_url), BroadcastChannel::make()) {}

AnyCableBroadcaster::AnyCableBroadcaster(std::string ingest_url, rt::WatchReceiver<std::optional<Token>> token_rx,
                                         rt::Notify mint)
    : ingest_url_(std::move(ingest_url)), token_rx_(std::move(token_rx)), mint_(std::move(mint)) {}

void AnyCableBroadcaster::push(std::string_view line) {
  std::string copy(line);  // copied outside the lock
  std::lock_guard lock(buffer_lock_);
  buffer_.push_back(std::move(copy));
}

std::vector<std::string> AnyCableBroadcaster::take_all() {
  std::vector<std::string> batch;
  std::lock_guard lock(buffer_lock_);
  batch.swap(buffer_);
  return batch;
}

void AnyCableBroadcaster::requeue_front(std::vector<std::string> batch) {
  std::vector<std::string> dropped;
  std::lock_guard lock(buffer_lock_);
  batch.insert(batch.end(), std::make_move_iterator(buffer_.begin()),
               std::make_move_iterator(buffer_.end()));
  if (batch.size() > kMaxBufferedLines) {
    const auto excess = static_cast<std::ptrdiff_t>(batch.size() - kMaxBufferedLines);
    batch.erase(batch.begin(), batch.begin() + excess);
  }
  buffer_.swap(batch);
  dropped.swap(batch);  // the old (moved-from) buffer is freed after the lock
}

std::size_t AnyCableBroadcaster::len() const {
  std::lock_guard lock(buffer_lock_);
  return buffer_.size();
}

AnyCableBroadcaster::TroubleLog AnyCableBroadcaster::note_trouble(std::string trouble) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(trouble_lock_);
  if (trouble.empty()) {
    if (trouble_.empty()) return TroubleLog::Quiet;
    trouble_.clear();
    return TroubleLog::Recovered;
  }
  if (trouble == trouble_ && now - trouble_logged_at_ < trouble_interval_) return TroubleLog::Quiet;
  trouble_ = std::move(trouble);
  trouble_logged_at_ = now;
  return TroubleLog::Log;
}

asio::awaitable<void> AnyCableBroadcaster::flush() {
  std::vector<std::string> batch = take_all();
  if (batch.empty()) co_return;
  const std::size_t count = batch.size();
  bool pausing = false;
  {
    std::lock_guard lock(trouble_lock_);
    pausing = troubled_at_ && std::chrono::steady_clock::now() - *troubled_at_ < retry_pause_;
  }
  if (pausing) {
    // The service was unreachable or unavailable moments ago: the lines wait (within the
    // cap) rather than being encoded and offered again on every pass.
    requeue_front(std::move(batch));
    co_return;
  }

  std::optional<std::string> token;
  {
    auto current = token_rx_.borrow();
    if (current) token = std::move(current->token);
  }
  if (!token) {
    logging::debug(kTarget, "no broadcast token yet; buffering {} line(s) and requesting a mint", count);
    mint_.notify_one();
    requeue_front(std::move(batch));
    co_return;
  }
  // A token the service refused is not offered again: the lines wait for a new one.
  bool refused_before = false;
  {
    std::lock_guard lock(rejected_lock_);
    refused_before = rejected_token_ && *rejected_token_ == *token;
  }
  if (refused_before) {
    logging::debug(kTarget, "broadcast token was refused; buffering {} line(s) until a new one arrives", count);
    mint_.notify_one();
    requeue_front(std::move(batch));
    co_return;
  }

  std::string body;
  if (!encode_ingest_body(batch, body)) {
    logging::error(kTarget, "failed to encode ingest body: {}; dropping {} line(s)", "JSON writer failed", count);
    co_return;
  }

  const std::string sent_token = *token;
  // Posts (and the deadlines that close their sockets) run on the broadcaster's one strand.
  auto ex = co_await asio::this_coro::executor;
  asio::strand<asio::any_io_executor> strand = [&] {
    std::lock_guard lock(strand_lock_);
    if (!strand_) strand_.emplace(asio::make_strand(ex));
    return *strand_;
  }();
  auto posting = rt::on_strand(strand, http_.post(ingest_url_, std::move(*token), std::move(body), limits_));
  const IngestOutcome outcome = co_await std::move(posting);
  // A server error, a failed connection and a request that broke off or ran out of time
  // are an outage: the batch stays and is offered again after the retry pause. An outage is
  // logged when it begins or changes and then once a minute, not on every pass of every
  // process; any other answer ends it.
  std::string trouble;
  if (outcome.kind == IngestOutcome::Kind::Status && outcome.status >= 500 && outcome.status <= 599) {
    trouble = std::to_string(outcome.status);
  } else if (outcome.kind == IngestOutcome::Kind::ConnectFailed) {
    trouble = "connect: " + outcome.error;
  } else if (outcome.kind == IngestOutcome::Kind::Failed) {
    trouble = "post: " + outcome.error;
  }
  {
    std::lock_guard lock(trouble_lock_);
    if (trouble.empty()) troubled_at_.reset();
    else troubled_at_ = std::chrono::steady_clock::now();
  }
  const TroubleLog trouble_log = note_trouble(std::move(trouble));
  if (trouble_log == TroubleLog::Recovered) logging::info(kTarget, "ingest service reachable again");
  const bool log_trouble = trouble_log == TroubleLog::Log;
  switch (outcome.kind) {
    case IngestOutcome::Kind::Status: {
      const unsigned s = outcome.status;
      if (s >= 200 && s <= 299) co_return;
      if (s == 401) {
        logging::warn(kTarget, "ingest rejected token (401); re-minting and retrying");
        {
          std::lock_guard lock(rejected_lock_);
          rejected_token_ = sent_token;
        }
        requeue_front(std::move(batch));
        mint_.notify_one();
        co_return;
      }
      if (s == 403) {
        logging::error(kTarget, "ingest scope violation (403); dropping {} log line(s)", count);
        co_return;
      }
      if (s == 503) {
        if (log_trouble) logging::warn(kTarget, "ingest unavailable (503); will retry");
        requeue_front(std::move(batch));
        co_return;
      }
      if (s >= 500 && s <= 599) {
        if (log_trouble) logging::warn(kTarget, "ingest POST failed: {} {}; will retry", s, outcome.reason);
        requeue_front(std::move(batch));
        co_return;
      }
      logging::warn(kTarget, "ingest POST failed: {} {}; dropping {} log line(s)", s, outcome.reason, count);
      co_return;
    }
    case IngestOutcome::Kind::ConnectFailed:
      if (log_trouble) logging::warn(kTarget, "ingest connect failed: {} (will retry)", outcome.error);
      requeue_front(std::move(batch));
      co_return;
    case IngestOutcome::Kind::Failed:
      if (log_trouble) logging::warn(kTarget, "ingest POST error: {} (will retry)", outcome.error);
      requeue_front(std::move(batch));
      co_return;
  }
}

asio::awaitable<void> AnyCableBroadcaster::run(std::shared_ptr<AnyCableBroadcaster> self,
                                               rt::CancellationToken cancel) {
  for (;;) {
    const auto outcome = co_await supervisor::sleep_until_cancelled(cancel, self->period_);
    co_await self->flush();
    if (outcome == supervisor::SleepOutcome::Cancelled) co_return;
  }
}

}  // namespace vorlent::broadcaster
