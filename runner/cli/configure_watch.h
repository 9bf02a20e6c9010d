// The `configure-watch` subcommand: stores the background runner's lane in watch.json.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/context.h"
#include "runner/cli/command.h"
#include "core/settings/watch_config.h"

namespace kibo::runner {

// The record that replaces watch.json: dir, interval and bookmark from the options (absent
// clears them); the repository pair from the options when both are given, else kept.
Result<core::WatchConfig> configured_watch(const commands::ConfigureWatch& options,
                                     const core::WatchConfig& current);

// "configured watch: dir=Some(\"/x\") interval=None bookmark=no coding_repo_root=missing
// repository_identity=missing"
std::string configured_watch_line(const core::WatchConfig& config);

// Writes watch.json in `root` under the settings lock and returns the line to print. A
// watch.json that does not parse is kept aside, never lost.
Result<std::string> configure_watch(const platform::Context& context,
                                    const std::filesystem::path& root,
                                    const commands::ConfigureWatch& options);

// The handler: prints the line on standard output.
Result<void> configure_watch_main(const platform::Context& context,
                                  const commands::ConfigureWatch& options);

}  // namespace kibo::runner
