/*
 * Reads settings through the injected environment lookup rather than the process itself. Text that
 * is not valid UTF-8 counts as unset, while variable() passes the raw bytes on. Endpoint values
 * pass the text check first and then a URL check, and the folder methods hand the same lookup to
 * the path rules.
 */
#include "platform/context.h"

#include "base/log.h"
#include "base/paths.h"
#include "base/url.h"
#include "base/utf8.h"

namespace kibo::platform {

GoogleOAuthVariables read_google_oauth_variables(const EnvironmentLookup& environment) {
  const auto text = [&](const char* name) -> std::optional<std::string> {
    // With an empty lookup, all five variables come out as none instead of the call failing.
    if (!environment) return std::nullopt;
    auto value = environment(name);
    if (!value || !utf8::is_valid(*value)) return std::nullopt;
    return value;
  };
  GoogleOAuthVariables v;
  v.client_id = text("VORN_GOOGLE_OAUTH_CLIENT_ID");
  v.client_secret = text("VORN_GOOGLE_OAUTH_CLIENT_SECRET");
  v.auth_url = text("VORN_GOOGLE_OAUTH_AUTH_URL");
  v.token_url = text("VORN_GOOGLE_OAUTH_TOKEN_URL");
  v.drive_api_base = text("VORN_GOOGLE_DRIVE_API_BASE");
  return v;
}

std::optional<std::string> Context::variable(const char* name) const { return environment(name); }

std::optional<std::string> Context::text_variable(const char* name) const {
  auto value = environment(name);
  if (!value || !utf8::is_valid(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> Context::endpoint_variable(const char* name) const {
  auto value = text_variable(name);
  // Unset and accepted values leave here together, so the warning below is only for a value that
  // was set and refused.
  if (!value || url::is_https_or_loopback_http(*value)) return value;
  // The value may hold a token of its own; only the variable is named.
  log::warn("kibo_mcp::config",
            std::string(name) + " is neither https nor plain http to a loopback host; ignored",
            {{"variable", json::Value(std::string(name))}});
  return std::nullopt;
}

EnvironmentLookup Context::text_environment() const {
  // The lookup is captured by copy, not through this, so the returned function may outlive the
  // context.
  return [env = environment](const char* name) -> std::optional<std::string> {
    auto value = env(name);
    if (!value || !utf8::is_valid(*value)) return std::nullopt;
    return value;
  };
}

Result<std::filesystem::path> Context::config_dir() const { return paths::config_dir(environment); }

std::optional<std::filesystem::path> Context::atomic_stage_dir() const {
  return paths::atomic_stage_dir(environment);
}

}  // namespace kibo::platform
