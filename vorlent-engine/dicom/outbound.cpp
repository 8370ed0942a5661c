/*
 * Carries out the cloud's DICOM instructions. handle reads the command from the message body and
 * sends it to the C-FIND, C-ECHO, C-MOVE or C-STORE run; each run reads its peer with peer_from
 * and builds a JSON answer, and its refusals go through failure. instruction_handler spawns each
 * instruction as a task of its own, on an executor chosen by instruction_executor. That task is
 * counted in the shared Running state and cancelled through a token that the process-wide stop
 * relays to. run_instruction sends the answer back unless the instruction was stopped, and
 * stop_instructions cancels them all and waits for the count to reach zero.
 */
#include "dicom/outbound.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcjson.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <exception>
#include <sstream>
#include <utility>
#include <vector>

#include "config/json_read.hpp"
#include "dicom/moves.hpp"
#include "dicom/query.hpp"
#include "logging.hpp"
#include "paths.hpp"
#include "rt/workers.hpp"
#include "vorlent-dicom/codec/dicom_json.hpp"
#include "vorlent-dicom/roles/echo_scu.hpp"
#include "vorlent-dicom/roles/find_scu.hpp"
#include "ws/protocol.hpp"

namespace vorlent::dicom::outbound {

namespace asio = boost::asio;
namespace json = boost::json;
namespace vd = vorlent_dicom;

// The refusal texts peer_from uses for C-ECHO and C-MOVE; port_range is a format string whose {}
// takes the number that was read.
const PeerTexts kPeerTexts{"the instruction names no peer",      "the peer has no host",
                           "the peer has no port",               "the peer's port {} is above 65535",
                           "the peer has no called AE title",    "the instruction has no calling AE title"};
// The same refusals for C-FIND, which calls its peer an archive.
const PeerTexts kArchiveTexts{"the instruction names no archive",  "the archive has no host",
                              "the archive has no port",           "the archive's port {} is above 65535",
                              "the archive has no called AE title", "the query has no calling AE title"};

namespace {

// Model UIDs used when an instruction's "model" member is absent or not a string: the first for
// C-FIND, the second for C-MOVE.
constexpr std::string_view kFindModel = "1.2.840.10008.5.1.4.1.2.2.1";
constexpr std::string_view kMoveModel = "1.2.840.10008.5.1.4.1.2.2.2";
// A time limit beyond this many seconds is held here (no overflow of the clock).
constexpr std::uint64_t kLongestTimeout = 1'000'000'000;

const json::value kNull;

// Every lookup goes through here: a body that is not an object, or lacks the key, reads as absent
// rather than throwing.
const json::value* member(const json::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  return v.get_object().if_contains(key);
}

// The value unchanged, or null when absent.
json::value copied(const json::value& body, std::string_view key) {
  const json::value* v = member(body, key);
  return v ? *v : json::value(nullptr);
}

// Absent and non-string members both give nothing, so a number where text is expected reads as
// missing.
std::optional<std::string> string_member(const json::value& body, std::string_view key) {
  const json::value* v = member(body, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// Four upper-case hex digits, zero-padded: status 0 gives "0000", status 0xA7 gives "00A7".
std::string hex4(std::uint16_t status) { return fmt::format("{:04X}", status); }

// Seconds from destination.timeout: 30 when it is absent, negative or not an integer. A uint64 or
// non-negative int64 is taken and then capped, so 45 gives 45 s and 5000000000000 gives
// kLongestTimeout.
std::chrono::seconds read_timeout(const json::value& destination) {
  const json::value* v = member(destination, "timeout");
  std::uint64_t seconds = 30;
  if (v && v->is_uint64()) seconds = v->get_uint64();
  if (v && v->is_int64() && v->get_int64() >= 0) seconds = static_cast<std::uint64_t>(v->get_int64());
  return std::chrono::seconds(std::min(seconds, kLongestTimeout));
}

}  // namespace

const json::value& body_of(const json::value& message) {
  if (const json::value* payload = member(message, "payload")) return *payload;
  return message;
}

std::optional<std::uint64_t> read_port(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64()) {
    if (v.get_int64() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v.get_int64());
  }
  if (!v.is_string()) return std::nullopt;
  std::string_view s = v.get_string();
  // Only one leading '+' is dropped: "+104" reads 104, while "+" alone and "++1" give nothing.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Refuses a digit that would wrap the value: "18446744073709551615" reads, but a larger last
    // digit gives nothing.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The checks run in a fixed order and the first one that fails names the refusal: destination,
// host, port, port range, called AE title, then calling AE title. The address is "host:port", so
// host "pacs" with port "+104" gives "pacs:104", and the timeout becomes milliseconds.
boost::system::result<vd::Peer, std::string> peer_from(const json::value& body, const PeerTexts& texts) {
  const json::value* destination = member(body, "destination");
  if (!destination || !destination->is_object()) return std::string(texts.no_peer);
  const json::value* host = member(*destination, "host");
  if (!host || !host->is_string()) return std::string(texts.no_host);
  const json::value* port_value = member(*destination, "port");
  const auto port = port_value ? read_port(*port_value) : std::nullopt;
  if (!port) return std::string(texts.no_port);
  // The field is 16 bits: a larger number would name another port.
  if (*port > 65535) return fmt::format(fmt::runtime(texts.port_range), *port);
  std::string address = fmt::format("{}:{}", std::string_view(host->get_string()), *port);

  auto called_text = string_member(*destination, "called_ae");
  if (!called_text) return std::string(texts.no_called);
  auto called = vd::AeTitle::parse(*called_text);
  if (!called) return fmt::format("called AE title: {}", called.error().to_string());
  auto calling_text = string_member(*destination, "calling_ae");
  if (!calling_text) return std::string(texts.no_calling);
  auto calling = vd::AeTitle::parse(*calling_text);
  if (!calling) return fmt::format("calling AE title: {}", calling.error().to_string());

  return vd::Peer{std::move(address), std::move(*called), std::move(*calling),
                  std::chrono::duration_cast<std::chrono::milliseconds>(read_timeout(*destination))};
}

// The query arrives as a DICOM JSON string in "identifier"; a missing member and unreadable JSON
// give different texts.
boost::system::result<vd::Dataset, std::string> identifier_from(const json::value& body) {
  auto text = string_member(body, "identifier");
  if (!text) return std::string("the instruction carries no query");
  auto ds = vd::codec::dataset_from_json(*text);
  if (!ds) return fmt::format("the query is not readable as DICOM JSON: {}", ds.error());
  return std::move(*ds);
}

// An absent Study Instance UID gives nothing. Trailing spaces and NULs are trimmed, so "1.2.3 "
// gives "1.2.3".
std::optional<std::string> read_study_instance_uid(const DcmDataset& identifier) {
  OFString value;
  if (const_cast<DcmDataset&>(identifier).findAndGetOFStringArray(DCM_StudyInstanceUID, value).bad()) {
    return std::nullopt;
  }
  std::string s(value.c_str(), value.length());
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// Explains a move that did not fully succeed. With no failed, remaining or warning counts, only
// the final status and the completed count are reported. Otherwise, say with completed 8, failed 2
// and remaining 0, the text is "of 10 sub-operations, 2 could not be sent"; warnings are listed
// but not added to the total.
std::string incomplete_move(const vd::roles::move_scu::MoveOutcome& o) {
  std::vector<std::string> parts;
  if (o.failed != 0) parts.push_back(fmt::format("{} could not be sent", o.failed));
  if (o.remaining != 0) parts.push_back(fmt::format("{} were never attempted", o.remaining));
  if (o.warning != 0) parts.push_back(fmt::format("{} arrived with warnings", o.warning));
  if (parts.empty()) {
    return fmt::format("the archive ended the move with status {} after {} sub-operation(s)", hex4(o.status),
                       o.completed);
  }
  const auto total = static_cast<std::uint16_t>(o.remaining + o.failed + o.completed);
  return fmt::format("of {} sub-operations, {}", total, fmt::join(parts, " and "));
}

// The first class the status matches wins, in the order shown; a status that matches none is a
// failure.
std::string_view status_class(std::uint16_t status) {
  const vd::dimse::Status s{status};
  if (s.is_success()) return "success";
  if (s.is_pending()) return "pending";
  if (s.is_cancel()) return "cancel";
  if (s.is_warning()) return "warning";
  return "failure";
}

// The answer keeps whatever action_run_id the caller passed, null included, with status null and
// the text as its error.
json::object failure(json::value action_run_id, std::string_view text) {
  logging::warn(kTarget, "{}", text);
  logging::broadcast_line("ERROR", text);
  json::object answer;
  answer["action_run_id"] = std::move(action_run_id);
  answer["status"] = nullptr;
  answer["status_class"] = "failure";
  answer["error"] = text;
  return answer;
}

// Renders the match to text, then parses that text back into a JSON value so it can sit in the
// answer's matches array.
boost::system::result<json::value, std::string> render_match(DcmDataset& match) {
  using Rendered = boost::system::result<json::value, std::string>;
  // The renderer of device identifiers: valid UTF-8 DICOM JSON.
  auto text = query::render_json(match);
  if (!text) {
    // A std::string would also convert to json::value, so the error side is chosen explicitly with
    // in_place_error.
    return Rendered(boost::system::in_place_error, fmt::format("a match could not be rendered as DICOM JSON: {}", text.error()));
  }
  boost::system::error_code ec;
  json::value v = config::json_read::parse_document(*text, ec);
  if (ec) {
    return Rendered(boost::system::in_place_error,
                    fmt::format("a match could not be rendered as DICOM JSON: {}", ec.message()));
  }
  return v;
}

// Answers with status "0000" and every match, or with status null, an empty matches array and the
// error. Unlike the other runs it has no status_class, and it keeps action_run_id only when that
// is a string.
asio::awaitable<json::object> handle_query_via_dicom(json::value message) {
  const json::value& body = body_of(message);
  const json::value* run_id = member(body, "action_run_id");
  json::value action_run_id = run_id && run_id->is_string() ? *run_id : json::value(nullptr);

  std::string error;
  json::array matches;
  auto peer = peer_from(body, kArchiveTexts);
  if (!peer) {
    error = peer.error();
  } else {
    const std::string model = string_member(body, "model").value_or(std::string(kFindModel));
    auto identifier = identifier_from(body);
    if (!identifier) {
      error = identifier.error();
    } else {
      auto finding = vd::roles::find_scu::c_find(std::move(*peer), model, **identifier);
      auto found = co_await std::move(finding);
      if (!found) {
        error = found.error().to_string();
      } else {
        for (auto& match : found->matches) {
          auto rendered = render_match(*match);
          // One match that cannot be rendered fails the whole query: the matches gathered so far
          // are dropped, so the answer never carries a partial list.
          if (!rendered) {
            error = rendered.error();
            matches.clear();
            break;
          }
          matches.push_back(std::move(*rendered));
        }
      }
    }
  }

  json::object answer;
  answer["action_run_id"] = std::move(action_run_id);
  if (!error.empty()) {
    logging::warn(kQueryTarget, "DICOM query failed: {}", error);
    logging::broadcast_line("ERROR", fmt::format("DICOM query failed: {}", error));
    answer["status"] = nullptr;
    answer["matches"] = json::array();
    answer["error"] = error;
    co_return answer;
  }
  logging::broadcast_line("INFO", fmt::format("DICOM query returned {} match(es)", matches.size()));
  answer["status"] = "0000";
  answer["matches"] = std::move(matches);
  answer["error"] = nullptr;
  co_return answer;
}

namespace {

// Any status the peer answers with is reported with its class rather than as a failure; only an
// error result of c_echo goes through failure.
asio::awaitable<json::object> echo_run(json::value message) {
  const json::value& body = body_of(message);
  json::value action_run_id = copied(body, "action_run_id");
  auto peer = peer_from(body);
  if (!peer) co_return failure(std::move(action_run_id), peer.error());
  auto echoing = vd::roles::echo_scu::c_echo(peer->address, peer->called_ae, peer->calling_ae, peer->timeout);
  auto echoed = co_await std::move(echoing);
  if (!echoed) co_return failure(std::move(action_run_id), echoed.error().to_string());
  logging::broadcast_line("INFO", fmt::format("DICOM C-ECHO to {} answered", peer->called_ae.text()));
  json::object answer;
  answer["action_run_id"] = std::move(action_run_id);
  answer["status"] = hex4(echoed->code);
  answer["status_class"] = status_class(echoed->code);
  answer["error"] = nullptr;
  co_return answer;
}

// Checks the peer, then the move destination, then the query, before c_move is called, so a bad
// instruction fails before any association is attempted.
asio::awaitable<json::object> move_run(json::value message) {
  const json::value& body = body_of(message);
  json::value action_run_id = copied(body, "action_run_id");
  auto peer = peer_from(body);
  if (!peer) co_return failure(std::move(action_run_id), peer.error());
  auto destination_text = string_member(body, "move_destination");
  if (!destination_text) {
    co_return failure(std::move(action_run_id), "a C-MOVE needs a destination application entity title");
  }
  auto destination = vd::AeTitle::parse(*destination_text);
  if (!destination) {
    co_return failure(std::move(action_run_id), fmt::format("move destination: {}", destination.error().to_string()));
  }
  auto identifier = identifier_from(body);
  if (!identifier) co_return failure(std::move(action_run_id), identifier.error());
  const std::string model = string_member(body, "model").value_or(std::string(kMoveModel));

  // While the move runs, objects the archive sends to one of our endpoints
  // are traced to this instruction; the ticket goes when the move has ended.
  std::optional<moves::Ticket> ticket;
  // Without a string action_run_id no ticket is opened and the move runs with message id 1, so
  // objects that arrive cannot be traced to the instruction.
  std::uint16_t message_id = 1;
  if (action_run_id.is_string()) {
    ticket.emplace(moves::Ticket::open(std::string(action_run_id.get_string()), peer->calling_ae.text(),
                                       read_study_instance_uid(**identifier)));
    message_id = ticket->message_id();
  }
  // Copied before destination is moved into c_move, for the log line after it.
  const std::string destination_title = destination->text();
  auto moving = vd::roles::move_scu::c_move(std::move(*peer), model, std::move(*destination), **identifier, message_id);
  auto moved = co_await std::move(moving);
  // The ticket is released as soon as the move ends, before the result is examined, so it is
  // forgotten on the error path too.
  ticket.reset();
  if (!moved) co_return failure(std::move(action_run_id), moved.error().to_string());

  // Warnings do not spoil success: only failed or never-attempted sub-operations, or a nonzero
  // final status, make the answer a failure.
  const bool success = moved->failed == 0 && moved->remaining == 0 && moved->status == 0;
  const std::string line =
      fmt::format("DICOM C-MOVE to {}: {} completed, {} failed", destination_title, moved->completed, moved->failed);
  logging::broadcast_line(success ? "INFO" : "ERROR", line);
  json::object answer;
  answer["action_run_id"] = std::move(action_run_id);
  answer["status"] = hex4(moved->status);
  answer["status_class"] = success ? "success" : "failure";
  answer["completed"] = moved->completed;
  answer["failed"] = moved->failed;
  answer["error"] = success ? json::value(nullptr) : json::value(incomplete_move(*moved));
  co_return answer;
}

// Instructions under way in the process, and the stop they all end with.
struct Running {
  std::mutex lock;
  std::condition_variable idle;
  // Raised and lowered by Counted; stop_instructions waits on idle until it is zero.
  std::size_t count = 0;
  // The process-wide stop: instruction_handler relays its cancel to each instruction's own token.
  rt::CancellationToken stop;
};

Running& running() {
  static Running* r = new Running();  // lives as long as any instruction may
  return *r;
}

// Counts one instruction while it runs.
struct Counted {
  // Increments under the lock; the destructor notifies idle when the last running instruction
  // ends.
  Counted() {
    std::lock_guard guard(running().lock);
    ++running().count;
  }
  ~Counted() {
    std::lock_guard guard(running().lock);
    if (--running().count == 0) running().idle.notify_all();
  }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
};

// Where an instruction runs: a worker other than the one it came on (the cloud link's)
// when the process has several, so that an instruction never holds up the link, nor the
// link an instruction; otherwise a strand of the given executor.
asio::any_io_executor instruction_executor(const asio::any_io_executor& ex) {
  // Round-robin across the workers, shared by all calls, skipping a context whose executor equals
  // ex. With three workers and turn at 4, the first try takes context 1. With one worker or none,
  // or when every try lands on ex, a strand of ex is used.
  static std::atomic<std::size_t> turn{0};
  rt::Workers* workers = rt::process_workers();
  if (workers != nullptr && workers->size() > 1) {
    for (std::size_t tries = 0; tries < workers->size(); ++tries) {
      auto& context = workers->context(turn.fetch_add(1) % workers->size());
      asio::any_io_executor candidate = context.get_executor();
      if (candidate != ex) return candidate;
    }
  }
  return asio::make_strand(ex);
}

asio::awaitable<void> run_instruction(std::string identifier, json::value message, rt::Sender<std::string> outgoing,
                                      rt::CancellationToken stop) {
  // Constructed first, so the count covers the whole task, the catch included, and drops only when
  // the coroutine ends.
  const Counted counted;
  try {
    // The HTTP client carries a child of the instruction's token, and the spools and outgoing
    // files live under <data dir>/dicom.
    Context context{send::HttpClient{send::HttpClient::default_limits(), stop.child()}, paths::data_dir() / "dicom"};
    auto handling = handle(std::move(message), std::move(context));
    auto answer = co_await rt::until_cancelled(stop, std::move(handling));
    // Stopped, or nothing to answer.
    if (!answer || !*answer || stop.is_cancelled()) co_return;
    outgoing.send(ws::protocol::perform_command(identifier, kResponseAction, json::value(std::move(**answer))));
  } catch (const std::exception& e) {
    logging::error(kTarget, "a DICOM instruction ended with an unexpected error: {}", e.what());
  }
}

}  // namespace

// A missing or non-string command is taken as C-STORE, and an unknown command gets a failure
// answer naming it. The whole message is passed on, so each run reads its own body.
asio::awaitable<std::optional<json::object>> handle(json::value message, Context context) {
  const json::value& body = body_of(message);
  const json::value* command_value = member(body, "command");
  const std::string command =
      command_value && command_value->is_string() ? std::string(command_value->get_string()) : "C-STORE";
  if (command == "C-FIND") {
    auto running = handle_query_via_dicom(std::move(message));
    co_return co_await std::move(running);
  }
  if (command == "C-ECHO") {
    auto running = echo_run(std::move(message));
    co_return co_await std::move(running);
  }
  if (command == "C-MOVE") {
    auto running = move_run(std::move(message));
    co_return co_await std::move(running);
  }
  if (command == "C-STORE") {
    // Only the store uses the context: its HTTP client and the DICOM folder.
    auto running = send::handle_in(std::move(message), std::move(context.http), std::move(context.dicom_dir));
    co_return co_await std::move(running);
  }
  co_return failure(copied(body, "action_run_id"),
                    fmt::format("DICOM command {} is not one this connector can send", command));
}

ws::InstructionHandler instruction_handler(const asio::any_io_executor& ex, rt::CancellationToken stop) {
  // Each instruction gets a child of the caller's stop, and a callback on the process-wide stop
  // cancels that child as well.
  return [ex, stop](std::string identifier, json::value message, rt::Sender<std::string> outgoing) {
    // Ended by the caller's stop and by the process's.
    rt::CancellationToken token = stop.child();
    // The callback is held in a shared_ptr that the completion handler captures, so it stays alive
    // until the task has ended.
    auto relay = std::make_shared<rt::CancellationToken::Callback>(
        running().stop.on_cancel([token]() mutable { token.cancel(); }));
    auto task = run_instruction(std::move(identifier), std::move(message), std::move(outgoing), token);
    // Each instruction on an executor of its own: it drives one association.
    asio::co_spawn(instruction_executor(ex), std::move(task), [relay](std::exception_ptr) {});
  };
}

// Cancelling the shared stop fires every relay. wait_for then returns the predicate's value: true
// when the count reached zero within grace, false when some instruction still runs.
bool stop_instructions(std::chrono::milliseconds grace) {
  Running& r = running();
  r.stop.cancel();
  std::unique_lock guard(r.lock);
  return r.idle.wait_for(guard, grace, [&] { return r.count == 0; });
}

}  // namespace vorlent::dicom::outbound
