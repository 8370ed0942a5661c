// Process-wide runtime configuration: the cloud settings shared by every run
// mode, built from the environment (headless) or from settings.json (desktop)
// and handed to child processes as environment variables.
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlent::config {

struct Settings;

// A required setting is missing.
class ConfigError {
 public:
  ConfigError() = default;
  // `what` names what is missing ("LICENSE_KEY").
  static ConfigError missing(std::string what);
  const std::string& what() const { return what_; }
  // "missing required configuration: {}"
  std::string to_string() const;
  bool operator==(const ConfigError&) const = default;

 private:
  std::string what_;
};

// The wait time-out when none is configured, in seconds.
inline constexpr std::uint64_t kDefaultWaitTimeoutSecs = 10;

// Reads one environment variable; nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

struct RuntimeConfig {
  std::string license_key;    // sent as the license_key query parameter; never logged
  std::string websocket_url;  // the cloud's ActionCable URL, without the credential
  std::optional<std::string> pelkin_url;
  std::uint64_t wait_timeout_secs = kDefaultWaitTimeoutSecs;
  bool debug = false;

  bool operator==(const RuntimeConfig&) const = default;

  // From LICENSE_KEY (required; empty accepted), ANYCABLE_WEBSOCKET_URL or
  // RAILS_API_URL (one required), PELKIN_INGEST_URL and
  // CONNECTOR_WAIT_FOR_MESSAGE_TIMEOUT_SECONDS. Empty URL variables and
  // values that are not valid UTF-8 count as absent. `debug` is false.
  static boost::system::result<RuntimeConfig, ConfigError> from_env();
  static boost::system::result<RuntimeConfig, ConfigError> from_env(const EnvLookup& lookup);

  // From the desktop settings; cannot fail (the caller checks that the cloud
  // URL and license key are present).
  static RuntimeConfig from_settings(const Settings& settings);

  // The environment that lets a child rebuild this record with from_env:
  // LICENSE_KEY, ANYCABLE_WEBSOCKET_URL, CONNECTOR_WAIT_FOR_MESSAGE_TIMEOUT_SECONDS,
  // then PELKIN_INGEST_URL when set, then the log filter set to "debug" when
  // `debug` is on.
  std::vector<std::pair<std::string, std::string>> to_env() const;
};

// The development WebSocket URL used when none is known.
inline constexpr std::string_view kDevWebsocketUrl = "ws://localhost:8080/cable";

// The cloud's WebSocket URL: the explicit URL when given and not empty, else
// the API URL with a leading "http" replaced by "ws" and "/cable" appended;
// Missing "ANYCABLE_WEBSOCKET_URL or RAILS_API_URL" when neither is given.
boost::system::result<std::string, ConfigError> derive_websocket_base(std::optional<std::string_view> explicit_url,
                                                                      std::optional<std::string_view> api_url);

// The Pelkin ingest URL: the explicit URL when given and not empty, else the
// WebSocket URL (or the development URL when empty) without its query, with
// wss:// -> https:// or ws:// -> http://, one trailing "/cable" removed and
// "/ingest/logs" appended.
std::string derive_pelkin_url(std::optional<std::string_view> explicit_url, std::string_view websocket_url);

namespace runtime {

// APP_VERSION when set to something other than blanks, else the built-in version.
std::string app_version();

}  // namespace runtime

}  // namespace vorlent::config
