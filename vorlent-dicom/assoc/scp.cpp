/*
 * Runs one accepted DICOM association to its end. handle_association negotiates through
 * Association::accept under a timeout and checks the calling AE title. It then loops: next_message
 * reads PDUs into a MessageAssembler until one DIMSE message is whole or the peer releases or
 * aborts, and dispatch hands that message to the echo, store, find or move role. Large C-STORE
 * data sets are streamed to a .part file by write_through as they arrive, and storing, reporting
 * and syncing run on the blocking pool. Counters gathered while serving feed the closing event,
 * and the association's spool folder is removed however the loop ends.
 */
#include "vorlent-dicom/assoc/scp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "blocking.hpp"
#include "vorlent-dicom/roles/echo_scp.hpp"
#include "vorlent-dicom/roles/store_scp.hpp"
#include "vorlent-dicom/uid.hpp"

namespace vorlent_dicom::assoc {

namespace asio = boost::asio;
using VoidResult = boost::system::result<void, DicomError>;

// For example, 255 ns after the epoch gives "ff". A clock at or before the epoch gives "0" instead
// of a negative count cast to a huge unsigned value.
std::string make_association_id() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns <= 0) return "0";
  return fmt::format("{:x}", static_cast<unsigned long long>(ns));
}

// The first context with a matching id decides, whether or not it was accepted. An empty transfer
// syntax also falls back to Implicit VR Little Endian.
std::string request_transfer_syntax(const Association& association, std::uint8_t context_id) {
  for (const auto& c : association.contexts()) {
    if (c.id == context_id) return c.transfer_syntax.empty() ? std::string(uid::kImplicitVrLittleEndian) : c.transfer_syntax;
  }
  return std::string(uid::kImplicitVrLittleEndian);
}

// An encoding failure is returned before anything is sent. On success the whole command goes out
// as one PDV with both the command and last flags set.
asio::awaitable<VoidResult> send_command(Association& association, const dimse::CommandSet& command,
                                         std::uint8_t context_id) {
  auto bytes = command.encode();
  if (!bytes) co_return bytes.error();
  const std::string& encoded = *bytes;
  co_return co_await association.send_pdv(context_id, true, true, encoded);
}

asio::awaitable<VoidResult> send_data(Association& association, std::string_view bytes, std::uint8_t context_id) {
  const std::uint64_t peer_max = association.peer_max_pdu_length();
  // The 12 bytes are the header encode_pdata_header writes for each PDV: 6 PDU bytes, 4 PDV length
  // bytes, the id and the flags. A peer maximum below 4096, including 0, is raised to 4096, so
  // fragments are at least 4084 bytes; a peer maximum of 16384 gives 16372.
  const std::uint64_t fragment = std::max<std::uint64_t>(peer_max, 4096) - 12;
  // An identifier that encodes to nothing still ends its message: one empty PDV.
  co_return co_await association.send_fragments(context_id, bytes, fragment);
}

namespace {

// How an association ended when no error ended it.
enum class Ending { Released, Aborted };

// Totals for the closing event. objects counts each C-STORE that got a response, and failures
// counts those among them that were refused.
struct Counters {
  std::uint64_t objects = 0;
  std::uint64_t bytes = 0;
  std::uint64_t failures = 0;
  std::uint64_t warnings = 0;
};

// Does nothing when there is no event log, so services may leave events null.
void record(const ScpServices& s, AssociationEvent::Kind kind) {
  if (s.events != nullptr) s.events->record(AssociationEvent{std::move(kind)});
}

// Reads PDUs until a whole message arrived, or the association ends.
struct NextMessage {
  // next_message always sets exactly one of these two fields.
  std::optional<DimseMessage> message;
  std::optional<Ending> ending;
};

// The data set of a large C-STORE goes to its .part file a batch at a time as
// it arrives (on the blocking pool), so that an association holds about one
// batch of it however large the object; smaller ones are held and written by
// the store as a whole.
asio::awaitable<void> write_through(MessageAssembler& assembler, std::optional<roles::store_scp::PartialWriter>& writer,
                                    Association& a, const ScpServices& s, const std::string& association_id,
                                    bool complete) {
  // Only C-STORE data, and only when there is a spool to write to, is streamed.
  if (!s.spool || !assembler.is_store()) co_return;
  const std::string_view held = assembler.held_data();
  // Until the first write, data below kDataFileBytes stays in memory even once the message is
  // complete, so small objects never open a .part file.
  if (held.empty() || (!assembler.writing_to_file() && held.size() < roles::store_scp::kDataFileBytes)) co_return;
  // Once writing has started, the final remainder is flushed whatever its size when the message
  // completes; before completion, writes wait for a full batch.
  if (!complete && held.size() < roles::store_scp::kDataFileBytes) co_return;
  // The writer is opened lazily on the first batch and is kept by next_message for the rest of the
  // message.
  if (!writer) {
    // The context's transfer syntax names the file's; a message on a context
    // that is not accepted is refused by the store as always.
    const NegotiatedContext* context = nullptr;
    for (const auto& c : a.contexts()) {
      if (c.id == assembler.context_id() && c.accepted()) context = &c;
    }
    // With no accepted context for this id, the data stays held and the store refuses the message
    // later.
    if (context == nullptr) co_return;
    auto opening = vorlent::blocking::run([&] {
      return roles::store_scp::PartialWriter::open(*assembler.command(), context->transfer_syntax, *s.spool,
                                                   association_id);
    });
    auto opened = co_await std::move(opening);
    if (!opened) {
      // Failures go to the assembler instead of being returned, so they do not end the association
      // here.
      assembler.file_failed(opened.error());
      co_return;
    }
    writer.emplace(std::move(*opened));
  }
  auto appending = vorlent::blocking::run([&] { return writer->append(held, *s.spool, s.free_bytes); });
  auto appended = co_await std::move(appending);
  if (!appended) {
    assembler.file_failed(appended.error());
    co_return;
  }
  // Tells the assembler that the held bytes are now in the writer's file.
  assembler.wrote_to_file(writer->file());
}

asio::awaitable<boost::system::result<NextMessage, DicomError>> next_message(Association& a, const ScpServices& s,
                                                                            const std::string& association_id) {
  // Each message gets a fresh assembler bounded by max_object_bytes, so nothing from one message
  // carries into the next.
  MessageAssembler assembler(s.settings->max_object_bytes);
  std::optional<roles::store_scp::PartialWriter> writer;
  for (;;) {
    auto pdu = co_await a.read_pdu();
    if (!pdu) co_return pdu.error();
    if (pdu->is(PduType::PData)) {
      auto pdvs = parse_pdata(pdu->body);
      if (!pdvs) co_return DicomError::malformed_pdu(pdvs.error());
      for (const auto& pdv : *pdvs) {
        auto pushed = assembler.push(pdv);
        if (!pushed) co_return pushed.error();
      }
      // write_through runs after every P-DATA-TF, so each PDU's data is offered to the file before
      // the next PDU is read.
      const bool complete = assembler.is_complete();
      co_await write_through(assembler, writer, a, s, association_id, complete);
      if (!complete) continue;
      writer.reset();  // closed before the store syncs and publishes it
      auto message = std::move(assembler).take();
      if (!message) co_return message.error();
      co_return NextMessage{std::move(*message), std::nullopt};
    }
    // A release request is answered here, and the caller then stops reading.
    if (pdu->is(PduType::ReleaseRq)) {
      auto sent = co_await a.send_release_rp();
      if (!sent) co_return sent.error();
      co_return NextMessage{std::nullopt, Ending::Released};
    }
    if (pdu->is(PduType::Abort)) co_return NextMessage{std::nullopt, Ending::Aborted};
    // Any other PDU, including a second A-ASSOCIATE-RQ, ends the association as malformed.
    co_return DicomError::malformed_pdu(fmt::format("unexpected {} on an established association", pdu->name()));
  }
}

// C-STORE: store, answer, then count, report and record.
asio::awaitable<VoidResult> serve_store(Association& a, const ScpServices& s, const std::string& association_id,
                                        const DimseMessage& request, Counters& counters) {
  // Writing and syncing block: done on the blocking pool so the runtime's
  // threads go on serving other associations. The store always finishes.
  auto storing = vorlent::blocking::run([&]() -> boost::system::result<StoredObject, DicomError> {
    // store fills this list, and the folders in it are synced only after the report has been kept.
    std::vector<std::filesystem::path> folders;
    auto object = roles::store_scp::store(request, *s.spool, association_id, a.contexts(), s.free_bytes,
                                          s.settings->max_object_bytes, &folders);
    if (!object) return object;
    // The object's report is made durable before the device hears of success,
    // and before the folders: its sync commits the file system's journal, which
    // on most leaves the folders' syncs little to do.
    if (s.reporter != nullptr) {
      if (auto kept = s.reporter->keep(*object); !kept) return kept.error();
    }
    if (auto synced = roles::store_scp::sync_folders(folders); !synced) return synced.error();
    return object;
  });
  auto stored = co_await std::move(storing);
  // A refused store still gets a response, carrying the status its error maps to.
  const std::uint16_t status = stored ? dimse::status::kSuccess : stored.error().c_store_status();
  AssociationEvent::Kind event;
  if (stored) {
    event = AssociationEvent::Stored{stored->study_instance_uid, stored->sop_instance_uid, stored->transfer_syntax_uid,
                                     stored->bytes, stored->sop_class_uid, stored->series_instance_uid};
  } else {
    event = AssociationEvent::Refused{request.command.str_at(dimse::tag::kAffectedSopInstanceUid), status,
                                      stored.error().to_string()};
  }
  auto rsp = dimse::c_store_rsp(request.command, status);
  if (!rsp) co_return rsp.error();
  auto sent = co_await send_command(a, *rsp, request.context_id);
  if (!sent) co_return sent.error();
  // The counters change only after the response was sent; a failed send returns first and leaves
  // them unchanged.
  counters.objects += 1;
  if (stored) {
    counters.bytes += stored->bytes;
  } else {
    counters.failures += 1;
  }
  record(s, std::move(event));
  // Only successful stores are submitted to the reporter.
  if (stored && s.reporter != nullptr) {
    // Waits while the reporter is behind: the next request is read only then.
    auto submitting = s.reporter->submit(std::move(*stored));
    co_await std::move(submitting);
  }
  co_return VoidResult{};
}

asio::awaitable<VoidResult> dispatch(Association& a, const ScpServices& s, const std::string& association_id,
                                     const DimseMessage& request, Counters& counters) {
  auto field = request.command.command_field();
  if (!field) co_return field.error();
  // The event starts as an error, so every branch must set it. The C-STORE branch returns directly
  // because serve_store records its own event.
  boost::system::result<AssociationEvent, DicomError> event = DicomError::cancelled();
  switch (*field) {
    case dimse::field::kCEchoRq: event = co_await roles::echo_scp::serve(a, request); break;
    case dimse::field::kCStoreRq: co_return co_await serve_store(a, s, association_id, request, counters);
    case dimse::field::kCFindRq: {
      // A missing query or retrieval sender is passed to the role as null.
      const roles::find_scp::QuerySender* q = s.queries ? &*s.queries : nullptr;
      event = co_await roles::find_scp::serve(a, request, q, s.find_answer_wait);
      break;
    }
    case dimse::field::kCMoveRq: {
      const roles::move_scp::RetrieveSender* r = s.retrievals ? &*s.retrievals : nullptr;
      event = co_await roles::move_scp::serve(a, request, r, s.move_outcome_wait);
      break;
    }
    // Unknown command fields are answered by refuse_unknown rather than ending the association.
    default: event = co_await roles::echo_scp::refuse_unknown(a, request, *field); break;
  }
  if (!event) co_return event.error();
  record(s, std::move(event->kind));
  co_return VoidResult{};
}

}  // namespace

asio::awaitable<VoidResult> handle_association(asio::ip::tcp::socket socket, ScpServices services) {
  const std::string association_id = make_association_id();
  const ScpSettings& settings = *services.settings;

  AcceptorOptions options;
  options.ae_title = settings.ae_title.text();
  options.abstract_syntaxes = settings.sop_classes();
  options.transfer_syntaxes = uid::accepted_transfer_syntaxes(settings.accepted_transfer_syntaxes);
  options.max_pdu_length = std::min<std::uint32_t>(settings.max_pdu_length, 0xFFFFFFF8u);
  options.read_timeout = settings.dimse_timeout;
  options.write_timeout = settings.dimse_timeout;

  auto accepting = Association::accept(std::move(socket), std::move(options));
  // within yields nothing on timeout, which becomes association_timeout; otherwise it carries
  // accept's own result.
  auto established = co_await within(std::optional<Millis>(settings.association_timeout), std::move(accepting));
  if (!established) co_return DicomError::association_timeout();
  if (!*established) co_return established->error();
  Association a = std::move(**established);

  // A title that fails to parse ends the association without an A-ABORT.
  auto calling = AeTitle::parse(a.calling_ae());
  if (!calling) co_return calling.error();
  auto called = AeTitle::parse(a.called_ae());
  if (!called) co_return called.error();
  // A calling AE title the settings do not admit gets an A-ABORT with source 0 and reason 0, while
  // the returned error carries 1, 1 and 3.
  if (!settings.admits(a.calling_ae())) {
    co_await a.send_abort(0, 0);
    a.close();
    co_return DicomError::association_rejected(1, 1, 3);
  }

  // accepted counts the contexts for which accepted() holds, out of all proposed ones.
  const auto proposed = a.contexts().size();
  const auto accepted = static_cast<std::uint64_t>(
      std::count_if(a.contexts().begin(), a.contexts().end(), [](const auto& c) { return c.accepted(); }));
  record(services, AssociationEvent::Requested{*calling, *called});
  record(services, AssociationEvent::Accepted{a.peer_max_pdu_length(), accepted, proposed});
  const auto start = std::chrono::steady_clock::now();
  Counters counters;

  std::optional<DicomError> failure;
  // Stays Aborted unless a release request ended the loop.
  Ending ending = Ending::Aborted;
  // Messages are served strictly one after another: the next one is read only after dispatch
  // returns.
  for (;;) {
    auto next = co_await next_message(a, services, association_id);
    if (!next) {
      failure = next.error();
      break;
    }
    if (next->ending) {
      ending = *next->ending;
      break;
    }
    auto served = co_await dispatch(a, services, association_id, *next->message, counters);
    if (!served) {
      failure = served.error();
      break;
    }
  }

  // The association's folder goes with it, and with it any .part file a refused or
  // broken-off store left.
  if (services.spool) services.spool->remove_association_dir(association_id);

  if (failure) {
    record(services, AssociationEvent::Aborted{counters.objects, failure->to_string()});
    // After an error, the peer is sent an A-ABORT with source 2 and reason 0 before the socket
    // closes.
    co_await a.send_abort(2, 0);
    a.close();
    co_return *failure;
  }
  if (ending == Ending::Released) {
    // The duration is measured on the steady clock from admission, not from the TCP connect.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    record(services, AssociationEvent::Released{counters.objects, counters.bytes, ms, counters.failures,
                                                counters.warnings});
  } else {
    record(services, AssociationEvent::Aborted{counters.objects, "peer aborted"});
  }
  a.close();
  co_return VoidResult{};
}

}  // namespace vorlent_dicom::assoc
