// The `update` subcommand: the update state on request, or the newer release downloaded,
// proven to be the published, signed and notarized package, and handed to the Installer.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/context.h"
#include "platform/tool_paths.h"
#include "runner/cli/command.h"
#include "runner/health/mac_update.h"

namespace kibo::runner {

// The most of a package that is downloaded; a longer body is cut there (and then fails its
// digest).
inline constexpr size_t kPackageDownloadLimit = 536'870'912;

// A finished tool run: exit status 0, and standard output followed by standard error.
struct CapturedRun {
  bool success = false;
  std::string output;
};

// Runs a tool of the context's table and waits; "{path}: {cause}" when it cannot start.
Result<CapturedRun> run_captured(const platform::Context& context, platform::Tool tool,
                                 const std::vector<std::string>& args);

// The refusal reason of `pkgutil --check-signature`'s run, none when it passes.
std::optional<std::string> pkgutil_refusal(const CapturedRun& run, std::string_view team_id);
// Whether `spctl -a -vv -t install` accepted the package for the team.
bool spctl_accepts(const CapturedRun& run, std::string_view team_id);

// "Quillmar-Tallox-for-Mac-{version}.pkg" in <config>/updates.
std::filesystem::path package_path(const std::filesystem::path& config_dir,
                                   std::string_view version);

// What the install path needs from outside: the check's source, the expected installer team
// and the owner's answer.
struct UpdateInstall {
  UpdateSource source;
  std::string team_id;
  std::function<Result<bool>(std::string_view prompt)> confirm;
};

// The install path; its closing message (printed by the caller), or the failure.
Result<std::string> install_update(const platform::Context& context,
                                   const std::filesystem::path& config_dir,
                                   const UpdateInstall& install);

// The `update` handler.
Result<void> update_main(const platform::Context& context, const commands::Update& options);

}  // namespace kibo::runner
