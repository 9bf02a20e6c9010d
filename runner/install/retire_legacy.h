// The `retire-legacy` command the installer runs for the person at the screen: the step
// `registrations` points their AI apps away from older VornRunner bundles, the step `system`
// (as root) stops the older runner's service, ends its processes and moves its bundles and
// LaunchAgent file to that person's Trash.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/context.h"
#include "runner/cli/command.h"

namespace kibo::runner {

// An account of the user database.
struct Account {
  std::string name;
  uid_t uid = 0;
  std::filesystem::path home;
};

// The account by name; none when there is no such account, the name cannot be handed to the
// system or the account has no home folder.
std::optional<Account> find_account(const std::string& name);

// What one run did.
struct RetireReport {
  bool stopped = false;  // the legacy service was booted out
  int ended = 0;         // processes sent SIGTERM
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moved;  // old, in Trash
  std::vector<std::string> repointed;  // "{where} ({name})"
};

// The lines printed for the report (without the final newline).
std::string retire_report_text(const RetireReport& report);

// Runs one step for the account; the first failure ends the run (what was done stays done).
Result<RetireReport> retire_legacy(const platform::Context& context,
                                   const commands::RetireLegacy& options);

// The handler: prints the report.
Result<void> retire_legacy_main(const platform::Context& context,
                                const commands::RetireLegacy& options);

}  // namespace kibo::runner
