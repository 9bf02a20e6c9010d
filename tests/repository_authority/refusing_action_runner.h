// An action runner that executes nothing: both operations answer a refusal, so a test sees
// that a ready action is refused, never reported as done.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "runner/authority/mcp_requests.h"

namespace kibo::test {

inline constexpr std::string_view kExecutionRefused = "action execution is refused in this test";

inline runner::ActionRunner refusing_action_runner() {
  return runner::ActionRunner(
      [](const std::shared_ptr<runner::AuthorityStore>&, std::string_view) -> Result<json::Value> {
        return err(std::string(kExecutionRefused));
      },
      [](const std::shared_ptr<runner::AuthorityStore>&, std::string_view) -> Status {
        return err(std::string(kExecutionRefused));
      });
}

}  // namespace kibo::test
