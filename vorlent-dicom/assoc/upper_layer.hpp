// Our DICOM upper layer on Asio: one association over a TCP stream, as acceptor
// (reads the A-ASSOCIATE-RQ and negotiates) or as requester (connects, proposes,
// reads the answer), then PDU reads and writes with per-PDU time limits and
// bounded memory.
//
// An Association is driven by one coroutine at a time; every operation can be
// cancelled at its await (the socket closes when the Association goes).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/cancel.hpp"
#include "rt/on_strand.hpp"
#include "rt/workers.hpp"
#include "vorlent-dicom/assoc/pdu.hpp"
#include "vorlent-dicom/data_source.hpp"
#include "vorlent-dicom/error.hpp"

namespace vorlent_dicom::assoc {

using Millis = std::chrono::milliseconds;

struct AcceptorOptions {
  std::string ae_title;
  std::vector<std::string> abstract_syntaxes;
  // The syntaxes we accept: of a context's proposed syntaxes, the first one
  // listed here is taken (the proposer's order decides).
  std::vector<std::string> transfer_syntaxes;
  // Announced and enforced capped (capped_pdu_length).
  std::uint32_t max_pdu_length = 16384;
  std::optional<Millis> read_timeout;
  std::optional<Millis> write_timeout;
};

struct RequestOptions {
  std::string calling_ae;
  std::string called_ae;
  std::vector<ProposedContext> contexts;
  // Announced and enforced capped (capped_pdu_length).
  std::uint32_t max_pdu_length = 16384;
};

// One presentation context of an established association.
struct NegotiatedContext {
  std::uint8_t id = 0;
  std::string abstract_syntax;
  std::string transfer_syntax;
  std::uint8_t result = pc_result::kNoReason;
  bool accepted() const { return result == pc_result::kAcceptance; }
};

// One PDU as read: its type byte and body.
struct Pdu {
  std::uint8_t type = 0;
  std::string body;
  bool is(PduType t) const { return type == static_cast<std::uint8_t>(t); }
  std::string name() const { return pdu_name(type); }
};

// Runs `op` unless `limit` passes first: nullopt then (the operation is
// cancelled and has ended). No limit: `op` alone.
template <class T>
boost::asio::awaitable<std::optional<T>> within(std::optional<Millis> limit, boost::asio::awaitable<T> op);

class Association {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  // An empty association (no connection); async results need a default.
  Association() = default;
  Association(Association&&) noexcept = default;
  Association& operator=(Association&&) noexcept = default;
  ~Association();

  // Reads the A-ASSOCIATE-RQ from an accepted connection and answers it with an
  // A-ASSOCIATE-AC (or -RJ when the peer's protocol version or application
  // context cannot be served, then MalformedPdu). A connection closed before
  // any byte is ClosedBeforeAssociation; an RQ over 1 MiB is refused with an
  // A-ABORT before its body is read.
  static boost::asio::awaitable<boost::system::result<Association, DicomError>> accept(Socket socket,
                                                                                        AcceptorOptions options);
  // Connects to "host:port" and requests an association. Any failure is
  // MalformedPdu with its description (connection, rejection, abort, answer).
  static boost::asio::awaitable<boost::system::result<Association, DicomError>> request(std::string address,
                                                                                         RequestOptions options);

  const std::string& calling_ae() const { return calling_ae_; }
  const std::string& called_ae() const { return called_ae_; }
  // The largest PDU the peer accepts (0: no limit).
  std::uint32_t peer_max_pdu_length() const { return peer_max_pdu_; }
  // Every context of the negotiation, in proposal order.
  const std::vector<NegotiatedContext>& contexts() const { return contexts_; }
  // The accepted context with this id.
  const NegotiatedContext* accepted_context(std::uint8_t id) const;
  std::string remote_address() const;

  // Reads one PDU (bounded by the read time limit). A PDU longer than the
  // maximum we announced (1 MiB for association PDUs) is refused before its
  // body is read.
  boost::asio::awaitable<boost::system::result<Pdu, DicomError>> read_pdu();
  // Sends one P-DATA-TF PDU holding one PDV.
  boost::asio::awaitable<boost::system::result<void, DicomError>> send_pdv(std::uint8_t context_id, bool command,
                                                                          bool last, std::string_view bytes);
  // Sends data PDVs of at most `fragment` bytes each, only the last flagged
  // last; no bytes is one empty PDV flagged last.
  boost::asio::awaitable<boost::system::result<void, DicomError>> send_fragments(std::uint8_t context_id,
                                                                                std::string_view bytes,
                                                                                std::uint64_t fragment);
  // The same for bytes handed out by a source as they are sent.
  boost::asio::awaitable<boost::system::result<void, DicomError>> send_fragments(std::uint8_t context_id,
                                                                                DataSource& source,
                                                                                std::uint64_t fragment);
  boost::asio::awaitable<boost::system::result<void, DicomError>> send_release_rp();
  // Best effort: failures are ignored.
  boost::asio::awaitable<void> send_abort(std::uint8_t source, std::uint8_t reason);
  // Orderly release: A-RELEASE-RQ, wait for the A-RELEASE-RP, close.
  boost::asio::awaitable<boost::system::result<void, DicomError>> release();
  void close();

 private:
  explicit Association(Socket socket);
  bool open() const { return socket_ && socket_->is_open(); }

  boost::asio::awaitable<boost::system::result<Pdu, DicomError>> read_pdu_untimed(std::uint32_t limit,
                                                                                 bool* no_bytes);
  boost::asio::awaitable<boost::system::result<void, DicomError>> write(std::string_view head, std::string_view body);

  std::unique_ptr<Socket> socket_;
  std::string calling_ae_;
  std::string called_ae_;
  std::uint32_t own_max_pdu_ = 16384;
  std::uint32_t peer_max_pdu_ = 0;
  std::vector<NegotiatedContext> contexts_;
  std::optional<Millis> read_timeout_;
  std::optional<Millis> write_timeout_;
};

namespace detail {

// `op`'s value, or nothing when it threw: co_spawn needs a default for its result.
template <class T>
boost::asio::awaitable<std::optional<T>> optional_result(boost::asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

// The race of `within` on the caller's strand: the first to succeed wins, as with `||`, but the
// timer completes with an error code, so the loser of every ordinary race (the timer, cancelled
// when a PDU arrives in time) throws nothing.
template <class T>
boost::asio::awaitable<std::optional<T>> within_body(Millis limit, boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto wrapped = optional_result(std::move(op));
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(wrapped), asio::deferred),
                                                       timer.async_wait(asio::deferred));
  auto waiting = group.async_wait(asio::experimental::wait_for_one_success(), asio::use_awaitable);
  auto [order, op_error, value, timer_error] = co_await std::move(waiting);
  if (order[0] == 0) {
    if (!op_error) co_return std::move(value);
    if (!timer_error) co_return std::nullopt;
    throw asio::multiple_exceptions(op_error);
  }
  if (!timer_error) co_return std::nullopt;
  if (!op_error) co_return std::move(value);
  // Both ended by a cancellation from outside: it propagates as from any Asio wait.
  throw asio::multiple_exceptions(std::make_exception_ptr(boost::system::system_error(timer_error)));
}

}  // namespace detail

template <class T>
boost::asio::awaitable<std::optional<T>> within(std::optional<Millis> limit, boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  if (!limit) co_return co_await std::move(op);
  auto body = detail::within_body(*limit, std::move(op));
  // A worker's executor runs one thing at a time already.
  if (vorlent::rt::on_worker_thread()) co_return co_await std::move(body);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await vorlent::rt::on_strand(strand, std::move(body));
}

}  // namespace vorlent_dicom::assoc
