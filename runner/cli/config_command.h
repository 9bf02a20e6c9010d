// The `config` subcommand: the owner's terminal front end to the settings.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "platform/context.h"
#include "runner/cli/command.h"
#include "runner/cli/output.h"

namespace kibo::runner {

// Where a command handler prints: `out` for its results, `warn` for notes to the owner.
struct CommandOutput {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> warn;
};
// The answer on standard output through `answer` (which keeps a failed write), notes on
// standard error; both unbuffered.
CommandOutput standard_streams(AnswerOutput& answer);

// The value of `config set`: the text read as JSON when it is JSON, else as one JSON string.
json::Value config_value_from_text(std::string_view text);

// Runs one config action over the settings in `root`.
Result<void> run_config(const platform::Context& context, const std::filesystem::path& root,
                        const commands::Config& config, const CommandOutput& output);

// The handler: the configuration folder, then run_config on the standard streams.
Result<void> config_main(const platform::Context& context, const commands::Config& config);

}  // namespace kibo::runner
