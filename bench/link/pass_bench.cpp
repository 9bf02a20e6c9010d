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
#include "bench/link/phones.h"
#include "link/icloud_record_store.h"
#include "link/pairing_health_inbound.h"
#include "platform/secret_store.h"

namespace {

using namespace kibo;
using namespace kibo::link;
using Clock = std::chrono::steady_clock;
using bench::add_phone;
using bench::bench_context;
using bench::fail;
using bench::seed_of;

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
