/*
 * Decides what a chosen folder means for the known repositories and builds the call that renews a
 * grant. Paths are resolved first and then normalized to NFC, so that links and different
 * spellings of one accented name compare equal. An exact match is looked for before any nesting,
 * and only a folder that passes both searches can be connected. Payloads are built as a small
 * value tree, which json_payload turns into JSON through to_json.
 */
#include "controls/core/repository_policy.h"

#include <climits>
#include <cstdlib>

#include "base/case_map.h"
#include "base/utf8.h"

namespace kibo::controls {
namespace {

// Ending both paths in a slash makes prefix tests respect folder names: "/src/app/" is no prefix
// of "/src/application", though "/src/app" would be. The root "/" stays as it is.
std::string with_slash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

RepositoryPayloadValue text_value(std::string text) {
  RepositoryPayloadValue v;
  v.text = std::move(text);
  return v;
}

JSONValue to_json(const RepositoryPayloadValue& value) {
  switch (value.kind) {
    case RepositoryPayloadValue::Kind::String: return JSONValue(value.text);
    case RepositoryPayloadValue::Kind::Object: return JSONValue(json_payload(value.object));
    case RepositoryPayloadValue::Kind::Array: {
      json::Array out;
      for (const auto& item : value.array) out.push_back(to_json(item));
      return JSONValue(std::move(out));
    }
  }
  return JSONValue();
}

}  // namespace

std::optional<std::string> canonical_repository_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(path);
  // Given a null buffer, realpath allocates the result, which has to be freed here once copied.
  char* resolved = ::realpath(text.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  if (!utf8::is_valid(out)) return std::nullopt;
  return out;
}

RepositorySelection classify_repository(const std::vector<RepositoryListing>& listings,
                                        std::string_view chosen) {
  using Kind = RepositorySelection::Kind;
  const auto selected = canonical_repository_path(chosen);
  if (!selected) return {Kind::Refused, ""};
  const auto selected_nfc = case_map::nfc(*selected);
  if (!selected_nfc) return {Kind::Refused, ""};

  // Points into the caller's listings, which outlive this local list.
  struct Resolved {
    const RepositoryListing* listing;
    std::string root;
  };
  std::vector<Resolved> resolved;
  for (const auto& listing : listings) {
    const auto root = canonical_repository_path(listing.root);
    if (!root) continue;
    if (auto root_nfc = case_map::nfc(*root)) resolved.push_back({&listing, std::move(*root_nfc)});
  }
  // Must finish before the nesting test: a folder equal to a root also lies under it by prefix and
  // would be refused. If several listings share a root, the first decides.
  for (const auto& r : resolved) {
    if (r.root != *selected_nfc) continue;
    const std::string& state = r.listing->state;
    if (state == "revoked" || state == "needs_reauthorization" || state == "expired") {
      return {Kind::Reauthorize, r.listing->grant_id};
    }
    return {Kind::Edit, r.listing->grant_id};
  }
  const std::string selected_prefix = with_slash(*selected_nfc);
  for (const auto& r : resolved) {
    const std::string root_prefix = with_slash(r.root);
    if (selected_nfc->starts_with(root_prefix) || r.root.starts_with(selected_prefix)) {
      return {Kind::Refused, ""};
    }
  }
  // Hands back the path as realpath gave it, not its NFC form, whose bytes may name no existing
  // file on a file system that compares names bytewise.
  return {Kind::Connect, *selected};
}

RepositoryOwnerCall reauthorization_payload(std::string_view grant_id, std::string_view root,
                                            const std::vector<std::string>& test_plans) {
  RepositoryOwnerCall call;
  call.method = "grant_repository";
  call.payload["root"] = text_value(std::string(root));
  call.payload["grant_id"] = text_value(std::string(grant_id));
  RepositoryPayloadValue modes;
  modes.kind = RepositoryPayloadValue::Kind::Object;
  // Renewal restores no earlier tool mode; each tool starts out disabled.
  for (std::string_view tool : kRepositoryTools) modes.object[std::string(tool)] = text_value("disabled");
  call.payload["modes"] = std::move(modes);
  RepositoryPayloadValue plans;
  plans.kind = RepositoryPayloadValue::Kind::Array;
  for (const auto& plan : test_plans) plans.array.push_back(text_value(plan));
  call.payload["allowed_test_plans"] = std::move(plans);
  return call;
}

json::Object json_payload(const std::map<std::string, RepositoryPayloadValue>& payload) {
  json::Object out;
  for (const auto& [key, value] : payload) out.push_back(key, to_json(value));
  return out;
}

}  // namespace kibo::controls
