// The requests of Vorn Controls: the five that concern this Mac's device links and its Google
// account (link QR code, unlink, Google sign-in start, Drive status, disconnect), served here,
// and the owner's repository methods, passed on, with `state` enriched by the device and
// Drive views.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/process.h"
#include "base/result.h"
#include "platform/peer_process.h"
#include "platform/tool_paths.h"
#include "runner/authority/owner_methods.h"
#include "runner/authority/owner_services.h"

namespace kibo::runner {

inline constexpr std::string_view kLinkQrInstructions =
    "Open Vorn on your iPhone or iPad, choose Add Mac, and scan this code. Your existing pairing "
    "choices and provider settings are kept.";
inline constexpr std::string_view kUnlinkReason = "unlinked by owner in Vorn Controls";

// What the native requests need besides the request.
struct NativeOwnerSettings {
  std::filesystem::path config_dir;  // where `link-qr.png` is written
  OwnerServices services;            // both members set
  platform::ToolPaths tools;
  std::shared_ptr<const process::ProcessRunner> processes;
  OwnerMethodSettings methods;
};

// Serves `link_qr`, `unlink_device`, `google_drive_connect`, `google_drive_status` and
// `google_drive_disconnect`; every other method goes to `handle_owner_method`.
Result<json::Value> handle_native_owner_request(const json::Value& request,
                                                const platform::PeerCredentials& peer,
                                                const NativeOwnerSettings& settings);

// The accepted links as {pair_id, device_id, generation, capabilities}, or why they cannot be
// known.
Result<json::Value> paired_device_views(const OwnerServices& services);
// Sets a reply's "paired_devices": the views, or, when they cannot be known, an empty list
// beside "paired_devices_unknown" with the reason (a reader that knows no marker still reads
// a list; one that does shows the devices, and the capabilities that rest on them, unknown).
void set_paired_devices(json::Object& reply, const OwnerServices& services);
// The pairs that need attention; empty when the link stores or their list are unavailable.
json::Value attention_device_views(const OwnerServices& services);
// The lane's snapshot; an empty object when there is none.
json::Value google_drive_status_view(const OwnerServices& services);

// Whether the URL has exactly the scheme, host and port of the default endpoint (both must
// read as URLs); a text prefix would also pass "accounts.google.com.example".
bool same_sign_in_origin(std::string_view url, std::string_view default_endpoint);

}  // namespace kibo::runner
