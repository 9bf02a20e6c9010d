/*
 * Finds the Corvane claim, checks a tool call against the capability pack, and forwards the
 * permitted call to the claim's backend as a JSON-RPC request over HTTP. The claim and pack travel
 * together in a CorvaneRelay, which the relay function reads without changing. Local checks come
 * before the network, so a refused call sends nothing. The backend's answer is then unwrapped into
 * a RelayOutcome, or into a RelayError whose kind tells which stage failed.
 */
#include "relay/relay.h"

#include <chrono>
#include <filesystem>

#include "base/base64.h"
#include "base/files.h"
#include "base/json_record.h"
#include "base/json_record_writer.h"
#include "base/utf8.h"
#include "core/settings/watch_config.h"
#include "crypto/hash.h"
#include "platform/icloud.h"

namespace kibo::relay {

using json::Object;
using json::Value;
namespace rec = json::record;

namespace {

constexpr std::string_view kToolPrefix = "pelk_corvane_";
constexpr std::string_view kTransportLabel = "corvane http client";
// Claims are a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxClaimFileBytes = 1 << 20;

// The position of a key here is the index that read_claim switches on and the index into
// kClaimRequired, so a new or moved key must change in the three places together.
constexpr std::array<std::string_view, 4> kClaimKeys = {"backend_url", "jwt", "minted_at_ms",
                                                        "refresh_token"};
constexpr std::array<bool, 4> kClaimRequired = {true, true, false, false};

rec::ReadStatus read_claim(json::Cursor& c, CorvaneClaim& out) {
  const rec::RecordShape shape{"CorvaneClaim", kClaimKeys, kClaimRequired};
  return rec::read_record(c, shape, [&](json::Cursor& cc, size_t i) -> rec::ReadStatus {
    switch (i) {
      case 0: return rec::read_string(cc, out.backend_url);
      case 1: return rec::read_string(cc, out.jwt);
      case 2: return rec::read_optional(cc, out.minted_at_ms, rec::read_i64);
      default: return rec::read_opt_string(cc, out.refresh_token);
    }
  });
}

// An unreadable file, one over the size limit, invalid UTF-8 and a failed parse give the same
// empty result, so the caller can simply go on to its next source.
std::optional<CorvaneClaim> claim_from_file(const std::filesystem::path& path) {
  auto text = files::read_whole_file(path, kMaxClaimFileBytes);
  if (!text || !*text || !utf8::is_valid(**text)) return std::nullopt;
  auto claim = parse_corvane_claim(**text);
  if (!claim) return std::nullopt;
  return std::move(*claim);
}

std::string_view execution_host_text(ExecutionHost host) {
  switch (host) {
    case ExecutionHost::Auto: return "auto";
    case ExecutionHost::Local: return "local";
    case ExecutionHost::Corvane: return "corvane";
  }
  return "auto";
}

// Splits the 32 hex digits of 16 bytes into groups of 8, 4, 4, 4 and 12: bytes 00, 01 up to 0f
// give 00010203-0405-0607-0809-0a0b0c0d0e0f.
std::string hyphenated(const std::array<uint8_t, 16>& id) {
  const std::string h = hex::encode(base64::ByteView(id.data(), id.size()));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

RelayError policy(std::string message) {
  return RelayError{RelayError::Kind::Policy, std::move(message), {}};
}
RelayError http_error(std::string message) {
  return RelayError{RelayError::Kind::Http, std::move(message), {}};
}
RelayError transport(std::string message) {
  return RelayError{RelayError::Kind::Transport, std::move(message), {}};
}

// The body as text, with every copy of the bearer token replaced: a backend that echoes the
// request must not put the token into an error the AI app shows.
std::string body_text(std::string_view body, std::string_view token) {
  std::string text = utf8::to_valid_lossy(body);
  // An empty token would match at each position, and the loop would insert the marker without end.
  if (token.empty()) return text;
  for (size_t pos = text.find(token); pos != std::string::npos; pos = text.find(token, pos)) {
    text.replace(pos, token.size(), "[redacted]");
    // Steps over the 10 characters of "[redacted]", so a token that is itself part of the marker,
    // such as "act", is not found again inside it.
    pos += 10;
  }
  return text;
}

// Sorted keys make the text independent of the order in which members were added, which the input
// digest relies on.
std::string compact_sorted(const Value& v) {
  json::WriteOptions options;
  options.sort_keys = true;
  return json::write(v, options);
}

}  // namespace

// ---------------------------------------------------------------- claim

Result<CorvaneClaim, std::string> parse_corvane_claim(std::string_view text) {
  return rec::read_whole_as<CorvaneClaim>(rec::JsonInput(text), read_claim);
}

std::string write_corvane_claim(const CorvaneClaim& claim) {
  Object o;
  o.push_back("backend_url", claim.backend_url);
  o.push_back("jwt", claim.jwt);
  // An absent optional member is left out of the text, not written as null; read_claim accepts its
  // absence.
  if (claim.minted_at_ms) o.push_back("minted_at_ms", static_cast<long long>(*claim.minted_at_ms));
  if (claim.refresh_token) o.push_back("refresh_token", *claim.refresh_token);
  return json::write(Value(std::move(o)));
}

// Tries the environment variable, then the config folder, then the "keys" folder of the missions
// folder, and returns the first claim that parses. A variable that does not parse causes a warning
// and the search goes on, while a bad file is passed over silently. A claim from the variable is
// not saved.
std::optional<CorvaneClaim> load_corvane_claim(const platform::Context& context,
                                               std::ostream& warnings) {
  if (auto value = context.text_variable(kCorvaneClaimVariable)) {
    auto claim = parse_corvane_claim(*value);
    if (claim) return std::move(*claim);
    warnings << "warning: KIBO_CORVANE_CLAIM is set but unparseable (" << claim.error()
             << "); ignoring it\n";
    warnings.flush();
  }
  auto config_dir = context.config_dir();
  if (config_dir) {
    if (auto claim = claim_from_file(*config_dir / kCorvaneClaimFileName)) return claim;
  }
  const core::WatchConfig watch = core::load_watch_config(context);
  std::optional<std::filesystem::path> configured;
  if (watch.dir) configured = std::filesystem::path(*watch.dir);
  auto missions = platform::missions_dir(context, std::nullopt, configured);
  if (!missions) return std::nullopt;
  auto claim = claim_from_file(*missions / "keys" / kCorvaneClaimFileName);
  if (!claim) return std::nullopt;
  // Copies the mission folder's claim into the config folder. Later calls find that copy first, so
  // they do not reach the mission folder while the copy can be read and parsed.
  if (config_dir) {
    // A failed copy only means the mission folder is read again next time.
    std::error_code ec;
    std::filesystem::create_directories(*config_dir, ec);
    if (!ec) {
      (void)files::atomic_write_secret(*config_dir / kCorvaneClaimFileName, write_corvane_claim(*claim));
    }
  }
  return claim;
}

// ---------------------------------------------------------------- capability pack

Value capability_pack_to_json(const VornCapabilityPack& pack) {
  Object o;
  o.push_back("schema", pack.schema);
  o.push_back("persona_ref", pack.persona_ref);
  o.push_back("enabled_tools", rec::text_list(pack.enabled_tools));
  if (pack.mission_id) o.push_back("mission_id", hyphenated(*pack.mission_id));
  o.push_back("consent", rec::text_list(pack.consent));
  o.push_back("execution_host", execution_host_text(pack.execution_host));
  o.push_back("policy", Value(Object{{"deny_paths", rec::text_list(pack.policy.deny_paths)},
                                     {"spell_first", Value(pack.policy.spell_first)}}));
  if (pack.corvane_capability_bits) {
    o.push_back("corvane_capability_bits", static_cast<unsigned>(*pack.corvane_capability_bits));
  }
  // Sorting happens once at the end, so the order of the push_back calls above does not affect the
  // result.
  return rec::ordered(Value(std::move(o)), rec::KeyOrder::Sorted);
}

VornCapabilityPack default_capability_pack(std::vector<std::string> enabled_tools) {
  VornCapabilityPack pack;
  pack.enabled_tools = std::move(enabled_tools);
  return pack;
}

VornCapabilityPack default_pack_with_tools() {
  return default_capability_pack({"tri_lens", "receipt_gen", "repo_read", "diff_apply", "test_run"});
}

// Gives the capability bit a tool needs and whether it counts as mutating. Tools can share a bit:
// click, move_mouse and scroll need 4, type and key need 8. Bits granted as 5 (1 + 4) therefore
// allow status and those three pointer tools, but not screenshot, which needs 2. The two grants
// tools have no bit, so the relay skips the bit check for them.
CorvaneToolRule corvane_tool_rule(std::string_view tool) {
  struct Row {
    std::string_view name;
    CorvaneToolRule rule;
  };
  static const Row kRows[] = {
      {"pelk_corvane_status", {1, false}},
      {"pelk_corvane_screenshot", {2, false}},
      {"pelk_corvane_click", {4, true}},
      {"pelk_corvane_move_mouse", {4, false}},
      {"pelk_corvane_scroll", {4, false}},
      {"pelk_corvane_type", {8, true}},
      {"pelk_corvane_key", {8, true}},
      {"pelk_corvane_open_url", {16, true}},
      {"pelk_corvane_upload_file", {32, true}},
      {"pelk_corvane_download_file", {64, true}},
      {"pelk_corvane_reset_session", {128, false}},
      {"pelk_corvane_list_grants", {std::nullopt, false}},
      {"pelk_corvane_set_grants", {std::nullopt, false}},
  };
  for (const Row& row : kRows) {
    if (row.name == tool) return row.rule;
  }
  // A name not in the table gets the same rule as move_mouse.
  return {4, false};
}

// ---------------------------------------------------------------- relay

std::string RelayError::text() const {
  // The JsonRpc kind is rendered from the backend's error value, and NoClaim has a fixed text; the
  // other kinds use message.
  switch (kind) {
    case Kind::NoClaim: return "no Corvane claim configured";
    case Kind::Policy: return "policy: " + message;
    case Kind::Http: return "HTTP error: " + message;
    case Kind::JsonRpc: return "JSON-RPC error: " + compact_sorted(error);
    case Kind::Transport: return std::string(kTransportLabel) + ": " + message;
  }
  return message;
}

// A missing claim is accepted here and reported as NoClaim when a tool is relayed; a missing HTTP
// sender fails at once.
Result<CorvaneRelay, RelayError> new_corvane_relay(const platform::Context& context,
                                                   std::optional<CorvaneClaim> claim,
                                                   VornCapabilityPack pack) {
  if (!context.http) return err(transport("no HTTP sender in this process"));
  return CorvaneRelay{std::move(claim), std::move(pack), context.http};
}

// The checks run in a fixed order: name prefix, capability bit, consent, then claim. A call that
// policy refuses therefore reports the policy error even when no claim is configured.
Result<RelayOutcome, RelayError> relay_corvane_tool(const CorvaneRelay& relay,
                                                    std::string_view tool,
                                                    const Value& arguments, bool unattended) {
  // A name shorter than the prefix is compared whole, as substr stops at the end of the view.
  if (tool.substr(0, kToolPrefix.size()) != kToolPrefix) {
    return err(policy("not an Corvane tool"));
  }
  const CorvaneToolRule rule = corvane_tool_rule(tool);
  if (rule.bit) {
    // Unset bits count as 0, so a tool that needs a bit is refused until a pack grants it.
    const uint8_t granted = relay.pack.corvane_capability_bits.value_or(0);
    if ((granted & *rule.bit) == 0) return err(policy("Corvane capability not granted"));
  }
  // Consent matters just for mutating tools in unattended runs: an unattended click needs
  // "corvane_mutate" in the pack, while an unattended scroll or an attended click does not.
  if (unattended && rule.mutating) {
    bool consented = false;
    for (const auto& c : relay.pack.consent) consented = consented || c == "corvane_mutate";
    if (!consented) return err(policy("mission consent required for unattended mutate"));
  }
  if (!relay.claim) return err(RelayError{RelayError::Kind::NoClaim, {}, {}});
  const CorvaneClaim& claim = *relay.claim;

  // Works on a copy, so adding the pack leaves the caller's arguments unchanged. Arguments that
  // are not an object are replaced by an empty one, because the pack has to be stored as a member.
  Value forwarded = arguments.is_object() ? arguments : Value(Object{});
  forwarded.as_object().set("vorn_capability_pack", capability_pack_to_json(relay.pack));
  // The id can be a constant because one HTTP exchange carries a single call; the answer's id is
  // not read.
  const Value body(Object{
      {"jsonrpc", Value("2.0")},
      {"method", Value("tools/call")},
      {"params", Value(Object{{"name", Value(tool)}, {"arguments", forwarded}})},
      {"id", Value(1)}});

  // Trailing slashes are dropped before "/mcp" is added, so a base ending in "/api//" gives
  // "/api/mcp" and not "/api///mcp".
  std::string_view base = claim.backend_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  platform::HttpRequest request;
  request.method = platform::HttpMethod::Post;
  request.url = std::string(base) + "/mcp";
  request.headers.set("Authorization", "Bearer " + claim.jwt);
  request.headers.set("Content-Type", "application/json");
  request.body = compact_sorted(body);
  request.timeout = std::chrono::seconds(60);
  // The bearer token goes to this address only: a redirect is an answer, never followed.
  request.follow_redirects = false;
  request.max_response_bytes = kMaxBackendAnswerBytes;
  request.oversized_body = platform::OversizedBody::Refuse;
  // Repeats the check of new_corvane_relay because a CorvaneRelay can also be built directly,
  // without a sender.
  if (!relay.http) return err(transport("no HTTP sender in this process"));
  platform::HttpOutcome outcome = relay.http->send(request);
  if (!outcome) return err(transport(outcome.error().message));
  const platform::HttpResponse& response = *outcome;

  // Handled before the general branch so that the message tells the user to refresh the claim; the
  // body is left out.
  if (response.status == 401) return err(http_error("401 unauthorized \u2014 refresh claim"));
  // Redirects end up here too, as they are not followed: a 302 is reported as "HTTP 302 Found: "
  // and the body, with the token replaced.
  if (response.status < 200 || response.status > 299) {
    const auto reason = canonical_reason(response.status);
    return err(http_error("HTTP " + std::to_string(response.status) + " " +
                          std::string(reason.value_or("<unknown status code>")) + ": " +
                          body_text(response.body, claim.jwt)));
  }
  auto answer = json::parse(response.body);
  if (!answer) {
    return err(transport("error decoding response body: " + answer.error().to_string()));
  }
  // JSON-RPC can report a failure inside a successful HTTP answer, so a 2xx status alone does not
  // mean the tool ran. This is checked before the result is looked at.
  if (const Value* error = answer->find("error")) {
    return err(RelayError{RelayError::Kind::JsonRpc, {}, *error});
  }
  // Unwraps up to two layers, and a missing layer leaves the value as it is: without "result" the
  // whole answer is used, and without "structuredContent" the result itself. The references point
  // into answer, which must outlive them; the outcome receives copies.
  const Value* result_member = answer->find("result");
  const Value& result = result_member != nullptr ? *result_member : *answer;
  const Value* structured_member = result.find("structuredContent");
  const Value& content = structured_member != nullptr ? *structured_member : result;

  RelayOutcome out;
  out.tool = std::string(tool);
  // A "corvaneRelay" member is the backend's own report: its status is taken over, or "unknown"
  // when missing or not a string, and quarantine is false. Without it, the status is derived from
  // whether a "quarantine" member is present, whatever its value.
  if (const Value* relayed = content.find("corvaneRelay")) {
    const Value* status = relayed->find("status");
    out.status = status != nullptr && status->is_string() ? status->as_string() : "unknown";
    out.quarantine = false;
    out.structured = *relayed;
  } else {
    out.quarantine = content.find("quarantine") != nullptr;
    out.status = out.quarantine ? "quarantined" : "executed";
    out.structured = content;
  }
  // The digest covers the arguments together with the added pack, so equal arguments sent under
  // different packs give different digests. The tool name is not part of it; the outcome holds
  // that separately.
  out.input_digest = crypto::digest_hex(crypto::sha256(compact_sorted(forwarded)));
  return out;
}

// Gives the standard reason phrase for an HTTP status. The views point at string literals, so they
// stay valid after the call. A code without a row, such as 599, gives none, and the relay then
// writes "<unknown status code>" in its place.
std::optional<std::string_view> canonical_reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

}  // namespace kibo::relay
