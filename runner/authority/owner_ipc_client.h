// The MCP servers' client of the owner socket: one exchange per call, only the MCP methods, and
// only with a server that runs as this user from the installed runner program. The socket work
// and the peer check are the shared client's (`owner_ipc/client`); here are the MCP servers'
// request, their reading of the answer and their words for each failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace kibo::runner {

// Where the server is and what it must be.
struct AuthorityClientSettings {
  std::filesystem::path socket_path;        // owner_socket_path of the configuration folder
  std::filesystem::path runner_executable;  // the server process must run this file
  // From the connection's start: a test run may hold the answer this long; connecting and
  // sending take at most the second.
  uint64_t receive_timeout_ms = 330'000;
  uint64_t send_timeout_ms = 5'000;
};

// Sends one request of an MCP method and returns the authority's `result` (null when absent)
// or an error text: the socket file, connection, peer and identity checks come before a byte is
// written, and a response must echo the request's fresh id.
Result<json::Value> call_repository_authority(std::string_view method, json::Value payload,
                                              const AuthorityClientSettings& settings);

}  // namespace kibo::runner
