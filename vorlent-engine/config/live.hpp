// The current configuration of a running endpoint, swapped as a whole when the
// cloud pushes an update. Readers take snapshots without waiting; a snapshot
// keeps its contents for as long as it is held.
#pragma once

#include <boost/json/fwd.hpp>
#include <boost/system/result.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "config/endpoint.hpp"
#include "config/json_read.hpp"
#include "rt/swap_cell.hpp"

namespace vorlent::config {

// Why a pushed configuration was not applied.
class ConfigUpdateError {
 public:
  enum class Kind { Unreadable, WrongEndpoint };

  ConfigUpdateError() = default;

  // The pushed JSON could not be read as an endpoint configuration.
  static ConfigUpdateError unreadable(json_read::ReadError reader_error);
  // The pushed configuration is for another endpoint.
  static ConfigUpdateError wrong_endpoint(std::string received, std::string expected);

  Kind kind() const { return kind_; }
  const json_read::ReadError& reader_error() const { return reader_error_; }  // Unreadable
  const std::string& received() const { return received_; }                  // WrongEndpoint
  const std::string& expected() const { return expected_; }                  // WrongEndpoint

  // "unreadable endpoint config: {}" / "config is for endpoint {received}, not {expected}"
  std::string to_string() const;

 private:
  explicit ConfigUpdateError(Kind kind) : kind_(kind) {}
  Kind kind_ = Kind::Unreadable;
  json_read::ReadError reader_error_;
  std::string received_;
  std::string expected_;
};

// A handle to one shared cell holding the endpoint's configuration. Copies
// share the cell. Thread-safe: any number of readers may call current() while
// apply() runs; they get the old or the new configuration whole.
class LiveConfig {
 public:
  explicit LiveConfig(EndpointConfig initial);

  // A snapshot of the configuration held now.
  std::shared_ptr<const EndpointConfig> current() const;

  // Counts the configurations stored so far. A snapshot taken by current() after reading
  // generation() g is the configuration held now for as long as generation() still gives g:
  // a reader that keeps its snapshot checks this one word instead of taking a new one.
  std::uint64_t generation() const;

  // Stores `pushed` when it differs from the current configuration in any
  // field: true when stored, false when equal (nothing stored). A configuration
  // for another endpoint (different `id`) is refused with WrongEndpoint and the
  // cell is left unchanged. Reads, compares, then stores: of two racing
  // updates the later store wins.
  boost::system::result<bool, ConfigUpdateError> apply(EndpointConfig pushed) const;

  // Reads a pushed JSON configuration and applies it; a payload that cannot be
  // read fails with Unreadable and leaves the cell unchanged.
  boost::system::result<bool, ConfigUpdateError> apply_json(const boost::json::value& pushed) const;

 private:
  struct Cell {
    rt::SwapCell<EndpointConfig> value;
    // A line of its own: readers that only check it do not share the line that every
    // current() writes.
    alignas(64) std::atomic<std::uint64_t> generation{0};
  };
  std::shared_ptr<Cell> cell_;
};

}  // namespace vorlent::config
