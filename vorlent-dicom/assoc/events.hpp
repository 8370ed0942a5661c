// What the SCP records about one association, and the two engine-side
// interfaces it reports to: the association's event log and the reporter of
// stored objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "vorlent-dicom/ae.hpp"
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

// Where stored objects go after their C-STORE-RSP went out. submit() must not wait.
class ObjectReporter {
 public:
  virtual ~ObjectReporter() = default;
  virtual void submit(StoredObject object) = 0;
};

}  // namespace vorlent_dicom
