// Checking a signed receipt with OpenSSL's command line rather than our own verifier: the
// receipt's canonical payload, its key as a DER public key and its signature, handed to
// `openssl pkeyutl -verify`.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "crypto/jcs.h"
#include "crypto/receipt.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace kibo::test {

// True when openssl accepts the receipt's signature over the canonical text of its payload.
inline bool openssl_verifies(const crypto::SignedReceipt& receipt) {
  auto canonical = crypto::jcs_canonicalize(receipt.payload);
  auto pub = base64::decode(receipt.sig.kid);
  auto sig = base64::decode_url(receipt.sig.value);
  if (!canonical.ok() || !pub.ok() || !sig.ok()) return false;
  TempDir dir("kibo-receipt-check");
  // The fixed SubjectPublicKeyInfo prefix of an Ed25519 key, then the 32 key bytes.
  std::string der("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
  der.append(pub->begin(), pub->end());
  const std::string p = dir.path().string();
  write_file(dir.path() / "pub.der", der);
  write_file(dir.path() / "msg", *canonical);
  write_file(dir.path() / "sig", std::string(sig->begin(), sig->end()));
  const std::string command = "openssl pkeyutl -verify -rawin -pubin -keyform DER -inkey '" + p +
                              "/pub.der' -in '" + p + "/msg' -sigfile '" + p +
                              "/sig' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace kibo::test
