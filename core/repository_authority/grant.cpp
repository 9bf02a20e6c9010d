/*
 * Reads, writes, compares and enforces repository grants. Stored text passes through a strict
 * record reader whose callbacks fill the struct by key position, and one builder lays out the
 * members for all output. The stored text keeps that layout, while the value form and the signing
 * payload have sorted keys. At the time of use, a separate check matches a grant against the
 * caller, the clock and the repository before it yields the tool's mode.
 */
#include "core/repository_authority/grant.h"

#include <array>
#include <utility>

#include "base/json_record.h"
#include "base/json_record_writer.h"

namespace kibo::core {
namespace {

namespace rec = json::record;
using json::Cursor;
using rec::ReadStatus;

// Indexed by the numeric value of RepositoryTool in both directions: "t10" at index 2 reads as
// value 2 and is written from it. Reordering the entries without the enum would make stored grants
// name other tools.
constexpr std::array<std::string_view, 4> kToolIds = {"t8", "t9", "t10", "t11"};
// Follows the same rule for ToolMode: the position is the enum value, so "ask_each_time" is 2.
constexpr std::array<std::string_view, 3> kModeNames = {"disabled", "allow_in_repository",
                                                        "ask_each_time"};

std::string unknown_variant(std::string_view text, std::span<const std::string_view> names) {
  return "unknown variant `" + std::string(text) + "`, expected " + rec::one_of(names);
}

// The callback gets the key's position in `keys`, not its place in the input, so index 0 is
// `volume_id` wherever it appears.
ReadStatus read_identity(Cursor& c, FilesystemIdentity& out) {
  static constexpr std::string_view keys[] = {"volume_id", "file_id"};
  static const rec::RecordShape shape{"FilesystemIdentity", keys, {}, false, true};
  return rec::read_record(c, shape, [&](Cursor& cc, size_t i) {
    return rec::read_string(cc, i == 0 ? out.volume_id : out.file_id);
  });
}

ReadStatus read_principal(Cursor& c, OwnerPrincipal& out) {
  static constexpr std::string_view keys[] = {"kind", "device_id", "pairing_id",
                                              "pair_generation"};
  static const rec::RecordShape shape{"OwnerPrincipal", keys, {}, false, true};
  return rec::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return rec::read_string(cc, out.kind);
      case 1: return rec::read_string(cc, out.device_id);
      case 2: return rec::read_string(cc, out.pairing_id);
      default: return rec::read_u64(cc, out.pair_generation);
    }
  });
}

// Reads the whole map as text, then converts it, so a malformed map leaves `out` as it was, but an
// unknown name can leave it partly filled. Entries are converted in byte order of their keys
// ("t10", "t11", "t8", "t9"), so with several bad entries the error names the first in that order,
// not the first in the input.
ReadStatus read_tool_modes(Cursor& c, std::map<RepositoryTool, ToolMode>& out) {
  std::map<std::string, std::string> texts;
  if (ReadStatus r = rec::read_string_map(c, texts, true); !r) return r;
  out.clear();
  for (const auto& [key, value] : texts) {
    auto tool = parse_repository_tool(key);
    if (!tool) return err(c.error(tool.error()));
    auto mode = parse_tool_mode(value);
    if (!mode) return err(c.error(mode.error()));
    out[*tool] = *mode;
  }
  return {};
}

ReadStatus read_grant(Cursor& c, RepositoryGrant& g) {
  // `keys`, `required` and the switch below share one numbering, so a new key must be placed at
  // the same position in all three. The one optional key is `expires_at`, at index 13.
  static constexpr std::string_view keys[] = {
      "schema",         "grant_id",           "runner_identity", "canonical_root",
      "filesystem_identity", "repository_instance_id", "principal", "pairing_id",
      "pair_generation", "tool_modes",        "allowed_test_plans", "epoch",
      "state",          "expires_at",         "issuer_signature"};
  static constexpr bool required[] = {true, true, true, true, true, true, true, true,
                                      true, true, true, true, true, false, true};
  static const rec::RecordShape shape{"RepositoryGrant", keys, required, false, true};
  return rec::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return rec::read_string(cc, g.schema);
      case 1: return rec::read_string(cc, g.grant_id);
      case 2: return rec::read_string(cc, g.runner_identity);
      // The record is flat, but the root, filesystem identity and instance id belong to the nested
      // `instance`.
      case 3: return rec::read_string(cc, g.instance.canonical_root);
      case 4: return read_identity(cc, g.instance.filesystem_identity);
      case 5: return rec::read_string(cc, g.instance.repository_instance_id);
      case 6: return read_principal(cc, g.principal);
      case 7: return rec::read_string(cc, g.pairing_id);
      case 8: return rec::read_u64(cc, g.pair_generation);
      case 9: return read_tool_modes(cc, g.tool_modes);
      case 10: return rec::read_string_list(cc, g.allowed_test_plans);
      case 11: return rec::read_u64(cc, g.epoch);
      case 12: return rec::read_string(cc, g.state);
      case 13: return rec::read_optional(cc, g.expires_at, rec::read_u64);
      // The signature is kept as a plain JSON value; its shape is not checked here.
      default: return rec::read_value(cc, g.issuer_signature);
    }
  });
}

// The grant in stored order; `sorted_signature` sorts the keys inside the signature value.
json::Object grant_object(const RepositoryGrant& grant) {
  // The map iterates by enum value, so the modes are laid out as t8, t9, t10, t11, whereas sorting
  // by text would put t10 first.
  json::Object modes;
  for (const auto& [tool, mode] : grant.tool_modes) {
    modes.push_back(std::string(repository_tool_name(tool)), tool_mode_name(mode));
  }
  // Follows the key order of `read_grant`. `expires_at` is written even when unset, as null, so
  // the set of keys does not vary between grants.
  return json::Object{
      {"schema", grant.schema},
      {"grant_id", grant.grant_id},
      {"runner_identity", grant.runner_identity},
      {"canonical_root", grant.instance.canonical_root},
      {"filesystem_identity", filesystem_identity_to_value(grant.instance.filesystem_identity)},
      {"repository_instance_id", grant.instance.repository_instance_id},
      {"principal", owner_principal_to_value(grant.principal)},
      {"pairing_id", grant.pairing_id},
      {"pair_generation", grant.pair_generation},
      {"tool_modes", json::Value(std::move(modes))},
      {"allowed_test_plans", rec::text_list(grant.allowed_test_plans)},
      {"epoch", grant.epoch},
      {"state", grant.state},
      {"expires_at", json::record::number_or_null(grant.expires_at)},
      {"issuer_signature", rec::ordered(grant.issuer_signature, rec::KeyOrder::Sorted)},
  };
}

}  // namespace

// The signature is compared without regard to key order because writing sorts its keys; a grant
// read back from its stored text could otherwise differ from the one written.
bool RepositoryGrant::operator==(const RepositoryGrant& o) const {
  return schema == o.schema && grant_id == o.grant_id && runner_identity == o.runner_identity &&
         instance == o.instance && principal == o.principal && pairing_id == o.pairing_id &&
         pair_generation == o.pair_generation && tool_modes == o.tool_modes &&
         allowed_test_plans == o.allowed_test_plans && epoch == o.epoch && state == o.state &&
         expires_at == o.expires_at && json::equal_unordered(issuer_signature, o.issuer_signature);
}

// There is no range check: the value must be one of the enumerators that `kToolIds` covers.
std::string_view repository_tool_name(RepositoryTool tool) {
  return kToolIds[static_cast<size_t>(tool)];
}

// The match is exact, so "T8" is refused with a message that lists the accepted ids.
Result<RepositoryTool> parse_repository_tool(std::string_view text) {
  for (size_t i = 0; i < kToolIds.size(); ++i) {
    if (kToolIds[i] == text) return static_cast<RepositoryTool>(i);
  }
  return err(unknown_variant(text, kToolIds));
}

std::string_view tool_mode_name(ToolMode mode) { return kModeNames[static_cast<size_t>(mode)]; }

Result<ToolMode> parse_tool_mode(std::string_view text) {
  for (size_t i = 0; i < kModeNames.size(); ++i) {
    if (kModeNames[i] == text) return static_cast<ToolMode>(i);
  }
  return err(unknown_variant(text, kModeNames));
}

// One unknown id fails the whole list, so a pair never gets a silently shortened set of
// capabilities. Order and duplicates are kept, and an empty list gives an empty result. `pair_id`
// serves just to name the pair in the error.
Result<std::vector<core::Capability>> parse_grant_capability(std::string_view pair_id,
                                                       const std::vector<std::string>& ids) {
  std::vector<core::Capability> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    std::optional<core::Capability> capability = core::capability_from_id(id);
    if (!capability) {
      return err("pair " + std::string(pair_id) + ": persisted grant names capability " + id +
                 ", which this kibo-mcp build's tool registry does not recognize");
    }
    out.push_back(*capability);
  }
  return out;
}

json::Value owner_principal_to_value(const OwnerPrincipal& principal) {
  return json::Value(json::Object{
      {"kind", principal.kind},
      {"device_id", principal.device_id},
      {"pairing_id", principal.pairing_id},
      {"pair_generation", principal.pair_generation},
  });
}

// Uses the same reader as the principal inside a grant, so both accept the same shape. The error
// is the reader's bare message, without the prefix that `parse_grant_json` adds.
Result<OwnerPrincipal> parse_owner_principal(const json::Value& value) {
  return rec::read_whole_as<OwnerPrincipal>(rec::JsonInput(value), read_principal);
}

std::string write_grant_json(const RepositoryGrant& grant) {
  return json::write(json::Value(grant_object(grant)));
}

json::Value grant_to_value(const RepositoryGrant& grant) {
  return rec::ordered(json::Value(grant_object(grant)), rec::KeyOrder::Sorted);
}

// Blanks the signature on a copy, so the payload is the same before and after signing and a
// verifier can rebuild it from the signed grant. The `issuer_signature` key itself stays in the
// payload. A change to any other member, such as `epoch`, changes the payload, so the grant must
// then be signed again.
json::Value grant_signing_payload(const RepositoryGrant& grant) {
  RepositoryGrant unsigned_copy = grant;
  unsigned_copy.issuer_signature = json::Value();
  return grant_to_value(unsigned_copy);
}

Result<RepositoryGrant> parse_grant_json(std::string_view text) {
  auto grant = rec::read_whole_as<RepositoryGrant>(rec::JsonInput(text), read_grant);
  if (!grant) return err("authority record malformed: " + grant.error());
  return std::move(grant).value();
}

// All or nothing: the first malformed body fails the whole call, and the grants already parsed are
// dropped. Otherwise the result keeps the order of the texts.
Result<std::vector<RepositoryGrant>> parse_grant_bodies(const std::vector<std::string>& texts) {
  std::vector<RepositoryGrant> grants;
  grants.reserve(texts.size());
  for (const std::string& text : texts) {
    auto grant = parse_grant_json(text);
    if (!grant) return err(std::move(grant).error());
    grants.push_back(std::move(grant).value());
  }
  return grants;
}

// The checks run in order and the first failure decides the message. Success returns the mode
// instead of a plain yes, so the caller still has to tell `allow_in_repository` from
// `ask_each_time`.
Result<ToolMode> authorize_grant_tool(const RepositoryGrant& grant, std::string_view runner_identity,
                                      std::string_view pairing_id, uint64_t pair_generation,
                                      RepositoryTool tool, uint64_t now) {
  // The expiry moment itself is already too late: with `expires_at` 1000, a `now` of 999 passes
  // and 1000 is refused. A grant with no expiry is limited by its state alone. `now` must be in
  // the same unit as `expires_at`.
  if (grant.state != kGrantActive || (grant.expires_at && now >= *grant.expires_at)) {
    return err("repository grant is inactive or expired");
  }
  // The generation must match exactly, so a grant issued for generation 3 of a pairing is refused
  // once the caller presents generation 4.
  if (grant.runner_identity != runner_identity || grant.pairing_id != pairing_id ||
      grant.pair_generation != pair_generation) {
    return err("repository grant pairing or runner changed");
  }
  // Reached just for a live grant that belongs to this runner and pairing; the instance check's
  // own error is passed on unchanged.
  if (Status held = check_repository_instance(grant.instance); !held) {
    return err(std::move(held).error());
  }
  // A tool the grant does not list is treated like one set to disabled: if `tool_modes` holds just
  // t8, a request for t9 is refused.
  auto mode = grant.tool_modes.find(tool);
  if (mode == grant.tool_modes.end() || mode->second == ToolMode::Disabled) {
    return err("repository tool is disabled");
  }
  return mode->second;
}

}  // namespace kibo::core
