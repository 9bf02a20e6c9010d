/*
 * Turns the JSON text of an at-rest capsule into its sealed text and validated context, or into an
 * error that says at which stage it stopped. CapsuleOpener::open runs the stages in order: strict
 * parsing, structure checks, context validation, key derivation, AES-256-GCM opening, nonce check,
 * UTF-8 check. The keys form a chain from master key to wrap key to profile key to capsule key,
 * and the context goes into both the last key and the additional data. Both byte layouts must
 * match the sealing side exactly, so a changed order, width or label makes opening fail. The nonce
 * tracker is the only state that changes between calls, and a mutex guards it.
 */
#include "capsules/serial.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/base64.h"
#include "base/json_record.h"
#include "base/utf8.h"
#include "capsules/labels.h"
#include "crypto/aes_gcm.h"
#include "crypto/hkdf.h"

namespace kibo::capsules {

using json::Cursor;
using json::ParseError;

namespace {

std::string quoted(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

// The switch has no default, so a compiler can warn when a new kind lacks a name; "Unknown" is
// reached only by a value outside the enumeration.
const char* kind_name(CapsuleError::Kind kind) {
  using K = CapsuleError::Kind;
  switch (kind) {
    case K::MasterKeyLen: return "MasterKeyLen";
    case K::ProfileKeyLen: return "ProfileKeyLen";
    case K::SessionKeyLen: return "SessionKeyLen";
    case K::PayloadTooLarge: return "PayloadTooLarge";
    case K::UnsupportedVersion: return "UnsupportedVersion";
    case K::NotObject: return "NotObject";
    case K::InvalidStructure: return "InvalidStructure";
    case K::InvalidCtx: return "InvalidCtx";
    case K::InvalidCtxField: return "InvalidCtxField";
    case K::Schema: return "Schema";
    case K::CapsuleAuth: return "CapsuleAuth";
    case K::StaleTimestamp: return "StaleTimestamp";
    case K::HeaderIdMismatch: return "HeaderIdMismatch";
    case K::NonceReuse: return "NonceReuse";
    case K::VersionNotAllowed: return "VersionNotAllowed";
    case K::Config: return "Config";
    case K::InvalidNetworkContext: return "InvalidNetworkContext";
    case K::InvalidServerProfileId: return "InvalidServerProfileId";
    case K::InvalidTimestamp: return "InvalidTimestamp";
    case K::OuterTimestampMismatch: return "OuterTimestampMismatch";
  }
  return "Unknown";
}

// ------------------------------------------------------------------ strict reading

using json::record::ReadStatus;
using json::record::read_f64;
using json::record::read_record;
using json::record::read_string;
using json::record::read_u8;
using json::record::RecordShape;

// The position of a key here is the index that read_context_dto switches on, so reordering this
// list without its cases would put values into the wrong members.
constexpr std::array<std::string_view, 5> kContextKeys = {"userId", "provider", "classification",
                                                          "sessionId", "timestamp"};
// Same pairing with the switch in read_capsule_serialized: "ss" is index 5 here and case 5 there.
constexpr std::array<std::string_view, 8> kCapsuleKeys = {"kind", "v", "ct", "n",
                                                          "t",    "ss", "spid", "ctx"};

// Both records are JSON objects only; every member is required, unknown ones are skipped.
constexpr RecordShape kContextShape{"SecurityContextDto", kContextKeys, {}, false, true};
constexpr RecordShape kCapsuleShape{"CapsuleSerializedV2AtRest", kCapsuleKeys, {}, false, true};

ReadStatus read_context_dto(Cursor& c, SecurityContextDto& dto) {
  return read_record(c, kContextShape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return read_string(cc, dto.userId);
      case 1: return read_string(cc, dto.provider);
      case 2: return read_string(cc, dto.classification);
      case 3: return read_string(cc, dto.sessionId);
      default: return read_f64(cc, dto.timestamp);
    }
  });
}

// ------------------------------------------------------------------ byte layouts

void append(std::vector<uint8_t>& out, std::string_view bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
// Raw bytes such as a salt or key id are added without a length, which stays unambiguous because
// their sizes are fixed; text of varying size goes through append_prefixed.
void append(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// A 16-bit little-endian byte count, then the bytes.
Result<void, CapsuleError> append_prefixed(std::vector<uint8_t>& out, std::string_view bytes) {
  // The count must fit 16 bits, so 65,535 bytes is the longest accepted field; a longer one is
  // refused because its cut-off count would describe other data. 300 bytes (0x012C) gets the
  // prefix 2C 01. The prefixes also keep neighbouring fields apart: "ab" then "c" and "a" then
  // "bc" would otherwise give the same bytes.
  if (bytes.size() >= 65'536) return Err(CapsuleError::of(CapsuleError::Kind::InvalidStructure));
  out.push_back(static_cast<uint8_t>(bytes.size() & 0xFF));
  out.push_back(static_cast<uint8_t>(bytes.size() >> 8));
  append(out, bytes);
  return {};
}

void append_le64(std::vector<uint8_t>& out, int64_t value) {
  // Shifting the unsigned form gives the same byte order on every machine: 258 becomes 02 01
  // followed by six zero bytes.
  const auto u = static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

std::span<const uint8_t> label_bytes(std::string_view label) { return crypto::as_bytes(label); }

DerivedKey hkdf32(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                  std::span<const uint8_t> info) {
  auto out = crypto::hkdf_sha256(ikm, salt, info, 32);
  // 32 bytes are always within HKDF-SHA256's range; a failure here is a broken library.
  if (!out || out->size() != 32) std::abort();
  return DerivedKey(std::span<const uint8_t, 32>(out->data(), 32));
}

// Standard base64 that decodes to exactly N bytes.
template <size_t N>
bool decode_fixed(std::string_view text, std::array<uint8_t, N>& out) {
  // The wanted size comes from the array's type, 12 bytes for the nonce and 16 for the tag and the
  // salt. The output is written only after the size matched, so a failure leaves it as it was.
  auto bytes = base64::decode(text);
  if (!bytes || bytes->size() != N) return false;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return true;
}

// The message of a UTF-8 decoder that stops at the first fault.
std::string utf8_error_text(std::string_view bytes) {
  // Call this only with bytes that failed validation: for valid text the prefix would cover
  // everything and bytes[valid] would read past the end.
  const size_t valid = utf8::valid_prefix_length(bytes);
  const utf8::Decoded d = utf8::decode_at(bytes, valid);
  const auto lead = static_cast<uint8_t>(bytes[valid]);
  // 0xC2 to 0xF4 are the bytes that can start a multi-byte sequence. A fault reaching the end of
  // the input counts as incomplete only after such a byte: "ab" followed by a lone 0xE2 is
  // incomplete from index 2, while "ab" followed by a lone 0xFF is invalid.
  const bool may_continue = lead >= 0xC2 && lead <= 0xF4;
  if (valid + d.length == bytes.size() && may_continue) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(valid);
  }
  return "invalid utf-8 sequence of " + std::to_string(d.length) + " bytes from index " +
         std::to_string(valid);
}

CapsuleOpenError refused_debug(CapsuleError e) {
  return CapsuleOpenError{CapsuleOpenError::Kind::Refused, e.debug()};
}
CapsuleOpenError refused_display(CapsuleError e) {
  return CapsuleOpenError{CapsuleOpenError::Kind::Refused, e.display()};
}

}  // namespace

// ------------------------------------------------------------------ errors

std::string CapsuleError::display() const {
  switch (kind) {
    case Kind::MasterKeyLen: return "Master key must be 32 bytes";
    case Kind::ProfileKeyLen: return "Profile key must be 32 bytes";
    case Kind::SessionKeyLen: return "Session key must be 32 bytes";
    case Kind::PayloadTooLarge: return "Payload exceeds maximum " + std::to_string(count) + " bytes";
    case Kind::UnsupportedVersion: return "Unsupported capsule version: " + std::to_string(version);
    case Kind::NotObject: return "Capsule must be a JSON object";
    case Kind::InvalidStructure: return "Invalid capsule structure";
    case Kind::InvalidCtx: return "Missing or invalid context (ctx)";
    case Kind::InvalidCtxField: return "Invalid capsule context";
    case Kind::Schema: return "Xul capsule schema error: " + text;
    case Kind::CapsuleAuth:
      return "Capsule authentication failed \u2014 classification tier mismatch or tampering "
             "detected";
    case Kind::StaleTimestamp:
      return "Capsule timestamp outside allowed drift (drift " + std::to_string(drift_secs) +
             "s, max " + std::to_string(max_drift) + "s)";
    case Kind::HeaderIdMismatch: return "capsule header_id mismatch";
    case Kind::NonceReuse: return "nonce reuse detected";
    case Kind::VersionNotAllowed:
      return "capsule protocol version not allowed: " + std::to_string(version);
    case Kind::Config: return "Xul config invalid: " + text;
    case Kind::InvalidNetworkContext: return "invalid network context (path_hint must be non-zero)";
    case Kind::InvalidServerProfileId: return "invalid server profile id";
    case Kind::InvalidTimestamp: return "invalid timestamp";
    case Kind::OuterTimestampMismatch: return "outer ts does not match capsule plaintext timestamp";
  }
  return "Invalid capsule structure";
}

std::string CapsuleError::debug() const {
  // A kind that carries values needs its own case below; the default prints the bare name and
  // would silently drop them.
  const std::string name = kind_name(kind);
  switch (kind) {
    case Kind::PayloadTooLarge: return name + "(" + std::to_string(count) + ")";
    case Kind::UnsupportedVersion: return name + "(" + std::to_string(version) + ")";
    case Kind::Schema:
    case Kind::Config: return name + "(" + quoted(text) + ")";
    case Kind::StaleTimestamp:
      return name + " { drift_secs: " + std::to_string(drift_secs) +
             ", max_drift: " + std::to_string(max_drift) + " }";
    case Kind::VersionNotAllowed: return name + " { version: " + std::to_string(version) + " }";
    default: return name;
  }
}

// ------------------------------------------------------------------ reading and checks

Result<CapsuleSerializedV2AtRest, ParseError> read_capsule_serialized(std::string_view text) {
  Cursor c(text);
  CapsuleSerializedV2AtRest capsule;
  auto r = read_record(c, kCapsuleShape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return read_string(cc, capsule.kind);
      case 1: return read_u8(cc, capsule.v);
      case 2: return read_string(cc, capsule.ct);
      case 3: return read_string(cc, capsule.n);
      case 4: return read_string(cc, capsule.t);
      case 5: return read_string(cc, capsule.ss);
      case 6: return read_string(cc, capsule.spid);
      // The nested object is read with the same cursor, so a fault inside ctx stops the whole
      // read.
      default: return read_context_dto(cc, capsule.ctx);
    }
  });
  if (!r) return Err(r.error());
  // Reading the object is not enough: the cursor must also accept the end of the text, or the
  // members already read are discarded.
  if (auto f = c.finish(); !f) return Err(f.error());
  return capsule;
}

Result<SecurityContext, CapsuleError> security_context(std::string_view user_id,
                                                       std::string_view provider,
                                                       std::string_view classification,
                                                       std::string_view session_id,
                                                       double timestamp) {
  // Every failed check gives this one error, so the caller does not learn which field was at
  // fault.
  const auto bad = Err(CapsuleError::of(CapsuleError::Kind::InvalidCtxField));
  // Sizes are bytes, not characters. The 256-byte cap also keeps these fields far below the limit
  // of append_prefixed, so key derivation cannot fail on a context validated here.
  auto sized = [](std::string_view s) { return !s.empty() && s.size() <= kMaxContextFieldBytes; };
  if (!sized(user_id) || !sized(provider) || !sized(session_id)) return bad;
  SecurityContext context;
  // The match is exact and case-sensitive. The chosen value becomes one byte of the key info and
  // of the additional data, so a capsule relabelled from "CLOUD" to "LAN" derives another key and
  // fails authentication.
  if (classification == "LOCAL") {
    context.network_context = NetworkContext::LOCAL;
  } else if (classification == "LAN") {
    context.network_context = NetworkContext::LAN;
  } else if (classification == "CLOUD") {
    context.network_context = NetworkContext::CLOUD;
  } else {
    return bad;
  }
  // isfinite refuses NaN and the infinities, signbit the negative values and minus zero, and the
  // comparison plain zero.
  if (!std::isfinite(timestamp) || std::signbit(timestamp) || timestamp == 0.0) return bad;
  // Only the whole part is bound to the capsule: 1700000000.9 gives the hint 1700000000. The limit
  // in the comparison below rounds to 2^63 as a double, so whatever reaches the cast fits; casting
  // a larger double would be undefined behaviour.
  const double whole = std::trunc(timestamp);
  // Values beyond the signed 64-bit range saturate, as the sealing side's conversion does.
  const int64_t hint = whole >= 9223372036854775807.0 ? std::numeric_limits<int64_t>::max()
                                                      : static_cast<int64_t>(whole);
  // Catches fractions such as 0.5, which pass the sign and zero checks but truncate to 0.
  if (hint < 1) return bad;
  context.user_id = std::string(user_id);
  context.provider = std::string(provider);
  context.session_id = std::string(session_id);
  context.path_hint = hint;
  return context;
}

Result<std::vector<uint8_t>> decode_standard_base64(std::string_view text) {
  return base64::decode(text);
}

DerivedKey derive_wrap_key(const MasterKey& master_key) {
  return hkdf32(master_key.view(), {}, label_bytes(kWrapLabel));
}

// The opener's constructor passes wrap_key_ here to fill key_id_, which relies on wrap_key_ being
// declared first in the class; members are initialised in declaration order.
KeyId wrap_key_id(std::span<const uint8_t, 32> wrap_key) { return crypto::blake3(wrap_key); }

DerivedKey derive_profile_key(const DerivedKey& wrap_key, const KeyId& key_id) {
  return hkdf32(wrap_key.view(), key_id, label_bytes(kProfileLabel));
}

Result<DerivedKey, CapsuleError> derive_capsule_key(const DerivedKey& profile_key,
                                                    const SecurityContext& context,
                                                    const Salt& ss) {
  // The info is the label, one context byte, then provider, user id and session id in that order,
  // each with its prefix. With fields of 6, 4 and 8 bytes it is 26 + 1 + 8 + 6 + 10 = 51 bytes
  // long.
  std::vector<uint8_t> info;
  append(info, kAadLabel);
  info.push_back(static_cast<uint8_t>(context.network_context));
  for (std::string_view field : {std::string_view(context.provider),
                                 std::string_view(context.user_id),
                                 std::string_view(context.session_id)}) {
    if (auto r = append_prefixed(info, field); !r) return Err(r.error());
  }
  // 24 bytes are the 8-byte hint followed by the 16-byte salt. Both come from the capsule itself;
  // the secret enters through the profile key in HKDF's salt position, so swapping the two
  // arguments would give a different key.
  crypto::SecretBytes ikm(24);
  const auto hint = static_cast<uint64_t>(context.path_hint);
  for (size_t i = 0; i < 8; ++i) ikm.data()[i] = static_cast<uint8_t>(hint >> (8 * i));
  std::copy(ss.begin(), ss.end(), ikm.data() + 8);
  return hkdf32(ikm.view(), profile_key.view(), info);
}

Result<std::vector<uint8_t>, CapsuleError> capsule_aad(const KeyId& key_id, std::string_view spid,
                                                       const SecurityContext& context,
                                                       const Salt& ss) {
  // Unlike the key info, this also covers the version, key id, spid, hint and salt. The fixed
  // parts and the four length prefixes take 92 bytes, and the four texts add their own sizes.
  std::vector<uint8_t> aad;
  append(aad, kAadLabel);
  aad.push_back(kCapsuleVersion);
  append(aad, key_id);
  // The spid gets no length check when a capsule is read, so for a validated context this is the
  // one append that can fail.
  if (auto r = append_prefixed(aad, spid); !r) return Err(r.error());
  aad.push_back(static_cast<uint8_t>(context.network_context));
  for (std::string_view field : {std::string_view(context.provider),
                                 std::string_view(context.user_id),
                                 std::string_view(context.session_id)}) {
    if (auto r = append_prefixed(aad, field); !r) return Err(r.error());
  }
  append_le64(aad, context.path_hint);
  append(aad, ss);
  return aad;
}

// ------------------------------------------------------------------ opening

CapsuleOpener::CapsuleOpener(const MasterKey& master_key, const time::Clock& clock)
    : wrap_key_(derive_wrap_key(master_key)), key_id_(wrap_key_id(wrap_key_.view())),
      nonces_(clock) {}

// The structure and context checks come before any key is derived and report debug text; from key
// derivation on, refusals use display text.
Result<OpenedCapsule, CapsuleOpenError> CapsuleOpener::open(std::string_view capsule_text) {
  using K = CapsuleError::Kind;
  auto parsed = read_capsule_serialized(capsule_text);
  if (!parsed) return Err(CapsuleOpenError{CapsuleOpenError::Kind::Malformed, parsed.error().to_string()});
  const CapsuleSerializedV2AtRest& capsule = *parsed;

  if (capsule.kind != kCapsuleKind) return Err(refused_debug(CapsuleError::of(K::InvalidStructure)));
  if (capsule.v != kCapsuleVersion) {
    CapsuleError e = CapsuleError::of(K::UnsupportedVersion);
    e.version = capsule.v;
    return Err(refused_debug(e));
  }
  auto ct = base64::decode(capsule.ct);
  // The limit applies to the decoded ciphertext without its tag, and exactly 65,536 bytes still
  // passes.
  if (!ct || ct->size() > kMaxCiphertextBytes) {
    return Err(refused_debug(CapsuleError::of(K::InvalidStructure)));
  }
  CapsuleNonce nonce{};
  std::array<uint8_t, 16> tag{};
  Salt ss{};
  if (!decode_fixed(capsule.n, nonce) || !decode_fixed(capsule.t, tag) ||
      !decode_fixed(capsule.ss, ss)) {
    return Err(refused_debug(CapsuleError::of(K::InvalidStructure)));
  }

  const SecurityContextDto& dto = capsule.ctx;
  auto context = security_context(dto.userId, dto.provider, dto.classification, dto.sessionId,
                                  dto.timestamp);
  if (!context) return Err(refused_debug(context.error()));

  DerivedKey profile_key = derive_profile_key(wrap_key_, key_id_);
  auto capsule_key = derive_capsule_key(profile_key, *context, ss);
  // Wiped before the result is looked at, so the error return below leaves no profile key behind
  // either.
  crypto::wipe(profile_key.data(), profile_key.size());
  if (!capsule_key) return Err(refused_display(capsule_key.error()));
  auto aad = capsule_aad(key_id_, capsule.spid, *context, ss);
  if (!aad) return Err(refused_display(aad.error()));

  // The open call takes ciphertext and tag as one buffer, so 100 bytes of ciphertext become 116.
  // The decoded ciphertext is moved out here and must not be used afterwards.
  std::vector<uint8_t> sealed = std::move(*ct);
  sealed.insert(sealed.end(), tag.begin(), tag.end());
  crypto::AesGcmKey aes_key(capsule_key->view());
  // Must follow the construction of aes_key, which would otherwise be built from cleared bytes.
  crypto::wipe(capsule_key->data(), capsule_key->size());
  auto opened = crypto::aes_256_gcm_open(aes_key, nonce, *aad, sealed);
  // A wrong master key, a changed provider or spid and damaged ciphertext all end here with the
  // same error, since the tag check cannot tell them apart.
  if (!opened) return Err(refused_display(CapsuleError::of(K::CapsuleAuth)));

  {
    // The nonce is recorded only after authentication, so a text that fails to open cannot use up
    // a nonce or push remembered ones out. The tracker has no lock of its own, hence the mutex,
    // which is held for this step alone.
    std::lock_guard lock(mu_);
    if (!nonces_.accept(nonce)) return Err(refused_display(CapsuleError::of(K::NonceReuse)));
  }

  const std::string_view bytes(reinterpret_cast<const char*>(opened->data()), opened->size());
  // By now the nonce is recorded, so opening the same non-text capsule again with this opener
  // reports nonce reuse while that nonce is remembered.
  if (!utf8::is_valid(bytes)) {
    return Err(CapsuleOpenError{CapsuleOpenError::Kind::NotText, utf8_error_text(bytes)});
  }
  return OpenedCapsule{std::string(bytes), std::move(*context)};
}

Result<OpenedCapsule, CapsuleOpenError> open_capsule_with_context(const MasterKey& master_key,
                                                                  std::string_view capsule_text) {
  // A fresh opener remembers no nonce, so its clock only stamps this one.
  const time::SystemClock clock;
  // The tracker keeps a pointer to the clock, so the clock is declared first and destroyed last.
  // Each call derives the keys anew and can open the same text again; refusing repeats needs one
  // CapsuleOpener kept across calls.
  CapsuleOpener opener(master_key, clock);
  return opener.open(capsule_text);
}

Result<std::string, CapsuleOpenError> open_capsule(const MasterKey& master_key,
                                                   std::string_view capsule_text) {
  auto opened = open_capsule_with_context(master_key, capsule_text);
  if (!opened) return Err(std::move(opened).error());
  return std::move(opened->text);
}

}  // namespace kibo::capsules
