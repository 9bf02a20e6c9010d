/*
 * Sorts subcommands into long-running ones and the rest, and turns that flag, passed in by the
 * caller, into the process-wide logger's level and format; the log folder is resolved separately.
 */
#include "runner/log_setup.h"

#include "base/log.h"

namespace kibo::runner {

bool is_long_running(const Command& command) {
  return std::holds_alternative<commands::ServeApi>(command) ||
         std::holds_alternative<commands::Watch>(command) ||
         std::holds_alternative<commands::News>(command);
}

void set_up_logging(const platform::Context& context, bool long_running) {
  log::Config config;
  if (long_running) {
    config.default_level = log::Level::Info;
    // Only presence counts: KIBO_MCP_LOG_JSON=0 switches JSON lines on too.
    config.json_lines = context.text_variable("KIBO_MCP_LOG_JSON").has_value();
  } else {
    config.default_level = log::Level::Warn;
    config.json_lines = false;
  }
  config.clock = context.clock;
  config.environment = context.environment;
  log::init(config);
}

Result<std::filesystem::path> log_dir(const platform::Context& context) {
  // Checked first, so a configuration folder that cannot be resolved fails only when no override
  // is set.
  if (auto dir = context.variable("KIBO_MCP_LOG_DIR")) return std::filesystem::path(*dir);
  auto config = context.config_dir();
  if (!config) return err(std::move(config).error());
  return *config / "logs";
}

}  // namespace kibo::runner
