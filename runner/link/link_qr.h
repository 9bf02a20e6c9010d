// The link QR tool: publishes this Mac's card, shows it as a QR code (PNG image and block
// text) and runs one link service pass so that a phone that already answered is accepted.
// The MCP tool `link_qr` and the owner method `link_qr` both answer with it.
#pragma once

#include <optional>
#include <string_view>

#include "base/json.h"
#include "runner/cli/config.h"
#include "runner/link/link_pass_access.h"
#include "runner/link/mac_link.h"
#include "runner/link/mac_link_service.h"

namespace kibo::runner {

inline constexpr std::string_view kLinkQrFile = "link-qr.png";

// {"content": [{"type": "text", "text": text}], "isError": true}.
json::Value tool_error_content(std::string_view text);

// The tool result: the PNG as an image item, then the instructions, status and block text;
// a failure is the error content. `context` is none without an iCloud container.
json::Value link_qr(const std::optional<LinkServiceContext>& context, const MacInfo& mac,
                    const LinkPassAccess& access);

// The MCP tool as the program answers it: the link stores of the context's iCloud container
// and the Drive lane given, this Mac's info.
json::Value link_qr_tool(const platform::Context& context, const DriveLaneAccess& drive,
                         const LinkPassAccess& access);

}  // namespace kibo::runner
