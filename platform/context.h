// The program's context: everything its code reaches the outside world through (environment,
// configuration folder, clock, HTTP, Keychain, tools, child processes). The program builds one
// at start-up (runner/startup.cpp) and hands it down; tests build their own.
#pragma once

#include <filesystem>
#include <memory>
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

  // The variable's bytes, or none when unset.
  std::optional<std::string> variable(const char* name) const;
  // The variable when set and valid UTF-8, else none (how most settings read it).
  std::optional<std::string> text_variable(const char* name) const;
  // A lookup that gives text_variable.
  EnvironmentLookup text_environment() const;

  // The configuration folder by its rule (paths::config_dir) over the environment at the time
  // of the call; the last resort creates the private temporary folder.
  Result<std::filesystem::path> config_dir() const;
  // The staging folder of atomic writes to iCloud targets; none without HOME.
  std::optional<std::filesystem::path> atomic_stage_dir() const;
  // The path to start for a fixed tool.
  std::filesystem::path tool_path(Tool tool) const { return tools.path(tool); }
};

}  // namespace kibo::platform
