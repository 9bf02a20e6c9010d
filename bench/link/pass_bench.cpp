// One inbound link pass over a folder store of N accepted pairs (cards, Links, acks as record
// files; lineage, keys and manifests in the file-backed secret store), the steady state of the
// link service: every Link is read and verified once and found accepted.
//   bench_link_pass <root> <pairs> <reps>   prints the mean time of one pass and per pair
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/process.h"
#include "base/time.h"
#include "link/icloud_record_store.h"
#include "link/pairing_health_inbound.h"
#include "platform/secret_store.h"

namespace {

using namespace kibo;
using namespace kibo::link;
using Clock = std::chrono::steady_clock;

platform::Context bench_context(const std::filesystem::path& root) {
  platform::Context context;
  context.environment = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  context.clock = std::make_shared<time::SystemClock>();
  context.processes = std::make_shared<process::SystemProcessRunner>(std::vector<std::string>{});
  context.secret_store = std::make_shared<platform::FileSecretStore>(root / "secrets",
                                                                     platform::current_program_path());
  return context;
}

SecretKey32 seed_of(uint32_t n, uint8_t salt) {
  SecretKey32 k;
  for (size_t i = 0; i < 32; ++i) k.data()[i] = static_cast<uint8_t>((n >> (8 * (i % 4))) + salt + i);
  return k;
}

void fail(const std::string& what) {
  std::fprintf(stderr, "bench_link_pass: %s\n", what.c_str());
  std::exit(1);
}

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One phone's card and Link to the Mac, written as the phone would.
void add_phone(const LinkStore& store, const MacLinkIdentity& mac, uint32_t n) {
  auto key = crypto::Ed25519KeyPair::from_seed(seed_of(n, 7));
  if (!key) fail("phone key");
  const Key32 pub = key->public_key();
  DeviceCard card;
  card.device_id = device_id_for(pub);
  card.kind = DeviceKind::Phone;
  card.name = "Phone " + std::to_string(n);
  card.model = "iPhone15,2";
  card.sign_pub = pub;
  card.kem_pub = pub;
  card.app_version = "2.3.0";
  card.offered_capabilities = {"provider_keys"};
  card.created_at = card.updated_at = "2026-12-01T08:00:00+00:00";
  if (!sign_device_card(card, *key)) fail("card signature");
  if (!store.write(RecordKind::Devices, card.device_id, 0, write_device_card(card))) fail("card write");

  Link l;
  l.phone_id = card.device_id;
  l.mac_id = mac.device_id();
  l.pair_id = derive_pair_id(l.phone_id, l.mac_id);
  l.generation = 1;
  l.grant_providers = {"openai"};
  l.grant_capabilities = {"t8", "mission_run"};
  l.created_at = "2026-12-01T08:01:00+00:00";
  auto sealed = seal_root(seed_of(n, 99), mac.kem_pub,
                          SealContext{l.pair_id, l.phone_id, l.mac_id, l.generation,
                                      l.grant_providers, l.grant_capabilities});
  if (!sealed) fail("seal");
  l.sealed_ct = sealed->ciphertext;
  l.sealed_epk = sealed->ephemeral_pub;
  l.sealed_nonce = sealed->nonce;
  auto sig = key->sign(bytes_of(link_signing_payload(l)));
  if (!sig) fail("link signature");
  l.sig.assign(sig->begin(), sig->end());
  if (!store.write(RecordKind::Links, l.pair_id, 1, write_link(l))) fail("link write");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_link_pass <root> <pairs> <reps>\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const long pairs = std::atol(argv[2]);
  const long reps = std::atol(argv[3]);
  const platform::Context context = bench_context(root);
  IcloudRecordStore store(root / "VornDevices", context);
  KeychainKeyStore keys(context);
  auto mac = identity_from_seeds(seed_of(1, 1), seed_of(1, 2));
  if (!mac) fail("mac identity");
  for (long n = 0; n < pairs; ++n) add_phone(store, *mac, static_cast<uint32_t>(n));

  const HealthProbe probe = probe_pass_stub();
  const auto one_pass = [&] {
    PairGenerations generations = scan_store_generations(store);
    return process_inbound_records(InboundPass{store, LinkCourier::Icloud, generations, *mac, keys,
                                               root / "config", probe, *context.clock, nullptr});
  };
  const InboundReport first = one_pass();  // accepts every pair
  if (!first.errors.empty() || first.acknowledged_links.size() != static_cast<size_t>(pairs)) {
    fail("the first pass did not accept every pair: " +
         (first.errors.empty() ? std::string("(no error)") : first.errors.front()));
  }
  double total = 0;
  for (long r = 0; r < reps; ++r) {
    const auto start = Clock::now();
    const InboundReport report = one_pass();
    total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (report.links_unchanged != static_cast<uint32_t>(pairs)) fail("a pass changed something");
  }
  const double mean = total / static_cast<double>(reps);
  std::printf("pass over %ld accepted pairs: %.2f ms (%.1f us per pair)\n", pairs, mean,
              1000.0 * mean / static_cast<double>(pairs));
  return 0;
}
