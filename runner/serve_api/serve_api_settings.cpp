/*
 * Turns the subcommand's options, the environment and built-in defaults into one ServeApiConfig,
 * or into an error that stops the start. The small readers each settle one value in the order
 * option, variable, default, and the builder calls them field by field. Bad numbers in variables
 * only cause a warning and the default, while a non-loopback host without a token or an unknown
 * provider ends the build. The functions keep no state between calls, and the environment is
 * reached only through the lookup passed in.
 */
#include "runner/serve_api/serve_api_settings.h"

#include <limits>

#include "base/log.h"
#include "base/number.h"
#include "base/url.h"
#include "base/utf8.h"
#include "core/providers/provider_table.h"

namespace kibo::runner {

namespace {

bool is_blank(std::string_view text) { return utf8::trim(text).empty(); }

}  // namespace

std::string_view route_choice_label(RouteChoice choice) {
  switch (choice) {
    case RouteChoice::Override: return "override";
    case RouteChoice::Hint: return "hint";
    case RouteChoice::Catalog: return "catalog";
    case RouteChoice::Fallback: return "fallback";
  }
  // Reached only when the value matches none of the enumerators, for example after a cast from an
  // integer, so such a value still gets a label.
  return "fallback";
}

std::string ServeApiConfigError::message() const {
  if (kind == Kind::UnsupportedProviderOverride) {
    return "unsupported serve-api provider override: " + value;
  }
  return "refusing to bind " + value +
         " without an auth token: a non-loopback bind exposes the BYOK proxy to the network. "
         "Set KIBO_SERVE_API_TOKEN, or bind 127.0.0.1";
}

std::optional<std::string> text_setting(const std::optional<std::string>& option,
                                        const char* variable, const EnvironmentLookup& env) {
  if (option) {
    if (is_blank(*option)) return std::nullopt;
    return option;
  }
  // A null name means the setting has no variable, and this must be tested before the lookup is
  // called with it.
  if (variable == nullptr) return std::nullopt;
  std::optional<std::string> value = env(variable);
  if (!value || is_blank(*value)) return std::nullopt;
  return value;
}

uint64_t timeout_secs_setting(std::optional<uint64_t> option, const char* variable,
                              uint64_t default_secs, const EnvironmentLookup& env) {
  // An option is returned as given, with no range check; the builder applies the upper limit
  // afterwards.
  if (option) return *option;
  std::optional<std::string> value = env(variable);
  if (!value) return default_secs;
  // The full 64-bit range is accepted here, so a huge number is not reported as invalid but
  // lowered later by the builder. A blank variable is not taken as unset, as it is for text
  // settings, but goes to the parser.
  Result<uint64_t> parsed =
      number::parse_unsigned(utf8::trim_ascii(*value), std::numeric_limits<uint64_t>::max());
  if (parsed) return *parsed;
  log::warn(kServeApiTarget, std::string(variable) + "=" + *value +
                                 " is not a valid number of seconds (" + parsed.error() +
                                 "); using default " + std::to_string(default_secs) + "s");
  return default_secs;
}

uint16_t port_setting(std::optional<uint16_t> option, const EnvironmentLookup& env) {
  constexpr uint16_t kDefaultPort = 4141;
  if (option) return *option;
  std::optional<std::string> value = env("KIBO_SERVE_API_PORT");
  if (!value) return kDefaultPort;
  // The limit of 65535 is what makes the narrowing cast below lossless: 70000 gives the warning
  // and 4141 instead of wrapping to 4464.
  Result<uint64_t> parsed = number::parse_unsigned(utf8::trim_ascii(*value), 65535);
  if (parsed) return static_cast<uint16_t>(*parsed);
  log::warn(kServeApiTarget, "KIBO_SERVE_API_PORT=" + *value + " is not a valid u16 (" +
                                 parsed.error() + "); using default " +
                                 std::to_string(kDefaultPort));
  return kDefaultPort;
}

// Trims because the configured host is stored with its surrounding white space.
bool is_loopback_host(std::string_view host) { return url::is_loopback_host(utf8::trim(host)); }

Result<ServeApiConfig, ServeApiConfigError> build_serve_api_config(
    const commands::ServeApi& options, const std::filesystem::path& config_dir,
    const KnownProviderTest& is_known_provider, const EnvironmentLookup& env) {
  ServeApiConfig config;
  config.config_dir = config_dir;
  config.host = text_setting(options.host, "KIBO_SERVE_API_HOST", env).value_or("127.0.0.1");
  config.port = port_setting(options.port, env);
  // No option is passed, so the token can come only from the environment; a blank one counts as
  // absent and cannot satisfy the bind check below.
  config.token = text_setting(std::nullopt, "KIBO_SERVE_API_TOKEN", env);

  if (!is_loopback_host(config.host)) {
    if (!config.token) {
      return err(ServeApiConfigError{ServeApiConfigError::Kind::InsecureBind, config.host});
    }
    log::warn(kServeApiTarget, "serve-api binding non-loopback host " + config.host +
                                   ": bearer auth is enforced, but traffic is plaintext — "
                                   "prefer a loopback bind behind a tunnel");
  }

  std::optional<std::string> provider = options.provider;
  // Tests presence, not content: a blank option still keeps the variable from being read, and then
  // leaves no override.
  if (!provider) provider = env("KIBO_SERVE_API_PROVIDER");
  if (provider) {
    const std::string typed(utf8::trim(*provider));
    const std::string lowered = core::normalize_provider_id(typed);
    if (!typed.empty() && lowered != "auto") {
      if (!is_known_provider(lowered)) {
        // Carries the trimmed text before normalization, so the message shows the user's own
        // spelling.
        return err(ServeApiConfigError{ServeApiConfigError::Kind::UnsupportedProviderOverride,
                                       typed});
      }
      config.provider_override = lowered;
    }
  }

  config.upstream_base_url =
      text_setting(options.upstream_base_url, "KIBO_SERVE_API_UPSTREAM_BASE_URL", env);

  // Caps each limit at 9223372036 seconds, the most whole seconds that fit in a signed 64-bit
  // count of nanoseconds, so a later conversion to that unit does not overflow. An entry of
  // 10000000000 becomes 9223372036, and 0 passes through unchanged.
  auto secs = [&](std::optional<uint64_t> option, const char* variable, uint64_t def) {
    return std::chrono::seconds(
        static_cast<std::chrono::seconds::rep>(std::min<uint64_t>(
            timeout_secs_setting(option, variable, def, env),
            static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1'000'000'000))));
  };
  // The defaults given in these calls replace the initial values in ServeApiConfig, so a changed
  // default has to be changed in both places to keep them equal.
  config.upstream_request_timeout = secs(options.upstream_request_timeout_secs,
                                         "KIBO_SERVE_API_UPSTREAM_REQUEST_TIMEOUT_SECS", 30);
  config.first_frame_timeout =
      secs(options.first_frame_timeout_secs, "KIBO_SERVE_API_FIRST_FRAME_TIMEOUT_SECS", 60);
  config.idle_frame_timeout =
      secs(options.idle_frame_timeout_secs, "KIBO_SERVE_API_IDLE_FRAME_TIMEOUT_SECS", 180);
  config.total_stream_timeout =
      secs(options.total_stream_timeout_secs, "KIBO_SERVE_API_TOTAL_STREAM_TIMEOUT_SECS", 1800);
  config.downstream_send_timeout = secs(options.downstream_send_timeout_secs,
                                        "KIBO_SERVE_API_DOWNSTREAM_SEND_TIMEOUT_SECS", 5);
  config.connect_timeout =
      secs(options.connect_timeout_secs, "KIBO_SERVE_API_CONNECT_TIMEOUT_SECS", 10);
  return config;
}

}  // namespace kibo::runner
