#include "runner/dispatch.h"

#include <array>
#include <string>

namespace kibo::runner {

namespace {

// One row per Command alternative, in the same order. A handler takes its own alternative
// with std::get, for example:
//   {"watch", [](const Command& c) { return watch_main(std::get<commands::Watch>(c)); }},
constexpr std::array<HandlerEntry, std::variant_size_v<Command>> kHandlers = {{
    {"serve", nullptr},
    {"serve-api", nullptr},
    {"run", nullptr},
    {"watch", nullptr},
    {"link", nullptr},
    {"unlink", nullptr},
    {"config", nullptr},
    {"status", nullptr},
    {"token", nullptr},
    {"update", nullptr},
    {"start", nullptr},
    {"stop", nullptr},
    {"uninstall", nullptr},
    {"key", nullptr},
    {"runner-status", nullptr},
    {"probe-provider", nullptr},
    {"register", nullptr},
    {"retire-legacy", nullptr},
    {"configure-watch", nullptr},
    {"news", nullptr},
}};

constexpr bool table_matches_commands() {
  for (size_t i = 0; i < kHandlers.size(); ++i) {
    if (kHandlers[i].name != kSubcommandNames[i]) return false;
  }
  return true;
}
static_assert(table_matches_commands(), "handler rows must follow Command's alternative order");

}  // namespace

Result<void> dispatch(const Command& command) {
  const HandlerEntry& entry = kHandlers[command.index()];
  if (entry.handler == nullptr) {
    return err("the " + std::string(entry.name) + " command is not built yet");
  }
  return entry.handler(command);
}

}  // namespace kibo::runner
