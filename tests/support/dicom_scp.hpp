// Our SCP on 127.0.0.1 (ephemeral port) for tests: every accepted connection is
// served by handle_association on its own strand; events, stored objects and
// the handlers' results are collected. Also: small DICOM files made with DCMTK.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "rt/cancel.hpp"
#include "vorlent-dicom/assoc/scp.hpp"
#include "vorlent-dicom/dimse/command.hpp"

namespace vorlent::test {

class RecordingEvents : public vorlent_dicom::AssociationEvents {
 public:
  void record(vorlent_dicom::AssociationEvent event) override;
  std::vector<vorlent_dicom::AssociationEvent> events() const;

 private:
  mutable std::mutex mutex_;
  std::vector<vorlent_dicom::AssociationEvent> events_;
};

class RecordingReporter : public vorlent_dicom::ObjectReporter {
 public:
  boost::system::result<void, vorlent_dicom::DicomError> keep(const vorlent_dicom::StoredObject& object) override;
  boost::asio::awaitable<void> submit(vorlent_dicom::StoredObject object) override;
  std::vector<vorlent_dicom::StoredObject> objects() const;

 private:
  mutable std::mutex mutex_;
  std::vector<vorlent_dicom::StoredObject> objects_;
};

class TestScp {
 public:
  // `services.events` is replaced with the recorder below, and so is
  // `services.reporter` unless one is given.
  explicit TestScp(vorlent_dicom::assoc::ScpServices services);
  ~TestScp();

  unsigned short port() const { return port_; }
  boost::asio::io_context& io() { return io_; }
  // Stops every association where it stands, as stopping the endpoint does.
  void cancel_all() { stop_.cancel(); }
  RecordingEvents& events() { return events_; }
  RecordingReporter& reporter() { return reporter_; }
  // Results of finished associations, in the order they ended ("ok", the error
  // text, or "cancelled").
  std::vector<std::string> results() const;
  // Waits until `n` associations have ended.
  bool wait_results(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  void accept_next();

  vorlent_dicom::assoc::ScpServices services_;
  vorlent::rt::CancellationToken stop_;
  RecordingEvents events_;
  RecordingReporter reporter_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  unsigned short port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> results_;
  std::thread thread_;
};

// Runs a program to its end; its exit status (-1 when it could not run or
// took longer than the limit), with standard output and error joined into `output`.
int run_tool(const std::vector<std::string>& argv, std::string* output = nullptr,
             std::chrono::seconds limit = std::chrono::seconds(60));

// A small DICOM Part-10 file made with dump2dcm from a dump text (one element
// per line, "(gggg,eeee) VR [value]"); `explicit_vr` picks the transfer syntax.
std::filesystem::path make_dicom_file(const std::filesystem::path& dir, const std::string& name,
                                      const std::string& dump, bool explicit_vr = true);

// The dump of a small Secondary Capture image with the given UIDs.
std::string secondary_capture_dump(const std::string& study, const std::string& series, const std::string& instance,
                                   const std::string& patient = "DOE^JOHN");

// The data set bytes of a Part-10 file (everything after the file meta group).
std::string dataset_of_file(const std::filesystem::path& file);

// Reads one whole PDU from a raw peer socket (blocking): its type and body.
std::pair<std::uint8_t, std::string> read_raw_pdu(boost::asio::ip::tcp::socket& s);

// The 6-byte head of a PDU of `type` announcing `length` bytes.
std::string pdu_header(std::uint8_t type, std::uint32_t length);

// One element of a little-endian data set as a device may send it; `vr` null
// for implicit VR. The length is the value's, odd ones too (the toolkit pads a
// value it writes), unless `declared` says otherwise.
std::string raw_element(std::uint16_t group, std::uint16_t element, const char* vr, std::string_view value,
                        std::optional<std::uint32_t> declared = std::nullopt);

// Bytes as a raw deflate stream, as a deflated transfer syntax carries a data set.
std::string deflate_raw(std::string_view plain);

// A C-STORE-RQ (message id 1) for a Secondary Capture object with a data set to follow.
vorlent_dicom::dimse::CommandSet store_rq(const std::string& instance);

}  // namespace vorlent::test
