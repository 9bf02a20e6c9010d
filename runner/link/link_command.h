// The `link` and `unlink` commands: the owner links a phone from a terminal by scanning the
// code shown there (or in Preview when the terminal is too small), and ends a pair after
// confirming at the terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "platform/context.h"
#include "runner/cli/command.h"
#include "runner/link/link_pass_access.h"

namespace kibo::runner {

// A terminal's size in character cells.
struct TerminalSize {
  unsigned rows = 0;
  unsigned columns = 0;
};

// The size of the terminal on `fd`; none when it is not a terminal or does not say.
std::optional<TerminalSize> terminal_size(int fd);

// Whether a code of `modules` per side fits as text: a known size, neither value 0, columns at
// least n + 4 and rows at least n + 8 − ⌊(n + 4) / 2⌋.
bool terminal_fits_code(const std::optional<TerminalSize>& size, int modules);

// True when the pair is not in the baseline, or its baseline value is smaller than `value`.
bool is_new_link(const AcceptedPairIds& baseline, std::string_view pair_id, uint64_t value);

// Both reach the pair through every link store: the iCloud store and, while the lane given
// is connected, the Google Drive store.
Result<void> link_main(const platform::Context& context, const commands::Link& options,
                       const DriveLaneAccess& drive, const LinkPassAccess& access);
Result<void> unlink_main(const platform::Context& context, const commands::Unlink& options,
                         const DriveLaneAccess& drive, const LinkPassAccess& access);

}  // namespace kibo::runner
