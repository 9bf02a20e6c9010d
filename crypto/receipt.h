// Signed receipts: a JSON payload with an Ed25519 signature over its canonical text. The
// signer's public key travels inside the receipt; whether it is trusted is the caller's call.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "crypto/ed25519.h"

namespace kibo::crypto {

struct ReceiptSignature {
  std::string alg;    // "EdDSA"
  std::string crv;    // "Ed25519"
  std::string kid;    // public key, standard base64 with padding (44 characters)
  std::string value;  // signature, URL-safe base64 without padding (86 characters)
};

struct SignedReceipt {
  json::Value payload;  // exactly as the signer was given it
  ReceiptSignature sig;
};

struct ReceiptError {
  enum class Kind : uint8_t { Canonicalization, KeyMaterial, SignatureMalformed, VerificationFailed };
  Kind kind;
  std::string detail;  // the reason; empty for VerificationFailed

  // "receipt canonicalization failed: {}", "receipt key material is malformed: {}",
  // "receipt signature is malformed: {}", "receipt signature verification failed".
  std::string message() const;
};

// An Ed25519 key pair built from its 32-byte seed; the private half is wiped on release.
class SigningKey {
 public:
  static Result<SigningKey, ReceiptError> from_seed(const Ed25519Seed& seed);
  const Ed25519KeyPair& pair() const { return pair_; }

 private:
  explicit SigningKey(Ed25519KeyPair pair) : pair_(std::move(pair)) {}
  Ed25519KeyPair pair_;
};

// A fresh seed from the operating system's random source.
Result<Ed25519Seed, ReceiptError> generate_signing_key();

// The `kid` of a key: its public key in standard base64 with padding.
std::string public_key_b64(const SigningKey& key);

// Signs the canonical text of the payload; Canonicalization when it has none.
Result<SignedReceipt, ReceiptError> sign_receipt(const SigningKey& key, const json::Value& payload);

// Checks alg/crv, the key, the signature's form and then the signature over the canonical text.
Result<void, ReceiptError> verify_receipt(const SignedReceipt& receipt);

// Reading: objects only ("invalid type: {}, expected struct SignedReceipt"), every member
// required ("missing field `{}`"), no member twice ("duplicate field `{}`"), others skipped.
Result<SignedReceipt, std::string> signed_receipt_from_value(const json::Value& value);
Result<SignedReceipt, json::ParseError> read_signed_receipt(std::string_view text);

// Writing, members in the order payload, sig / alg, crv, kid, value; payload objects with
// their keys sorted.
json::Value signed_receipt_to_value(const SignedReceipt& receipt);
std::string write_signed_receipt_pretty(const SignedReceipt& receipt);
std::string write_signed_receipt_compact(const SignedReceipt& receipt);

}  // namespace kibo::crypto
