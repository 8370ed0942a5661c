// What the SCP records about one association, and the two engine-side
// interfaces it reports to: the association's event log and the reporter of
// stored objects.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "vorlent-dicom/ae.hpp"
#include "vorlent-dicom/error.hpp"
#include "vorlent-dicom/roles/store_scp.hpp"

namespace vorlent_dicom {

struct AssociationEvent {
  struct Requested {
    AeTitle calling;
    AeTitle called;
  };
  struct Accepted {
    std::uint32_t max_pdu_length;
    std::uint64_t accepted;
    std::uint64_t proposed;
  };
  struct Released {
    std::uint64_t objects;
    std::uint64_t bytes;
    std::uint64_t duration_ms;
    std::uint64_t failures;
    std::uint64_t warnings;
  };
  struct Aborted {
    std::uint64_t objects;
    std::string reason;
  };
  struct EchoAnswered {};
  struct Stored {
    std::string study_instance_uid;
    std::string sop_instance_uid;
    std::string transfer_syntax_uid;
    std::uint64_t bytes;
    std::string sop_class_uid;
    std::string series_instance_uid;
  };
  struct Refused {
    std::optional<std::string> sop_instance_uid;
    std::uint16_t status;
    std::string reason;
  };
  struct QueryAnswered {
    std::optional<std::string> level;
    std::uint64_t matches;
    std::uint16_t status;
  };
  struct RetrievalAnswered {
    std::string destination;
    std::uint16_t completed;
    std::uint16_t failed;
    std::uint16_t status;
  };
  // EchoAnswered first so that an event can be default-made (async results need it).
  using Kind = std::variant<EchoAnswered, Requested, Accepted, Released, Aborted, Stored, Refused, QueryAnswered,
                            RetrievalAnswered>;
  Kind kind;
};

// The association's event log. record() must not wait.
class AssociationEvents {
 public:
  virtual ~AssociationEvents() = default;
  virtual void record(AssociationEvent event) = 0;
};

// Where stored objects go. Every object the device is told was stored must be
// reported, also across a stop or a crash of the process: keep() makes that
// promise durable before the C-STORE-RSP goes out, submit() hands the object
// over after it went out.
class ObjectReporter {
 public:
  virtual ~ObjectReporter() = default;
  // Runs on the blocking pool right after the object was published in the
  // spool. A failure refuses the store (the device sends the object again).
  virtual boost::system::result<void, DicomError> keep(const StoredObject& object) = 0;
  // Queues the object. While the reporter is behind it waits for room, which
  // slows the device down instead of losing the report.
  virtual boost::asio::awaitable<void> submit(StoredObject object) = 0;
};

}  // namespace vorlent_dicom
