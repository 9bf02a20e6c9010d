// The inline tool handlers of the MCP server: the settings tool, the completion probe and the
// four decision tools; the status, doctor and link QR tools come with the program's tools.
#pragma once

#include <string_view>

#include "base/json.h"
#include "core/quib/quib_policy.h"
#include "platform/context.h"
#include "runner/link/device_link.h"
#include "runner/mcp/server.h"

namespace kibo::runner {

// The answer of "set_key": keys never travel through tool arguments, so nothing is stored.
inline constexpr std::string_view kSetKeyRefusal =
    "set_key is refused: provider keys never travel through tool arguments. Add the key in "
    "Terminal with `kibo-mcp key add <provider>`, or send it from Vorn on the iPhone.";

// The `settings` tool: list, get, set, staged, discard and controls over the configuration
// folder; "set_key" is refused without reading its value.
json::Value settings_tool(const platform::Context& context, const json::Value& arguments);

// The `probe_completion` tool: one live completion with the key chosen capsule, saved, then
// environment; a blank provider is the JSON-RPC error -32600 listing the known ids.
ToolAnswer completion_probe_tool(const platform::Context& context,
                                 const core::ModelAccessServices& model_access,
                                 const DeviceLinkKeyStore& device_link,
                                 const json::Value& arguments);

// Where the decision tools find their keys: the OpenRouter capsule of a paired phone and the
// items saved on this Mac ("cloudflare-account" as stored, so a blank item hides the
// environment).
core::QuibKeySources quib_key_sources(const platform::Context& context,
                                      const DeviceLinkKeyStore& device_link);

// The handlers of this file.
struct InlineToolHandlers {
  ToolHandler settings;
  ToolHandler completion_probe;
  ToolHandler decision;
};

// The handlers over the context, model access, the device link's pairs and the decision
// settings.
InlineToolHandlers inline_tool_handlers(const platform::Context& context,
                                        const core::ModelAccessServices& model_access,
                                        const DeviceLinkKeyStore& device_link,
                                        const core::DecisionSettings& decision);

}  // namespace kibo::runner
