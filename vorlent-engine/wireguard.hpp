// The WireGuard tunnel: its configuration file and the runs of the external `wg-quick`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "io_error.hpp"

namespace vorlent::wireguard {

// <data dir>/wireguard/wg0.conf. Creates nothing.
std::filesystem::path config_path();

// Writes `text` byte for byte to `path`, never readable by others: missing folders are
// created 0700, the text goes to a new 0600 file in the same folder, which is fsynced and
// renamed over `path` (the folder is fsynced too). An existing file is replaced whole.
boost::system::result<void, IoError> write_config_to(const std::filesystem::path& path,
                                                     std::string_view text);

// How long a run of wg-quick may take before it is killed.
inline constexpr std::chrono::seconds kWgQuickLimit{60};

// Runs `wg-quick <action> <path>` (found on PATH) with standard input closed, waits for it
// and gives success on exit status 0. Errors: "could not run wg-quick {action}: {why}" when
// it cannot be started (the failure's kind); "wg-quick {action} failed: timed out" (kind:
// timed out) when it still runs after `limit`, then it and the processes it started are
// killed; "wg-quick {action} failed: {stderr, trimmed}" (kind: other) for any other end.
boost::asio::awaitable<boost::system::result<void, IoError>> run_wg_quick(
    std::string action, std::filesystem::path path, std::chrono::steady_clock::duration limit = kWgQuickLimit);

// write_config_to(config_path(), text), then `wg-quick up` on it.
boost::asio::awaitable<boost::system::result<void, IoError>> up(std::string text);
// `wg-quick down` on config_path().
boost::asio::awaitable<boost::system::result<void, IoError>> down();

}  // namespace vorlent::wireguard
