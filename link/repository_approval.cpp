#include "link/repository_approval.h"

#include <cstdlib>

namespace kibo::link {

namespace {

// The value form is read back from the one writer's bytes, so the two can never disagree.
json::Value value_of_written(const std::string& text) {
  auto value = json::parse(text);
  if (!value) std::abort();  // the writer's own output always reads
  return std::move(*value);
}

}  // namespace

std::string serialize_tool_modes(const std::map<std::string, std::string>& tool_modes) {
  json::Object object;
  for (const auto& [tool, mode] : tool_modes) object.push_back(tool, mode);
  return json::write(json::Value(std::move(object)));
}

json::Value to_value(const RepositoryApprovalSnapshot& snapshot) {
  return value_of_written(approval_snapshot_payload(snapshot));
}

json::Value to_value(const RepositoryGrantIntentStatus& status) {
  return value_of_written(grant_intent_status_json(status));
}

}  // namespace kibo::link
