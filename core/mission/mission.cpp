/*
 * Converts mission envelopes between JSON text and structs, validates them, and computes their
 * signature and digest. Reading runs nested record readers, each pairing a key table with a choice
 * on the key's index; parse_mission_envelope then adds validation. Writing builds one json::Value
 * tree that the pretty and compact serializers share. The digest hashes the compact JSON, while
 * the signature is a keyed BLAKE3 over a separate newline-joined text, so key order, omitted keys
 * and spellings in the writers affect both. No state is kept between calls.
 */
#include "core/mission/mission.h"

#include "core/providers/key_destination.h"

#include <cstdio>

#include "base/base64.h"
#include "base/ident.h"
#include "base/utf8.h"
#include "core/mission/mission_wire.h"
#include "crypto/hash.h"

namespace kibo::core {

using wire::Cursor;
using wire::read_optional;
using wire::ReadStatus;
using wire::RecordShape;

// The spelling used in the envelope's JSON, which read_destination accepts back. The signing text
// takes api_style_setting_name instead, so the two functions are not interchangeable even though
// AnthropicMessages has the same name in both.
std::string_view api_style_record_name(ApiStyle style) {
  switch (style) {
    case ApiStyle::OpenAiChat: return "open_ai_chat";
    case ApiStyle::OpenAiResponses: return "open_ai_responses";
    case ApiStyle::AnthropicMessages: return "anthropic_messages";
  }
  // Reached only for a value outside the three enumerators, such as one made by a cast. With no
  // default in the switch, a compiler can warn when a new enumerator has no case.
  return "open_ai_chat";
}

// The spelling that goes into the sealed_key_destination line of the signing text: OpenAiChat is
// openai_chat here but open_ai_chat in the record. Changing a string here makes existing
// signatures over such sealed keys stop verifying.
std::string_view api_style_setting_name(ApiStyle style) {
  switch (style) {
    case ApiStyle::OpenAiChat: return "openai_chat";
    case ApiStyle::OpenAiResponses: return "openai_responses";
    case ApiStyle::AnthropicMessages: return "anthropic_messages";
  }
  return "openai_chat";
}

namespace {

// ---------------------------------------------------------------- reading

constexpr std::string_view kApiStyleNames[] = {"open_ai_chat", "open_ai_responses",
                                               "anthropic_messages"};

// A key's position in this table is the index its reader receives, so the keys, the required flags
// and the case labels must be reordered together. For example temperature is at 1 and is read by
// case 1; moving it alone would load its value into another field. The other tables below follow
// the same rule.
constexpr std::string_view kConstraintKeys[] = {"max_tokens", "temperature",    "top_p",
                                                "strict",     "tools",          "execution_host",
                                                "custom_headers"};
constexpr bool kConstraintRequired[] = {false, false, false, false, false, false, false};

// Like the other readers here, this fills the caller's struct in place, one key at a time, so a
// failed read can leave it partly filled. read_mission_envelope deals with that by returning the
// error and dropping its local envelope.
ReadStatus read_constraints(Cursor& c, Constraints& k) {
  RecordShape shape{"Constraints", kConstraintKeys, kConstraintRequired};
  return wire::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return wire::read_opt_u32(cc, k.max_tokens);
      case 1: return wire::read_opt_f64(cc, k.temperature);
      case 2: return wire::read_opt_f64(cc, k.top_p);
      case 3: return wire::read_bool(cc, k.strict);
      case 4: return wire::read_string_list(cc, k.tools);
      case 5: return wire::read_opt_string(cc, k.execution_host);
      // Serves the last key, custom_headers at index 6. A key added to the table needs its own
      // case, or it would be read here as a header map.
      default:
        return read_optional(cc, k.custom_headers,
                             [](Cursor& c2, std::map<std::string, std::string>& m) {
                               // A repeated header name keeps its last value.
                               return wire::read_string_map(c2, m);
                             });
    }
  });
}

// Records with two keys use a conditional instead of a switch: index 0 is the first key and
// anything else the second. A third key added to such a table would fall into the second key's
// reader.
constexpr std::string_view kSelectorKeys[] = {"kind", "section"};
constexpr bool kSelectorRequired[] = {false, false};
constexpr std::string_view kSeedKeys[] = {"mission_id", "take"};
// A seed has to name the mission it comes from, while take may be left out and then keeps the
// values the struct started with.
constexpr bool kSeedRequired[] = {true, false};
constexpr std::string_view kControlKeys[] = {"attack_profile", "auto_revision"};
constexpr bool kControlRequired[] = {false, false};
constexpr std::string_view kProcessKeys[] = {"depth", "binding", "seed_from", "controls"};
// Depth is the one required key. Its range of 1 to 6 is not checked while reading but later, in
// validate_mission_envelope.
constexpr bool kProcessRequired[] = {true, false, false, false};

ReadStatus read_selector(Cursor& c, OutputSelectorSpec& s) {
  RecordShape shape{"OutputSelectorSpec", kSelectorKeys, kSelectorRequired};
  return wire::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    return i == 0 ? wire::read_string(cc, s.kind) : wire::read_opt_string(cc, s.section);
  });
}

ReadStatus read_seed(Cursor& c, SeedFromSpec& s) {
  RecordShape shape{"SeedFromSpec", kSeedKeys, kSeedRequired};
  return wire::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    return i == 0 ? wire::read_string(cc, s.mission_id) : read_selector(cc, s.take);
  });
}

ReadStatus read_controls(Cursor& c, ControlOverlaySpec& s) {
  RecordShape shape{"ControlOverlaySpec", kControlKeys, kControlRequired};
  return wire::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    return i == 0 ? wire::read_string(cc, s.attack_profile) : wire::read_bool(cc, s.auto_revision);
  });
}

ReadStatus read_process(Cursor& c, ProcessConfigSpec& p) {
  RecordShape shape{"ProcessConfigSpec", kProcessKeys, kProcessRequired};
  return wire::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return wire::read_u8(cc, p.depth);
      case 1: return wire::read_opt_string(cc, p.binding);
      case 2: return read_optional(cc, p.seed_from, read_seed);
      default: return read_optional(cc, p.controls, read_controls);
    }
  });
}

constexpr std::string_view kRepoKeys[] = {"root", "branch"};
constexpr bool kRepoRequired[] = {true, false};

ReadStatus read_repo(Cursor& c, RepoIdentity& r) {
  RecordShape shape{"RepoIdentity", kRepoKeys, kRepoRequired};
  return wire::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    return i == 0 ? wire::read_string(cc, r.root) : wire::read_opt_string(cc, r.branch);
  });
}

constexpr std::string_view kRepoToolKeys[] = {
    "schema",         "tool",       "repository_identity", "repository_root",
    "normalized_arguments", "consent_token", "session_id", "run_id",
    "call_id",        "requested_scope", "consent",        "runner_binding"};
// Matched by position with the twelve keys above. The single false is index 10, consent; inserting
// a key without shifting this list would make the wrong one optional.
constexpr bool kRepoToolRequired[] = {true, true, true, true, true,  true,
                                      true, true, true, true, false, true};

ReadStatus read_repo_tool(Cursor& c, RepoToolRequest& r) {
  RecordShape shape{"RepoToolRequest", kRepoToolKeys, kRepoToolRequired};
  return wire::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return wire::read_string(cc, r.schema);
      case 1: return wire::read_string(cc, r.tool);
      case 2: return wire::read_string(cc, r.repository_identity);
      case 3: return wire::read_string(cc, r.repository_root);
      // Held as a generic JSON value, as are consent and runner_binding. That this one and
      // runner_binding are objects is checked only in validate_mission_envelope.
      case 4: return wire::read_value(cc, r.normalized_arguments);
      case 5: return wire::read_string(cc, r.consent_token);
      case 6: return wire::read_string(cc, r.session_id);
      case 7: return wire::read_string(cc, r.run_id);
      case 8: return wire::read_string(cc, r.call_id);
      case 9: return wire::read_string(cc, r.requested_scope);
      case 10: return wire::read_value(cc, r.consent);
      default: return wire::read_value(cc, r.runner_binding);
    }
  });
}

constexpr std::string_view kSpecKeys[] = {
    "topic",   "project_type", "context", "mode", "provider", "model",     "constraints",
    "process", "consent",      "repo",    "repo_tool", "use_case", "routed_to", "routing"};
// Only topic must be present. The allowed values of project_type, mode and the process block are a
// matter for validation, so an unknown mode still reads without error here.
constexpr bool kSpecRequired[] = {true,  false, false, false, false, false, false,
                                  false, false, false, false, false, false, false};

ReadStatus read_spec(Cursor& c, MissionSpec& s) {
  RecordShape shape{"MissionSpec", kSpecKeys, kSpecRequired};
  return wire::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return wire::read_string(cc, s.topic);
      case 1: return wire::read_opt_string(cc, s.project_type);
      case 2: return wire::read_string(cc, s.context);
      case 3: return wire::read_opt_string(cc, s.mode);
      case 4: return wire::read_opt_string(cc, s.provider);
      case 5: return wire::read_opt_string(cc, s.model);
      case 6: return read_optional(cc, s.constraints, read_constraints);
      case 7: return read_optional(cc, s.process, read_process);
      case 8: return wire::read_string_list(cc, s.consent);
      case 9: return read_optional(cc, s.repo, read_repo);
      case 10: return read_optional(cc, s.repo_tool, read_repo_tool);
      case 11: return wire::read_string(cc, s.use_case);
      case 12: return wire::read_opt_string(cc, s.routed_to);
      default: return read_optional(cc, s.routing, wire::read_route_provenance);
    }
  });
}

constexpr std::string_view kReturnKeys[] = {"channel", "address"};
constexpr bool kReturnRequired[] = {true, true};

ReadStatus read_return(Cursor& c, ReturnChannel& r) {
  RecordShape shape{"ReturnChannel", kReturnKeys, kReturnRequired};
  return wire::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    return i == 0 ? wire::read_string(cc, r.channel) : wire::read_string(cc, r.address);
  });
}

constexpr std::string_view kDestinationKeys[] = {"provider", "api_style", "base_url"};
// All three are required because they are signed together as one sealed_key_destination line.
constexpr bool kDestinationRequired[] = {true, true, true};

ReadStatus read_destination(Cursor& c, KeyDestination& d) {
  RecordShape shape{"KeyDestination", kDestinationKeys, kDestinationRequired, true};
  return wire::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return wire::read_string(cc, d.provider);
      case 1: {
        size_t index = 0;
        // read_variant reports the position of the matched name in kApiStyleNames, and that
        // position is cast straight to the enum. The table must therefore list the names in the
        // numeric order of the ApiStyle enumerators. The cast waits for a successful read, so a
        // failed one leaves d.api_style as it was.
        auto st = wire::read_variant(cc, kApiStyleNames, index);
        if (st) d.api_style = static_cast<ApiStyle>(index);
        return st;
      }
      default: return wire::read_string(cc, d.base_url);
    }
  });
}

constexpr std::string_view kSealedKeys[] = {"provider", "capsule_json", "sealed_at", "destination"};
constexpr bool kSealedRequired[] = {true, true, true, true};

ReadStatus read_sealed(Cursor& c, SealedMissionKey& k) {
  RecordShape shape{"SealedMissionKey", kSealedKeys, kSealedRequired};
  return wire::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return wire::read_string(cc, k.provider);
      case 1: return wire::read_string(cc, k.capsule_json);
      case 2: return wire::read_string(cc, k.sealed_at);
      default: return read_destination(cc, k.destination);
    }
  });
}

// The key "return" fills the field return_channel, because return is a reserved word in C++ and
// cannot name a member.
constexpr std::string_view kEnvelopeKeys[] = {"schema",    "mission_id", "created_at",
                                              "origin_device", "signature", "target_pairing_id",
                                              "spec",      "return",     "sealed_key"};
// Only schema, mission_id and spec are demanded. An envelope without a signature reads normally,
// and verify_mission_signature then answers false for it.
constexpr bool kEnvelopeRequired[] = {true, true, false, false, false, false, true, false, false};

ReadStatus read_envelope(Cursor& c, MissionEnvelope& e) {
  RecordShape shape{"MissionEnvelope", kEnvelopeKeys, kEnvelopeRequired};
  return wire::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return wire::read_string(cc, e.schema);
      case 1: return wire::read_string(cc, e.mission_id);
      case 2: return wire::read_string(cc, e.created_at);
      case 3: return wire::read_opt_string(cc, e.origin_device);
      case 4: return wire::read_opt_string(cc, e.signature);
      case 5: return wire::read_opt_string(cc, e.target_pairing_id);
      case 6: return read_spec(cc, e.spec);
      case 7: return read_optional(cc, e.return_channel, read_return);
      default: return read_optional(cc, e.sealed_key, read_sealed);
    }
  });
}

// ---------------------------------------------------------------- writing

json::Value constraints_value(const Constraints& k) {
  json::Object o;
  // Absent values are written in two ways: max_tokens and execution_host keep their key with null,
  // while temperature, top_p and custom_headers drop the key. The digest covers these bytes, so
  // moving a field from one way to the other changes the digest of a mission that lacks it.
  o.push_back("max_tokens", wire::number_or_null(k.max_tokens));
  if (k.temperature) o.push_back("temperature", json::Value(*k.temperature));
  if (k.top_p) o.push_back("top_p", json::Value(*k.top_p));
  o.push_back("strict", json::Value(k.strict));
  o.push_back("tools", wire::text_list(k.tools));
  o.push_back("execution_host", wire::text_or_null(k.execution_host));
  if (k.custom_headers) {
    json::Object h;
    // The headers sit in a std::map, so they come out in name order whatever order they were given
    // in, and the digest does not depend on that order.
    for (const auto& [name, value] : *k.custom_headers) h.push_back(name, json::Value(value));
    o.push_back("custom_headers", json::Value(std::move(h)));
  }
  return json::Value(std::move(o));
}

// Used twice: inside the envelope JSON and, through process_config_compact, for the process hash
// in the signing text. Changing a key, its position or the handling of an absent part breaks
// existing signatures of missions that have a process block.
json::Value process_value(const ProcessConfigSpec& p) {
  json::Object o;
  // The cast turns depth into a plain integer, so the choice of json::Value constructor does not
  // hinge on an 8-bit type, which C++ implementations usually define as a character type.
  o.push_back("depth", json::Value(static_cast<unsigned>(p.depth)));
  o.push_back("binding", wire::text_or_null(p.binding));
  if (p.seed_from) {
    json::Object take;
    take.push_back("kind", json::Value(p.seed_from->take.kind));
    take.push_back("section", wire::text_or_null(p.seed_from->take.section));
    json::Object seed;
    seed.push_back("mission_id", json::Value(p.seed_from->mission_id));
    seed.push_back("take", json::Value(std::move(take)));
    o.push_back("seed_from", json::Value(std::move(seed)));
  } else {
    o.push_back("seed_from", json::Value(nullptr));
  }
  if (p.controls) {
    json::Object ctl;
    ctl.push_back("attack_profile", json::Value(p.controls->attack_profile));
    // Written only when true, so controls with auto_revision false come out with attack_profile
    // alone.
    if (p.controls->auto_revision) ctl.push_back("auto_revision", json::Value(true));
    o.push_back("controls", json::Value(std::move(ctl)));
  } else {
    o.push_back("controls", json::Value(nullptr));
  }
  return json::Value(std::move(o));
}

// This tree is also hashed into the signing text through repo_tool_request_compact. The three
// generic JSON members pass through wire::sorted_copy first, so that call is part of the signed
// form and must stay the same for signer and verifier.
json::Value repo_tool_value(const RepoToolRequest& r) {
  json::Object o;
  o.push_back("schema", json::Value(r.schema));
  o.push_back("tool", json::Value(r.tool));
  o.push_back("repository_identity", json::Value(r.repository_identity));
  o.push_back("repository_root", json::Value(r.repository_root));
  o.push_back("normalized_arguments", wire::sorted_copy(r.normalized_arguments));
  o.push_back("consent_token", json::Value(r.consent_token));
  o.push_back("session_id", json::Value(r.session_id));
  o.push_back("run_id", json::Value(r.run_id));
  o.push_back("call_id", json::Value(r.call_id));
  o.push_back("requested_scope", json::Value(r.requested_scope));
  o.push_back("consent", wire::sorted_copy(r.consent));
  o.push_back("runner_binding", wire::sorted_copy(r.runner_binding));
  return json::Value(std::move(o));
}

json::Value spec_value(const MissionSpec& s) {
  json::Object o;
  o.push_back("topic", json::Value(s.topic));
  o.push_back("project_type", wire::text_or_null(s.project_type));
  o.push_back("context", json::Value(s.context));
  o.push_back("mode", wire::text_or_null(s.mode));
  o.push_back("provider", wire::text_or_null(s.provider));
  o.push_back("model", wire::text_or_null(s.model));
  o.push_back("constraints", s.constraints ? constraints_value(*s.constraints) : json::Value());
  o.push_back("process", s.process ? process_value(*s.process) : json::Value());
  o.push_back("consent", wire::text_list(s.consent));
  // From here on repo, repo_tool, routed_to and routing leave no key when absent, whereas
  // constraints and process above keep theirs. Writing a placeholder for one of the four would
  // change the digest of missions that do not use it.
  if (s.repo) {
    json::Object r;
    r.push_back("root", json::Value(s.repo->root));
    r.push_back("branch", wire::text_or_null(s.repo->branch));
    o.push_back("repo", json::Value(std::move(r)));
  }
  if (s.repo_tool) o.push_back("repo_tool", repo_tool_value(*s.repo_tool));
  o.push_back("use_case", json::Value(s.use_case));
  if (s.routed_to) o.push_back("routed_to", json::Value(*s.routed_to));
  if (s.routing) o.push_back("routing", route_provenance_value(*s.routing));
  return json::Value(std::move(o));
}

}  // namespace

json::Value route_provenance_value(const RouteProvenance& r) {
  json::Object o;
  o.push_back("chosen_route", json::Value(r.chosen_route));
  o.push_back("mechanism", json::Value(r.mechanism));
  o.push_back("runner_health_at_choice", json::Value(r.runner_health_at_choice));
  return json::Value(std::move(o));
}

// Single source for both text forms of an envelope. Keys are added in the order they are meant to
// appear, so a reordering here changes the compact text and with it the digest.
json::Value mission_envelope_value(const MissionEnvelope& e) {
  json::Object o;
  o.push_back("schema", json::Value(e.schema));
  o.push_back("mission_id", json::Value(e.mission_id));
  o.push_back("created_at", json::Value(e.created_at));
  o.push_back("origin_device", wire::text_or_null(e.origin_device));
  o.push_back("signature", wire::text_or_null(e.signature));
  if (e.target_pairing_id) o.push_back("target_pairing_id", json::Value(*e.target_pairing_id));
  o.push_back("spec", spec_value(e.spec));
  if (e.return_channel) {
    json::Object r;
    r.push_back("channel", json::Value(e.return_channel->channel));
    r.push_back("address", json::Value(e.return_channel->address));
    o.push_back("return", json::Value(std::move(r)));
  } else {
    o.push_back("return", json::Value(nullptr));
  }
  // An absent sealed_key leaves no key at all, unlike return just above, which is written as null.
  if (e.sealed_key) {
    // The innermost object is built first because it is moved into k, which is in turn moved into
    // o.
    json::Object d;
    d.push_back("provider", json::Value(e.sealed_key->destination.provider));
    // The record spelling is required: read_destination matches against open_ai_chat and its
    // siblings, so the setting name openai_chat would not read back.
    d.push_back("api_style",
                json::Value(std::string(api_style_record_name(e.sealed_key->destination.api_style))));
    d.push_back("base_url", json::Value(e.sealed_key->destination.base_url));
    json::Object k;
    k.push_back("provider", json::Value(e.sealed_key->provider));
    k.push_back("capsule_json", json::Value(e.sealed_key->capsule_json));
    k.push_back("sealed_at", json::Value(e.sealed_key->sealed_at));
    k.push_back("destination", json::Value(std::move(d)));
    o.push_back("sealed_key", json::Value(std::move(k)));
  }
  return json::Value(std::move(o));
}

std::string serialize_mission_envelope(const MissionEnvelope& e) {
  return json::write(mission_envelope_value(e), wire::pretty_options());
}

// The input of mission_digest. A change to the compact options changes digests even when the
// envelope is the same.
std::string mission_envelope_compact(const MissionEnvelope& e) {
  return json::write(mission_envelope_value(e), wire::compact_options());
}

std::string process_config_compact(const ProcessConfigSpec& p) {
  return json::write(process_value(p), wire::compact_options());
}

std::string repo_tool_request_compact(const RepoToolRequest& r) {
  return json::write(repo_tool_value(r), wire::compact_options());
}

// Reads the structure without validating the contents: a wrong schema string or a process depth of
// 9 gets through here and is refused by parse_mission_envelope.
Result<MissionEnvelope> read_mission_envelope(std::string_view text) {
  MissionEnvelope e;
  auto r = wire::read_text(text, [&](Cursor& c) { return read_envelope(c, e); });
  if (!r) return err(std::move(r).error());
  return e;
}

Result<MissionEnvelope> parse_mission_envelope(std::string_view text) {
  auto e = read_mission_envelope(text);
  if (!e) return e;
  // The structured error is reduced to its message here. A caller that needs the kind can read
  // first and then call validate_mission_envelope itself.
  if (auto v = validate_mission_envelope(*e)) return err(v->message());
  return e;
}

// ---------------------------------------------------------------- validation

std::string MissionValidationError::message() const {
  using K = Kind;
  // What value holds depends on the kind: the rejected text for WrongSchema and the Unknown kinds,
  // a field name for UnsafeMissionId, DotMissionId and EmptyRoutingField, and a ready explanation
  // for InvalidRepoField and InvalidRepoTool. depth is used for InvalidProcessDepth alone.
  switch (kind) {
    case K::WrongSchema:
      return "wrong schema: expected '" + std::string(kMissionSchema) + "', got '" + value + "'";
    case K::EmptyMissionId: return "mission_id is empty";
    case K::UnsafeMissionId:
      return value + " is not a safe identifier (1 to 128 ASCII letters, digits, '.', '-' or '_')";
    case K::DotMissionId:
      return value + " must not be '.' or '..' (it would name a folder, not a mission)";
    case K::InvalidPairingId: return "target_pairing_id is not a safe pairing identifier";
    case K::EmptyTopic: return "spec.topic is empty";
    case K::UnknownProjectType:
      return "unknown project_type '" + value + "' (expected research or coding)";
    case K::UnknownMode:
      return "unknown mode '" + value +
             "' (expected one of: balanced, operational, adversarial, full)";
    case K::InvalidProcessDepth:
      return "invalid process depth " + std::to_string(depth) + " (expected 1..=6)";
    case K::UnknownProcessBinding:
      return "unknown process binding '" + value + "' (expected research or coding)";
    case K::EmptySeedMissionId: return "seed_from.mission_id is empty";
    case K::EmptyRepoRoot: return "spec.repo.root is empty";
    case K::InvalidRepoField: return "spec.repo is malformed: " + value;
    case K::EmptyRoutingField:
      return "spec.routing." + value + " is empty (a routing block must name all three facts)";
    case K::InvalidRepoTool: return "spec.repo_tool is malformed: " + value;
  }
  return "invalid mission";
}

namespace {

// Shared by validation and effective_mission_mode. The match is exact, so "Full" is not a mode.
// The UnknownMode message lists the same four names by hand and has to be kept in step.
bool is_mode(std::string_view m) {
  return m == "balanced" || m == "operational" || m == "adversarial" || m == "full";
}

bool is_research_or_coding(std::string_view t) { return t == "research" || t == "coding"; }

// '\n', '|', '\t', '\r', '\0', else '\u{1b}' (lowercase hex, no leading zeros).
std::string quoted_char(char32_t c) {
  switch (c) {
    case U'\n': return "'\\n'";
    case U'|': return "'|'";
    case U'\t': return "'\\t'";
    case U'\r': return "'\\r'";
    case 0: return "'\\0'";
    default: {
      char buf[24];
      // Even eight hex digits give only 14 characters plus the terminator, which fits the 24-byte
      // buffer.
      std::snprintf(buf, sizeof buf, "'\\u{%x}'", static_cast<unsigned>(c));
      return buf;
    }
  }
}

// Judges the text alone, without touching the file system and with the same answer on each
// platform. It accepts /srv/app, \\host\share, C:\work and C:/work. C:work is refused because a
// drive letter and colon must be followed by a separator.
bool is_absolute_root(std::string_view root) {
  if (!root.empty() && root[0] == '/') return true;
  if (root.size() >= 2 && root[0] == '\\' && root[1] == '\\') return true;
  if (root.size() >= 3) {
    const char d = root[0];
    const bool letter = (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z');
    if (letter && root[1] == ':' && (root[2] == '/' || root[2] == '\\')) return true;
  }
  return false;
}

// Splits at both kinds of slash and compares whole parts, so /a/../b is caught while /a/..b is
// not, since its last part is merely a name that starts with dots.
bool has_dotdot_part(std::string_view root) {
  size_t start = 0;
  for (size_t i = 0; i <= root.size(); ++i) {
    // The loop runs one step past the last character so that a final part is tested too, as in
    // /a/.. . The end test must come first, because it keeps root[i] from being read out of range.
    if (i == root.size() || root[i] == '/' || root[i] == '\\') {
      if (root.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

MissionValidationError invalid(MissionValidationError::Kind kind, std::string value = {}) {
  // depth starts at 0; the one check that reports a depth sets it afterwards.
  return MissionValidationError{kind, std::move(value), 0};
}

// Mission ids become parts of file names, lock names and journal entries, and a seed's id
// names the prior result to read: each must be one plain path component.
std::optional<MissionValidationError> check_mission_id(std::string_view id,
                                                       std::string_view field) {
  using K = MissionValidationError::Kind;
  // The error carries the field's name rather than the id, giving messages such as
  // "seed_from.mission_id must not be '.' or '..'". The dot names get their own test because a dot
  // is an allowed identifier character.
  if (id == "." || id == "..") return invalid(K::DotMissionId, std::string(field));
  if (!ident::is_safe_identifier(id)) return invalid(K::UnsafeMissionId, std::string(field));
  return std::nullopt;
}

}  // namespace

// Returns the refusal message, or nothing when the text is acceptable; an empty text is accepted.
// The label only starts the message.
std::optional<std::string> check_preimage_text(std::string_view value, std::string_view label) {
  // Looking at single bytes is enough here, because in UTF-8 the bytes of a multi-byte character
  // are all 0x80 or above. The pipe matters as the separator inside a line: root /a|b with branch
  // c would give repo:/a|b|c, the same as root /a with branch b|c. Running first gives a newline
  // this message instead of the general one below.
  for (char ch : value) {
    if (ch == '\n' || ch == '|') {
      return std::string(label) + " must not contain " + quoted_char(static_cast<char32_t>(ch)) +
             " (it would forge a line in the mission signing preimage)";
    }
  }
  for (size_t pos = 0; pos < value.size();) {
    const auto d = utf8::decode_at(value, pos);
    if (d.valid && (d.scalar < 0x20 || (d.scalar >= 0x7F && d.scalar <= 0x9F))) {
      return std::string(label) + " must not contain control characters (found " +
             quoted_char(d.scalar) + ")";
    }
    // Moves on by at least one byte, so a decoded length of 0 cannot make the loop run forever.
    pos += d.length ? d.length : 1;
  }
  return std::nullopt;
}

// Tests for blank, then for form, then for forbidden characters, and the first failure supplies
// the message. It serves both spec.repo and the root of a repo_tool request.
std::optional<std::string> validate_repo_identity(std::string_view root,
                                                  const std::optional<std::string>& branch) {
  if (utf8::is_blank(root)) return std::string("repo root is empty");
  if (!is_absolute_root(root)) {
    return "repo root must be an absolute path, got '" + std::string(root) + "'";
  }
  if (has_dotdot_part(root)) {
    return "repo root must not contain '..' (path escape): '" + std::string(root) + "'";
  }
  if (auto m = check_preimage_text(root, "repo root")) return m;
  if (branch) {
    // A missing branch is fine but a blank one is not. The signing text writes a missing branch as
    // empty text, so a present but empty branch would sign exactly like no branch.
    if (utf8::is_blank(*branch)) return std::string("repo branch is present but empty");
    if (auto m = check_preimage_text(*branch, "repo branch")) return m;
  }
  return std::nullopt;
}

// Stops at the first problem, so the order of the checks decides which error is reported; an empty
// result means that they all passed.
std::optional<MissionValidationError> validate_mission_envelope(const MissionEnvelope& e) {
  using K = MissionValidationError::Kind;
  if (e.schema != kMissionSchema) return invalid(K::WrongSchema, e.schema);
  // Tested before the identifier check so that a blank id is reported as empty rather than unsafe.
  if (utf8::is_blank(e.mission_id)) return invalid(K::EmptyMissionId);
  if (auto unsafe = check_mission_id(e.mission_id, "mission_id")) return unsafe;
  if (e.target_pairing_id && !ident::is_safe_identifier(*e.target_pairing_id)) {
    return invalid(K::InvalidPairingId);
  }
  const MissionSpec& s = e.spec;
  if (utf8::is_blank(s.topic)) return invalid(K::EmptyTopic);
  if (s.project_type && !is_research_or_coding(*s.project_type)) {
    return invalid(K::UnknownProjectType, *s.project_type);
  }
  if (s.mode && !is_mode(*s.mode)) return invalid(K::UnknownMode, *s.mode);
  if (s.process) {
    // Both ends are allowed: 1 and 6 pass, 0 and 7 fail. The rejected number travels in depth,
    // since value is text.
    if (s.process->depth < 1 || s.process->depth > 6) {
      MissionValidationError err = invalid(K::InvalidProcessDepth);
      err.depth = s.process->depth;
      return err;
    }
    if (s.process->binding && !is_research_or_coding(*s.process->binding)) {
      return invalid(K::UnknownProcessBinding, *s.process->binding);
    }
    if (s.process->seed_from) {
      const std::string& seed = s.process->seed_from->mission_id;
      if (utf8::is_blank(seed)) return invalid(K::EmptySeedMissionId);
      if (auto unsafe = check_mission_id(seed, "seed_from.mission_id")) return unsafe;
    }
  }
  if (s.repo) {
    // validate_repo_identity would refuse a blank root too, but under InvalidRepoField; testing it
    // here first gives the more exact EmptyRepoRoot.
    if (utf8::is_blank(s.repo->root)) return invalid(K::EmptyRepoRoot);
    if (auto m = validate_repo_identity(s.repo->root, s.repo->branch)) {
      return invalid(K::InvalidRepoField, *m);
    }
  }
  if (s.repo_tool) {
    const RepoToolRequest& r = *s.repo_tool;
    // A missing project_type does not count as coding, so a repo_tool request needs it spelled
    // out.
    if (!s.project_type || *s.project_type != "coding") {
      return invalid(K::InvalidRepoTool, "repo_tool requires project_type coding");
    }
    if (r.schema != kRepoTestRequestSchema) {
      return invalid(K::InvalidRepoTool, "unsupported request schema");
    }
    if (r.tool != "test_run") return invalid(K::InvalidRepoTool, "only test_run is supported");
    // The list holds pointers because an initializer list cannot hold references, and this avoids
    // copying six strings. The six share one message, which does not say which of them was blank.
    for (const std::string* field : {&r.repository_identity, &r.repository_root, &r.consent_token,
                                     &r.session_id, &r.run_id, &r.call_id}) {
      if (utf8::is_blank(*field)) {
        return invalid(K::InvalidRepoTool, "request identity, root, and consent are required");
      }
    }
    // A repo_tool request has no branch, so none is passed and the branch checks are skipped.
    if (auto m = validate_repo_identity(r.repository_root, std::nullopt)) {
      return invalid(K::InvalidRepoField, *m);
    }
    if (!r.normalized_arguments.is_object() || r.requested_scope != "repository_test_process" ||
        !r.runner_binding.is_object()) {
      return invalid(K::InvalidRepoTool, "normalized plan or requested scope is malformed");
    }
  }
  if (s.routing) {
    // The block as a whole may be absent, but once present it needs all three texts. The field's
    // name goes into value and completes the message, as in spec.routing.mechanism.
    if (utf8::is_blank(s.routing->chosen_route)) return invalid(K::EmptyRoutingField, "chosen_route");
    if (utf8::is_blank(s.routing->mechanism)) return invalid(K::EmptyRoutingField, "mechanism");
    if (utf8::is_blank(s.routing->runner_health_at_choice)) {
      return invalid(K::EmptyRoutingField, "runner_health_at_choice");
    }
  }
  return std::nullopt;
}

// A missing or unknown mode counts as balanced; after validation only the missing case remains.
// The signing text uses this result, so an envelope with no mode and one that says balanced have
// the same mode line.
std::string effective_mission_mode(const MissionEnvelope& e) {
  if (e.spec.mode && is_mode(*e.spec.mode)) return *e.spec.mode;
  return "balanced";
}

// ---------------------------------------------------------------- signature and digest

namespace {

// Commas go between items only: a and b give a,b, and an empty list gives an empty text that still
// takes up its line in the signing text.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

// Reduces a text of any length to a labelled hex digest, so JSON that may contain newlines or
// pipes fits on one line of the signing text.
std::string blake3_field(std::string_view bytes) {
  return "blake3:" + crypto::digest_hex(crypto::blake3(crypto::as_bytes(bytes)));
}

// Signing and verifying both get their 32 bytes from here, so a change to the signing text reaches
// both at once.
crypto::Bytes32 signature_bytes(const PairKey& key, const MissionEnvelope& e) {
  const std::string text = mission_signing_text(e);
  return crypto::blake3_keyed(key, crypto::as_bytes(text));
}

}  // namespace

// The first thirteen entries are added for every envelope, with empty text for what is absent. The
// later ones appear only when their block is set and carry a label, so a mission without them gets
// no extra line. Adding, dropping or moving an entry changes the text and stops earlier signatures
// from verifying.
std::string mission_signing_text(const MissionEnvelope& e) {
  const MissionSpec& s = e.spec;
  std::vector<std::string> lines;
  lines.push_back(e.schema);
  lines.push_back(e.mission_id);
  lines.push_back(e.created_at);
  lines.push_back(e.origin_device.value_or(""));
  lines.push_back(s.topic);
  lines.push_back(s.context);
  lines.push_back(effective_mission_mode(e));
  lines.push_back(s.provider.value_or(""));
  lines.push_back(s.model.value_or(""));
  lines.push_back(join(s.consent));
  lines.push_back(s.constraints ? join(s.constraints->tools) : std::string());
  lines.push_back(e.return_channel ? e.return_channel->channel : std::string());
  lines.push_back(e.return_channel ? e.return_channel->address : std::string());
  // Root /srv/app on branch main gives repo:/srv/app|main, and without a branch repo:/srv/app| .
  // Validation refuses a pipe or newline in either part, which keeps the split between them clear.
  if (s.repo) lines.push_back("repo:" + s.repo->root + "|" + s.repo->branch.value_or(""));
  if (s.repo_tool) lines.push_back("repo_tool:" + blake3_field(repo_tool_request_compact(*s.repo_tool)));
  if (s.routing) {
    lines.push_back("routing:" + s.routing->chosen_route + "|" + s.routing->mechanism + "|" +
                    s.routing->runner_health_at_choice);
  }
  if (e.target_pairing_id) lines.push_back("target_pairing_id:" + *e.target_pairing_id);
  if (s.process) lines.push_back("process:" + blake3_field(process_config_compact(*s.process)));
  if (e.sealed_key) {
    const SealedMissionKey& k = *e.sealed_key;
    lines.push_back("sealed_key_provider:" + k.provider);
    lines.push_back("sealed_at:" + k.sealed_at);
    // The capsule is hashed as the stored text, not as parsed JSON, so even a change of spacing
    // inside it alters the signature.
    lines.push_back("sealed_key:" + blake3_field(k.capsule_json));
    // Signing the canonical form lets different spellings of base_url that reduce to the same
    // endpoint give the same line. When there is no canonical form, the text is signed as it
    // stands.
    const std::string endpoint =
        canonical_https_endpoint(k.destination.base_url).value_or(k.destination.base_url);
    lines.push_back("sealed_key_destination:" + k.destination.provider + "|" +
                    std::string(api_style_setting_name(k.destination.api_style)) + "|" + endpoint);
  }
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Newlines go between lines and none follows the last, so the text ends with the final entry
    // itself.
    if (i) text += '\n';
    text += lines[i];
  }
  return text;
}

std::string mission_signature(const PairKey& key, const MissionEnvelope& e) {
  const crypto::Bytes32 mac = signature_bytes(key, e);
  return base64::encode(base64::ByteView(mac));
}

// The signing text leaves the signature out, so signing an already signed envelope simply replaces
// the old value. Call this after the other fields are final, because a later change to a signed
// one makes verification fail.
void sign_mission_envelope(const PairKey& key, MissionEnvelope& e) {
  e.signature = mission_signature(key, e);
}

// A missing signature, text that does not decode, a wrong length and a mismatch all give false,
// and the caller cannot tell them apart.
bool verify_mission_signature(const PairKey& key, const MissionEnvelope& e) {
  if (!e.signature) return false;
  auto decoded = base64::decode(*e.signature);
  if (!decoded) return false;
  const crypto::Bytes32 expected = signature_bytes(key, e);
  // Must come before the copy: given holds exactly as many bytes as expected, so a longer input
  // would be written past its end and a shorter one would leave zeros behind.
  if (decoded->size() != expected.size()) return false;
  crypto::Bytes32 given{};
  std::copy(decoded->begin(), decoded->end(), given.begin());
  // Comparing in constant time keeps the duration from showing how many leading bytes were right.
  return crypto::constant_time_eq_32(given, expected);
}

// The compact JSON includes the signature, so signing an envelope changes its digest. To identify
// the signed form, take the digest after signing.
std::string mission_digest(const MissionEnvelope& e) {
  return crypto::digest_hex(crypto::sha256(mission_envelope_compact(e)));
}

}  // namespace kibo::core
