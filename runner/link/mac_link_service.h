// The link service of this Mac: the link-store lock that serializes passes between processes,
// the pass over every link store, the accepted and attention lists status and the owner app
// read, the Google Drive lane's cache of them, and the body of the "kibo-mcp-link" thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "link/drive_app_data.h"
#include "link/pairing_health_inbound.h"
#include "platform/context.h"
#include "runner/cli/config.h"
#include "runner/link/mac_link.h"
#include "runner/link/mac_link_pairs.h"

namespace kibo::runner {

inline constexpr std::string_view kLinkStoreLockFile = "link-store.lock";
inline constexpr std::string_view kMacLinkTarget = "kibo_mcp::mac_link";

inline constexpr std::string_view kAttentionNotActivated =
    "Link sent to this Mac has not finished activating yet. If it stays here, unlink and scan "
    "Add Mac again.";
inline constexpr std::string_view kAttentionEarlierKeys =
    "Earlier pairing keys on this Mac block this newer link generation. Unlink here (or tap "
    "Remove this Mac on your iPhone or iPad), then scan Add Mac again.";
inline constexpr std::string_view kLinkServiceIcloudNotReady =
    "iCloud Drive isn't ready for Vorn on this Mac. Sign in to iCloud with the same Apple "
    "Account as your iPhone, turn on iCloud Drive, open Vorn on the iPhone once, then try again.";

// The held link-store lock: released when this object (its open file) goes.
class LinkStoreLock {
 public:
  explicit LinkStoreLock(int fd) : fd_(fd) {}
  LinkStoreLock(LinkStoreLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LinkStoreLock& operator=(LinkStoreLock&&) = delete;
  LinkStoreLock(const LinkStoreLock&) = delete;
  ~LinkStoreLock();

 private:
  int fd_ = -1;
};

// Busy: another open file holds the lock.
struct LinkStoreBusy {};
using LinkStoreLockOutcome = std::variant<LinkStoreLock, LinkStoreBusy>;

// Creates the configuration folder, opens link-store.lock and locks it without waiting;
// "config dir: {}" or "link store lock: {}" on failure.
Result<LinkStoreLockOutcome> lock_link_store(const std::filesystem::path& config_dir);

// The result of a pass: the merged report, or skipped when the lock was busy.
struct PassSkipped {};
using PassOutcome = std::variant<link::InboundReport, PassSkipped>;

// The live provider probe of the reporting pass, built over the pass's key store and
// configuration folder. The program's lives with the provider health checks of the status
// report (`program_reporting_probe`), which this library may not reach.
using ReportingProbe = std::function<link::HealthProbe(const LinkServiceContext& context)>;

class LinkSightings;

// The quiet pass (health probes answered by probe_pass_stub) and the reporting pass (the
// live probe; a caller that hands in none gets the quiet pass's answers). A pass notes what it
// saw of the Links in `sightings` when given one.
Result<PassOutcome> link_service_pass(const LinkServiceContext& context,
                                      LinkSightings* sightings = nullptr);
Result<PassOutcome> link_service_pass_reporting(const LinkServiceContext& context,
                                                const ReportingProbe& probe = {},
                                                LinkSightings* sightings = nullptr);
// Both variants: lock, identity, then every store's scan and inbound pass, merged.
Result<PassOutcome> run_link_service_pass(const LinkServiceContext& context,
                                          const link::HealthProbe& probe,
                                          LinkSightings* sightings = nullptr);

// The accepted pair ids of every link store, ascending, once each.
std::vector<std::string> list_accepted_links(const LinkServiceContext& context);
// The verified links of the iCloud store alone (verified_links_known), ascending by pair id;
// empty before this Mac has an identity; the reason when they cannot be known (this Mac's
// identity or keys unreadable, the store's listing or a pair's record failing). What `status`
// counts and what the owner state lists as paired devices.
Result<std::vector<link::VerifiedPair>> list_icloud_verified_links(
    const LinkServiceContext& context);
// The pair ids of list_icloud_verified_links.
Result<std::vector<std::string>> list_icloud_accepted_links(const LinkServiceContext& context);
// The accepted links of every link store that a store validates and this Mac's durable state,
// identity and key material agree with (verified_links_of), by pair id; empty before this Mac
// has an identity, an error when it cannot be read.
Result<std::vector<link::VerifiedPair>> list_verified_links(const LinkServiceContext& context);
// Each accepted pair id with the highest LinkAck generation any store holds (0 for none).
std::vector<std::pair<std::string, uint64_t>> accepted_pair_ids(const LinkServiceContext& context);

// The Links of every store that need the owner's attention, by pair id; a Keychain failure
// is returned.
Result<std::vector<AttentionPair>> list_attention_pairs(const LinkServiceContext& context);
// One store's share of list_attention_pairs.
Status collect_attention_pairs(const link::DeviceLinkKeyStore& keys, const link::LinkStore& store,
                               const link::MacLinkIdentity& identity,
                               std::vector<AttentionPair>& out);

// The error class of a pass whose listing of the Drive store failed.
inline constexpr std::string_view kDriveUnreachableClass = "drive_unreachable";

// Rewrites the Drive lane's cache of accepted and attention pairs when it changed and the
// lane's session is still the store's. A failing read (the listing, a pair's acknowledgement,
// its keys) is returned and leaves the cache as the last successful refresh wrote it.
Status refresh_accepted_pairs(const LinkServiceContext& context, std::string_view label,
                              const link::LinkStore& drive_store);

// What a link pass saw of the pairs' Links: the courier each Link names (none when it does not
// parse) and the stores holding one, as pair_link_courier reads them; a pair missing here had
// no Link in any store.
struct LinkSighting {
  std::optional<link::LinkCourier> named;
  LinkLocation location = LinkLocation::Nowhere;
  bool operator==(const LinkSighting&) const = default;
};
struct LinkPassSightings {
  std::string seen_at;  // the clock's time when the pass read the stores (RFC 3339)
  std::map<std::string, LinkSighting> links;
};
// The sightings of the last pass noted here whose stores all listed their Links; none before
// the first. The link thread notes each of its passes; readers that run on every cycle (the
// doctor's cadence) take them instead of reading every Link from Drive again. Start-up makes
// one and hands it to both.
class LinkSightings {
 public:
  void note(LinkPassSightings seen);
  std::optional<LinkPassSightings> last() const;

 private:
  mutable std::mutex mu_;
  std::optional<LinkPassSightings> last_;  // guarded by mu_
};
// Where the pair's Link stood at the sighting: its entry, or no Link at all.
LinkSighting sighting_of(const LinkPassSightings& sightings, std::string_view pair_id);

// The state the link thread keeps between cycles.
class LinkServiceThread {
 public:
  LinkServiceThread(platform::Context context, DriveLaneAccess drive,
                    std::shared_ptr<LinkSightings> sightings, ReportingProbe probe = {})
      : context_(std::move(context)), drive_(std::move(drive)), sightings_(std::move(sightings)),
        probe_(std::move(probe)) {}

  // One cycle without the sleep: context, card (once), pass, log.
  void cycle();
  // Reads this Mac's info once, then cycles every 3 seconds until the process ends.
  [[noreturn]] void run(time::Sleeper& sleeper);

  bool card_published() const { return card_published_; }
  // Whether the last cycle ran a reporting pass.
  bool last_pass_reporting() const { return last_reporting_; }

 private:
  platform::Context context_;
  DriveLaneAccess drive_;
  std::shared_ptr<LinkSightings> sightings_;
  ReportingProbe probe_;
  std::optional<MacInfo> info_;
  bool card_published_ = false;
  std::optional<int64_t> last_reporting_nanos_;
  bool last_reporting_ = false;
  // The error lines of the last pass: a record that stays bad is logged when it first fails
  // (or fails differently), not every 3 seconds.
  std::set<std::string> logged_errors_;
};

// The body of the "kibo-mcp-link" thread over the start-up context; each pass is noted in
// `sightings`.
void run_link_service(const platform::Context& context, DriveLaneAccess drive,
                      std::shared_ptr<LinkSightings> sightings, ReportingProbe probe = {});

}  // namespace kibo::runner
