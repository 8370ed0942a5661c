/*
 * Starts real DICOM peer programs for tests. Each constructor picks a free loopback port, writes
 * the program's arguments or configuration file into the test's folder, and launches it as a
 * ChildProcess with a short PATH. The config builders run inside the member initializers after
 * `port`, which is declared first, so the port they write is the one the peer is reached on.
 * wait_listening polls until the peer accepts connections, and files_in counts what a storing peer
 * has written.
 */
#include "support/dicom_peers.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fmt/format.h>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace vorlent::test {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> storescp_args(std::vector<std::string> options, const fs::path& dir, unsigned short port) {
  fs::create_directories(dir);
  // The caller's options come first, then the output folder, then the port as the final positional
  // argument.
  options.insert(options.end(), {"-od", dir.string(), std::to_string(port)});
  return options;
}

std::string dcmqrscp_config(const fs::path& dir, unsigned short port, const Destinations& destinations) {
  fs::create_directories(dir / "db");
  std::string hosts;
  // Each destination becomes one host line named by its index (dest0, dest1, ...), each ending in
  // a newline, which the "{}HostTable END" placement below relies on.
  for (std::size_t i = 0; i < destinations.size(); ++i) {
    hosts += fmt::format("dest{} = ({}, 127.0.0.1, {})\n", i, destinations[i].first, destinations[i].second);
  }
  const fs::path config = dir / "dcmqrscp.cfg";
  // The host lines are spliced in verbatim, and the AE table points the archive's storage at the
  // db folder created above.
  write_bytes(config, fmt::format(R"(NetworkTCPPort = {}
MaxPDUSize = 16384
MaxAssociations = 16
HostTable BEGIN
{}HostTable END
VendorTable BEGIN
VendorTable END
AETable BEGIN
QRSCP {} RW (100, 1024mb) ANY
AETable END
)",
                                  port, hosts, (dir / "db").string()));
  return config.string();
}

std::string orthanc_config(const fs::path& dir, unsigned short port, const Destinations& destinations,
                           std::uint32_t max_pdu) {
  fs::create_directories(dir);
  std::string modalities;
  for (std::size_t i = 0; i < destinations.size(); ++i) {
    // The separator is empty before the first entry and ", " before the rest, so the entries form
    // a valid JSON object body; with no destinations the object stays empty.
    modalities += fmt::format(R"({}"dest{}": ["{}", "127.0.0.1", {}])", i == 0 ? "" : ", ", i, destinations[i].first,
                              destinations[i].second);
  }
  const fs::path config = dir / "orthanc.json";
  // Doubled braces are literal JSON braces for fmt; {0} is used twice, so storage and index both
  // live under `dir`.
  write_bytes(config, fmt::format(R"({{
  "Name": "vorlent-test",
  "StorageDirectory": "{0}/storage",
  "IndexDirectory": "{0}/index",
  "HttpServerEnabled": false,
  "DicomServerEnabled": true,
  "DicomAet": "ORTHANC",
  "DicomPort": {1},
  "DicomCheckCalledAet": false,
  "DicomAlwaysAllowEcho": true,
  "DicomAlwaysAllowStore": true,
  "DicomAlwaysAllowFind": true,
  "DicomAlwaysAllowMove": true,
  "DicomModalities": {{ {2} }},
  "MaximumPduLength": {3},
  "Plugins": []
}})",
                                  dir.string(), port, modalities, max_pdu));
  return config.string();
}

}  // namespace

bool wait_listening(unsigned short port, std::chrono::milliseconds limit) {
  return vorlent::testing::eventually(
      [&] {
        // A fresh io_context and socket on each attempt make every poll an independent blocking
        // connect; a refused connect sets ec and the poll repeats until the limit.
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        return !ec;
      },
      limit);
}

std::size_t files_in(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  // The error_code overloads mean a missing or unreadable folder gives the count reached so far (0
  // when it cannot be opened) instead of throwing.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

Storescp::Storescp(const fs::path& dir, std::vector<std::string> options)
    : port(free_tcp_port()),
      process("/usr/bin/storescp", storescp_args(std::move(options), dir, port),
              ChildProcess::Env{{"PATH", "/usr/bin:/bin"}}) {}

std::string Storescp::address() const { return fmt::format("127.0.0.1:{}", port); }

Dcmqrscp::Dcmqrscp(const fs::path& dir, const Destinations& destinations)
    : port(free_tcp_port()),
      process("/usr/bin/dcmqrscp", {"-c", dcmqrscp_config(dir, port, destinations)},
              ChildProcess::Env{{"PATH", "/usr/bin:/bin"}}) {}

std::string Dcmqrscp::address() const { return fmt::format("127.0.0.1:{}", port); }

Orthanc::Orthanc(const fs::path& dir, const Destinations& destinations, std::uint32_t max_pdu)
    : port(free_tcp_port()),
      process("/usr/sbin/Orthanc", {orthanc_config(dir, port, destinations, max_pdu)},
              ChildProcess::Env{{"PATH", "/usr/bin:/bin"}, {"HOME", dir.string()}}) {}

std::string Orthanc::address() const { return fmt::format("127.0.0.1:{}", port); }

}  // namespace vorlent::test
