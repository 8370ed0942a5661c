/*
 * Builds the connector's RuntimeConfig from environment variables or from saved Settings, and
 * turns it back into environment variables with to_env. from_env reads the license key, then
 * derives the websocket URL from an explicit URL or the API URL, then derives the log-ingest URL
 * from its own variable or from the websocket URL. It stops at the first required value it cannot
 * find. Environment values that are not valid UTF-8 are treated as unset.
 */
#include "config/runtime.hpp"

#include <cstdlib>
#include <string_view>

#include "config/settings.hpp"
#include "logging.hpp"

namespace vorlent::config {

namespace {

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or values above
// U+10FFFF).
bool valid_utf8(std::string_view s) {
  // Walks one character at a time: the lead byte gives the count of continuation bytes and the top
  // bits of the code point. Example: C0 80 decodes to 0 in two bytes and is refused as overlong;
  // ED A0 80 decodes to U+D800 and is refused as a surrogate.
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      // A stray continuation byte (80 to BF) or a lead byte of F8 or above.
      return false;
    }
    if (i + n >= s.size()) return false;  // truncated sequence
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

std::optional<std::string> process_env(std::string_view name) {
  // The value is copied at once, so later changes to the environment do not alter it.
  const char* v = std::getenv(std::string{name}.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string{v};
}

// A variable's value; unset or not valid UTF-8 is nothing, and so is an empty
// value when `empty_is_absent`.
std::optional<std::string> read_var(const EnvLookup& lookup, std::string_view name, bool empty_is_absent) {
  auto v = lookup(name);
  if (!v || !valid_utf8(*v)) return std::nullopt;
  if (empty_is_absent && v->empty()) return std::nullopt;
  return v;
}

// An unsigned 64-bit decimal: one optional leading "+", then digits only.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so the value never wraps: "18446744073709551616" is refused
    // rather than read as 0.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::string_view> non_empty(std::optional<std::string_view> s) {
  if (s && !s->empty()) return s;
  return std::nullopt;
}

}  // namespace

ConfigError ConfigError::missing(std::string what) {
  ConfigError e;
  e.what_ = std::move(what);
  return e;
}

std::string ConfigError::to_string() const { return "missing required configuration: " + what_; }

boost::system::result<RuntimeConfig, ConfigError> RuntimeConfig::from_env() { return from_env(&process_env); }

boost::system::result<RuntimeConfig, ConfigError> RuntimeConfig::from_env(const EnvLookup& lookup) {
  RuntimeConfig rc;
  auto key = read_var(lookup, "LICENSE_KEY", false);
  if (!key) return ConfigError::missing("LICENSE_KEY");
  rc.license_key = std::move(*key);

  const auto ws = read_var(lookup, "ANYCABLE_WEBSOCKET_URL", true);
  const auto api = read_var(lookup, "RAILS_API_URL", true);
  auto url = derive_websocket_base(ws ? std::optional<std::string_view>{*ws} : std::nullopt,
                                   api ? std::optional<std::string_view>{*api} : std::nullopt);
  if (!url) return url.error();
  rc.websocket_url = std::move(*url);

  const auto pelkin = read_var(lookup, "PELKIN_INGEST_URL", true);
  rc.pelkin_url = derive_pelkin_url(pelkin ? std::optional<std::string_view>{*pelkin} : std::nullopt,
                                    rc.websocket_url);

  rc.wait_timeout_secs = kDefaultWaitTimeoutSecs;
  if (const auto t = read_var(lookup, "CONNECTOR_WAIT_FOR_MESSAGE_TIMEOUT_SECONDS", false)) {
    // An unreadable value such as "30s" or "-5" leaves the default in place instead of failing,
    // while "+30" reads as 30.
    if (const auto n = parse_u64(*t)) rc.wait_timeout_secs = *n;
  }
  rc.debug = false;
  return rc;
}

RuntimeConfig RuntimeConfig::from_settings(const Settings& settings) {
  RuntimeConfig rc;
  rc.websocket_url = settings.ostravine_url;
  rc.license_key = settings.license_key;
  // An empty saved log URL is derived from the saved websocket URL, as from_env does when its
  // variable is absent.
  rc.pelkin_url = settings.pelkin_url.empty() ? derive_pelkin_url(std::nullopt, settings.ostravine_url)
                                              : settings.pelkin_url;
  rc.wait_timeout_secs = kDefaultWaitTimeoutSecs;
  rc.debug = settings.debug_mode;
  return rc;
}

std::vector<std::pair<std::string, std::string>> RuntimeConfig::to_env() const {
  std::vector<std::pair<std::string, std::string>> env{
      {"LICENSE_KEY", license_key},
      {"ANYCABLE_WEBSOCKET_URL", websocket_url},
      {"CONNECTOR_WAIT_FOR_MESSAGE_TIMEOUT_SECONDS", std::to_string(wait_timeout_secs)},
  };
  if (pelkin_url) env.emplace_back("PELKIN_INGEST_URL", *pelkin_url);
  // Debug mode is passed on as the logging filter variable set to "debug".
  if (debug) env.emplace_back(std::string{logging::filter_env_var}, "debug");
  return env;
}

boost::system::result<std::string, ConfigError> derive_websocket_base(std::optional<std::string_view> explicit_url,
                                                                      std::optional<std::string_view> api_url) {
  if (auto e = non_empty(explicit_url)) return std::string{*e};
  if (auto api = non_empty(api_url)) {
    std::string base{*api};
    if (base.starts_with("http")) base.replace(0, 4, "ws");
    return base + "/cable";
  }
  // When both variables are unset or empty, the error names both.
  return ConfigError::missing("ANYCABLE_WEBSOCKET_URL or RAILS_API_URL");
}

std::string derive_pelkin_url(std::optional<std::string_view> explicit_url, std::string_view websocket_url) {
  if (auto e = non_empty(explicit_url)) return std::string{*e};
  std::string_view base = websocket_url.empty() ? kDevWebsocketUrl : websocket_url;
  base = base.substr(0, base.find('?'));
  std::string url;
  if (base.starts_with("wss://")) {
    url = "https://" + std::string{base.substr(6)};
  } else if (base.starts_with("ws://")) {
    url = "http://" + std::string{base.substr(5)};
  } else {
    url = std::string{base};
  }
  if (url.ends_with("/cable")) url.resize(url.size() - 6);
  return url + "/ingest/logs";
}

namespace runtime {

std::string app_version() {
  const char* v = std::getenv("APP_VERSION");
  if (v != nullptr) {
    std::string_view s{v};
    // A value made only of whitespace counts as unset and falls back to the built-in version text.
    if (s.find_first_not_of(" \t\r\n\f\v") != std::string_view::npos) return std::string{s};
  }
  return "v3.0.0-rc1";
}

}  // namespace runtime

}  // namespace vorlent::config
