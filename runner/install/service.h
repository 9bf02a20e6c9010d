// The background service in launchd's graphical login domain of the user: starting launchctl,
// sudo and LaunchServices' lsregister from the tool table, whether the service is loaded,
// stopping it with the texts the owner sees, and which label an installation uses.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/context.h"

namespace kibo::runner {

// What the owner sees from stop_background_service.
inline constexpr std::string_view kServiceNotRunning =
    "Quillmar Tallox for Mac's background service isn't running.";
inline constexpr std::string_view kServiceStopped =
    "Stopped Quillmar Tallox for Mac's background service. It starts again when you next log "
    "in, or now with `kibo-mcp start`.";

// A launchctl run: exit status 0, and standard output followed by standard error (invalid
// UTF-8 replaced).
struct LaunchctlOutcome {
  bool success = false;
  std::string output;
};

// Whether launchctl is at its place in the tool table. Without it there is no launchd and so
// no background service to start, stop or remove: the case of this build on Linux, unless
// stand-in tools are given.
bool launchd_available(const platform::Context& context);

// Runs launchctl with the arguments, output captured; "could not run launchctl: {error}" when
// it cannot be started.
Result<LaunchctlOutcome> run_launchctl(const platform::Context& context,
                                       const std::vector<std::string>& args);

// Runs a tool of the table on this command's terminal (standard input, output and error
// inherited, in the terminal's foreground group); whether it exited with status 0, or why it
// could not be started.
Result<bool> run_on_terminal(const platform::Context& context, platform::Tool tool,
                             const std::vector<std::string>& args);

// Runs sudo with the arguments on this command's terminal (so it can ask for the password);
// true when it exited with status 0; "could not run sudo: {}" when it cannot be started.
Result<bool> run_with_sudo(const platform::Context& context, const std::vector<std::string>& args);

// lsregister -u on the Vorn Controls app.
Status unregister_controls_app(const platform::Context& context);

// Whether launchd knows the service in the user's domain (launchctl print).
Result<bool> service_loaded(const platform::Context& context, uid_t uid);

// Boots the service out when it is loaded: the not-running or stopped text, or the refusal
// "launchd would not stop the background service: {trimmed output}" as the error.
Result<std::string> stop_background_service(const platform::Context& context, uid_t uid);

// True when `launchctl print gui/<real uid>/<label>` exits with status 0.
bool launchctl_print_ok(const platform::Context& context, std::string_view label);

// The service label when that service is loaded or its per-user property list exists, else
// the legacy label when that one is loaded, else none (also without a home folder).
std::optional<std::string> installed_service_label(const platform::Context& context);

}  // namespace kibo::runner
