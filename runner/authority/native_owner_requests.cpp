/*
 * Answers a parsed owner request by its method name: the device-link and Google Drive methods are
 * handled here, and any other goes on to `handle_owner_method`, whose successful `state` object
 * then gains the same device and Drive views. The view functions are shared by the handlers and
 * ask the services again on each call, so a reply built after an unlink or a disconnect holds
 * lists read after that change. A view that can't be read becomes an empty list or object in the
 * reply and doesn't fail the request. Failures of the action itself come back as the error of the
 * result.
 */
#include "runner/authority/native_owner_requests.h"

#include <utility>

#include "base/json_record_writer.h"
#include "base/log.h"
#include "base/url.h"
#include "runner/authority/owner_ipc.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "kibo_mcp::owner_ipc";
constexpr std::string_view kIcloudNotReady =
    "iCloud Drive isn't ready for Vorn on this Mac. Sign in to iCloud with the same Apple "
    "Account as your iPhone, turn on iCloud Drive, open Vorn on the iPhone once, then try again.";

// ---------------------------------------------------------------- link QR and unlink

Result<json::Value> link_qr(const NativeOwnerSettings& settings) {
  const auto& link = settings.services.link;
  auto store = link->open_icloud_device_store();  // unavailable: the code is made without it
  const MacInfo mac = link->this_mac_info();
  const json::Value answer = link->link_qr(store ? store->get() : nullptr, mac);
  // The answer reports failure inside itself, as `isError` true with the reason in the first
  // `content` item, so it is turned into an error here. A missing or non-boolean `isError` counts
  // as success.
  const json::Value* is_error = answer.find("isError");
  if (is_error != nullptr && is_error->is_bool() && is_error->as_bool()) {
    const json::Value* content = answer.find("content");
    if (content != nullptr && content->is_array() && !content->as_array().empty()) {
      const json::Value* text = content->as_array().front().find("text");
      if (text != nullptr && text->is_string()) return err(text->as_string());
    }
    // Reached when the answer is a failure without readable text, so that it still can't pass for
    // a success.
    return err("Mac link QR unavailable");
  }
  const fs::path png = settings.config_dir / "link-qr.png";
  std::error_code ec;
  // The reply carries just a path, so the image must exist before the path is given out. With the
  // error code overload, a failed lookup reads as absent and doesn't throw.
  if (!fs::exists(png, ec)) return err("Mac link QR could not be saved");
  json::Object reply{{"png_path", png.string()}};
  set_paired_devices(reply, settings.services);
  reply.push_back("attention_devices", attention_device_views(settings.services));
  reply.push_back("instructions", json::Value(kLinkQrInstructions));
  return json::Value(std::move(reply));
}

Result<json::Value> unlink_device(const NativeOwnerSettings& settings,
                                  const json::Object& payload) {
  const json::Value* pair_id = payload.find("pair_id");
  if (pair_id == nullptr || !pair_id->is_string()) {
    return err("unlink_device requires a string pair_id");
  }
  const auto& link = settings.services.link;
  auto store = link->open_icloud_device_store();
  // Unlike the QR code, an unlink can't go on without the store: a failed open and an open that
  // yields no store both end here, before anything is changed.
  if (!store || !*store) return err(std::string(kIcloudNotReady));
  auto generation = link->unlink_pair(**store, pair_id->as_string(), kUnlinkReason);
  if (!generation) return err(std::move(generation).error());
  json::Object reply{{"pair_id", pair_id->as_string()}, {"revoked_generation", *generation}};
  set_paired_devices(reply, settings.services);
  reply.push_back("attention_devices", attention_device_views(settings.services));
  return json::Value(std::move(reply));
}

// ---------------------------------------------------------------- Google sign-in

Result<json::Value> google_drive_connect(const NativeOwnerSettings& settings,
                                         const json::Object& payload) {
  return settings.services.drive->begin_google_sign_in(payload);
}

Result<json::Value> google_drive_disconnect(const NativeOwnerSettings& settings) {
  // Must come before the views are built: a failure returns at once, so a reply that holds views
  // also tells that the disconnect succeeded.
  if (Status done = settings.services.drive->disconnect(); !done) {
    return err(std::move(done).error());
  }
  json::Object reply{{"google_drive", google_drive_status_view(settings.services)}};
  set_paired_devices(reply, settings.services);
  reply.push_back("attention_devices", attention_device_views(settings.services));
  return json::Value(std::move(reply));
}

}  // namespace

// Compares parsed parts, so path and query play no role. A default endpoint that isn't https
// matches nothing, not even itself.
bool same_sign_in_origin(std::string_view candidate, std::string_view default_endpoint) {
  auto given = url::parse(candidate);
  auto expected = url::parse(default_endpoint);
  // A URL can parse and still have no authority part, as a mailto one does, so this is tested
  // before host and port are read.
  if (!given || !expected || !given->authority || !expected->authority) return false;
  return expected->scheme == "https" && given->scheme == expected->scheme &&
         given->authority->host == expected->authority->host &&
         given->effective_port() == expected->effective_port();
}

Result<json::Value> paired_device_views(const OwnerServices& services) {
  json::Array views;
  auto links = services.link->load_accepted_links();
  if (!links) return err(std::move(links).error());
  for (const core::AcceptedPair& pair : *links) {
    views.push_back(json::Value(json::Object{
        {"pair_id", pair.pair_id},
        {"device_id", pair.phone_device_id},
        {"generation", pair.pair_generation},
        {"capabilities", json::record::text_list(pair.capabilities)},
    }));
  }
  return json::Value(std::move(views));
}

void set_paired_devices(json::Object& reply, const OwnerServices& services) {
  auto views = paired_device_views(services);
  reply.set("paired_devices", views ? std::move(views).value() : json::Value(json::Array()));
  // The reply may already hold the marker, since `state` answers are filled by other code first.
  // Left in place, it would call a known list unknown.
  if (views) {
    reply.erase("paired_devices_unknown");
  } else {
    reply.set("paired_devices_unknown", json::Value(views.error()));
  }
}

json::Value attention_device_views(const OwnerServices& services) {
  json::Array views;
  auto store = services.link->open_icloud_device_store();
  // Here an empty list stands for both "none" and "can't be read"; no marker is added as
  // `set_paired_devices` does.
  if (!store || !*store) return json::Value(std::move(views));
  auto pairs = services.link->list_attention_pairs(**store);
  if (!pairs) return json::Value(std::move(views));
  for (const AttentionPair& pair : *pairs) {
    views.push_back(json::Value(json::Object{
        {"pair_id", pair.pair_id},
        {"device_id", pair.device_id},
        {"generation", pair.generation},
        {"reason", pair.reason},
    }));
  }
  return json::Value(std::move(views));
}

json::Value google_drive_status_view(const OwnerServices& services) {
  auto status = services.drive->lane_status();
  // A status that isn't an object is treated like a failed one, so readers can look up members in
  // the view without testing its type.
  if (!status || !status->is_object()) return json::Value(json::Object{});
  return std::move(status).value();
}

Result<json::Value> handle_native_owner_request(const json::Value& request,
                                                const platform::PeerCredentials& peer,
                                                const NativeOwnerSettings& settings) {
  // Only the peer's ids are logged; the method and the payload stay out of the log.
  log::debug(kLogTarget, "authenticated native owner request",
             {{"uid", static_cast<uint64_t>(peer.uid)},
              {"pid", static_cast<int64_t>(peer.pid)},
              {"authority", "designated_native_owner_panel"}});
  // A missing or non-string method reads as empty text, matches none of the names below and is
  // left for `handle_owner_method` to judge.
  const json::Value* method_value = request.find("method");
  const std::string method =
      method_value != nullptr && method_value->is_string() ? method_value->as_string() : "";
  const json::Value* payload_value = request.find("payload");
  static const json::Object kEmpty;
  // A missing or non-object payload is read as an empty object, so `unlink_device` then fails on
  // its absent `pair_id`.
  const json::Object& payload = payload_value != nullptr && payload_value->is_object()
                                    ? payload_value->as_object()
                                    : kEmpty;

  if (method == "link_qr") return link_qr(settings);
  if (method == "unlink_device") return unlink_device(settings, payload);
  if (method == "google_drive_connect") return google_drive_connect(settings, payload);
  if (method == "google_drive_status") {
    return json::Value(
        json::Object{{"google_drive", google_drive_status_view(settings.services)}});
  }
  if (method == "google_drive_disconnect") return google_drive_disconnect(settings);

  // Gets the whole request, not the method and payload picked out above, because it does its own
  // reading of them.
  auto answer = handle_owner_method(request, peer.uid, settings.methods);
  if (answer && method == "state" && answer->is_object()) {
    json::Object& state = answer->as_object();
    set_paired_devices(state, settings.services);
    state.set("attention_devices", attention_device_views(settings.services));
    state.set("google_drive", google_drive_status_view(settings.services));
  }
  return answer;
}

}  // namespace kibo::runner
