/*
 * Signs JSON payloads, verifies the signatures and converts signed receipts to and from JSON.
 * Signing and verifying both run the payload through jcs_canonicalize, so the signature depends on
 * the payload's content and not on member order or white space. Reading checks only the shape of a
 * receipt; its algorithm names, key and signature stay plain text until verify_receipt decodes
 * them. No state is kept between calls, and each failure comes back as a Result.
 */
#include "crypto/receipt.h"

#include <algorithm>

#include "base/base64.h"
#include "crypto/hash.h"
#include "crypto/jcs.h"
#include "crypto/random.h"

namespace kibo::crypto {

std::string ReceiptError::message() const {
  switch (kind) {
    case Kind::Canonicalization: return "receipt canonicalization failed: " + detail;
    case Kind::KeyMaterial: return "receipt key material is malformed: " + detail;
    case Kind::SignatureMalformed: return "receipt signature is malformed: " + detail;
    case Kind::VerificationFailed: return "receipt signature verification failed";
  }
  // Reached only if kind holds a value outside its enumerators; the switch has no default, so
  // compilers can warn about an unhandled new kind.
  return "unknown receipt error";
}

Result<SigningKey, ReceiptError> SigningKey::from_seed(const Ed25519Seed& seed) {
  auto pair = Ed25519KeyPair::from_seed(seed);
  if (!pair) return err(ReceiptError{ReceiptError::Kind::KeyMaterial, pair.error().message()});
  return SigningKey(std::move(pair).value());
}

// Returns the seed, not a SigningKey: the caller keeps the seed and passes it to
// SigningKey::from_seed to sign. The random bytes are written straight into the seed's own
// storage, without an intermediate buffer.
Result<Ed25519Seed, ReceiptError> generate_signing_key() {
  Ed25519Seed seed;
  auto filled = fill_random(seed.mutable_view());
  if (!filled) return err(ReceiptError{ReceiptError::Kind::KeyMaterial, filled.error().message()});
  return seed;
}

std::string public_key_b64(const SigningKey& key) {
  return base64::encode(base64::ByteView(key.pair().public_key()));
}

// Only the canonical text of the payload is signed; alg, crv and kid are added afterwards and are
// not part of the signed bytes. Any change to what jcs_canonicalize emits would make existing
// receipts fail verification.
Result<SignedReceipt, ReceiptError> sign_receipt(const SigningKey& key, const json::Value& payload) {
  auto canonical = jcs_canonicalize(payload);
  if (!canonical) {
    return err(ReceiptError{ReceiptError::Kind::Canonicalization, canonical.error().message()});
  }
  auto signature = key.pair().sign(as_bytes(*canonical));
  if (!signature) {
    return err(ReceiptError{ReceiptError::Kind::KeyMaterial, signature.error().message()});
  }
  SignedReceipt receipt;
  receipt.payload = payload;
  receipt.sig.alg = "EdDSA";
  receipt.sig.crv = "Ed25519";
  // The two encodings differ: kid is padded standard base64, value is unpadded URL-safe base64.
  // verify_receipt decodes each with the matching function, so both sides must change together.
  receipt.sig.kid = public_key_b64(key);
  receipt.sig.value = base64::encode_url(base64::ByteView(*signature));
  return receipt;
}

Result<void, ReceiptError> verify_receipt(const SignedReceipt& receipt) {
  const ReceiptSignature& sig = receipt.sig;
  if (sig.alg != "EdDSA" || sig.crv != "Ed25519") {
    return err(ReceiptError{ReceiptError::Kind::SignatureMalformed,
                            "unsupported alg/crv: " + sig.alg + "/" + sig.crv});
  }
  auto kid = base64::decode(sig.kid);
  if (!kid) return err(ReceiptError{ReceiptError::Kind::KeyMaterial, kid.error()});
  // The length must be settled before the copy below, which writes into a fixed 32-byte array and
  // has no bound of its own.
  if (kid->size() != 32) {
    return err(ReceiptError{ReceiptError::Kind::KeyMaterial,
                            "expected 32 pubkey bytes, found " + std::to_string(kid->size())});
  }
  Ed25519PublicKey public_key{};
  std::copy(kid->begin(), kid->end(), public_key.begin());
  // Checking the key on its own lets an unusable one be reported as KeyMaterial instead of as a
  // failed verification.
  auto point = ed25519_check_public_key(public_key);
  if (!point) {
    return err(ReceiptError{ReceiptError::Kind::KeyMaterial, "signature error: " + point.error()});
  }
  auto value = base64::decode_url(sig.value);
  if (!value) return err(ReceiptError{ReceiptError::Kind::SignatureMalformed, value.error()});
  // Guards the copy into the fixed signature array in the same way: 64 bytes take 86 unpadded
  // characters, 21 groups of four plus two.
  if (value->size() != 64) {
    return err(ReceiptError{ReceiptError::Kind::SignatureMalformed, "signature is not 64 bytes"});
  }
  Ed25519Signature signature{};
  std::copy(value->begin(), value->end(), signature.begin());
  // The text is rebuilt from the payload, so a receipt that was re-indented or had its keys
  // reordered still yields the signed bytes.
  auto canonical = jcs_canonicalize(receipt.payload);
  if (!canonical) {
    return err(ReceiptError{ReceiptError::Kind::Canonicalization, canonical.error().message()});
  }
  if (!ed25519_verify(public_key, as_bytes(*canonical), signature)) {
    return err(ReceiptError{ReceiptError::Kind::VerificationFailed, ""});
  }
  return {};
}

namespace {

// Finds each named member once; refuses duplicates and missing ones in declared order.
template <size_t N>
Result<std::array<const json::Value*, N>, std::string> take_members(
    const json::Object& object, const std::array<std::string_view, N>& names) {
  // The pointers refer into the object, which must outlive them. Null marks a name not seen yet.
  // Duplicates are caught during the scan and missing names after it, so an object with two sig
  // members and no payload reports the duplicate.
  std::array<const json::Value*, N> found{};
  for (const auto& [key, value] : object) {
    for (size_t i = 0; i < N; ++i) {
      if (key == names[i]) {
        if (found[i] != nullptr) return err("duplicate field `" + key + "`");
        found[i] = &value;
      }
    }
  }
  for (size_t i = 0; i < N; ++i) {
    if (found[i] == nullptr) return err("missing field `" + std::string(names[i]) + "`");
  }
  return found;
}

Result<ReceiptSignature, std::string> signature_from_value(const json::Value& value) {
  if (!value.is_object()) return err(json::invalid_type(value, "struct ReceiptSignature"));
  // The order of these names must match the field order of ReceiptSignature, because the texts are
  // passed to it by position below.
  auto members = take_members<4>(value.as_object(), {"alg", "crv", "kid", "value"});
  if (!members) return err(std::move(members).error());
  std::array<std::string, 4> texts;
  for (size_t i = 0; i < 4; ++i) {
    const json::Value* m = (*members)[i];
    if (!m->is_string()) return err(json::invalid_type(*m, "a string"));
    texts[i] = m->as_string();
  }
  return ReceiptSignature{texts[0], texts[1], texts[2], texts[3]};
}

}  // namespace

Result<SignedReceipt, std::string> signed_receipt_from_value(const json::Value& value) {
  if (!value.is_object()) return err(json::invalid_type(value, "struct SignedReceipt"));
  auto members = take_members<2>(value.as_object(), {"payload", "sig"});
  if (!members) return err(std::move(members).error());
  auto sig = signature_from_value(*(*members)[1]);
  if (!sig) return err(std::move(sig).error());
  // The payload may be any JSON value and is not inspected here. It is copied out, so the receipt
  // does not depend on the input value.
  return SignedReceipt{*(*members)[0], std::move(sig).value()};
}

Result<SignedReceipt, json::ParseError> read_signed_receipt(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return err(std::move(value).error());
  auto receipt = signed_receipt_from_value(*value);
  if (!receipt) {
    // A field error is about the document as a whole: report it at its end, as a reader
    // that stops there would.
    json::Cursor cursor(text);
    // The text has already parsed, so the outcome is ignored; the call serves to move the cursor
    // that gives the error its position.
    auto skipped = cursor.skip_value();
    (void)skipped;
    return err(cursor.error(std::move(receipt).error()));
  }
  return std::move(receipt).value();
}

json::Value signed_receipt_to_value(const SignedReceipt& receipt) {
  json::Object sig{{"alg", receipt.sig.alg},
                   {"crv", receipt.sig.crv},
                   {"kid", receipt.sig.kid},
                   {"value", receipt.sig.value}};
  // Sorting works on a copy, leaving the caller's receipt as it was. The signature still holds,
  // since canonicalization sorts members itself.
  json::Value payload = receipt.payload;
  if (payload.is_object()) payload.as_object().sort_keys_recursive();
  json::Object out;
  out.push_back("payload", std::move(payload));
  out.push_back("sig", std::move(sig));
  return out;
}

std::string write_signed_receipt_pretty(const SignedReceipt& receipt) {
  json::WriteOptions options;
  options.pretty = true;
  // Both declared orders, payload and sig as well as alg, crv, kid and value, are already
  // alphabetical, so sorting keeps them.
  options.sort_keys = true;
  return json::write(signed_receipt_to_value(receipt), options);
}

std::string write_signed_receipt_compact(const SignedReceipt& receipt) {
  json::WriteOptions options;
  options.sort_keys = true;
  return json::write(signed_receipt_to_value(receipt), options);
}

}  // namespace kibo::crypto
