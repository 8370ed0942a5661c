#include "broadcaster.hpp"

#include <cstdint>
#include <cstring>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "logging.hpp"
#include "net/https_client.hpp"
#include "protocol/ascii.hpp"
#include "supervisor/waits.hpp"
#include "util/json_escape.hpp"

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
  auto posting = state_->poster.post(std::move(*parsed), std::move(headers), std::move(body), limits);
  co_return co_await std::move(posting);
}

asio::awaitable<IngestOutcome> post_ingest(std::string url, std::string token, std::string body, IngestLimits limits) {
  IngestClient client;
  auto posting = client.post(std::move(url), std::move(token), std::move(body), limits);
  co_return co_await std::move(posting);
}

bool encode_ingest_body(const std::vector<std::string>& lines, std::string& out) {
  // Sized exactly first: a pass that carries thousands of lines (an ingest outage)
  // makes one allocation, not a doubling series of ever larger ones.
  std::size_t size = std::string_view("{\"messages\":[]}").size();
  for (const auto& line : lines) size += util::json_escaped_size(line) + 3;  // quotes and comma
  out.clear();
  out.reserve(size);
  out += "{\"messages\":[";
  bool first = true;
  for (const auto& line : lines) {
    if (!first) out += ',';
    first = false;
    out += '"';
    util::append_json_escaped(out, line);
    out += '"';
  }
  out += "]}";
  return true;
}

namespace {

// The body around the lines: {"messages":[ and ]}.
constexpr std::size_t kEnvelope = std::string_view("{\"messages\":[]}").size();

// What a buffered line counts for in the byte budget.
std::size_t cost(const std::string& line) { return line.size() + kLineOverhead; }

// The line as it is kept: whole when its JSON string fits one batch on its own; otherwise
// cut (on a character boundary) and marked with its full size.
std::string fitted(std::string_view line) {
  constexpr std::size_t room = kMaxBatchBytes - kEnvelope - 2;  // the line's quotes
  // An escape takes at most six bytes: most lines need no look.
  if (line.size() <= room / 6 || util::json_escaped_size(line) <= room) return std::string(line);
  const std::string mark = fmt::format(" [cut: {} bytes in all]", line.size());
  std::size_t used = 0, end = 0;
  while (end < line.size()) {
    const std::size_t n = util::json_escaped_width(static_cast<unsigned char>(line[end]));
    if (used + n > room - mark.size()) break;
    used += n;
    ++end;
  }
  // Not inside a UTF-8 sequence: back to the byte that starts it (at most three bytes).
  for (std::size_t back = 0; back < 3 && end > 0 && end < line.size() &&
                             (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80;
       ++back) {
    --end;
  }
  std::string out;
  out.reserve(end + mark.size());
  out.append(line.data(), end);
  out += mark;
  return out;
}

}  // namespace

AnyCableBroadcaster::AnyCableBroadcaster(std::string ingest_url)
    : AnyCableBroadcaster(std::move(ingest_url), BroadcastChannel::make()) {}

AnyCableBroadcaster::AnyCableBroadcaster(std::string ingest_url, rt::WatchReceiver<std::optional<Token>> token_rx,
                                         rt::Notify mint)
    : ingest_url_(std::move(ingest_url)), token_rx_(std::move(token_rx)), mint_(std::move(mint)) {}

void AnyCableBroadcaster::trim_locked(bool cap_lines, std::vector<std::string>& dropped) {
  while (!buffer_.empty() &&
         (buffered_bytes_ > kMaxBufferedBytes || (cap_lines && buffer_.size() > kMaxBufferedLines))) {
    buffered_bytes_ -= cost(buffer_.front());
    dropped.push_back(std::move(buffer_.front()));
    buffer_.pop_front();
    ++dropped_;
    ++evicted_untold_;
  }
}

void AnyCableBroadcaster::push(std::string_view line) {
  std::string copy = fitted(line);  // copied outside the lock
  std::vector<std::string> dropped;  // freed after the lock
  std::lock_guard lock(buffer_lock_);
  buffered_bytes_ += cost(copy);
  buffer_.push_back(std::move(copy));
  if (buffered_bytes_ > kMaxBufferedBytes) trim_locked(false, dropped);
}

std::vector<std::string> AnyCableBroadcaster::take_all() {
  std::deque<std::string> taken;
  {
    std::lock_guard lock(buffer_lock_);
    taken.swap(buffer_);
    buffered_bytes_ = 0;
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

void AnyCableBroadcaster::requeue_front(std::vector<std::string> batch) {
  std::vector<std::string> dropped;
  std::lock_guard lock(buffer_lock_);
  for (const auto& line : batch) buffered_bytes_ += cost(line);
  buffer_.insert(buffer_.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
  trim_locked(true, dropped);
}

std::size_t AnyCableBroadcaster::len() const {
  std::lock_guard lock(buffer_lock_);
  return buffer_.size();
}

std::size_t AnyCableBroadcaster::buffered_bytes() const {
  std::lock_guard lock(buffer_lock_);
  return buffered_bytes_;
}

std::size_t AnyCableBroadcaster::dropped_lines() const {
  std::lock_guard lock(buffer_lock_);
  return dropped_;
}

std::vector<std::string> AnyCableBroadcaster::take_batch() {
  // Taken by the lines' own sizes under the lock; the escapes are counted outside it, and
  // lines they push past the limit go back.
  std::vector<std::string> batch;
  std::size_t estimate = kEnvelope;
  {
    std::lock_guard lock(buffer_lock_);
    while (!buffer_.empty()) {
      const std::size_t size = buffer_.front().size() + 3;  // quotes and comma
      if (!batch.empty() && estimate + size > batch_limit_) break;
      estimate += size;
      buffered_bytes_ -= cost(buffer_.front());
      batch.push_back(std::move(buffer_.front()));
      buffer_.pop_front();
    }
  }
  std::size_t exact = kEnvelope;
  std::size_t keep = 0;
  for (; keep < batch.size(); ++keep) {
    const std::size_t size = util::json_escaped_size(batch[keep]) + 3;
    if (keep > 0 && exact + size > batch_limit_) break;
    exact += size;
  }
  if (keep < batch.size()) {
    std::vector<std::string> rest(std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(keep)),
                                  std::make_move_iterator(batch.end()));
    batch.resize(keep);
    requeue_front(std::move(rest));
  }
  return batch;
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

void AnyCableBroadcaster::pause_for(std::optional<std::chrono::seconds> retry_after, bool grow) {
  std::lock_guard lock(trouble_lock_);
  troubled_at_ = std::chrono::steady_clock::now();
  retry_after_ = retry_after ? std::optional(std::min(*retry_after, kMaxRetryAfter)) : std::nullopt;
  backoff_ = grow ? std::min(backoff_ + 1, 16u) : 0;
}

void AnyCableBroadcaster::fit_batch(const IngestOutcome& outcome, std::size_t body_size) {
  using namespace std::chrono;
  const auto clamp = [&](double bytes) {
    return std::clamp(static_cast<std::size_t>(std::min(bytes, double(kMaxBatchBytes))),
                      std::min(kMinBatchBytes, batch_ceiling_), batch_ceiling_);
  };
  // What the uplink carries in half the send limit, at the rate this POST showed.
  const double seconds = std::max(duration<double>(outcome.send_time).count(), 1e-3);
  const double half_limit = duration<double>(limits_.send).count() / 2;
  if (!outcome.body_sent) {
    // Cut off by the send limit: the next batch is what went through at that rate, and at
    // most half of this one.
    if (outcome.timed_out) {
      const double fits = static_cast<double>(outcome.bytes_sent) / seconds * half_limit;
      batch_limit_ = clamp(std::min(fits, static_cast<double>(std::min(batch_limit_, body_size)) / 2));
    }
    return;
  }
  const double fits = static_cast<double>(body_size) / seconds * half_limit;
  if (duration<double>(outcome.send_time).count() > half_limit) {
    batch_limit_ = clamp(fits);  // slower than planned: smaller
  } else {
    // Room to spare (or a body too small to show the rate): at most twice as large.
    batch_limit_ = clamp(std::min(2.0 * static_cast<double>(batch_limit_),
                                  std::max(fits, static_cast<double>(batch_limit_))));
  }
}

bool AnyCableBroadcaster::note_refusal(unsigned status, std::size_t count) {
  const auto now = std::chrono::steady_clock::now();
  std::size_t untold = 0;
  unsigned untold_status = 0;
  bool tell = false;
  {
    std::lock_guard lock(trouble_lock_);
    if (status == refused_status_ && status != 0 && now - refused_logged_at_ < trouble_interval_) {
      refused_untold_ += count;
      return false;
    }
    untold = std::exchange(refused_untold_, 0);
    untold_status = refused_status_;
    refused_status_ = status;
    refused_logged_at_ = now;
    tell = status != 0;
  }
  if (untold != 0) {
    logging::warn(kTarget, "ingest refused {} more log line(s) with status {} since its last warning; dropped", untold,
                  untold_status);
  }
  return tell;
}

asio::awaitable<void> AnyCableBroadcaster::flush() {
  auto locking = pass_lock_.lock();
  auto pass = co_await std::move(locking);
  // The lines buffered now go out in this pass; later ones wait for the next.
  std::size_t to_ship = 0;
  {
    std::vector<std::string> dropped;
    std::lock_guard lock(buffer_lock_);
    trim_locked(true, dropped);
    to_ship = buffer_.size();
  }
  if (to_ship == 0) co_return;
  bool pausing = false;
  {
    std::lock_guard lock(trouble_lock_);
    if (troubled_at_) {
      std::chrono::steady_clock::duration wait = retry_pause_;
      for (unsigned i = 1; i < backoff_ && wait < kMaxRetryAfter; ++i) wait *= 2;
      if (retry_after_) wait = *retry_after_;
      else wait = std::min<std::chrono::steady_clock::duration>(wait, std::max<std::chrono::steady_clock::duration>(kMaxRetryAfter, retry_pause_));
      pausing = std::chrono::steady_clock::now() - *troubled_at_ < wait;
    }
  }
  // The service was unreachable or unavailable moments ago (or asked for a wait): the lines
  // wait, within the budget.
  if (pausing) co_return;

  std::optional<std::string> token;
  {
    auto current = token_rx_.borrow();
    if (current) token = std::move(current->token);
  }
  if (!token) {
    logging::debug(kTarget, "no broadcast token yet; buffering {} line(s) and requesting a mint", to_ship);
    mint_.notify_one();
    co_return;
  }
  // A token the service refused (or that no request can carry) is not offered again: the
  // lines wait for a new one.
  bool refused_before = false;
  {
    std::lock_guard lock(rejected_lock_);
    refused_before = rejected_token_ && *rejected_token_ == *token;
  }
  if (refused_before) {
    logging::debug(kTarget, "broadcast token was refused; buffering {} line(s) until a new one arrives", to_ship);
    mint_.notify_one();
    co_return;
  }

  // Posts (and the deadlines that close their sockets) run on the broadcaster's one strand.
  auto ex = co_await asio::this_coro::executor;
  asio::strand<asio::any_io_executor> strand = [&] {
    std::lock_guard lock(strand_lock_);
    if (!strand_) strand_.emplace(asio::make_strand(ex));
    return *strand_;
  }();
  while (to_ship > 0) {
    std::vector<std::string> batch = take_batch();
    if (batch.empty()) break;
    const std::size_t count = batch.size();
    std::string body;
    if (!encode_ingest_body(batch, body)) {
      logging::error(kTarget, "failed to encode ingest body: {}; dropping {} line(s)", "JSON writer failed", count);
      to_ship -= std::min(to_ship, count);
      continue;
    }
    const std::size_t body_size = body.size();
    IngestLimits limits = limits_;
    if (!stopping_.load()) limits.answer = answer_limit_;
    auto posting = rt::on_strand(strand, http_.post(ingest_url_, *token, std::move(body), limits));
    const IngestOutcome outcome = co_await std::move(posting);
    const Next next = settle(outcome, batch, body_size, *token);
    if (next == Next::Stop) break;
    if (next == Next::Continue) to_ship -= std::min(to_ship, count);
  }
}

AnyCableBroadcaster::Next AnyCableBroadcaster::settle(const IngestOutcome& outcome, std::vector<std::string>& batch,
                                                      std::size_t body_size, const std::string& sent_token) {
  const std::size_t count = batch.size();
  const bool answered = outcome.kind == IngestOutcome::Kind::Status;
  const unsigned s = outcome.status;
  // The service took the whole body and said nothing in time: it may hold the lines, and
  // sending them again at once only adds to its load. The same lines go again after a pause
  // that grows while this lasts, with twice as long for the answer.
  const bool late = outcome.kind == IngestOutcome::Kind::Failed && outcome.timed_out && outcome.body_sent;
  // A 429, a 408, a server error, a redirect, a failed connection and a request that broke
  // off or ran out of time: the batch stays and is offered again after the pause. Such
  // trouble is logged when it begins or changes and then once a minute, not on every pass of
  // every process; any other answer ends it.
  std::string trouble;
  if (answered && (s == 408 || s == 429 || (s >= 500 && s <= 599) || (s >= 300 && s <= 399))) {
    trouble = std::to_string(s);
  } else if (outcome.kind == IngestOutcome::Kind::ConnectFailed) {
    trouble = "connect: " + outcome.error;
  } else if (late) {
    trouble = "no answer in time";
  } else if (outcome.kind == IngestOutcome::Kind::Failed) {
    trouble = outcome.timed_out ? "sending timed out" : "post: " + outcome.error;
  }
  if (outcome.kind != IngestOutcome::Kind::Refused) {
    if (trouble.empty()) {
      std::lock_guard lock(trouble_lock_);
      troubled_at_.reset();
      retry_after_.reset();
      backoff_ = 0;
    } else {
      pause_for(answered ? outcome.retry_after : std::nullopt, late || s == 408);
    }
  }
  if (outcome.kind == IngestOutcome::Kind::Status || outcome.kind == IngestOutcome::Kind::Failed) {
    fit_batch(outcome, body_size);
  }
  if (answered) {
    // Twice the time this answer took, at least the configured limit; a long limit comes
    // down by halves as answers come sooner.
    const auto wanted = std::max(2 * outcome.answer_time, answer_limit_ / 2);
    answer_limit_ = std::clamp<std::chrono::steady_clock::duration>(wanted, limits_.answer,
                                                                    std::max<std::chrono::steady_clock::duration>(
                                                                        kMaxAnswerLimit, limits_.answer));
  } else if (late) {
    answer_limit_ = std::min<std::chrono::steady_clock::duration>(
        2 * answer_limit_, std::max<std::chrono::steady_clock::duration>(kMaxAnswerLimit, limits_.answer));
  }
  const TroubleLog trouble_log =
      outcome.kind == IngestOutcome::Kind::Refused ? TroubleLog::Quiet : note_trouble(trouble);
  if (trouble_log == TroubleLog::Recovered) logging::info(kTarget, "ingest service reachable again");
  const bool log_trouble = trouble_log == TroubleLog::Log;
  if (answered && !(s >= 300 && s <= 399)) redirect_logged_ = false;
  // A status that drops its batch is told when it begins or changes, not on every POST.
  const bool dropping = answered && s != 401 && s != 408 && s != 413 && s != 429 && s >= 400 && s <= 499;
  bool tell_refusal = false;
  if (answered) tell_refusal = note_refusal(dropping ? s : 0, count);

  switch (outcome.kind) {
    case IngestOutcome::Kind::Status:
      break;
    case IngestOutcome::Kind::ConnectFailed:
      if (log_trouble) logging::warn(kTarget, "ingest connect failed: {} (will retry)", outcome.error);
      requeue_front(std::move(batch));
      return Next::Stop;
    case IngestOutcome::Kind::Failed:
      if (log_trouble) logging::warn(kTarget, "ingest POST error: {} (will retry)", outcome.error);
      requeue_front(std::move(batch));
      return Next::Stop;
    case IngestOutcome::Kind::Refused: {
      // The token cannot go into a request (a line break): a new one is asked for.
      bool told = false;
      {
        std::lock_guard lock(rejected_lock_);
        told = rejected_token_ && *rejected_token_ == sent_token;
        rejected_token_ = sent_token;
      }
      if (!told) logging::warn(kTarget, "broadcast token not usable ({}); requesting a new one", outcome.error);
      requeue_front(std::move(batch));
      mint_.notify_one();
      return Next::Stop;
    }
  }

  // The service's own words go into log lines only as text that cannot break them.
  const std::string reason = protocol::ascii::formatted_logs(protocol::ascii::log_text(outcome.reason));
  if (s >= 200 && s <= 299) {
    std::size_t evicted = 0;
    {
      std::lock_guard lock(buffer_lock_);
      evicted = std::exchange(evicted_untold_, 0);
    }
    if (evicted != 0) {
      logging::warn(kTarget, "dropped the {} oldest log line(s) beyond the ingest buffer's {} lines / {} bytes",
                    evicted, kMaxBufferedLines, kMaxBufferedBytes);
    }
    return Next::Continue;
  }
  if (s == 401) {
    logging::warn(kTarget, "ingest rejected token (401); re-minting and retrying");
    {
      std::lock_guard lock(rejected_lock_);
      rejected_token_ = sent_token;
    }
    requeue_front(std::move(batch));
    mint_.notify_one();
    return Next::Stop;
  }
  if (s == 403) {
    if (tell_refusal) logging::error(kTarget, "ingest scope violation (403); dropping {} log line(s)", count);
    return Next::Stop;
  }
  if (s == 408) {
    // The service gave up waiting for the request: it did not take it. Smaller batches, and
    // a growing pause.
    batch_limit_ = std::min(batch_ceiling_, std::max(std::min(kMinBatchBytes, batch_ceiling_),
                                                     std::min(batch_limit_, body_size) / 2));
    if (log_trouble) logging::warn(kTarget, "ingest timed out waiting for the request (408); will retry");
    requeue_front(std::move(batch));
    return Next::Stop;
  }
  if (s == 413) {
    if (count == 1) {
      logging::warn(kTarget, "ingest refused a log line of {} bytes as too large (413); dropping it",
                    batch.front().size());
      std::lock_guard lock(buffer_lock_);
      ++dropped_;
      return Next::Continue;
    }
    // The service takes less than this: the same lines go again in smaller batches, and no
    // later batch is as large.
    batch_ceiling_ = batch_limit_ = std::max<std::size_t>(1, body_size / 2);
    logging::info(kTarget, "ingest refused {} bytes as too large (413); sending at most {} bytes a batch",
                  body_size, batch_limit_);
    requeue_front(std::move(batch));
    return Next::Again;
  }
  if (s == 429 || (s >= 500 && s <= 599)) {
    if (log_trouble) {
      if (s == 503) logging::warn(kTarget, "ingest unavailable (503); will retry");
      else if (s == 429) logging::warn(kTarget, "ingest asked to slow down (429); will retry");
      else logging::warn(kTarget, "ingest POST failed: {} {}; will retry", s, reason);
    }
    requeue_front(std::move(batch));
    return Next::Stop;
  }
  if (s >= 300 && s <= 399) {
    // Never followed: the bearer token goes to the ingest URL and nowhere else.
    if (!redirect_logged_) {
      logging::warn(kTarget,
                    "ingest answered {} {} (a redirect, not followed: the token goes only to the ingest URL); "
                    "keeping {} log line(s)",
                    s, reason, count);
      redirect_logged_ = true;
    }
    requeue_front(std::move(batch));
    return Next::Stop;
  }
  if (tell_refusal) logging::warn(kTarget, "ingest POST failed: {} {}; dropping {} log line(s)", s, reason, count);
  return Next::Stop;
}

asio::awaitable<void> AnyCableBroadcaster::run(std::shared_ptr<AnyCableBroadcaster> self,
                                               rt::CancellationToken cancel) {
  for (;;) {
    const auto outcome = co_await supervisor::sleep_until_cancelled(cancel, self->period_);
    // The last pass does not wait longer for an answer than a first one would.
    if (outcome == supervisor::SleepOutcome::Cancelled) self->stopping_ = true;
    co_await self->flush();
    if (outcome == supervisor::SleepOutcome::Cancelled) co_return;
  }
}

}  // namespace vorlent::broadcaster
