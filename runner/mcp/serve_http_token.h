// The bearer token of `serve --http`: made, replaced and deleted only by `kibo-mcp token`,
// shown once on the owner's terminal and never stored; serve-http-token.json keeps its
// SHA-256 and a short id.
#pragma once

#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/context.h"
#include "runner/cli/command.h"

namespace kibo::runner {

inline constexpr std::string_view kServeHttpTokenSchema = "kibo-mcp.serve-http-token/1";
// Marks a text as this product's HTTP token; 43 base64url characters follow.
inline constexpr std::string_view kServeHttpTokenPrefix = "kibo_http_";

// serve-http-token.json.
struct StoredToken {
  std::string schema;      // "kibo-mcp.serve-http-token/1"
  std::string sha256;      // lowercase hex SHA-256 of the whole token text
  std::string id;          // first 8 characters of sha256
  std::string created_at;  // RFC 3339, whole seconds, "Z"
};
json::Value stored_token_to_json(const StoredToken& token);
std::string serialize_stored_token(const StoredToken& token);  // two spaces, no final line feed
Result<StoredToken> parse_stored_token(std::string_view text);

// <dir>/serve-http-token.json
std::filesystem::path serve_http_token_path(const std::filesystem::path& config_dir);
// 64 lowercase hex digits.
std::string token_sha256_hex(std::string_view token);

// None when there is no file; "{path} is unreadable ({cause}); run `kibo-mcp token rotate`"
// when it cannot be read or parsed.
Result<std::optional<StoredToken>> load_serve_http_token(const std::filesystem::path& config_dir);
// One line about the stored token for status output.
std::string describe_serve_http_token(const std::filesystem::path& config_dir);

// Whether the presented token is the stored one: the file is read afresh; no file, an
// unreadable one or an empty token never match. Digests are compared in constant time.
bool bearer_token_matches(const std::filesystem::path& config_dir, std::string_view presented);

inline constexpr std::string_view kServeHttpStateSchema = "kibo-mcp.serve-http/1";

// serve-http.json: where a running `serve --http` listens.
struct ServeHttpState {
  std::string schema;             // "kibo-mcp.serve-http/1"
  std::vector<std::string> urls;  // the IPv4 endpoint first, then the IPv6 one when up
  uint16_t port = 0;              // the port actually bound
  uint32_t pid = 0;               // informative only: the lock decides whether it is alive
  std::string started_at;         // RFC 3339, "+00:00", fraction only when not zero
  bool operator==(const ServeHttpState&) const = default;
};
json::Value serve_http_state_to_json(const ServeHttpState& state);
std::string serialize_serve_http_state(const ServeHttpState& state);  // two spaces, no final LF
// All five members required, others ignored, `schema` not compared.
Result<ServeHttpState> parse_serve_http_state(std::string_view text);

// <dir>/serve-http.json and <dir>/serve-http.lock
std::filesystem::path serve_http_state_path(const std::filesystem::path& config_dir);
std::filesystem::path serve_http_lock_path(const std::filesystem::path& config_dir);

// The state of a live server: the file's record while another process holds the lock; none
// when the file is missing or damaged, the lock is free (the file is stale) or cannot be tried.
std::optional<ServeHttpState> load_serve_http_state(const std::filesystem::path& config_dir);

// A fresh token text: the prefix and 32 random bytes in base64url without padding.
Result<std::string> make_serve_http_token();

// Runs one token action over `config_dir`; printed lines go to `out`. The token itself goes
// only to the terminal device. The record is dated by the context's clock.
Result<void> run_token(const platform::Context& context, const std::filesystem::path& config_dir,
                       const commands::Token& command,
                       const std::function<void(std::string_view)>& out);

// The handler.
Result<void> token_main(const platform::Context& context, const commands::Token& command);

}  // namespace kibo::runner
