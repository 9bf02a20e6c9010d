// The program's context: everything its code reaches the outside world through (environment,
// configuration folder, clock, HTTP, Keychain, tools, child processes). The program builds one
// at start-up (runner/startup.cpp) and hands it down; tests build their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/environment.h"
#include "base/process.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/http.h"
#include "platform/secret_store.h"
#include "platform/tool_paths.h"

namespace kibo::platform {

// The Google Drive lane's OAuth variables as the environment held them at start-up
// (VORN_GOOGLE_*): each none when unset or not UTF-8, otherwise as given (untrimmed).
struct GoogleOAuthVariables {
  std::optional<std::string> client_id;       // VORN_GOOGLE_OAUTH_CLIENT_ID
  std::optional<std::string> client_secret;   // VORN_GOOGLE_OAUTH_CLIENT_SECRET
  std::optional<std::string> auth_url;        // VORN_GOOGLE_OAUTH_AUTH_URL
  std::optional<std::string> token_url;       // VORN_GOOGLE_OAUTH_TOKEN_URL
  std::optional<std::string> drive_api_base;  // VORN_GOOGLE_DRIVE_API_BASE
  // Test-only: endpoints may be plain http on a loopback host (a loopback Google fake). No
  // variable sets it; the program never does.
  bool allow_loopback_http = false;
};

// Reads the five VORN_GOOGLE_* variables through the lookup.
GoogleOAuthVariables read_google_oauth_variables(const EnvironmentLookup& environment);

// What the iCloud download requests of one program remember (request_materialization in
// platform/icloud.h): the last path asked for and the current budget window.
struct MaterializationRequests {
  std::mutex mu;
  std::optional<std::filesystem::path> last_path;
  int64_t last_at_nanos = 0;
  std::optional<int64_t> window_start_nanos;
  uint32_t window_count = 0;
};

struct Context {
  // The program's environment, read when asked (the only way any code reads a variable).
  EnvironmentLookup environment;
  // The one clock: wall time for records, monotonic time for intervals.
  std::shared_ptr<const time::Clock> clock;
  // Every HTTP request of the program goes through it.
  std::shared_ptr<HttpSender> http;
  // The Keychain stand-in.
  std::shared_ptr<SecretStore> secret_store;
  // Where the fixed tools live.
  ToolPaths tools;
  // Starts every child process.
  std::shared_ptr<const process::ProcessRunner> processes;
  // The Google OAuth variables, read once at start-up.
  GoogleOAuthVariables google_oauth;
  // Shared by every copy of the context, so the whole program keeps one throttle and budget.
  std::shared_ptr<MaterializationRequests> materialization_requests =
      std::make_shared<MaterializationRequests>();

  // The variable's bytes, or none when unset.
  std::optional<std::string> variable(const char* name) const;
  // The variable when set and valid UTF-8, else none (how most settings read it).
  std::optional<std::string> text_variable(const char* name) const;
  // A lookup that gives text_variable.
  EnvironmentLookup text_environment() const;
  // A service endpoint that a test sets in the environment: the variable when it is an https
  // URL, or a plain http URL to this computer's loopback; else none, with a warning (what goes
  // there carries tokens and secrets, never in clear beyond this computer).
  std::optional<std::string> endpoint_variable(const char* name) const;

  // The configuration folder by its rule (paths::config_dir) over the environment at the time
  // of the call; the last resort creates the private temporary folder.
  Result<std::filesystem::path> config_dir() const;
  // The staging folder of atomic writes to iCloud targets; none without HOME.
  std::optional<std::filesystem::path> atomic_stage_dir() const;
  // The path to start for a fixed tool.
  std::filesystem::path tool_path(Tool tool) const { return tools.path(tool); }
};

}  // namespace kibo::platform
