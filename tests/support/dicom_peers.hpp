// Real DICOM peers for tests, each on 127.0.0.1 with a free port and a folder of
// its own: DCMTK's storescp (stores what it receives), dcmqrscp (query/retrieve
// archive, AE title QRSCP) and Orthanc (AE title ORTHANC). The archives move to
// the destinations they are given (AE title, port on 127.0.0.1).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.hpp"

namespace vorlent::test {

using Destinations = std::vector<std::pair<std::string, unsigned short>>;

// Whether something accepts TCP connections on 127.0.0.1:port within `limit`.
bool wait_listening(unsigned short port, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The number of entries of a folder (0 when it cannot be listed).
std::size_t files_in(const std::filesystem::path& dir);

struct Storescp {
  // storescp with `options` (such as "-aet", "DEST"), storing into `dir`.
  Storescp(const std::filesystem::path& dir, std::vector<std::string> options);
  std::string address() const;

  unsigned short port;
  ChildProcess process;
};

struct Dcmqrscp {
  Dcmqrscp(const std::filesystem::path& dir, const Destinations& destinations);
  std::string address() const;

  unsigned short port;
  ChildProcess process;
};

struct Orthanc {
  // `max_pdu`: the largest PDU Orthanc receives (its own default 16384).
  Orthanc(const std::filesystem::path& dir, const Destinations& destinations, std::uint32_t max_pdu = 16384);
  std::string address() const;

  unsigned short port;
  ChildProcess process;
};

}  // namespace vorlent::test
