// How a folder the owner chose relates to the repositories the runner knows: the canonical
// path, the verdict (reauthorize, edit, connect or refused) and the reauthorization call.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "controls/core/json_value.h"

namespace kibo::controls {

// The repository tools, in order.
inline constexpr std::string_view kRepositoryTools[] = {"t8", "t9", "t10", "t11"};

// The content of the permissions sheet.
struct RepositoryDraft {
  std::string id;  // a fresh UUID per draft
  std::optional<std::string> grant_id;
  std::string root;
  std::map<std::string, std::string> modes;
  std::set<std::string> available_capabilities;
  std::vector<std::string> test_plans;
  bool operator==(const RepositoryDraft&) const = default;
};

// One known repository, as the policy reads it.
struct RepositoryListing {
  std::string grant_id;
  std::string root;
  std::string state;
  std::map<std::string, std::string> modes;
  std::vector<std::string> test_plans;
  bool operator==(const RepositoryListing&) const = default;
};

struct RepositorySelection {
  enum class Kind { Reauthorize, Edit, Connect, Refused };
  Kind kind = Kind::Refused;
  std::string value;  // the grant id, or the canonical path for Connect
  bool operator==(const RepositorySelection&) const = default;
};

// A payload value built by the policy: a text, an object or a list.
struct RepositoryPayloadValue {
  enum class Kind { String, Object, Array };
  Kind kind = Kind::String;
  std::string text;
  std::map<std::string, RepositoryPayloadValue> object;
  std::vector<RepositoryPayloadValue> array;
  bool operator==(const RepositoryPayloadValue&) const = default;
};

struct RepositoryOwnerCall {
  std::string method;
  std::map<std::string, RepositoryPayloadValue> payload;
  bool operator==(const RepositoryOwnerCall&) const = default;
};

// realpath of the path; none for an empty path, a NUL byte, a failure or a result that is not
// UTF-8.
std::optional<std::string> canonical_repository_path(std::string_view path);

// The verdict on a chosen folder. Listings whose root does not resolve take no part; nesting
// is checked against every other listing whatever its state; paths compare as Unicode text
// under canonical equivalence.
RepositorySelection classify_repository(const std::vector<RepositoryListing>& listings,
                                        std::string_view chosen);

// "grant_repository" with root, grant id, every tool "disabled" and the test plans.
RepositoryOwnerCall reauthorization_payload(std::string_view grant_id, std::string_view root,
                                            const std::vector<std::string>& test_plans);

// The payload as JSON values, keys unchanged.
json::Object json_payload(const std::map<std::string, RepositoryPayloadValue>& payload);

}  // namespace kibo::controls
