#include "support/test_cloud.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace vorlent::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {
// Awaited operations yield (error_code, ...) instead of throwing, so each step checks the code and
// ends its coroutine on error.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kSubprotocol = "actioncable-v1-ext-json";

// A parse error and a value that is not an object both give nothing.
std::optional<json::object> parse_object(std::string_view text) {
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

// The data object of a "message" command, when the frame is one.
std::optional<json::object> command_data(std::string_view text) {
  // `data` must be a JSON string holding a second JSON document, so it is parsed twice; an
  // object-valued data field is not accepted.
  auto frame = parse_object(text);
  if (!frame) return std::nullopt;
  const auto* cmd = frame->if_contains("command");
  const auto* data = frame->if_contains("data");
  if (cmd == nullptr || !cmd->is_string() || cmd->get_string() != "message" || data == nullptr ||
      !data->is_string())
    return std::nullopt;
  return parse_object(data->get_string());
}
}  // namespace

// The action stays empty, so the reply message carries no action field; a zero delay answers at
// once.
TestCloud::Reply TestCloud::Reply::with(json::value payload, std::chrono::milliseconds delay) {
  Reply r;
  r.payload = std::move(payload);
  r.delay = delay;
  return r;
}
TestCloud::Reply TestCloud::Reply::error(std::string text) {
  Reply r;
  r.action = "error";
  r.payload = json::object{{"error", text}};
  return r;
}
// A dropped reply sends nothing, not even the correlation id.
TestCloud::Reply TestCloud::Reply::drop() {
  Reply r;
  r.mode = Mode::Drop;
  return r;
}
// After the delay the session's socket is shut and closed instead of answered.
TestCloud::Reply TestCloud::Reply::close_socket(std::chrono::milliseconds delay) {
  Reply r;
  r.mode = Mode::CloseSocket;
  r.delay = delay;
  return r;
}

// A copy with `held` set: when it would be delivered it is kept until release_held instead.
TestCloud::Reply TestCloud::Reply::hold() const {
  Reply r = *this;
  r.held = true;
  return r;
}

// One accepted connection; its fields are used only on the server thread.
struct Session : std::enable_shared_from_this<Session> {
  Session(tcp::socket s, int n) : ws(std::move(s)), number(n) {}
  websocket::stream<beast::tcp_stream> ws;
  int number;
  std::deque<std::string> outq;
  bool writing = false;
  bool open = true;
  std::string identifier;
  bool subscribed = false;

  // A WebSocket stream allows one async_write at a time, so frames sent during a write wait in
  // outq; a send on a session marked closed is dropped.
  void send(std::string frame) {
    if (!open) return;
    outq.push_back(std::move(frame));
    if (!writing) write_next();
  }
  // The front frame stays queued until its write completes, keeping its buffer alive.
  void write_next() {
    writing = true;
    ws.async_write(asio::buffer(outq.front()),
                   [self = shared_from_this()](beast::error_code ec, std::size_t) {
                     self->outq.pop_front();
                     // On a write error the frames still queued are discarded.
                     if (ec || self->outq.empty()) {
                       self->writing = false;
                       if (ec) self->outq.clear();
                       return;
                     }
                     self->write_next();
                   });
  }
  // Closing the TCP socket underneath makes the pending read in serve fail, which ends that
  // session's coroutine.
  void drop() {
    open = false;
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }
};

// Shared through shared_ptr with the server thread and posted handlers.
struct TestCloud::State : std::enable_shared_from_this<TestCloud::State> {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex m;
  mutable std::condition_variable cv;
  // Guarded by m:
  Subprotocol subprotocol = Subprotocol::Accept;
  bool silent_upgrade = false;
  std::vector<std::string> greeting{R"({"type":"welcome","sid":"test-cloud"})"};
  bool close_after_greeting = false;
  Subscription subscription = Subscription::Confirm;
  ConfirmIdentifier confirm_mode = ConfirmIdentifier::Echo;
  std::string confirm_custom;
  std::map<std::string, Script> scripts;
  std::vector<std::string> pongs;
  std::vector<Frame> frames;
  std::vector<std::string> targets;
  std::vector<std::string> protocols;
  int accepted = 0;
  int tokens = 0;
  bool recording = true;
  // Mirrors held.size() under m, so test threads read the count without touching `held`.
  std::size_t held_count = 0;  // of `held`
  // Touched only on the server thread:
  std::list<std::weak_ptr<Session>> sessions;
  std::vector<std::function<void()>> held;  // replies kept until release_held, in order

  // With recording off, frames are not stored but are still handled.
  void record(Frame f) {
    {
      std::lock_guard lk(m);
      if (!recording) return;
      frames.push_back(std::move(f));
    }
    cv.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
      // An accept error, as when the acceptor is closed, ends the loop.
      if (ec) co_return;
      int n;
      {
        std::lock_guard lk(m);
        // Sessions are numbered from 1 in accept order; each recorded Frame carries its number.
        n = ++accepted;
      }
      cv.notify_all();
      boost::system::error_code ignored;
      // Nagle is turned off so small frames go out at once.
      sock.set_option(tcp::no_delay(true), ignored);
      auto s = std::make_shared<Session>(std::move(sock), n);
      // The callback holds State only weakly and records pong payloads alone.
      s->ws.control_callback([weak = weak_from_this()](websocket::frame_type kind, beast::string_view payload) {
        auto self = weak.lock();
        if (kind != websocket::frame_type::pong || !self) return;
        {
          std::lock_guard lk(self->m);
          self->pongs.emplace_back(payload);
        }
        self->cv.notify_all();
      });
      sessions.push_back(s);
      asio::co_spawn(io, serve(s), asio::detached);
    }
  }

  // Settings are read once at the start of a connection, so a change affects later connections
  // only.
  asio::awaitable<void> serve(std::shared_ptr<Session> s) {
    beast::flat_buffer buf;
    bool silent;
    Subprotocol mode;
    {
      std::lock_guard lk(m);
      silent = silent_upgrade;
      mode = subprotocol;
    }
    // A silent server reads and discards raw bytes until the peer leaves and never answers the
    // upgrade.
    if (silent) {
      // Hold the connection open and answer nothing.
      char sink[1024];
      for (;;) {
        auto [ec, n] = co_await beast::get_lowest_layer(s->ws).socket().async_read_some(
            asio::buffer(sink), use_tuple);
        if (ec) co_return;
      }
    }
    http::request<http::string_body> req;
    // The upgrade request is read by hand so its target and offered subprotocols can be recorded
    // before the handshake.
    auto [rec, rn] = co_await http::async_read(beast::get_lowest_layer(s->ws), buf, req, use_tuple);
    if (rec) co_return;
    {
      std::lock_guard lk(m);
      targets.emplace_back(req.target());
      // Each Sec-WebSocket-Protocol line is recorded separately, as sent.
      for (const auto& f : req)
        if (f.name() == http::field::sec_websocket_protocol) protocols.emplace_back(f.value());
    }
    // Accept answers the expected subprotocol, Other a different one; any other mode sets no
    // header.
    s->ws.set_option(websocket::stream_base::decorator([mode](websocket::response_type& res) {
      if (mode == Subprotocol::Accept) res.set(http::field::sec_websocket_protocol, kSubprotocol);
      if (mode == Subprotocol::Other) res.set(http::field::sec_websocket_protocol, "actioncable-v1-json");
    }));
    auto [aec] = co_await s->ws.async_accept(req, use_tuple);
    if (aec) co_return;
    s->ws.text(true);
    // Frames carrying the largest analyzer messages (64 MiB, escaped twice) are taken whole.
    s->ws.read_message_max(std::size_t{512} << 20);

    std::vector<std::string> hello;
    bool then_close;
    {
      std::lock_guard lk(m);
      hello = greeting;
      then_close = close_after_greeting;
    }
    for (auto& f : hello) {
      auto [wec, wn] = co_await s->ws.async_write(asio::buffer(f), use_tuple);
      if (wec) co_return;
    }
    // The close comes right after the greeting, before any command is read.
    if (then_close) {
      co_await s->ws.async_close(websocket::close_code::normal, use_tuple);
      co_return;
    }

    for (;;) {
      // async_read appends, so the buffer is emptied before each message.
      buf.consume(buf.size());
      auto [ec, n] = co_await s->ws.async_read(buf, use_tuple);
      if (ec) {
        // Marked closed so later sends to this session are dropped.
        s->open = false;
        co_return;
      }
      // Binary frames are neither recorded nor handled.
      if (!s->ws.got_text()) continue;
      std::string text = beast::buffers_to_string(buf.data());
      // Recorded before handling, so a waiter sees the frame even when no reply follows.
      record(Frame{s->number, text});
      handle(s, text);
    }
  }

  void handle(const std::shared_ptr<Session>& s, const std::string& text) {
    auto frame = parse_object(text);
    if (!frame) return;
    const auto* cmd = frame->if_contains("command");
    if (cmd == nullptr || !cmd->is_string()) return;
    const auto* idv = frame->if_contains("identifier");
    // A missing or non-string identifier becomes "".
    const std::string sent_id = (idv && idv->is_string()) ? std::string{idv->get_string()} : "";
    if (cmd->get_string() == "subscribe") {
      Subscription mode;
      ConfirmIdentifier id_mode;
      std::string custom;
      {
        std::lock_guard lk(m);
        mode = subscription;
        id_mode = confirm_mode;
        custom = confirm_custom;
      }
      json::object answer;
      // A silent subscription gets no answer and the session stays unsubscribed.
      if (mode == Subscription::Silent) return;
      // Any mode but Echo takes the custom string, which None leaves out of the answer yet still
      // stores as the session's identifier on confirm.
      std::string id = id_mode == ConfirmIdentifier::Echo ? sent_id : custom;
      if (id_mode != ConfirmIdentifier::None) answer["identifier"] = id;
      answer["type"] = mode == Subscription::Confirm ? "confirm_subscription" : "reject_subscription";
      if (mode == Subscription::Confirm) {
        s->identifier = id;
        s->subscribed = true;
      }
      s->send(json::serialize(answer));
      return;
    }
    // Commands other than subscribe and message are ignored once recorded.
    if (cmd->get_string() != "message") return;
    auto data = command_data(text);
    if (!data) return;
    const auto* av = data->if_contains("action");
    const auto* cv_ = data->if_contains("correlation_id");
    if (av == nullptr || !av->is_string()) return;
    const std::string action{av->get_string()};
    Script script;
    {
      std::lock_guard lk(m);
      // The script is copied under the lock and called outside it.
      if (auto it = scripts.find(action); it != scripts.end()) script = it->second;
    }
    Reply r;
    // A script for an action wins, even over refresh_broadcast_token.
    if (script) {
      r = script(*data);
    } else if (action == "refresh_broadcast_token") {
      int n;
      {
        std::lock_guard lk(m);
        // Tokens count per cloud: the first is "test-token-1", the next "test-token-2".
        n = ++tokens;
      }
      r.action = "broadcast_token";
      r.payload = json::object{{"token", fmt::format("test-token-{}", n)}, {"expires_in", 3600}};
    } else {
      // Unscripted actions get no reply.
      return;
    }
    if (r.mode == Reply::Mode::Drop) return;
    json::object message;
    if (!r.action.empty()) message["action"] = r.action;
    if (cv_ != nullptr && cv_->is_string()) message["correlation_id"] = cv_->get_string();
    if (r.payload) message["payload"] = *r.payload;
    json::object out;
    // The reply carries the identifier this frame sent, not the one stored at subscription.
    out["identifier"] = sent_id;
    out["message"] = std::move(message);
    std::string reply = json::serialize(out);
    // Capturing the session's shared_ptr keeps it alive until delivery.
    std::function<void()> deliver = [s, mode = r.mode, reply = std::move(reply)]() mutable {
      if (mode == Reply::Mode::CloseSocket) s->drop();
      else s->send(std::move(reply));
    };
    // The wrapper stores the reply only when it runs, so a delayed held reply counts as held once
    // its timer fires.
    if (r.held) {
      deliver = [weak = weak_from_this(), deliver = std::move(deliver)]() mutable {
        if (auto self = weak.lock()) self->keep(std::move(deliver));
      };
    }
    if (r.delay.count() == 0) {
      deliver();
    } else {
      auto timer = std::make_shared<asio::steady_timer>(io, r.delay);
      // The handler owns the timer, keeping it alive, and delivers whatever the wait's error code.
      timer->async_wait([timer, deliver = std::move(deliver)](beast::error_code) mutable { deliver(); });
    }
  }

  // On the server thread: a reply kept until release_held.
  void keep(std::function<void()> deliver) {
    held.push_back(std::move(deliver));
    {
      std::lock_guard lk(m);
      held_count = held.size();
    }
    cv.notify_all();
  }

  // Posts `f` to the server thread, runs it on each live session and erases expired entries.
  template <class F>
  void on_sessions(F f) {
    asio::post(io, [self = shared_from_this(), f = std::move(f)] {
      for (auto it = self->sessions.begin(); it != self->sessions.end();) {
        if (auto s = it->lock()) {
          f(*s);
          ++it;
        } else {
          it = self->sessions.erase(it);
        }
      }
    });
  }
};

TestCloud::TestCloud() : state_(std::make_shared<State>()) {
  tcp::endpoint ep{asio::ip::make_address("127.0.0.1"), 0};
  state_->acceptor.open(ep.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  state_->thread = std::thread([s = state_] { s->io.run(); });
}

// Stopping before the join leaves pending coroutines unfinished.
TestCloud::~TestCloud() {
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t TestCloud::port() const { return state_->port; }
std::string TestCloud::url() const { return fmt::format("ws://127.0.0.1:{}/cable", state_->port); }

void TestCloud::set_subprotocol(Subprotocol mode) {
  std::lock_guard lk(state_->m);
  state_->subprotocol = mode;
}
void TestCloud::set_silent_upgrade(bool silent) {
  std::lock_guard lk(state_->m);
  state_->silent_upgrade = silent;
}
void TestCloud::set_greeting(std::vector<std::string> frames, bool then_close) {
  std::lock_guard lk(state_->m);
  state_->greeting = std::move(frames);
  state_->close_after_greeting = then_close;
}
void TestCloud::set_subscription(Subscription mode) {
  std::lock_guard lk(state_->m);
  state_->subscription = mode;
}
void TestCloud::set_confirm_identifier(ConfirmIdentifier mode, std::string custom) {
  std::lock_guard lk(state_->m);
  state_->confirm_mode = mode;
  state_->confirm_custom = std::move(custom);
}
void TestCloud::on(const std::string& action, Script script) {
  std::lock_guard lk(state_->m);
  state_->scripts[action] = std::move(script);
}
// Replaces any earlier script for `action` with one giving the same payload and delay every time.
void TestCloud::reply(const std::string& action, json::value payload,
                      std::chrono::milliseconds delay) {
  on(action, [payload = std::move(payload), delay](const json::object&) {
    return Reply::with(payload, delay);
  });
}

// The frame text goes unchanged to subscribed sessions only.
void TestCloud::push(std::string frame) {
  state_->on_sessions([frame = std::move(frame)](Session& s) {
    if (s.subscribed) s.send(frame);
  });
}
// Each subscribed session gets the message wrapped with its own stored identifier.
void TestCloud::push_message(json::value message) {
  state_->on_sessions([message = std::move(message)](Session& s) {
    if (!s.subscribed) return;
    json::object out;
    out["identifier"] = s.identifier;
    out["message"] = message;
    s.send(json::serialize(out));
  });
}
// Only subscribed sessions are pinged; their pongs reach the control callback.
void TestCloud::ping_control(std::string payload) {
  state_->on_sessions([payload = std::move(payload)](Session& s) {
    if (!s.subscribed) return;
    s.ws.async_ping(websocket::ping_data(payload), [](beast::error_code) {});
  });
}

std::vector<std::string> TestCloud::pongs() const {
  std::lock_guard lk(state_->m);
  return state_->pongs;
}

// False once the timeout passes with fewer pongs.
bool TestCloud::wait_pongs(std::size_t n, Clock::duration timeout) const {
  std::unique_lock lk(state_->m);
  return state_->cv.wait_for(lk, timeout, [&] { return state_->pongs.size() >= n; });
}

void TestCloud::drop_connections() {
  state_->on_sessions([](Session& s) { s.drop(); });
}

std::size_t TestCloud::held() const {
  std::lock_guard lk(state_->m);
  return state_->held_count;
}
bool TestCloud::wait_held(std::size_t n, Clock::duration timeout) const {
  std::unique_lock lk(state_->m);
  return state_->cv.wait_for(lk, timeout, [&] { return state_->held_count >= n; });
}
// `held` is emptied before any reply is delivered, so a reply kept again during delivery lands in
// the new list; the count is zeroed first.
void TestCloud::release_held() {
  asio::post(state_->io, [self = state_] {
    auto replies = std::exchange(self->held, {});
    {
      std::lock_guard lk(self->m);
      self->held_count = 0;
    }
    for (auto& deliver : replies) deliver();
  });
}

// Frames already recorded stay.
void TestCloud::set_recording(bool on) {
  std::lock_guard lk(state_->m);
  state_->recording = on;
}

std::vector<TestCloud::Frame> TestCloud::frames() const {
  std::lock_guard lk(state_->m);
  return state_->frames;
}
int TestCloud::connections() const {
  std::lock_guard lk(state_->m);
  return state_->accepted;
}
bool TestCloud::wait_connections(int n, Clock::duration timeout) const {
  std::unique_lock lk(state_->m);
  return state_->cv.wait_for(lk, timeout, [&] { return state_->accepted >= n; });
}
// Each wake-up rescans all frames, those recorded before the call included, and takes the first
// match in order.
std::optional<TestCloud::Frame> TestCloud::wait_frame(const std::function<bool(const Frame&)>& match,
                                                      Clock::duration timeout) const {
  std::unique_lock lk(state_->m);
  std::optional<Frame> found;
  state_->cv.wait_for(lk, timeout, [&] {
    for (const auto& f : state_->frames)
      if (match(f)) {
        found = f;
        return true;
      }
    return false;
  });
  return found;
}
bool TestCloud::wait_count(const std::function<bool(const Frame&)>& match, std::size_t n,
                           Clock::duration timeout) const {
  std::unique_lock lk(state_->m);
  return state_->cv.wait_for(lk, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& f : state_->frames) seen += match(f) ? 1 : 0;
    return seen >= n;
  });
}
std::optional<json::object> TestCloud::wait_action(const std::string& action,
                                                   Clock::duration timeout, std::size_t nth) const {
  std::unique_lock lk(state_->m);
  std::optional<json::object> found;
  state_->cv.wait_for(lk, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& f : state_->frames) {
      auto d = command_data(f.text);
      if (!d) continue;
      const auto* a = d->if_contains("action");
      // `nth` counts from 0 among frames with this action: nth 1 is the second.
      if (a && a->is_string() && a->get_string() == action && seen++ == nth) {
        found = std::move(*d);
        return true;
      }
    }
    return false;
  });
  return found;
}
// Works on a snapshot from frames(), so parsing happens outside the lock.
std::vector<json::object> TestCloud::performed(const std::string& action) const {
  std::vector<json::object> out;
  for (const auto& f : frames()) {
    auto d = command_data(f.text);
    if (!d) continue;
    const auto* a = d->if_contains("action");
    if (a && a->is_string() && a->get_string() == action) out.push_back(std::move(*d));
  }
  return out;
}
std::vector<std::string> TestCloud::upgrade_targets() const {
  std::lock_guard lk(state_->m);
  return state_->targets;
}
std::vector<std::string> TestCloud::requested_subprotocols() const {
  std::lock_guard lk(state_->m);
  return state_->protocols;
}

}  // namespace vorlent::testing
