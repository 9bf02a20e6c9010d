// The at-rest capsule ("v2_at_rest"): a small secret sealed by the phone with AES-256-GCM under
// a key derived from a 32-byte master key, bound to a security context and a salt. This file
// reads the capsule's JSON form strictly, derives the keys and the additional data exactly as
// the sealing side does, and opens capsules.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "capsules/nonce_tracker.h"
#include "crypto/hash.h"
#include "crypto/secret.h"

namespace kibo::capsules {

using MasterKey = crypto::SecretArray<32>;
using DerivedKey = crypto::SecretArray<32>;
using KeyId = crypto::Bytes32;
using Salt = std::array<uint8_t, 16>;

inline constexpr std::string_view kCapsuleKind = "v2_at_rest";
inline constexpr uint8_t kCapsuleVersion = 2;
inline constexpr size_t kMaxCiphertextBytes = 65'536;
inline constexpr size_t kMaxContextFieldBytes = 256;

// The capsule library's error vocabulary, in its fixed order.
struct CapsuleError {
  enum class Kind : uint8_t {
    MasterKeyLen,
    ProfileKeyLen,
    SessionKeyLen,
    PayloadTooLarge,         // count
    UnsupportedVersion,      // version
    NotObject,
    InvalidStructure,
    InvalidCtx,
    InvalidCtxField,
    Schema,                  // text
    CapsuleAuth,
    StaleTimestamp,          // drift_secs, max_drift
    HeaderIdMismatch,
    NonceReuse,
    VersionNotAllowed,       // version
    Config,                  // text
    InvalidNetworkContext,
    InvalidServerProfileId,
    InvalidTimestamp,
    OuterTimestampMismatch,
  };
  Kind kind = Kind::InvalidStructure;
  uint64_t count = 0;
  uint64_t version = 0;
  std::string text;
  int64_t drift_secs = 0;
  int64_t max_drift = 0;

  static CapsuleError of(Kind kind) {
    CapsuleError e;
    e.kind = kind;
    return e;
  }

  // "Invalid capsule structure", "Unsupported capsule version: 3", ...
  std::string display() const;
  // The kind's name with its values: "InvalidStructure", "UnsupportedVersion(3)",
  // "StaleTimestamp { drift_secs: 5, max_drift: 3 }", "Schema(\"x\")".
  std::string debug() const;
};

// Why open_capsule gave no text.
struct CapsuleOpenError {
  enum class Kind : uint8_t {
    Malformed,  // not a capsule document: the JSON reader's message
    Refused,    // a CapsuleError: its debug text (structure checks) or display text (opening)
    NotText,    // the opened bytes are not UTF-8: the decoder's message
  };
  Kind kind;
  std::string text;
};

// The network context a capsule is bound to.
enum class NetworkContext : uint8_t { LOCAL = 0, LAN = 1, CLOUD = 2 };

// The member `ctx` as written (camelCase in JSON).
struct SecurityContextDto {
  std::string userId;
  std::string provider;
  std::string classification;
  std::string sessionId;
  double timestamp = 0;
};

// The validated context.
struct SecurityContext {
  std::string user_id;
  std::string provider;
  std::string session_id;
  NetworkContext network_context = NetworkContext::LOCAL;
  int64_t path_hint = 1;
};

// The capsule's JSON object; every member required, unknown members skipped, none twice.
struct CapsuleSerializedV2AtRest {
  std::string kind;
  uint8_t v = 0;
  std::string ct;
  std::string n;
  std::string t;
  std::string ss;
  std::string spid;
  SecurityContextDto ctx;
};

// Reads the capsule object; errors carry the reader's message with its line and column
// ("missing field `ss`", "invalid type: ..., expected struct CapsuleSerializedV2AtRest").
Result<CapsuleSerializedV2AtRest, json::ParseError> read_capsule_serialized(std::string_view text);

// Validates the context: text fields of 1 to 256 bytes, classification "LOCAL", "LAN" or "CLOUD",
// a positive finite timestamp whose whole part is at least 1. Failure: InvalidCtxField.
Result<SecurityContext, CapsuleError> security_context(std::string_view user_id,
                                                       std::string_view provider,
                                                       std::string_view classification,
                                                       std::string_view session_id,
                                                       double timestamp);

// Standard alphabet, canonical padding required, no white space.
Result<std::vector<uint8_t>> decode_standard_base64(std::string_view text);

// HKDF-SHA256 of the master key (no salt) with the wrap label.
DerivedKey derive_wrap_key(const MasterKey& master_key);
// The plain BLAKE3 hash of a wrap key: the id the capsule's additional data names.
KeyId wrap_key_id(std::span<const uint8_t, 32> wrap_key);
// HKDF-SHA256 of the wrap key with the key id as salt and the profile label.
DerivedKey derive_profile_key(const DerivedKey& wrap_key, const KeyId& key_id);
// HKDF-SHA256 of path_hint (8 bytes LE) || ss with the profile key as salt and the capsule-key
// info (AAD label, network context, length-prefixed provider, user id, session id).
Result<DerivedKey, CapsuleError> derive_capsule_key(const DerivedKey& profile_key,
                                                    const SecurityContext& context,
                                                    const Salt& ss);
// The additional authenticated data of a capsule.
Result<std::vector<uint8_t>, CapsuleError> capsule_aad(const KeyId& key_id, std::string_view spid,
                                                       const SecurityContext& context,
                                                       const Salt& ss);

// What an opened capsule holds: the sealed text and the context it was sealed for (which the
// tag authenticates, so callers may rely on its provider).
struct OpenedCapsule {
  std::string text;
  SecurityContext context;
};

// Opens capsules under one master key; remembers the nonces it accepted.
class CapsuleOpener {
 public:
  explicit CapsuleOpener(const MasterKey& master_key, const time::Clock& clock);

  const KeyId& key_id() const { return key_id_; }
  // Reads, checks and opens one capsule text; a nonce this opener accepted before is refused.
  Result<OpenedCapsule, CapsuleOpenError> open(std::string_view capsule_text);

 private:
  DerivedKey wrap_key_;
  KeyId key_id_;
  std::mutex mu_;
  NonceTracker nonces_;
};

// Opens a capsule text with a 32-byte master key and gives the sealed text.
Result<std::string, CapsuleOpenError> open_capsule(const MasterKey& master_key,
                                                   std::string_view capsule_text);
// As open_capsule, also giving the authenticated context.
Result<OpenedCapsule, CapsuleOpenError> open_capsule_with_context(const MasterKey& master_key,
                                                                  std::string_view capsule_text);

}  // namespace kibo::capsules
