// What the owner's native requests use of the device link and of the Google Drive lane, as two
// small interfaces those modules implement: accepted links, the link QR code, unlinking, the
// pairs that need attention, this Mac's identity; the lane's status, the start of a Google
// sign-in and disconnecting.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/repository_authority/link_checks.h"
#include "runner/cli/config.h"
#include "runner/link/mac_link_pairs.h"  // AttentionPair

namespace kibo::runner {

// An opened iCloud device-link store; what it holds belongs to the device link.
class OwnerLinkStore {
 public:
  virtual ~OwnerLinkStore() = default;
};

// The device link as the owner's requests reach it.
class OwnerLinkServices {
 public:
  virtual ~OwnerLinkServices() = default;
  // This Mac's accepted links: the iCloud store's read afresh and the Google Drive pairs the
  // link pass cached, or why they cannot be read.
  virtual Result<std::vector<core::AcceptedPair>> load_accepted_links() const = 0;
  // The link stores (the iCloud one, and Google Drive's while connected); an error when iCloud
  // Drive is not ready on this Mac.
  virtual Result<std::shared_ptr<OwnerLinkStore>> open_icloud_device_store() const = 0;
  // This Mac as shown to the phone.
  virtual MacInfo this_mac_info() const = 0;
  // Publishes this Mac's card and writes `link-qr.png`; the tool result {content, isError}.
  virtual json::Value link_qr(const OwnerLinkStore* store, const MacInfo& mac) const = 0;
  // Revokes the pair's link for the reason; the revoked pair generation.
  virtual Result<uint64_t> unlink_pair(const OwnerLinkStore& store, std::string_view pair_id,
                                       std::string_view reason) const = 0;
  // The pairs whose link needs the owner's attention.
  virtual Result<std::vector<AttentionPair>> list_attention_pairs(
      const OwnerLinkStore& store) const = 0;
  // Loads this Mac's link identity, creating it when none exists.
  virtual Status load_or_create_mac_identity() const = 0;
};

// The program's Google Drive lane as the owner's requests reach it.
class DriveLaneServices {
 public:
  virtual ~DriveLaneServices() = default;
  // The lane's snapshot as a JSON object ("authorizing" while a sign-in is pending).
  virtual Result<json::Value> lane_status() const = 0;
  // Starts a Google sign-in (`google_drive_connect`): {state, auth_url, expires_in_secs,
  // google_drive}, or the failure text. A sign-in still pending is cancelled.
  virtual Result<json::Value> begin_google_sign_in(const json::Object& payload) = 0;
  // Forgets the Google account (`google_drive_disconnect`): cancels a pending sign-in, drops
  // the session, removes the refresh token and saves a fresh lane file.
  virtual Status disconnect() = 0;
};

// The services the owner's native requests use; neither member may be null. The constructor
// takes both, so neither can be left out: the program builds both, a test its own doubles.
struct OwnerServices {
  OwnerServices(std::shared_ptr<const OwnerLinkServices> link,
                std::shared_ptr<DriveLaneServices> drive)
      : link(std::move(link)), drive(std::move(drive)) {}
  std::shared_ptr<const OwnerLinkServices> link;
  std::shared_ptr<DriveLaneServices> drive;
};

}  // namespace kibo::runner
