/*
 * Runs one DICOM association over a TCP socket from either side. accept reads a peer's
 * A-ASSOCIATE-RQ and answers it. request resolves the address, connects and proposes. Both return
 * an Association that holds the socket, the AE titles, both maximum PDU lengths and the negotiated
 * contexts. Every later read goes through read_pdu_untimed and every write through write, which
 * the P-DATA, release and abort senders all wrap, and within bounds each one when a time limit is
 * set.
 */
#include "vorlent-dicom/assoc/upper_layer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <array>

#include "rt/cancel.hpp"
#include "rt/channel.hpp"
#include "vorlent-dicom/uid.hpp"

namespace vorlent_dicom::assoc {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// I/O completes with an (error_code, value) tuple instead of throwing, so each failure can be
// turned into a DicomError here.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Reads a big-endian 32-bit value: the bytes 00 00 01 00 give 256.
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::string io_text(const error_code& ec) {
  if (ec == asio::error::eof) return "connection closed by peer";
  return ec.message();
}

}  // namespace

Association::Association(Socket socket) : socket_(std::make_unique<Socket>(std::move(socket))) {}

Association::~Association() { close(); }

void Association::close() {
  if (socket_ && socket_->is_open()) {
    error_code ignored;
    // Shutdown and close errors go to a scratch code, because close also runs from the destructor.
    socket_->shutdown(tcp::socket::shutdown_both, ignored);
    socket_->close(ignored);
  }
}

std::string Association::remote_address() const {
  error_code ec;
  if (!socket_) return "unknown";
  auto ep = socket_->remote_endpoint(ec);
  if (ec) return "unknown";
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

const NegotiatedContext* Association::accepted_context(std::uint8_t id) const {
  for (const auto& c : contexts_) {
    // Refused contexts keep their id in contexts_, so matching on the id alone is not enough.
    if (c.id == id && c.accepted()) return &c;
  }
  return nullptr;
}

asio::awaitable<boost::system::result<Pdu, DicomError>> Association::read_pdu_untimed(std::uint32_t limit,
                                                                                      bool* no_bytes) {
  std::array<unsigned char, kPduHeaderBytes> head{};
  auto [ec, n] = co_await asio::async_read(*socket_, asio::buffer(head), kTuple);
  if (ec) {
    // no_bytes separates a peer that connected and left at once from one that broke off
    // mid-header, and accept reports the first as ClosedBeforeAssociation.
    if (no_bytes != nullptr) *no_bytes = (n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset));
    co_return DicomError::malformed_pdu(io_text(ec));
  }
  const std::uint8_t type = head[0];
  // Byte 0 is the type and bytes 2 to 5 are the body length; byte 1 is not read.
  const std::uint32_t length = be32(head.data() + 2);
  // The header is checked against limit before any memory for the body is taken.
  if (auto admitted = check_pdu_header(type, length, limit); !admitted) co_return admitted.error();
  Pdu pdu;
  pdu.type = type;
  // The body grows as its bytes arrive: a header alone never makes us hold
  // what it claims.
  constexpr std::size_t kStep = 64 * 1024;
  while (pdu.body.size() < length) {
    const std::size_t have = pdu.body.size();
    // Steps are 64 KiB until the buffer holds that much, then as large as what is already held. A
    // 200000-byte body is read as 65536, 65536 and 68928 bytes, so memory stays within about twice
    // what has arrived.
    const std::size_t step = std::min<std::size_t>(length - have, have < kStep ? kStep : have);
    pdu.body.resize(have + step);
    auto [ec2, n2] = co_await asio::async_read(*socket_, asio::buffer(pdu.body.data() + have, step), kTuple);
    if (ec2) co_return DicomError::malformed_pdu(io_text(ec2));
  }
  co_return pdu;
}

asio::awaitable<boost::system::result<Pdu, DicomError>> Association::read_pdu() {
  auto reading = read_pdu_untimed(own_max_pdu_, nullptr);
  auto r = co_await within(read_timeout_, std::move(reading));
  // An empty optional from within means the limit passed and the read was cancelled. A read that
  // failed on its own returns its error below.
  if (!r) {
    co_return DicomError::malformed_pdu(
        fmt::format("no PDU within {} ms (read timed out)", read_timeout_ ? read_timeout_->count() : 0));
  }
  co_return std::move(*r);
}

asio::awaitable<boost::system::result<void, DicomError>> Association::write(std::string_view head,
                                                                           std::string_view body) {
  // The head and the body go out as one gathered async_write with no copy into a single buffer.
  // Both views must stay valid until the write is awaited.
  auto writing = [](Socket& s, std::string_view h, std::string_view b) -> asio::awaitable<error_code> {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(h), asio::buffer(b)};
    auto [ec, n] = co_await asio::async_write(s, bufs, kTuple);
    co_return ec;
  }(*socket_, head, body);
  auto r = co_await within(write_timeout_, std::move(writing));
  if (!r) co_return DicomError::malformed_pdu("write timed out");
  if (*r) co_return DicomError::malformed_pdu(io_text(*r));
  co_return boost::system::result<void, DicomError>{};
}

asio::awaitable<boost::system::result<void, DicomError>> Association::send_pdv(std::uint8_t context_id, bool command,
                                                                              bool last, std::string_view bytes) {
  // A P-DATA-TF length counts the PDV item's 4-byte length, its context id byte and its control
  // header byte as well as the data. So 16378 data bytes give a PDU length of 16384.
  const std::uint64_t pdu_length = std::uint64_t{bytes.size()} + 6;
  if (pdu_length > 0xFFFFFFFFull) co_return DicomError::malformed_pdu("PDV too large for one PDU");
  // A peer_max_pdu_ of 0 means the peer announced no limit. Otherwise an oversized PDV is refused,
  // not split.
  if (peer_max_pdu_ != 0 && pdu_length > peer_max_pdu_) {
    co_return DicomError::malformed_pdu(fmt::format(
        "P-DATA-TF of {} bytes exceeds the peer's maximum PDU length {}", pdu_length, peer_max_pdu_));
  }
  const std::string head = encode_pdata_header(context_id, command, last, static_cast<std::uint32_t>(bytes.size()));
  co_return co_await write(head, bytes);
}

asio::awaitable<boost::system::result<void, DicomError>> Association::send_fragments(std::uint8_t context_id,
                                                                                    std::string_view bytes,
                                                                                    std::uint64_t fragment) {
  auto source = memory_source(bytes);
  co_return co_await send_fragments(context_id, *source, fragment);
}

asio::awaitable<boost::system::result<void, DicomError>> Association::send_fragments(std::uint8_t context_id,
                                                                                    DataSource& source,
                                                                                    std::uint64_t fragment) {
  const std::size_t most = static_cast<std::size_t>(std::min<std::uint64_t>(fragment, SIZE_MAX));
  for (;;) {
    auto piece = co_await source.next(most);
    if (!piece) co_return piece.error();
    // finished() is asked after next(), so the last flag marks the piece that drained the source.
    const bool last = source.finished();
    auto sent = co_await send_pdv(context_id, false, last, *piece);
    if (!sent) co_return sent.error();
    // The loop ends only on the last piece or on the first read or send error.
    if (last) co_return boost::system::result<void, DicomError>{};
  }
}

asio::awaitable<boost::system::result<void, DicomError>> Association::send_release_rp() {
  const std::string pdu = encode_release_rp();
  co_return co_await write(pdu, {});
}

asio::awaitable<void> Association::send_abort(std::uint8_t source, std::uint8_t reason) {
  if (!socket_ || !socket_->is_open()) co_return;
  const std::string pdu = encode(Abort{source, reason});
  auto ignored = co_await write(pdu, {});
  (void)ignored;
}

asio::awaitable<boost::system::result<void, DicomError>> Association::release() {
  const std::string rq = encode_release_rq();
  auto sent = co_await write(rq, {});
  if (!sent) co_return sent.error();
  for (;;) {
    auto pdu = co_await read_pdu();
    if (!pdu) co_return pdu.error();
    if (pdu->is(PduType::ReleaseRp)) break;
    if (pdu->is(PduType::PData)) continue;  // a late response: not ours to read any more
    if (pdu->is(PduType::Abort)) {
      auto a = parse_abort(pdu->body);
      co_return DicomError::malformed_pdu(
          fmt::format("peer aborted the release (source={} reason={})", a ? a->source : 0, a ? a->reason : 0));
    }
    // Any other PDU ends the release with an error, and the socket stays open until close or the
    // destructor.
    co_return DicomError::malformed_pdu(fmt::format("unexpected {} while awaiting A-RELEASE-RP", pdu->name()));
  }
  close();
  co_return boost::system::result<void, DicomError>{};
}

asio::awaitable<boost::system::result<Association, DicomError>> Association::accept(Socket socket,
                                                                                   AcceptorOptions options) {
  Association a(std::move(socket));
  // The acceptor's own limit is fixed before the RQ is answered, because the AC announces it and
  // read_pdu enforces it.
  a.own_max_pdu_ = capped_pdu_length(options.max_pdu_length);
  a.read_timeout_ = options.read_timeout;
  a.write_timeout_ = options.write_timeout;

  bool no_bytes = false;
  // The RQ is read without a time limit and bounded by kMaxAssociatePduBytes rather than
  // own_max_pdu_, since the peer has not yet learned this side's maximum.
  auto first = co_await a.read_pdu_untimed(kMaxAssociatePduBytes, &no_bytes);
  if (!first) {
    if (no_bytes) co_return DicomError::closed_before_association();
    // An oversized header is recognised by the word "exceeds" in the error text, so this test
    // depends on the wording of check_pdu_header. Only that case is answered with an abort.
    if (first.error().text().find("exceeds") != std::string::npos) {
      co_await a.send_abort(2, 2);
    }
    co_return first.error();
  }
  if (!first->is(PduType::AssociateRq)) {
    co_await a.send_abort(2, 1);
    co_return DicomError::malformed_pdu(fmt::format("expected A-ASSOCIATE-RQ, received {}", first->name()));
  }
  auto rq = parse_associate_rq(first->body);
  if (!rq) {
    co_await a.send_abort(2, 6);
    co_return DicomError::malformed_pdu(rq.error());
  }
  // The peer's titles and maximum are kept whatever the outcome. A maximum of 0 removes the limit
  // that send_pdv checks.
  a.calling_ae_ = rq->calling_ae;
  a.called_ae_ = rq->called_ae;
  a.peer_max_pdu_ = rq->user.max_pdu_length;

  // The rejection is best effort: its write error is dropped, and the result is always
  // MalformedPdu carrying the reason.
  auto reject = [&](AssociateRj rj, std::string why) -> asio::awaitable<DicomError> {
    const std::string pdu = encode(rj);
    auto ignored = co_await a.write(pdu, {});
    (void)ignored;
    co_return DicomError::malformed_pdu(fmt::format("association rejected: {}", why));
  };
  // The answer and its reason are named before the await (no temporaries inside it).
  if ((rq->protocol_version & 0x0001) == 0) {
    const AssociateRj rj{1, 2, 2};
    std::string why = fmt::format("protocol version {} not supported", rq->protocol_version);
    co_return co_await reject(rj, std::move(why));
  }
  if (rq->application_context != uid::kApplicationContext) {
    const AssociateRj rj{1, 1, 2};
    std::string why = fmt::format("application context {} not supported", rq->application_context);
    co_return co_await reject(rj, std::move(why));
  }

  AssociateAc ac;
  ac.called_ae = rq->called_ae;
  ac.calling_ae = rq->calling_ae;
  ac.application_context = std::string(uid::kApplicationContext);
  ac.user.max_pdu_length = a.own_max_pdu_;
  ac.user.implementation_class_uid = std::string(uid::kImplementationClassUid);
  ac.user.implementation_version_name = std::string(uid::kImplementationVersionName);
  for (const auto& pc : rq->contexts) {
    // Each context starts as refused for its abstract syntax and is only upgraded below. With
    // proposals B then A and options A then B, B is taken.
    NegotiatedContext n{pc.id, pc.abstract_syntax, {}, pc_result::kAbstractSyntaxNotSupported};
    const bool known = std::find(options.abstract_syntaxes.begin(), options.abstract_syntaxes.end(),
                                 pc.abstract_syntax) != options.abstract_syntaxes.end();
    if (known) {
      n.result = pc_result::kTransferSyntaxesNotSupported;
      // The proposer's order among the syntaxes we accept: a device that puts its
      // compressed syntax first gets it, not an uncompressed one it cannot make.
      for (const auto& ts : pc.transfer_syntaxes) {
        if (std::find(options.transfer_syntaxes.begin(), options.transfer_syntaxes.end(), ts) !=
            options.transfer_syntaxes.end()) {
          n.transfer_syntax = ts;
          n.result = pc_result::kAcceptance;
          break;
        }
      }
    }
    // A refused context still names a transfer syntax on the wire.
    ac.contexts.push_back({pc.id, n.result, n.accepted() ? n.transfer_syntax : pc.transfer_syntaxes.front()});
    // contexts_ gets one entry for each proposed context, refused ones included, in RQ order,
    // matching the AC items.
    a.contexts_.push_back(std::move(n));
  }
  const std::string pdu = encode(ac);
  // The AC is sent under write_timeout_. If it fails, the Association is dropped, which closes the
  // socket.
  auto sent = co_await a.write(pdu, {});
  if (!sent) co_return sent.error();
  co_return std::move(a);
}

namespace {

using Resolved = std::pair<error_code, tcp::resolver::results_type>;

// Name lookups cannot be cancelled: one runs on its own and hands its answer
// over, so that a caller's time limit never waits for it.
asio::awaitable<void> lookup(vorlent::rt::OneshotSender<Resolved> reply, std::string host, std::string port) {
  // The resolver lives in this detached coroutine's frame, so a waiter that is cancelled leaves
  // the lookup to finish on its own.
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, port, kTuple);
  reply.send(Resolved{ec, results});
}

}  // namespace

asio::awaitable<boost::system::result<Association, DicomError>> Association::request(std::string address,
                                                                                    RequestOptions options) {
  // Splitting at the last colon keeps the inner colons of an IPv6 literal such as [::1]:104 in the
  // host.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) {
    co_return DicomError::malformed_pdu(fmt::format("invalid peer address {}", address));
  }
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);

  error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  std::vector<tcp::endpoint> endpoints;
  unsigned long port_number = 0;
  try {
    port_number = std::stoul(port);
  } catch (...) {
    // A port that is not a number is mapped above 65535, so it gets the same invalid-address error
    // as an out-of-range port.
    port_number = 70000;
  }
  if (port_number > 65535) co_return DicomError::malformed_pdu(fmt::format("invalid peer address {}", address));
  if (!ec) {
    endpoints.emplace_back(ip, static_cast<std::uint16_t>(port_number));
  } else {
    auto [tx, rx] = vorlent::rt::oneshot<Resolved>();
    asio::co_spawn(executor, lookup(std::move(tx), host, port), asio::detached);
    auto answer = co_await rx.wait();
    if (!answer || answer->first) {
      co_return DicomError::malformed_pdu(
          fmt::format("cannot resolve {}: {}", host, answer ? answer->first.message() : "lookup failed"));
    }
    for (const auto& e : answer->second) endpoints.push_back(e.endpoint());
  }
  // async_connect tries the endpoints in order and keeps the first one that connects.
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, kTuple);
  if (cec) co_return DicomError::malformed_pdu(fmt::format("cannot connect to {}: {}", address, cec.message()));
  socket.set_option(tcp::no_delay(true), ec);

  // A requested association sets no read or write time limit, so within runs its operations
  // without a timer.
  Association a(std::move(socket));
  a.own_max_pdu_ = capped_pdu_length(options.max_pdu_length);
  a.calling_ae_ = options.calling_ae;
  a.called_ae_ = options.called_ae;
  AssociateRq rq;
  rq.called_ae = options.called_ae;
  rq.calling_ae = options.calling_ae;
  rq.application_context = std::string(uid::kApplicationContext);
  rq.contexts = options.contexts;
  rq.user.max_pdu_length = a.own_max_pdu_;
  rq.user.implementation_class_uid = std::string(uid::kImplementationClassUid);
  rq.user.implementation_version_name = std::string(uid::kImplementationVersionName);
  const std::string pdu = encode(rq);
  auto sent = co_await a.write(pdu, {});
  if (!sent) co_return sent.error();

  auto answer = co_await a.read_pdu_untimed(kMaxAssociatePduBytes, nullptr);
  if (!answer) co_return answer.error();
  if (answer->is(PduType::AssociateRj)) {
    auto rj = parse_associate_rj(answer->body);
    if (!rj) co_return DicomError::malformed_pdu(rj.error());
    co_return DicomError::malformed_pdu(fmt::format("association rejected by peer (result={} source={} reason={})",
                                                    rj->result, rj->source, rj->reason));
  }
  if (answer->is(PduType::Abort)) {
    auto ab = parse_abort(answer->body);
    co_return DicomError::malformed_pdu(fmt::format("association aborted by peer (source={} reason={})",
                                                    ab ? ab->source : 0, ab ? ab->reason : 0));
  }
  if (!answer->is(PduType::AssociateAc)) {
    co_return DicomError::malformed_pdu(fmt::format("unexpected {} while awaiting A-ASSOCIATE-AC", answer->name()));
  }
  auto ac = parse_associate_ac(answer->body);
  if (!ac) co_return DicomError::malformed_pdu(ac.error());
  a.peer_max_pdu_ = ac->user.max_pdu_length;
  // Answered items are matched to proposals by id. An id that was never proposed gets no entry,
  // and contexts_ follows the AC's order.
  for (const auto& answered : ac->contexts) {
    for (const auto& proposed : options.contexts) {
      if (proposed.id != answered.id) continue;
      NegotiatedContext n{answered.id, proposed.abstract_syntax, answered.transfer_syntax, answered.result};
      // A peer may only accept one of the syntaxes proposed for the context.
      if (n.accepted() && std::find(proposed.transfer_syntaxes.begin(), proposed.transfer_syntaxes.end(),
                                    n.transfer_syntax) == proposed.transfer_syntaxes.end()) {
        // An acceptance naming a syntax that was not proposed is recorded as refused, so
        // accepted_context never returns it.
        n.result = pc_result::kNoReason;
      }
      a.contexts_.push_back(std::move(n));
    }
  }
  co_return std::move(a);
}

}  // namespace vorlent_dicom::assoc
