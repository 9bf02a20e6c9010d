// What a test's MCP session is built over: tool handlers that answer an error result naming
// their tool (a test replaces those it exercises), and the server's services with a key store
// that is not linked, no repository authority and a runner whose outcome sink drops every
// record.
#pragma once

#include <string>
#include <string_view>

#include "runner/mcp/server.h"
#include "tests/runner/model_access_support.h"

namespace kibo::runner::testing {

inline ToolHandler naming_tool_handler() {
  return [](std::string_view name, const ToolRoute&, const json::Value&) -> ToolAnswer {
    return error_text_result("Error: no " + std::string(name) + " handler in this test");
  };
}

inline ToolHandlers naming_tool_handlers() {
  return ToolHandlers(naming_tool_handler(), naming_tool_handler(), naming_tool_handler(),
                      naming_tool_handler(), naming_tool_handler(), naming_tool_handler(),
                      naming_tool_handler(), naming_tool_handler());
}

// The owner call of a test without a repository authority: every call fails.
inline OwnerCall no_repository_authority() {
  return [](std::string_view, json::Value) -> Result<json::Value, std::string> {
    return err(std::string("no repository authority in this test"));
  };
}

inline McpServices test_mcp_services(const platform::Context& context,
                                     DeviceLinkKeyStore key_store = runner_key_store()) {
  return McpServices(std::make_shared<const OutcomeLog>(context),
                     RunnerServices(saved_key_model_access(context),
                                    [](const core::ResultEnvelope&, std::string_view) {}),
                     std::move(key_store), no_repository_authority(),
                     core::LogicSolverSettingsValues{}, core::DecisionSettings{},
                     naming_tool_handler(), naming_tool_handler(), naming_tool_handler(), {},
                     std::make_shared<core::RepoToolState>());
}

}  // namespace kibo::runner::testing
