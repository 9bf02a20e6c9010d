// Settings of the local chat-completions endpoint (`serve-api`): where it listens, which bearer
// token it requires, which provider it prefers and the six time limits of a relay, read from
// the subcommand's options, the KIBO_SERVE_API_ variables and defaults.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/result.h"
#include "runner/cli/command.h"
#include "runner/cli/output.h"

namespace kibo::runner {

// Log target of the local chat API.
inline constexpr std::string_view kServeApiTarget = "runner::serve_api";

// How a request's provider was chosen; the label is the `x-kibo-route` header and log field.
enum class RouteChoice : uint8_t { Override, Hint, Catalog, Fallback };
std::string_view route_choice_label(RouteChoice choice);

// The settings of one serve-api run; built once at start and never changed.
struct ServeApiConfig {
  std::string host = "127.0.0.1";  // untrimmed, as configured
  uint16_t port = 4141;
  std::filesystem::path config_dir;
  std::optional<std::string> token;              // KIBO_SERVE_API_TOKEN only
  std::optional<std::string> provider_override;  // trimmed, lower case; absent means "auto"
  std::optional<std::string> upstream_base_url;  // untrimmed
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds upstream_request_timeout{30};
  std::chrono::seconds first_frame_timeout{60};
  std::chrono::seconds idle_frame_timeout{180};
  std::chrono::seconds total_stream_timeout{1800};
  std::chrono::seconds downstream_send_timeout{5};
};

// Refusals of the settings at start.
struct ServeApiConfigError {
  enum class Kind : uint8_t { UnsupportedProviderOverride, InsecureBind };
  Kind kind = Kind::UnsupportedProviderOverride;
  std::string value;  // the provider as typed (trimmed), or the host as configured
  // "unsupported serve-api provider override: {value}" or the refusal to bind without a token.
  std::string message() const;
};

// The readers take the environment as a lookup that gives only UTF-8 values (the context's
// text_environment in the program).

// The option when given, else the variable when set; a blank value (empty or only white
// space) counts as absent, and a blank option does not fall back to the variable. Untrimmed.
std::optional<std::string> text_setting(const std::optional<std::string>& option,
                                        const char* variable,
                                        const EnvironmentLookup& env);

// The option when given, else the variable's trimmed value as a u64 (0 included), else the
// default. An unparsable variable logs "<name>=<value> is not a valid number of seconds
// (<reason>); using default <default>s" and gives the default.
uint64_t timeout_secs_setting(std::optional<uint64_t> option, const char* variable,
                              uint64_t default_secs,
                              const EnvironmentLookup& env);

// --port, else KIBO_SERVE_API_PORT as a u16 (a warning and 4141 when it does not read), else 4141.
uint16_t port_setting(std::optional<uint16_t> option, const EnvironmentLookup& env);

// The host, trimmed, is this computer's loopback by base/url.h's rule.
bool is_loopback_host(std::string_view host);

// Whether this Mac knows a provider id (built-in or the owner's `provider.<id>` settings).
using KnownProviderTest = std::function<bool(std::string_view id)>;

// Builds the settings of a run from the options, the environment and the defaults, logging
// the warnings the rules ask for.
Result<ServeApiConfig, ServeApiConfigError> build_serve_api_config(
    const commands::ServeApi& options, const std::filesystem::path& config_dir,
    const KnownProviderTest& is_known_provider,
    const EnvironmentLookup& env);

}  // namespace kibo::runner
