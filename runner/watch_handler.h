// The handler of `watch`: the optional link service thread beside the background runner, then
// the watch command.
#pragma once

#include <functional>
#include <memory>

#include "base/result.h"
#include "platform/context.h"
#include "runner/cli/command.h"
#include "runner/link/mac_link.h"
#include "runner/link/mac_link_service.h"
#include "runner/watch/watch_command.h"

namespace kibo::runner {

inline constexpr std::string_view kLinkThreadName = "kibo-mcp-link";

// The link service loop of this Mac (`run_link_service` in the program).
using LinkServiceLoop = std::function<void(const platform::Context& context)>;

// With --link and without --once starts the thread "kibo-mcp-link" running `link_service`
// (ERROR "link service did not start: <reason>" when it cannot), then runs the watch command
// with the options as parsed.
Result<void> watch_main(const platform::Context& context, const commands::Watch& options,
                        LinkServiceLoop link_service, WatchCommandServices services);

// The watch command's services over the program's: daemon-errors.log in the context's log
// folder, the Drive mission lane and the repository authority of this Mac (both over the
// program's one Drive lane), the doctor's cadence (over the Drive lane, the link thread's
// sightings and the lane these options run) and the Controls overlay.
WatchCommandServices program_watch_services(const platform::Context& context,
                                            const commands::Watch& options,
                                            DeviceLinkKeyStore key_store,
                                            const ProgramDriveLane& drive, RunnerServices runner,
                                            std::shared_ptr<const LinkSightings> sightings);

}  // namespace kibo::runner
