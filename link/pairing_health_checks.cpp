/*
 * Reads, writes and checks the two records of a health exchange and builds the texts their
 * signatures cover. Reading turns JSON into a struct; the rules on values, and the match between a
 * receipt and its challenge, are held by the separate validate functions. The ten leading members
 * are common to both records, so one reader template and one writer template serve both. A check
 * returns the first failure as a HealthError that names the field, so the order of the tests
 * decides what is reported. No signature is verified here, no clock is read and no state is kept.
 */
#include "link/pairing_health_checks.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <functional>

#include "base/json.h"
#include "base/json_record.h"
#include "base/json_record_writer.h"
#include "base/utf8.h"

namespace kibo::link {

namespace {

using json::Cursor;
using json::record::ObjectWriter;
using json::record::ReadStatus;
using json::record::RecordShape;
namespace jr = json::record;

// Indexed by the numeric value of CapsuleState, so the order must follow the enum: Stale is 3 and
// gives "stale". The words also decode the JSON and stand in the signed text, so changing one
// changes both.
constexpr std::string_view kStateNames[] = {"applied", "missing", "invalid", "stale"};
// Indexed by HealthConnection in the same way. A value appended to the enum needs its name here,
// or health_connection_name would read past the end of the array.
constexpr std::string_view kConnectionNames[] = {"not_run", "ok", "rejected",
                                                 "timeout", "transport_error", "no_usable_key"};

HealthError field_error(std::string_view field, std::string message) {
  return HealthError{HealthError::Kind::Field, std::move(message), std::string(field)};
}

// Puts a newline between lines but none after the last, and keeps empty lines: "a", "", "b"
// becomes "a\n\nb". That holds every value at a fixed line of the signed text.
std::string join_lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  bool first = true;
  for (std::string_view line : lines) {
    // The flag is tested and not out.empty(), because an empty first line must still be followed
    // by its newline.
    if (!first) out += '\n';
    first = false;
    out += line;
  }
  return out;
}

}  // namespace

std::string_view capsule_state_name(CapsuleState state) {
  return kStateNames[static_cast<size_t>(state)];
}

std::string_view health_connection_name(HealthConnection connection) {
  return kConnectionNames[static_cast<size_t>(connection)];
}

// NotRun is no failure, so validate_health_receipt forbids an error_class for it just as for Ok. A
// value added to the enum counts as a failure unless it is named here.
bool is_failed_connection(HealthConnection connection) {
  return connection != HealthConnection::NotRun && connection != HealthConnection::Ok;
}

std::string HealthError::message() const {
  if (kind == Kind::Mismatch) return "health receipt does not match the challenge: " + field;
  return fmt::format("invalid health field {}: {}", field, message_text);
}

// ---------------------------------------------------------------- reading and writing

namespace {

// Both records open with the members a receipt copies from its challenge (keys 0 to 9).
constexpr size_t kSharedMembers = 10;

// The index is the key's position in the caller's kKeys, so the first ten entries of both key
// lists must keep this order. Index 6 lands in key_generation for either record.
template <typename Record>
ReadStatus read_shared_member(Cursor& cc, size_t i, Record& h) {
  switch (i) {
    case 0: return jr::read_string(cc, h.schema);
    case 1: return jr::read_string(cc, h.challenge_id);
    case 2: return jr::read_string(cc, h.pair_id);
    case 3: return jr::read_string(cc, h.app_id);
    case 4: return jr::read_string(cc, h.runner_id);
    case 5: return jr::read_string(cc, h.identity_epoch);
    case 6: return jr::read_string(cc, h.key_generation);
    case 7: return jr::read_string(cc, h.manifest_digest);
    case 8: return jr::read_string(cc, h.provider_id);
    case 9: return jr::read_u64(cc, h.generation);
    default: std::abort();  // the caller passes only the shared keys
  }
}

}  // namespace

Result<HealthChallenge> read_health_challenge(std::string_view text) {
  static constexpr std::string_view kKeys[] = {
      "schema",       "challenge_id",   "pair_id",         "app_id",      "runner_id",
      "identity_epoch", "key_generation", "manifest_digest", "provider_id", "generation",
      "issued_at",    "expires_at",     "budget_ms",       "sig"};
  const RecordShape shape{"HealthChallenge", kKeys, {}, /*deny_unknown=*/true, /*object_only=*/true};
  return jr::read_whole_as<HealthChallenge>(jr::JsonInput(text), [&](Cursor& c, HealthChallenge& h) {
    return jr::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
      // Indexes 0 to 9 go to the shared reader and 10 to 13 belong to the challenge, so inserting
      // a key in the list means renumbering the cases.
      if (i < kSharedMembers) return read_shared_member(cc, i, h);
      switch (i) {
        case 10: return jr::read_u64(cc, h.issued_at);
        case 11: return jr::read_u64(cc, h.expires_at);
        case 12: return jr::read_u64(cc, h.budget_ms);
        default: return jr::read_base64url(cc, h.sig);
      }
    });
  });
}

Result<HealthReceipt> read_health_receipt(std::string_view text) {
  static constexpr std::string_view kKeys[] = {
      "schema",      "challenge_id", "pair_id",         "app_id",     "runner_id",
      "identity_epoch", "key_generation", "manifest_digest", "provider_id", "generation",
      "capsule",     "connection",   "probe_id",        "error_class", "duration_ms",
      "checked_at",  "sig"};
  const RecordShape shape{"HealthReceipt", kKeys, {}, /*deny_unknown=*/true, /*object_only=*/true};
  return jr::read_whole_as<HealthReceipt>(jr::JsonInput(text), [&](Cursor& c, HealthReceipt& h) {
    return jr::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
      if (i < kSharedMembers) return read_shared_member(cc, i, h);
      switch (i) {
        // The reader uses the same name tables as the writer, so a state has one spelling in both
        // directions.
        case 10: return jr::read_unit_enum(cc, kStateNames, h.capsule);
        case 11: return jr::read_unit_enum(cc, kConnectionNames, h.connection);
        case 12: return jr::read_opt_string(cc, h.probe_id);
        case 13: return jr::read_opt_string(cc, h.error_class);
        case 14: return jr::read_u64(cc, h.duration_ms);
        case 15: return jr::read_u64(cc, h.checked_at);
        // Index 16, sig, is the only one left for the default.
        default: return jr::read_base64url(cc, h.sig);
      }
    });
  });
}

namespace {

// The members a receipt copies from its challenge, in their shared order.
template <typename Record>
ObjectWriter shared_members(const Record& h) {
  // Handed back unfinished: the caller chains its own members after generation and then calls
  // write().
  ObjectWriter w;
  w.text("schema", h.schema)
      .text("challenge_id", h.challenge_id)
      .text("pair_id", h.pair_id)
      .text("app_id", h.app_id)
      .text("runner_id", h.runner_id)
      .text("identity_epoch", h.identity_epoch)
      .text("key_generation", h.key_generation)
      .text("manifest_digest", h.manifest_digest)
      .text("provider_id", h.provider_id)
      .number("generation", h.generation);
  return w;
}

}  // namespace

std::string write_health_challenge(const HealthChallenge& h) {
  return shared_members(h)
      .number("issued_at", h.issued_at)
      .number("expires_at", h.expires_at)
      .number("budget_ms", h.budget_ms)
      .base64url("sig", h.sig)
      .write();
}

std::string write_health_receipt(const HealthReceipt& h) {
  return shared_members(h)
      .text("capsule", capsule_state_name(h.capsule))
      .text("connection", health_connection_name(h.connection))
      .text_or_null("probe_id", h.probe_id)
      .text_or_null("error_class", h.error_class)
      .number("duration_ms", h.duration_ms)
      .number("checked_at", h.checked_at)
      .base64url("sig", h.sig)
      .write();
}

// ---------------------------------------------------------------- field rules

HealthCheck check_health_identifier(std::string_view field, std::string_view value) {
  if (value.empty()) return err(field_error(field, "must not be empty"));
  // The limit counts Unicode scalars, not bytes: 128 two-byte letters take 256 bytes and still
  // pass.
  if (utf8::count_scalars(value) > 128) return err(field_error(field, "is oversized"));
  // Steps by decoded length, so a two-byte control character is seen whole: C2 85 is U+0085 and is
  // refused, while a similar trailing byte inside an ordinary letter is not mistaken for one.
  for (size_t pos = 0; pos < value.size();) {
    const utf8::Decoded d = utf8::decode_at(value, pos);
    // This also keeps newlines out of the identifiers. The signing payloads put one field on a
    // line, and a newline inside a value would shift every line after it.
    if (d.valid && (d.scalar < 0x20 || (d.scalar >= 0x7F && d.scalar <= 0x9F))) {
      return err(field_error(field, "contains a control character"));
    }
    pos += d.length;
  }
  // Dots are refused only as the whole value: "a..b" passes, while "..", "a/b" and a value with a
  // backslash fail.
  if (value == "." || value == ".." || value.find('/') != std::string_view::npos ||
      value.find('\\') != std::string_view::npos) {
    return err(field_error(field, "is not a safe identifier"));
  }
  return {};
}

HealthCheck check_hex32(std::string_view field, std::string_view value) {
  // With uppercase refused, a 32-byte value has just one spelling, and a receipt can be compared
  // with its challenge as plain text.
  bool ok = value.size() == 64;
  for (char c : value) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!ok) return err(field_error(field, "must be lowercase hex for 32 bytes"));
  return {};
}

HealthCheck check_decimal_u64(std::string_view field, std::string_view value) {
  // "0" passes but "007" does not. Without leading zeros, a longer string is a larger number,
  // which the length test below relies on.
  if (value.empty() || (value.size() > 1 && value.front() == '0')) {
    return err(field_error(field, "must be a canonical decimal u64"));
  }
  for (char c : value) {
    if (c < '0' || c > '9') return err(field_error(field, "must contain decimal digits only"));
  }
  constexpr std::string_view kMax = "18446744073709551615";
  // Compared as text, so nothing can overflow. For digit strings of equal length, text order is
  // numeric order: 18446744073709551616 also has 20 digits and fails on the last one, 6 against 5.
  if (value.size() > kMax.size() || (value.size() == kMax.size() && value > kMax)) {
    return err(field_error(field, "does not fit u64: number too large to fit in target type"));
  }
  return {};
}

HealthCheck check_health_ids(std::string_view challenge_id, std::string_view pair_id,
                             std::string_view app_id, std::string_view runner_id,
                             std::string_view identity_epoch, std::string_view key_generation,
                             std::string_view manifest_digest, std::string_view provider_id) {
  if (auto r = check_health_identifier("challenge_id", challenge_id); !r) return r;
  if (auto r = check_health_identifier("pair_id", pair_id); !r) return r;
  if (auto r = check_health_identifier("app_id", app_id); !r) return r;
  if (auto r = check_hex32("runner_id", runner_id); !r) return r;
  if (auto r = check_decimal_u64("identity_epoch", identity_epoch); !r) return r;
  if (auto r = check_decimal_u64("key_generation", key_generation); !r) return r;
  if (auto r = check_hex32("manifest_digest", manifest_digest); !r) return r;
  return check_health_identifier("provider_id", provider_id);
}

HealthCheck validate_health_challenge(const HealthChallenge& h) {
  if (h.schema != kHealthSchema) return err(field_error("schema", "not vorn.pairing_health/1"));
  if (auto r = check_health_ids(h.challenge_id, h.pair_id, h.app_id, h.runner_id, h.identity_epoch,
                                h.key_generation, h.manifest_digest, h.provider_id);
      !r) {
    return r;
  }
  // Equal times pass. Expiry against the present time is not tested, since no current time is
  // passed in.
  if (h.expires_at < h.issued_at) return err(field_error("expires_at", "must not precede issued_at"));
  // Both ends are included: 1 and 10000 pass, 0 and 10001 fail.
  if (h.budget_ms < 1 || h.budget_ms > kMaxHealthBudgetMs) {
    return err(field_error("budget_ms", fmt::format("must be between 1 and {}", kMaxHealthBudgetMs)));
  }
  return {};
}

// Form comes first, then agreement with the challenge, then the rules between the receipt's own
// fields, so a malformed id is a Field error even when it also differs from the challenge. The
// challenge itself is not validated here, although its budget_ms limits duration_ms.
HealthCheck validate_health_receipt(const HealthReceipt& r, const HealthChallenge& c) {
  if (r.schema != kHealthSchema) return err(field_error("schema", "not vorn.pairing_health/1"));
  if (auto ids = check_health_ids(r.challenge_id, r.pair_id, r.app_id, r.runner_id, r.identity_epoch,
                                  r.key_generation, r.manifest_digest, r.provider_id);
      !ids) {
    return ids;
  }
  // The loop reports the first false row in this order. The schema needs no row because it was
  // compared with the constant above.
  const std::pair<std::string_view, bool> same[] = {
      {"challenge_id", r.challenge_id == c.challenge_id},
      {"pair_id", r.pair_id == c.pair_id},
      {"app_id", r.app_id == c.app_id},
      {"runner_id", r.runner_id == c.runner_id},
      {"identity_epoch", r.identity_epoch == c.identity_epoch},
      {"key_generation", r.key_generation == c.key_generation},
      {"manifest_digest", r.manifest_digest == c.manifest_digest},
      {"provider_id", r.provider_id == c.provider_id},
      {"generation", r.generation == c.generation},
  };
  for (const auto& [field, equal] : same) {
    if (!equal) return err(HealthError{HealthError::Kind::Mismatch, {}, std::string(field)});
  }
  if (r.checked_at == 0) return err(field_error("checked_at", "must be positive"));
  // The whole budget may be used: with a budget of 5000, a duration of 5000 passes and 5001 fails.
  if (r.duration_ms > c.budget_ms) {
    return err(field_error("duration_ms", "exceeds the challenge budget"));
  }
  // The rule runs one way. An applied capsule may still have not_run, but a missing, invalid or
  // stale one cannot carry a connection result.
  if (r.connection != HealthConnection::NotRun && r.capsule != CapsuleState::Applied) {
    return err(field_error("connection", "must be not_run when the selected capsule was not applied"));
  }
  if (r.connection == HealthConnection::NotRun) {
    if (r.probe_id) return err(field_error("probe_id", "must be absent when not_run"));
  } else {
    if (!r.probe_id) return err(field_error("probe_id", "required for a connection check"));
    if (auto id = check_health_identifier("probe_id", *r.probe_id); !id) return id;
  }
  // A timeout therefore needs both values, for example probe_id "p1" and error_class "deadline";
  // ok needs the probe_id alone, and not_run takes neither.
  if (!is_failed_connection(r.connection)) {
    if (r.error_class) return err(field_error("error_class", "must be absent on success"));
  } else {
    if (!r.error_class) return err(field_error("error_class", "required for a failed check"));
    if (auto id = check_health_identifier("error_class", *r.error_class); !id) return id;
    // The identifier check lets a space through, as 0x20 is not a control character, so it needs
    // its own test.
    if (r.error_class->find(' ') != std::string::npos) {
      return err(field_error("error_class", "must be a single token"));
    }
  }
  return {};
}

// ---------------------------------------------------------------- signing payloads

std::string health_challenge_signing_payload(const HealthChallenge& h) {
  // Named strings, because join_lines takes views and the digits must stay alive until it has
  // copied them.
  const std::string g = std::to_string(h.generation), issued = std::to_string(h.issued_at),
                    expires = std::to_string(h.expires_at), budget = std::to_string(h.budget_ms);
  // The second line names the record kind, which keeps challenge and receipt texts apart. Order
  // and count are part of what is signed: moving a line makes existing signatures fail. The sig
  // field is left out, since it is made from this text.
  return join_lines({kDeviceLinkSchema, "health-challenge", h.schema, h.challenge_id, h.pair_id,
                     h.app_id, h.runner_id, h.identity_epoch, h.key_generation, h.manifest_digest,
                     h.provider_id, g, issued, expires, budget});
}

std::string health_receipt_signing_payload(const HealthReceipt& h) {
  const std::string g = std::to_string(h.generation), duration = std::to_string(h.duration_ms),
                    checked = std::to_string(h.checked_at);
  return join_lines({kDeviceLinkSchema, "health-receipt", h.schema, h.challenge_id, h.pair_id,
                     h.app_id, h.runner_id, h.identity_epoch, h.key_generation, h.manifest_digest,
                     h.provider_id, g, capsule_state_name(h.capsule),
                     health_connection_name(h.connection), h.probe_id.value_or(""),
                     h.error_class.value_or(""), duration, checked});
}

}  // namespace kibo::link
