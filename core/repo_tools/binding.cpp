/*
 * Reads, writes and checks the statement that ties a runner to a repository folder for one
 * pairing. JSON text and JSON values go through the same record reader, which checks only presence
 * and types. The rules on content are applied separately, first without key or clock, then
 * together with the time window and the keyed BLAKE3 signature. The signature covers a line-based
 * text, so the structural check has to pass before that text is built and compared.
 */
#include "core/repo_tools/binding.h"

#include <array>
#include <limits>

#include "base/base64.h"
#include "base/ident.h"
#include "base/json_record.h"
#include "base/utf8.h"

namespace kibo::core {

namespace {

using json::Cursor;
using json::record::ReadStatus;
using json::record::RecordShape;

// The position of a key here is its index in kRequired and in the switch of read_binding, so a
// change to one of the three needs the same change in the others.
constexpr std::array<std::string_view, 10> kKeys = {
    "schema",      "pairing_id",          "runner_identity",
    "repository_identity", "runner_root", "runner_repository_identity",
    "issued_at",   "expires_at",          "nonce",
    "signature"};
constexpr std::array<bool, 10> kRequired = {true, true, true, true, true,
                                            true, true, true, true, false};
constexpr RecordShape kShape{"RunnerRepositoryBinding", kKeys, kRequired, false, true};

ReadStatus read_binding(Cursor& c, RunnerRepositoryBinding& b) {
  using namespace json::record;
  return read_record(c, kShape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return read_string(cc, b.schema);
      case 1: return read_string(cc, b.pairing_id);
      case 2: return read_string(cc, b.runner_identity);
      case 3: return read_string(cc, b.repository_identity);
      case 4: return read_string(cc, b.runner_root);
      case 5: return read_string(cc, b.runner_repository_identity);
      case 6: return read_u64(cc, b.issued_at);
      case 7: return read_u64(cc, b.expires_at);
      case 8: return read_string(cc, b.nonce);
      // Index 9, the signature, is the one member kRequired does not demand.
      default: return read_opt_string(cc, b.signature);
    }
  });
}

// Not blank and free of control characters anywhere: a line break inside a value would shift
// the lines of the signing text.
bool is_plain_value(std::string_view value) {
  return !utf8::is_blank(value) && !ident::has_control_character(value);
}

// 1 to 4,096 bytes, no control character, absolute, and no "." or ".." component.
bool is_absolute_normalized_root(std::string_view root) {
  if (root.empty() || root.size() > 4096 || ident::has_control_character(root) ||
      root.front() != '/') {
    return false;
  }
  size_t start = 0;
  // The bound is inclusive so that the part after a final slash is looked at too. Empty parts
  // pass, so "/a//b" and "/a/" are accepted, while "/a/../b" is refused.
  while (start <= root.size()) {
    size_t end = root.find('/', start);
    if (end == std::string_view::npos) end = root.size();
    const std::string_view part = root.substr(start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Stops at the largest value instead of wrapping, so a clock value near the maximum cannot turn
// the allowed lead into a tiny number.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

}  // namespace

Result<RunnerRepositoryBinding, json::ParseError> parse_runner_repository_binding_text(
    std::string_view text) {
  Cursor c(text);
  RunnerRepositoryBinding b;
  if (auto r = read_binding(c, b); !r) return err(r.error());
  if (auto f = c.finish(); !f) return err(f.error());
  return b;
}

Result<RunnerRepositoryBinding, std::string> parse_runner_repository_binding(
    const json::Value& value) {
  // The value goes through the one record reader as compact text; a position in that text
  // would mean nothing to the caller, so only the message is kept.
  auto b = parse_runner_repository_binding_text(json::write(value));
  if (!b) return err(b.error().message);
  return std::move(*b);
}

json::Value runner_repository_binding_to_value(const RunnerRepositoryBinding& b) {
  json::Object o;
  o.push_back("schema", b.schema);
  o.push_back("pairing_id", b.pairing_id);
  o.push_back("runner_identity", b.runner_identity);
  o.push_back("repository_identity", b.repository_identity);
  o.push_back("runner_root", b.runner_root);
  o.push_back("runner_repository_identity", b.runner_repository_identity);
  o.push_back("issued_at", b.issued_at);
  o.push_back("expires_at", b.expires_at);
  o.push_back("nonce", b.nonce);
  if (b.signature) o.push_back("signature", *b.signature);
  return json::Value(std::move(o));
}

// The order and the separators are part of what is signed: changing either makes existing
// signatures fail. The signature itself stays out of the text. Lines stay distinct only if no
// value holds a line break, which verify_runner_repository_binding ensures.
std::string runner_repository_binding_signing_text(const RunnerRepositoryBinding& b) {
  std::string out;
  for (std::string_view line :
       {std::string_view(b.schema), std::string_view(b.pairing_id),
        std::string_view(b.runner_identity), std::string_view(b.repository_identity),
        std::string_view(b.runner_root), std::string_view(b.runner_repository_identity)}) {
    out += line;
    out += '\n';
  }
  out += std::to_string(b.issued_at);
  out += '\n';
  out += std::to_string(b.expires_at);
  out += '\n';
  out += b.nonce;
  return out;
}

Status verify_runner_repository_binding(const RunnerRepositoryBinding& b) {
  if (b.schema != kRunnerRepositoryBindingSchema) {
    return err("unsupported runner repository binding schema");
  }
  if (!ident::is_safe_identifier(b.pairing_id)) {
    return err("runner repository binding pairing id is unsafe");
  }
  // The closing colon matters: with pairing id "p1" the prefix is "runner:p1:", which
  // "runner:p10:x" does not match. The id was checked just above, before it is used here.
  if (!b.runner_identity.starts_with("runner:" + b.pairing_id + ":")) {
    return err("runner repository binding identity is not paired to its runner");
  }
  // The root is left out of this list because it has its own, stricter check below.
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"runner_identity", &b.runner_identity},
      {"repository_identity", &b.repository_identity},
      {"runner_repository_identity", &b.runner_repository_identity},
      {"nonce", &b.nonce}};
  for (const auto& [name, value] : fields) {
    if (!is_plain_value(*value)) {
      return err("runner repository binding " + std::string(name) + " is malformed");
    }
  }
  if (!is_absolute_normalized_root(b.runner_root)) {
    return err("runner repository binding root is not absolute and normalized");
  }
  // The order is tested first so that the unsigned subtraction cannot wrap. With issued_at 1000,
  // an expires_at of 1180 passes, while 1181 and 1000 fail.
  const bool lifetime_ok =
      b.issued_at < b.expires_at && b.expires_at - b.issued_at <= 180;
  if (!b.repository_identity.starts_with("blake3:") ||
      !b.runner_repository_identity.starts_with("blake3:") || !lifetime_ok) {
    return err("runner repository binding identity or lifetime is malformed");
  }
  return {};
}

bool runner_binding_matches_runner(const crypto::Bytes32& key,
                                   const RunnerRepositoryBinding& b, uint64_t now) {
  // Runs first, so the signing text is built only from values without line breaks.
  if (!verify_runner_repository_binding(b)) return false;
  // With now at 1000, an issued_at of 1030 is accepted and 1031 is not; an expires_at of 1000
  // still holds and 999 does not.
  if (b.issued_at > saturating_add(now, 30) || now > b.expires_at) return false;
  if (!b.signature) return false;
  auto bytes = base64::decode(*b.signature);
  // The copy below fills a fixed array of 32 bytes, so the decoded length must match exactly.
  if (!bytes || bytes->size() != 32) return false;
  crypto::Bytes32 presented{};
  std::copy(bytes->begin(), bytes->end(), presented.begin());
  const crypto::Bytes32 expected =
      crypto::blake3_keyed(key, crypto::as_bytes(runner_repository_binding_signing_text(b)));
  // The comparison takes the same time wherever the bytes differ, so timing does not reveal how
  // much of a presented signature was right.
  return crypto::constant_time_eq_32(presented, expected);
}

std::string runner_repository_binding_file_name(std::string_view pairing_id) {
  return "runner-repository-binding." + std::string(pairing_id) + ".json";
}

}  // namespace kibo::core
