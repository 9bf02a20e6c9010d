// The owner socket protocol `vorn.owner_ipc/1`, written once for both of its ends: the runner's
// server and MCP client, and Vorn Controls. One request line and one response line per
// connection; what both ends must agree on lives here, their socket code stays with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kibo::owner_ipc {

inline constexpr std::string_view kSchema = "vorn.owner_ipc/1";
// The socket's file name inside the configuration folder.
inline constexpr std::string_view kSocketName = "repository-owner.sock";
// The runner's refusal of an owner method to any writer but Vorn Controls installed for its
// identity.
inline constexpr std::string_view kControlsRequiredText =
    "this action requires the signed Vorn Controls owner app";
// A frame (request or response) is at most this long, its line feed included.
inline constexpr size_t kFrameMaxBytes = 1'048'576;
// The longest JSON text a frame carries: the frame without its line feed.
inline constexpr size_t kTextMaxBytes = kFrameMaxBytes - 1;
// An error text in a response is cut to this many characters.
inline constexpr size_t kErrorMaxChars = 2048;
// JSON deeper than this is unreadable.
inline constexpr uint32_t kRequestMaxDepth = 128;
// Sockets are read this many bytes at a time.
inline constexpr size_t kReadChunkBytes = 8192;

// <config dir>/repository-owner.sock
std::filesystem::path socket_path(const std::filesystem::path& config_dir);

// The ten methods reserved to Vorn Controls.
bool is_native_owner_method(std::string_view method);
// The methods any same-user process may send: `tool_call`, `action_status`, `cancel_action`
// and the read-only `repository_grant_status`.
bool is_mcp_authority_method(std::string_view method);

// Whether the text is a UUID in one of its standard forms (32 digits, hyphenated, braced,
// "urn:uuid:"), hexadecimal digits in either case: the request ids a server accepts.
bool is_request_uuid(std::string_view text);

}  // namespace kibo::owner_ipc
