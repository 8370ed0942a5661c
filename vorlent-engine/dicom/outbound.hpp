// The cloud's "send_via_dicom_action" instructions: echo, find, move and store
// against the DICOM peer each instruction names, each answered with
// "send_via_dicom_action_response" on the connection it came on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dicom/send.hpp"
#include "rt/cancel.hpp"
#include "vorlent-dicom/dataset.hpp"
#include "vorlent-dicom/roles/move_scu.hpp"
#include "vorlent-dicom/roles/scu.hpp"
#include "ws/client.hpp"

namespace vorlent::dicom::outbound {

inline constexpr std::string_view kTarget = "vorlent_engine::dicom::outbound";
inline constexpr std::string_view kQueryTarget = "vorlent_engine::dicom::query";
inline constexpr std::string_view kResponseAction = "send_via_dicom_action_response";

// What an instruction runs with: its HTTP client (bulk of a C-STORE) and the
// folder of the DICOM spools and of outgoing/ (<data dir>/dicom).
struct Context {
  send::HttpClient http;
  std::filesystem::path dicom_dir;
};

// The handler the cloud link calls for every instruction; each instruction runs
// in a task of its own on `ex` and is answered on the connection it came on.
// `stop` (the process's stop) ends running instructions without an answer.
// Instructions run beside the cloud link, on another worker when the process has
// several. They also end at stop_instructions().
ws::InstructionHandler instruction_handler(const boost::asio::any_io_executor& ex, rt::CancellationToken stop = {});

// Stops every running instruction of the process (no answer is sent; each removes
// its staging files) and waits up to `grace` for them to end; false when some
// still run then. Instructions handed over later end at once.
bool stop_instructions(std::chrono::milliseconds grace);

// Carries out one instruction (the whole channel message); the answer, or
// nothing when none is to be sent (a C-STORE instruction that cannot be read).
boost::asio::awaitable<std::optional<boost::json::object>> handle(boost::json::value message, Context context);

// The object the instruction's fields are read from: message["payload"] when
// the message holds one, else the message.
const boost::json::value& body_of(const boost::json::value& message);

// A port as the cloud writes it: an unsigned integer, or decimal digits with
// an optional leading "+"; nothing for anything else or beyond 64 bits.
std::optional<std::uint64_t> read_port(const boost::json::value& v);

// The refusal texts of the peer reader: C-ECHO and C-MOVE name a "peer", a
// C-FIND an "archive".
struct PeerTexts {
  std::string_view no_peer, no_host, no_port, port_range, no_called, no_calling;
};
extern const PeerTexts kPeerTexts;
extern const PeerTexts kArchiveTexts;

boost::system::result<vorlent_dicom::Peer, std::string> peer_from(const boost::json::value& body,
                                                                  const PeerTexts& texts = kPeerTexts);
boost::system::result<vorlent_dicom::Dataset, std::string> identifier_from(const boost::json::value& body);
std::optional<std::string> read_study_instance_uid(const DcmDataset& identifier);
std::string incomplete_move(const vorlent_dicom::roles::move_scu::MoveOutcome& outcome);
// "success", "pending", "cancel", "warning" or "failure".
std::string_view status_class(std::uint16_t status);
// Logs the text at warning level, broadcasts it as an ERROR line and builds
// the failure answer.
boost::json::object failure(boost::json::value action_run_id, std::string_view text);

// The C-FIND run.
boost::asio::awaitable<boost::json::object> handle_query_via_dicom(boost::json::value message);
// A match as DICOM JSON (UTF-8).
boost::system::result<boost::json::value, std::string> render_match(DcmDataset& match);

}  // namespace vorlent::dicom::outbound
