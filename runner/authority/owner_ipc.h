// The runner's end of the owner socket protocol `vorn.owner_ipc/1` (its terms are in
// `owner_ipc/`, shared with Vorn Controls), used by the server inside `watch` and the MCP
// servers' client: frames, the request record with its validation, the response record and the
// server's check of the connecting user (the clients' check of the server is the shared
// client's, `owner_ipc/client`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "owner_ipc/owner_ipc.h"
#include "platform/peer_process.h"

namespace kibo::runner {

inline constexpr std::string_view kOwnerIpcSchema = owner_ipc::kSchema;
inline constexpr size_t kOwnerFrameMaxBytes = owner_ipc::kFrameMaxBytes;
inline constexpr size_t kOwnerErrorMaxChars = owner_ipc::kErrorMaxChars;
inline constexpr uint32_t kOwnerRequestMaxDepth = owner_ipc::kRequestMaxDepth;

using owner_ipc::is_mcp_authority_method;
using owner_ipc::is_native_owner_method;
// <config dir>/repository-owner.sock
inline std::filesystem::path owner_socket_path(const std::filesystem::path& config_dir) {
  return owner_ipc::socket_path(config_dir);
}

// One frame from the socket, its line feed last: reads 8 KiB at a time and never holds more
// than 1,048,577 bytes. "repository authority frame unavailable" on a read failure (a time-out
// too), "repository authority frame is incomplete or exceeds 1 MiB" otherwise.
// With `writer`, the bytes come with the kernel's record of who wrote them (the socket must
// receive credentials): `writer` is that one process, or none when a part of the frame came
// without credentials or from another process, or with other credentials, than the rest.
Result<std::string> read_owner_frame(int fd,
                                     std::optional<platform::PeerCredentials>* writer = nullptr);

// The four members as received, in any JSON type; what `validate_owner_request` judges.
struct OwnerRequest {
  json::Value schema;
  json::Value id;
  json::Value method;
  json::Value payload;
};

// A frame's JSON text (the line feed is cut first) as an `OwnerRequest`: an object with exactly
// the four members, or an array of the four values in member order, nested at most 128 levels.
// Any failure: "invalid repository authority JSON".
Result<OwnerRequest> parse_owner_request(std::string_view frame);

// The request as the object {schema, id, method, payload}.
json::Value owner_request_value(const OwnerRequest& request);

inline bool is_owner_request_uuid(std::string_view text) {
  return owner_ipc::is_request_uuid(text);
}

// Schema and UUID id ("invalid repository authority request identity"), object payload
// ("repository authority payload must be an object"), a known method ("unknown repository
// authority method"), in this order.
Status validate_owner_request(const OwnerRequest& request);

// {schema, id, ok, result, error}: the result with `error` null, or null with the error cut to
// its first 2048 characters.
json::Value owner_response(std::string_view id, const Result<json::Value>& outcome);

// The response's compact JSON text with sorted keys and its line feed; a text over 1,048,575
// bytes is replaced by the error "repository authority response exceeds 1 MiB" under the same id.
std::string owner_response_frame(const json::Value& response);

// The method and payload of a rebuilt request, as the method handlers check them first:
// "unsupported owner IPC schema", "request is oversized", "missing or malformed method",
// "payload must be an object".
struct OwnerFrame {
  std::string method;
  json::Object payload;
};
Result<OwnerFrame> check_owner_frame(const json::Value& request);

inline constexpr std::string_view kPeerNotCurrentUser =
    "repository authority peer must be the current user";
inline constexpr std::string_view kPeerProcessUnavailable =
    "repository authority peer process unavailable";

// The peer's credentials when it runs as this process's effective user and has a process id.
Result<platform::PeerCredentials> check_peer_user(int fd);

// Sets the socket's receive and send time-outs (failures ignored).
void set_socket_timeouts(int fd, uint64_t receive_ms, uint64_t send_ms);

// Writes all bytes without raising SIGPIPE; the system's error text on failure.
Status write_all(int fd, std::string_view bytes);

}  // namespace kibo::runner
