// The `register`, `start`, `stop` and `uninstall` commands over the installation the
// installer made: the AI apps' entries, the background service, the program, the LaunchAgent
// file, the Vorn Controls app and the installer receipt.
#pragma once

#include "base/result.h"
#include "platform/context.h"
#include "runner/cli/command.h"

namespace kibo::runner {

// Installer package id, forgotten by `uninstall`.
inline constexpr std::string_view kInstallerPackageId = "net.zentrak.vornp0.kibo-mcp";

// `register [TARGET]`: the named app or every app found; per-app lines on standard output and
// standard error.
Result<void> register_main(const platform::Context& context, const commands::Register& options);

// `start`: loads the installed LaunchAgent in the owner's login session when it is not loaded,
// then starts it without restarting a running one.
Result<void> start_main(const platform::Context& context, const commands::Start& options);

// `stop`: boots the service out until the next login or `start`.
Result<void> stop_main(const platform::Context& context, const commands::Stop& options);

// `uninstall`: after a yes on the terminal, removes the AI apps' entries, stops the service,
// removes the program, the LaunchAgent file and Vorn Controls through sudo and forgets the
// installer receipt; keeps the configuration folder and the Keychain. Prints its report only
// when every step succeeded.
Result<void> uninstall_main(const platform::Context& context, const commands::Uninstall& options);

}  // namespace kibo::runner
