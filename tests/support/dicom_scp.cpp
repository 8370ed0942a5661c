/*
 * Runs the library's SCP in-process for tests, with helpers that make and inspect DICOM bytes.
 * TestScp binds an ephemeral loopback port, runs its io_context on one thread, and spawns
 * handle_association for each accepted socket on its own strand. Each handler races the shared
 * stop_ token, and its outcome is appended to results_ under a mutex, which wait_results polls
 * from the test thread. RecordingEvents and RecordingReporter collect what the handlers report,
 * each behind its own mutex. The free functions run DCMTK tools, build Part-10 files and raw PDU
 * and element bytes, and deflate data sets.
 */
#include "dicom_scp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <stdexcept>

#include "child_process.hpp"
#include "runtime.hpp"
#include "temp_dir.hpp"

// Passed to posix_spawnp below, so a spawned tool inherits the test process's environment.
extern char** environ;

namespace vorlent::test {

namespace asio = boost::asio;
using asio::ip::tcp;

void RecordingEvents::record(vorlent_dicom::AssociationEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}
std::vector<vorlent_dicom::AssociationEvent> RecordingEvents::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Accepts every object without recording it; only submit appends to objects_.
boost::system::result<void, vorlent_dicom::DicomError> RecordingReporter::keep(const vorlent_dicom::StoredObject&) {
  return {};
}
boost::asio::awaitable<void> RecordingReporter::submit(vorlent_dicom::StoredObject object) {
  std::lock_guard lock(mutex_);
  objects_.push_back(std::move(object));
  co_return;
}
std::vector<vorlent_dicom::StoredObject> RecordingReporter::objects() const {
  std::lock_guard lock(mutex_);
  return objects_;
}

// Both pointers are replaced before the first accept, so every association reports into this
// object's recorders.
TestScp::TestScp(vorlent_dicom::assoc::ScpServices services) : services_(std::move(services)) {
  services_.events = &events_;
  if (services_.reporter == nullptr) services_.reporter = &reporter_;
  // Port 0 makes the kernel choose a free port, which is read back into port_ once listening.
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  // The first accept is queued before the thread calls run(), so run() has work and does not
  // return at once.
  accept_next();
  thread_ = std::thread([this] { io_.run(); });
}

TestScp::~TestScp() {
  // The acceptor is closed by a handler posted to io_ rather than from this thread; join then
  // makes sure no handler touches the members after the destructor returns.
  asio::post(io_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
  io_.stop();
  thread_.join();
  // An association stopped while its object was being written is handed the result on `io_`.
  vorlent::testing::drain_blocking_work();
}

void TestScp::accept_next() {
  acceptor_.async_accept(asio::make_strand(io_), [this](boost::system::error_code ec, tcp::socket socket) {
    // An error, such as the acceptor being closed, ends the accept chain without re-arming.
    if (ec) return;
    boost::system::error_code ignored;
    // Disables Nagle's algorithm so small PDUs are sent without delay; a failure here is ignored.
    socket.set_option(tcp::no_delay(true), ignored);
    // The socket was accepted onto a new strand, so the coroutine spawned on its executor
    // serialises with the socket's own operations.
    auto strand = socket.get_executor();
    asio::co_spawn(
        strand,
        [this, s = std::move(socket)]() mutable -> asio::awaitable<void> {
          auto handling = vorlent_dicom::assoc::handle_association(std::move(s), services_);
          // An empty result means the stop token fired before the handler finished.
          auto r = co_await vorlent::rt::until_cancelled(stop_, std::move(handling));
          std::lock_guard lock(mutex_);
          // No value gives "cancelled", a success gives "ok", and otherwise the error text;
          // entries are pushed in the order associations end.
          results_.push_back(!r ? "cancelled" : *r ? "ok" : r->error().to_string());
        },
        asio::detached);
    // Re-arming right after spawning keeps further connections being accepted while this one is
    // served.
    accept_next();
  });
}

std::vector<std::string> TestScp::results() const {
  std::lock_guard lock(mutex_);
  return results_;
}

bool TestScp::wait_results(std::size_t n, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // The size is checked under the lock, and the sleep happens outside it so handlers can
      // append; a count reached by the deadline still returns true.
      if (results_.size() >= n) return true;
    }
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int run_tool(const std::vector<std::string>& argv, std::string* output, std::chrono::seconds limit) {
  TempDir tmp;
  // Output goes to a file rather than a pipe, so a tool that writes a lot cannot block on a full
  // pipe while this loop only polls.
  const auto out_path = tmp / "out.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input reads /dev/null, so a tool that waits for input gets end of file; standard
  // error is duplicated from the output file, which joins both streams.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  // posix_spawnp takes non-const char pointers; the strings in `argv` outlive the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A nonzero rc means the program could not be started at all, which is reported as -1.
  if (rc != 0) return -1;
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    // WNOHANG keeps waitpid from blocking, so the deadline is checked between polls every 5 ms.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      if (output) *output = read_bytes(out_path);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (output) *output = read_bytes(out_path);
  // A child ended by a signal also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::filesystem::path make_dicom_file(const std::filesystem::path& dir, const std::string& name,
                                      const std::string& dump, bool explicit_vr) {
  const auto dump_path = dir / (name + ".dump");
  const auto file = dir / name;
  write_bytes(dump_path, dump);
  std::string out;
  // --write-file produces a Part-10 file with a file meta group; `explicit_vr` chooses explicit or
  // implicit little-endian for the data set.
  const int rc = run_tool({"dump2dcm", "--write-file", explicit_vr ? "--write-xfer-little" : "--write-xfer-implicit",
                           dump_path.string(), file.string()},
                          &out);
  // The tool's joined output becomes the exception text.
  if (rc != 0) throw std::runtime_error("dump2dcm failed: " + out);
  return file;
}

std::string secondary_capture_dump(const std::string& study, const std::string& series, const std::string& instance,
                                   const std::string& patient) {
  return "(0008,0016) UI =SecondaryCaptureImageStorage\n"
         "(0008,0018) UI [" + instance + "]\n"
         "(0008,0020) DA [20240102]\n"
         "(0008,0060) CS [OT]\n"
         "(0010,0010) PN [" + patient + "]\n"
         "(0010,0020) LO [PID1]\n"
         "(0020,000d) UI [" + study + "]\n"
         "(0020,000e) UI [" + series + "]\n"
         "(0020,0013) IS [1]\n"
         "(0028,0002) US 1\n"
         "(0028,0004) CS [MONOCHROME2]\n"
         "(0028,0010) US 4\n"
         "(0028,0011) US 4\n"
         "(0028,0100) US 8\n"
         "(0028,0101) US 8\n"
         "(0028,0102) US 7\n"
         "(0028,0103) US 0\n"
         "(7fe0,0010) OB 00\\01\\02\\03\\04\\05\\06\\07\\08\\09\\0a\\0b\\0c\\0d\\0e\\0f\n";
}

std::string dataset_of_file(const std::filesystem::path& file) {
  const std::string bytes = read_bytes(file);
  // Layout: a 128-byte preamble, "DICM" at 128, then the first meta element (0002,0000) at 132 as
  // 12 explicit-VR bytes whose 4-byte value sits at 140, so 144 bytes are the minimum.
  if (bytes.size() < 144 || bytes.compare(128, 4, "DICM") != 0) throw std::runtime_error("not a Part-10 file");
  // (0002,0000) UL: its value is the length of the rest of the group.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + 140;
  // Little-endian assembly; the top byte is widened to 32 bits before the shift into the sign bit.
  const std::uint32_t group = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  // The data set starts after the rest of the meta group: a group value of 200 gives substr(344).
  return bytes.substr(144 + group);
}

std::pair<std::uint8_t, std::string> read_raw_pdu(asio::ip::tcp::socket& s) {
  std::string head(6, '\0');
  asio::read(s, asio::buffer(head));
  const auto* p = reinterpret_cast<const unsigned char*>(head.data());
  // A PDU head is a type byte, a reserved byte and a 4-byte big-endian length: 00 00 10 00 in
  // bytes 2..5 gives 4096.
  const std::uint32_t length = (std::uint32_t{p[2]} << 24) | (std::uint32_t{p[3]} << 16) | (p[4] << 8) | p[5];
  std::string body(length, '\0');
  // The throwing form of asio::read blocks until the whole body has arrived, and throws on an
  // error or an early end of stream.
  asio::read(s, asio::buffer(body));
  return {p[0], body};
}

std::string pdu_header(std::uint8_t type, std::uint32_t length) {
  // Type, a zero reserved byte, then the length most significant byte first: pdu_header(4, 300)
  // gives 04 00 00 00 01 2C.
  std::string h{static_cast<char>(type), '\0'};
  for (int i = 3; i >= 0; --i) h.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  return h;
}

std::string raw_element(std::uint16_t group, std::uint16_t element, const char* vr, std::string_view value,
                        std::optional<std::uint32_t> declared) {
  std::string o;
  auto le = [&](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) o.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  // `declared` overrides only the length field; the value is appended as given, so a length that
  // disagrees with the value can be built.
  const std::uint32_t length = declared.value_or(static_cast<std::uint32_t>(value.size()));
  le(group, 2);
  le(element, 2);
  const std::string_view v = vr == nullptr ? "" : vr;
  // Implicit VR writes a 4-byte length after the tag; the listed VRs write the VR, two zero bytes
  // and a 4-byte length; every other VR writes a 2-byte length, so raw_element(0x0010, 0x0010,
  // "PN", "ABC") gives 10 00 10 00 'P' 'N' 03 00 'A' 'B' 'C'.
  if (v.empty()) {
    le(length, 4);
  } else if (v == "OB" || v == "OD" || v == "OF" || v == "OL" || v == "OV" || v == "OW" || v == "SQ" || v == "SV" ||
             v == "UC" || v == "UN" || v == "UR" || v == "UT" || v == "UV") {
    o += v;
    le(0, 2);
    le(length, 4);
  } else {
    o += v;
    le(length, 2);
  }
  return o.append(value);
}

std::string deflate_raw(std::string_view plain) {
  z_stream z{};
  // Negative window bits make zlib write a raw deflate stream with no zlib header or checksum.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound sizes the output so that a single Z_FINISH call can finish the stream; anything
  // short of Z_STREAM_END throws below, after deflateEnd has freed the state.
  std::string out(deflateBound(&z, static_cast<uLong>(plain.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  // Trims the unused tail of the bound-sized buffer.
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

vorlent_dicom::dimse::CommandSet store_rq(const std::string& instance) {
  namespace tag = vorlent_dicom::dimse::tag;
  // Message id 1 and the data set type value are fixed, so every request built here looks alike
  // apart from the instance UID.
  return vorlent_dicom::dimse::CommandSet()
      .with_uid(tag::kAffectedSopClassUid, "1.2.840.10008.5.1.4.1.1.7")
      .with_u16(tag::kCommandField, 0x0001)
      .with_u16(tag::kMessageId, 1)
      .with_u16(tag::kCommandDataSetType, 0x0000)
      .with_uid(tag::kAffectedSopInstanceUid, instance);
}

}  // namespace vorlent::test
