/*
 * Decides by exact, case-sensitive comparison which of two fixed lists a method name belongs to,
 * and checks by length and position whether a text is a UUID. Nothing is parsed or normalised, so
 * a caller gets only yes or no.
 */
#include "owner_ipc/owner_ipc.h"

#include <algorithm>
#include <array>
#include <string>

namespace kibo::owner_ipc {
namespace {

// No name stands in both lists, so a method is either native or MCP; a name in neither fails both
// checks.
constexpr std::array<std::string_view, 11> kNativeMethods = {
    "state",        "grant_repository",     "set_modes",           "revoke_repository",
    "decide_action", "link_qr",             "unlink_device",       "google_drive_connect",
    "google_drive_status", "google_drive_disconnect", "pending_actions"};
constexpr std::array<std::string_view, 4> kMcpMethods = {"tool_call", "action_status",
                                                         "cancel_action",
                                                         "repository_grant_status"};

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 8-4-4-4-12 hexadecimal digits with hyphens.
bool is_hyphenated_uuid(std::string_view text) {
  // The fixed length keeps every index below in range: hyphens at 8, 13, 18 and 23 leave runs of
  // 8, 4, 4, 4 and 12 digits.
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path socket_path(const std::filesystem::path& config_dir) {
  return config_dir / std::string(kSocketName);
}

bool is_native_owner_method(std::string_view method) {
  return std::find(kNativeMethods.begin(), kNativeMethods.end(), method) != kNativeMethods.end();
}

bool is_mcp_authority_method(std::string_view method) {
  return std::find(kMcpMethods.begin(), kMcpMethods.end(), method) != kMcpMethods.end();
}

bool is_request_uuid(std::string_view text) {
  // The accepted forms have distinct lengths (32, 36, 38 and 45), so a text can match only one.
  if (text.size() == 32) return std::all_of(text.begin(), text.end(), is_hex);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return is_hyphenated_uuid(text.substr(1, 36));
  }
  constexpr std::string_view kUrn = "urn:uuid:";
  // The prefix is compared in lower case only: "URN:UUID:" falls through and fails the
  // 36-character check.
  if (text.size() == kUrn.size() + 36 && text.substr(0, kUrn.size()) == kUrn) {
    return is_hyphenated_uuid(text.substr(kUrn.size()));
  }
  return is_hyphenated_uuid(text);
}

}  // namespace kibo::owner_ipc
