// The records of the link benchmarks: a context over a file-backed secret store, and phones
// whose cards and Links to the Mac are written as the phone writes them.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/process.h"
#include "base/time.h"
#include "crypto/ed25519.h"
#include "link/pairing_health.h"
#include "link/records.h"
#include "platform/secret_store.h"

namespace kibo::bench {

using namespace kibo::link;

// Secrets go to files under the given root, so the keys of a run stay with its records, and the
// environment lookup finds nothing.
inline platform::Context bench_context(const std::filesystem::path& root) {
  platform::Context context;
  context.environment = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  context.clock = std::make_shared<time::SystemClock>();
  context.processes = std::make_shared<process::SystemProcessRunner>(std::vector<std::string>{});
  context.secret_store = std::make_shared<platform::FileSecretStore>(root / "secrets",
                                                                     platform::current_program_path());
  return context;
}

// Byte i is byte i % 4 of n, plus the salt, plus i, cut to 8 bits. For n = 1 and salt 7 the first
// five bytes are 8, 8, 9, 10 and 12. The result depends on nothing else, so a rerun gets the same
// identities, and the salt separates the seeds made for one n.
inline SecretKey32 seed_of(uint32_t n, uint8_t salt) {
  SecretKey32 k;
  for (size_t i = 0; i < 32; ++i) k.data()[i] = static_cast<uint8_t>((n >> (8 * (i % 4))) + salt + i);
  return k;
}

// Being noreturn, it lets callers use a result right after checking it.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// A view, not a copy: the string must outlive its use.
inline std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One phone's card and Link to the Mac, written as the phone would.
inline void add_phone(const LinkStore& store, const MacLinkIdentity& mac, uint32_t n) {
  auto key = crypto::Ed25519KeyPair::from_seed(seed_of(n, 7));
  if (!key) fail("phone key");
  const Key32 pub = key->public_key();
  DeviceCard card;
  // The id comes from the public key, so the same n names the same device on every run.
  card.device_id = device_id_for(pub);
  card.kind = DeviceKind::Phone;
  card.name = "Phone " + std::to_string(n);
  card.model = "iPhone15,2";
  card.sign_pub = pub;
  card.kem_pub = pub;
  card.app_version = "2.3.0";
  card.offered_capabilities = {"provider_keys"};
  card.created_at = card.updated_at = "2026-12-01T08:00:00+00:00";
  // Signed only once every field above is filled in.
  if (!sign_device_card(card, *key)) fail("card signature");
  if (!store.write(RecordKind::Devices, card.device_id, 0, write_device_card(card))) fail("card write");

  Link l;
  l.phone_id = card.device_id;
  l.mac_id = mac.device_id();
  // The arguments are in phone, Mac order.
  l.pair_id = derive_pair_id(l.phone_id, l.mac_id);
  l.generation = 1;
  l.grant_providers = {"openai"};
  l.grant_capabilities = {"t8", "mission_run"};
  l.created_at = "2026-12-01T08:01:00+00:00";
  // The root secret is sealed to the Mac's public key. The context repeats the Link's ids,
  // generation and grants, so these must be set before this call and left unchanged after it.
  auto sealed = seal_root(seed_of(n, 99), mac.kem_pub,
                          SealContext{l.pair_id, l.phone_id, l.mac_id, l.generation,
                                      l.grant_providers, l.grant_capabilities});
  if (!sealed) fail("seal");
  l.sealed_ct = sealed->ciphertext;
  l.sealed_epk = sealed->ephemeral_pub;
  l.sealed_nonce = sealed->nonce;
  // The signature comes after the sealed fields are stored, because the payload is built from the
  // Link as it stands here.
  auto sig = key->sign(bytes_of(link_signing_payload(l)));
  if (!sig) fail("link signature");
  l.sig.assign(sig->begin(), sig->end());
  // The 1 equals the Link's generation; the card above is written with 0.
  if (!store.write(RecordKind::Links, l.pair_id, 1, write_link(l))) fail("link write");
}

}  // namespace kibo::bench
