// What the owner's native requests use of the device link and of the Google Drive lane, as two
// small interfaces those modules implement: accepted links, the link QR code, unlinking, the
// pairs that need attention, this Mac's identity; the lane's status, settings, secrets, state
// file, pending sign-in and callback worker. A module that is not there is a null pointer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
  // This Mac's currently accepted links, read afresh, or why they cannot be read.
  virtual Result<std::vector<core::AcceptedPair>> load_accepted_links() const = 0;
  // The iCloud device-link store; an error when iCloud Drive is not ready on this Mac.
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

// The lane's OAuth settings as the sign-in start reads them.
struct DriveSignInSettings {
  std::string client_id;
  std::string auth_url;  // the authorization endpoint
  // The built-in endpoint of Google's account sign-in: a browser is opened only for its origin.
  std::string default_auth_url;
  std::string token_url;
  std::string scope;
  std::chrono::seconds window{300};  // how long a sign-in may take
};

// A sign-in waiting for Google's callback: its session, its URL and the flag that makes its
// callback worker give up.
struct PendingSignIn {
  std::string session_id;
  std::string auth_url;
  std::shared_ptr<std::atomic<bool>> cancel;
};

// The one slot of pending sign-ins a lane holds: installing a new one cancels the one before,
// so only the newest callback worker can finish.
class PendingSignInSlot {
 public:
  // Installs `next`; the earlier sign-in, if any, has its cancel flag set and is dropped.
  void replace(PendingSignIn next);
  // Cancels and drops the pending sign-in, if any.
  void cancel();
  // The pending sign-in, if any.
  std::optional<PendingSignIn> current() const;
  // Drops the sign-in of that session when it is still the pending one (its worker ended).
  void finish(std::string_view session_id);

 private:
  mutable std::mutex mu_;
  std::optional<PendingSignIn> pending_;
};

// What the callback worker of one sign-in is handed. It owns the listener.
struct OAuthCallbackJob {
  int listener_fd = -1;  // a non-blocking TCP listener on 127.0.0.1
  DriveSignInSettings settings;
  std::string redirect_uri;
  std::string code_verifier;
  std::string state;
  std::string session_id;
  std::shared_ptr<std::atomic<bool>> cancel;
};

// The process-wide Google Drive lane as the owner's requests reach it.
class DriveLaneServices {
 public:
  virtual ~DriveLaneServices() = default;
  // The lane's snapshot as a JSON object ("authorizing" while a sign-in is pending).
  virtual Result<json::Value> lane_status() const = 0;
  virtual DriveSignInSettings oauth_settings() const = 0;
  // Stores the OAuth client secret in the Keychain.
  virtual Status save_client_secret(std::string_view secret) = 0;
  // Removes the Google refresh token from the Keychain.
  virtual Status delete_refresh_token() = 0;
  // Writes a fresh, not connected `google-drive-lane.json`.
  virtual Status write_fresh_lane_state() = 0;
  // The lane's slot of pending sign-ins.
  virtual PendingSignInSlot& sign_in_slot() = 0;
  // Forgets the lane's cached session.
  virtual void clear_cached_session() = 0;
  // The body of the thread "kibo-google-oauth": serves the callback, exchanges the code, and
  // gives up when the job's cancel flag is set or the window ends. Closes the listener.
  virtual void oauth_callback_worker(OAuthCallbackJob job) = 0;
};

// The services the owner's native requests use; a null member is a module not built yet.
struct OwnerServices {
  std::shared_ptr<const OwnerLinkServices> link;
  std::shared_ptr<DriveLaneServices> drive;
};

}  // namespace kibo::runner
