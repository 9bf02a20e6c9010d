// The link service pass over the Google Drive app-data store, idle: N accepted pairs, nothing
// new from the phone. Every Drive call of the in-memory folder waits a round trip. It runs the
// pass in the two shapes of the link service: the whole pass under link-store.lock reading
// Drive as it goes, and the pass snapshot (one changes poll and the downloads, taken before the
// lock) with the lock held only while the records are read and written. For each it prints the
// Drive requests of one idle pass, the time the lock is held and the lock's busy share at the
// link thread's cadence (a pass every 3 s after the previous one ends).
//   bench_link_drive_pass <root> <pairs> <passes> <round trip ms>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench/link/phones.h"
#include "link/drive_app_data_store.h"
#include "link/pairing_health_inbound.h"
#include "tests/support/memory_drive.h"

namespace {

using namespace kibo;
using namespace kibo::link;
using bench::add_phone;
using bench::bench_context;
using bench::fail;
using bench::seed_of;
using Clock = std::chrono::steady_clock;

// The in-memory folder behind a network: each call waits one round trip and is counted.
class DistantDrive final : public DriveAppDataApi {
 public:
  DistantDrive(std::shared_ptr<DriveAppDataApi> inner, std::chrono::milliseconds rtt)
      : inner_(std::move(inner)), rtt_(rtt) {}
  uint64_t requests() const { return requests_; }

  Result<DriveFileList, DriveError> list_app_data_files(const std::optional<std::string>& q,
                                                        uint32_t n,
                                                        const std::optional<std::string>& t) override {
    travel();
    return inner_->list_app_data_files(q, n, t);
  }
  Result<std::string, DriveError> start_page_token() override {
    travel();
    return inner_->start_page_token();
  }
  Result<DriveChangePage, DriveError> list_app_data_changes(const std::string& t, uint32_t n) override {
    travel();
    return inner_->list_app_data_changes(t, n);
  }
  Result<std::string, DriveError> download_app_data_file(const std::string& id,
                                                         std::optional<uint64_t> max) override {
    travel();
    return inner_->download_app_data_file(id, max);
  }
  Result<DriveFile, DriveError> upload_app_data_file(const std::string& name,
                                                     const std::map<std::string, std::string>& p,
                                                     const std::string& content) override {
    travel();
    return inner_->upload_app_data_file(name, p, content);
  }
  Result<void, DriveError> delete_app_data_file(const std::string& id) override {
    travel();
    return inner_->delete_app_data_file(id);
  }
  Result<bool, DriveError> refresh_drive_access_token() override {
    travel();
    return inner_->refresh_drive_access_token();
  }

 private:
  void travel() {
    ++requests_;
    std::this_thread::sleep_for(rtt_);
  }
  std::shared_ptr<DriveAppDataApi> inner_;
  std::chrono::milliseconds rtt_;
  std::atomic<uint64_t> requests_{0};
};

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: bench_link_drive_pass <root> <pairs> <passes> <round trip ms>\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const long pairs = std::atol(argv[2]);
  const long passes = std::atol(argv[3]);
  const auto rtt = std::chrono::milliseconds(std::atol(argv[4]));
  const platform::Context context = bench_context(root);
  KeychainKeyStore keys(context);
  auto mac = identity_from_seeds(seed_of(1, 1), seed_of(1, 2));
  if (!mac) fail("mac identity");

  auto drive = std::make_shared<DistantDrive>(std::make_shared<test::MemoryDriveClient>(), rtt);
  auto store = drive_app_data_store(drive, DriveRetryPolicy{});
  for (long n = 0; n < pairs; ++n) add_phone(*store, *mac, static_cast<uint32_t>(n));

  const HealthProbe probe = probe_pass_stub();
  const auto pass_over = [&](const LinkStore& over) {
    PairGenerations generations = scan_store_generations(over);
    return process_inbound_records(InboundPass{over, LinkCourier::GoogleDrive, generations, *mac,
                                               keys, root / "config", probe, *context.clock,
                                               nullptr});
  };
  const InboundReport first = pass_over(*store);  // accepts every pair
  if (!first.errors.empty() || first.acknowledged_links.size() != static_cast<size_t>(pairs)) {
    fail("the first pass did not accept every pair: " +
         (first.errors.empty() ? std::string("(no error)") : first.errors.front()));
  }

  std::printf("%ld accepted pairs, Drive round trip %lld ms, %ld idle passes each\n", pairs,
              static_cast<long long>(rtt.count()), passes);
  for (const bool snapshot : {false, true}) {
    if (snapshot) (void)store->pass_snapshot();  // the first snapshot downloads everything once
    const uint64_t before = drive->requests();
    double held = 0;
    double whole = 0;
    for (long r = 0; r < passes; ++r) {
      const auto start = Clock::now();
      std::shared_ptr<const LinkStore> view = snapshot ? store->pass_snapshot() : nullptr;
      const auto locked = Clock::now();
      const InboundReport report = pass_over(view ? *view : *store);
      const auto end = Clock::now();
      if (!report.errors.empty()) fail("an idle pass failed: " + report.errors.front());
      if (report.links_unchanged != static_cast<uint32_t>(pairs)) fail("an idle pass changed something");
      held += millis(end - locked);
      whole += millis(end - start);
    }
    const double n = static_cast<double>(passes);
    const double requests = static_cast<double>(drive->requests() - before) / n;
    const double cycle = 3000.0 + whole / n;
    std::printf(
        "%-34s %6.1f requests/pass  %6.0f requests/min  lock held %7.1f ms/pass  busy share %5.1f%%\n",
        snapshot ? "snapshot before the lock:" : "whole pass under the lock:", requests,
        requests * 60000.0 / cycle, held / n, 100.0 * (held / n) / cycle);
  }
  return 0;
}
