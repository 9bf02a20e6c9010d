#include "runner/authority/native_owner_requests.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "base/base64.h"
#include "base/log.h"
#include "base/url.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "runner/authority/owner_ipc.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "kibo_mcp::owner_ipc";
constexpr std::string_view kLinkNotBuilt = "the device link is not built yet";
constexpr std::string_view kDriveNotBuilt = "Google Drive sign-in is not built yet";
constexpr std::string_view kIcloudNotReady =
    "iCloud Drive isn't ready for Vorn on this Mac. Sign in to iCloud with the same Apple "
    "Account as your iPhone, turn on iCloud Drive, open Vorn on the iPhone once, then try again.";

std::string trimmed(std::string_view text) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// ---------------------------------------------------------------- link QR and unlink

Result<json::Value> link_qr(const NativeOwnerSettings& settings) {
  const auto& link = settings.services.link;
  if (!link) return err(std::string(kLinkNotBuilt));
  auto store = link->open_icloud_device_store();  // unavailable: the code is made without it
  const MacInfo mac = link->this_mac_info();
  const json::Value answer = link->link_qr(store ? store->get() : nullptr, mac);
  const json::Value* is_error = answer.find("isError");
  if (is_error != nullptr && is_error->is_bool() && is_error->as_bool()) {
    const json::Value* content = answer.find("content");
    if (content != nullptr && content->is_array() && !content->as_array().empty()) {
      const json::Value* text = content->as_array().front().find("text");
      if (text != nullptr && text->is_string()) return err(text->as_string());
    }
    return err("Mac link QR unavailable");
  }
  const fs::path png = settings.config_dir / "link-qr.png";
  std::error_code ec;
  if (!fs::exists(png, ec)) return err("Mac link QR could not be saved");
  return json::Value(json::Object{
      {"png_path", png.string()},
      {"paired_devices", paired_device_views(settings.services)},
      {"attention_devices", attention_device_views(settings.services)},
      {"instructions", kLinkQrInstructions},
  });
}

Result<json::Value> unlink_device(const NativeOwnerSettings& settings,
                                  const json::Object& payload) {
  const json::Value* pair_id = payload.find("pair_id");
  if (pair_id == nullptr || !pair_id->is_string()) {
    return err("unlink_device requires a string pair_id");
  }
  const auto& link = settings.services.link;
  if (!link) return err(std::string(kLinkNotBuilt));
  auto store = link->open_icloud_device_store();
  if (!store || !*store) return err(std::string(kIcloudNotReady));
  auto generation = link->unlink_pair(**store, pair_id->as_string(), kUnlinkReason);
  if (!generation) return err(std::move(generation).error());
  return json::Value(json::Object{
      {"pair_id", pair_id->as_string()},
      {"revoked_generation", *generation},
      {"paired_devices", paired_device_views(settings.services)},
      {"attention_devices", attention_device_views(settings.services)},
  });
}

// ---------------------------------------------------------------- Google sign-in

// A listener on 127.0.0.1, any free port, non-blocking, with its port.
struct LoopbackListener {
  int fd = -1;
  uint16_t port = 0;
};

Result<LoopbackListener> bind_loopback_listener() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo("127.0.0.1", "0", &hints, &found); rc != 0) {
    return err(std::string("binding loopback OAuth listener failed: ") + ::gai_strerror(rc));
  }
  int fd = -1;
  std::string last_error = "no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
    last_error = std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return err("binding loopback OAuth listener failed: " + last_error);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    const std::string cause = std::strerror(errno);
    ::close(fd);
    return err("configuring loopback OAuth listener failed: " + cause);
  }
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const std::string cause = std::strerror(errno);
    ::close(fd);
    return err("reading loopback port failed: " + cause);
  }
  const uint16_t port =
      address.ss_family == AF_INET6
          ? ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port)
          : ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  return LoopbackListener{fd, port};
}

Result<std::string> random_url_text(size_t bytes) {
  auto random = crypto::random_bytes(bytes);
  if (!random) return err(random.error().message());
  return base64::encode_url(base64::ByteView(*random));
}

struct WorkerStart {
  std::shared_ptr<DriveLaneServices> lane;
  OAuthCallbackJob job;
};

void* oauth_worker_thread(void* arg) {
  std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(arg));
  ::pthread_setname_np(::pthread_self(),
                       std::string(kOAuthThreadName.substr(0, 15)).c_str());
  const std::string session_id = start->job.session_id;
  start->lane->oauth_callback_worker(std::move(start->job));
  start->lane->sign_in_slot().finish(session_id);
  return nullptr;
}

// Starts the detached callback worker; the system's text when the thread cannot be made.
Status spawn_oauth_worker(std::shared_ptr<DriveLaneServices> lane, OAuthCallbackJob job) {
  pthread_attr_t attr;
  if (const int rc = ::pthread_attr_init(&attr); rc != 0) return err(std::string(std::strerror(rc)));
  ::pthread_attr_setstacksize(&attr, kOAuthThreadStackBytes);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto start = std::make_unique<WorkerStart>(WorkerStart{std::move(lane), std::move(job)});
  pthread_t thread;
  const int rc = ::pthread_create(&thread, &attr, oauth_worker_thread, start.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return err(std::string(std::strerror(rc)));
  start.release();  // the thread owns it now
  return {};
}

void open_in_browser(const NativeOwnerSettings& settings, const std::string& url) {
  if (!settings.processes) return;
  process::Command command;
  command.program = settings.tools.path(platform::Tool::Open).string();
  command.args = {url};
  command.stdout_mode = process::Output::Null;
  command.stderr_mode = process::Output::Null;
  command.timeout = std::chrono::seconds(10);
  (void)settings.processes->run(command);  // the caller can still open auth_url itself
}

Result<json::Value> google_drive_connect(const NativeOwnerSettings& settings,
                                         const json::Object& payload) {
  const auto& lane = settings.services.drive;
  if (!lane) return err(std::string(kDriveNotBuilt));
  Status identity = settings.services.link
                        ? settings.services.link->load_or_create_mac_identity()
                        : Status(err(std::string(kLinkNotBuilt)));
  if (!identity) return err("this Mac's identity: " + identity.error());

  if (const json::Value* secret = payload.find("client_secret");
      secret != nullptr && secret->is_string()) {
    const std::string value = trimmed(secret->as_string());
    if (!value.empty()) {
      if (Status saved = lane->save_client_secret(value); !saved) return err(std::move(saved).error());
    }
  }
  const DriveSignInSettings oauth = lane->oauth_settings();
  const std::string client_id = trimmed(oauth.client_id);
  if (client_id.empty()) return err("Google OAuth client_id is empty");

  auto listener = bind_loopback_listener();
  if (!listener) return err(std::move(listener).error());
  const int listener_fd = listener->fd;
  const auto close_listener = [&] { ::close(listener_fd); };
  const std::string redirect_uri =
      "http://127.0.0.1:" + std::to_string(listener->port) + "/oauth2callback";

  auto verifier = random_url_text(32);
  auto state = random_url_text(24);
  auto session_id = new_uuid_text();
  if (!verifier || !state || !session_id) {
    close_listener();
    return err(!verifier ? verifier.error() : !state ? state.error() : session_id.error());
  }
  const crypto::Bytes32 digest = crypto::sha256(*verifier);
  const std::string challenge = base64::encode_url(base64::ByteView(digest));
  const std::string auth_url =
      oauth.auth_url + "?client_id=" + url::percent_encode(oauth.client_id) +
      "&redirect_uri=" + url::percent_encode(redirect_uri) +
      "&response_type=code&scope=" + url::percent_encode(oauth.scope) +
      "&code_challenge=" + url::percent_encode(challenge) +
      "&code_challenge_method=S256&state=" + url::percent_encode(*state) +
      "&access_type=offline&prompt=consent";

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  lane->sign_in_slot().replace(PendingSignIn{*session_id, auth_url, cancel});

  OAuthCallbackJob job;
  job.listener_fd = listener_fd;
  job.settings = oauth;
  job.redirect_uri = redirect_uri;
  job.code_verifier = *verifier;
  job.state = *state;
  job.session_id = *session_id;
  job.cancel = cancel;
  if (Status spawned = spawn_oauth_worker(lane, std::move(job)); !spawned) {
    close_listener();
    cancel->store(true);
    lane->sign_in_slot().finish(*session_id);
    return err("spawning OAuth callback worker failed: " + spawned.error());
  }

  const json::Value* open_browser = payload.find("open_browser");
  if (open_browser != nullptr && open_browser->is_bool() && open_browser->as_bool() &&
      same_sign_in_origin(auth_url, oauth.default_auth_url)) {
    open_in_browser(settings, auth_url);
  }
  return json::Value(json::Object{
      {"state", "authorizing"},
      {"auth_url", auth_url},
      {"expires_in_secs", static_cast<uint64_t>(oauth.window.count())},
      {"google_drive", google_drive_status_view(settings.services)},
  });
}

Result<json::Value> google_drive_disconnect(const NativeOwnerSettings& settings) {
  const auto& lane = settings.services.drive;
  if (!lane) return err(std::string(kDriveNotBuilt));
  lane->sign_in_slot().cancel();
  lane->clear_cached_session();
  if (Status removed = lane->delete_refresh_token(); !removed) {
    return err(std::move(removed).error());
  }
  if (Status written = lane->write_fresh_lane_state(); !written) {
    return err(std::move(written).error());
  }
  return json::Value(json::Object{
      {"google_drive", google_drive_status_view(settings.services)},
      {"paired_devices", paired_device_views(settings.services)},
      {"attention_devices", attention_device_views(settings.services)},
  });
}

}  // namespace

bool same_sign_in_origin(std::string_view candidate, std::string_view default_endpoint) {
  auto given = url::parse(candidate);
  auto expected = url::parse(default_endpoint);
  if (!given || !expected || !given->authority || !expected->authority) return false;
  return expected->scheme == "https" && given->scheme == expected->scheme &&
         given->authority->host == expected->authority->host &&
         given->effective_port() == expected->effective_port();
}

json::Value paired_device_views(const OwnerServices& services) {
  json::Array views;
  if (!services.link) return json::Value(std::move(views));
  auto links = services.link->load_accepted_links();
  if (!links) return json::Value(std::move(views));
  for (const core::AcceptedPair& pair : *links) {
    json::Array capabilities;
    for (const std::string& c : pair.capabilities) capabilities.push_back(json::Value(c));
    views.push_back(json::Value(json::Object{
        {"pair_id", pair.pair_id},
        {"device_id", pair.phone_device_id},
        {"generation", pair.pair_generation},
        {"capabilities", json::Value(std::move(capabilities))},
    }));
  }
  return json::Value(std::move(views));
}

json::Value attention_device_views(const OwnerServices& services) {
  json::Array views;
  if (!services.link) return json::Value(std::move(views));
  auto store = services.link->open_icloud_device_store();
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
  // Without a Drive lane the view is that of a lane never connected, which Vorn Controls reads
  // as "Not connected"; an empty object would make the whole state unreadable there.
  if (!services.drive) {
    return json::Value(json::Object{{"connected", false}, {"reconnect_required", false},
                                    {"state", "disconnected"}});
  }
  auto status = services.drive->lane_status();
  if (!status || !status->is_object()) return json::Value(json::Object{});
  return std::move(status).value();
}

Result<json::Value> handle_native_owner_request(const json::Value& request,
                                                const platform::PeerCredentials& peer,
                                                const NativeOwnerSettings& settings) {
  log::debug(kLogTarget, "authenticated native owner request",
             {{"uid", static_cast<uint64_t>(peer.uid)},
              {"pid", static_cast<int64_t>(peer.pid)},
              {"authority", "designated_native_owner_panel"}});
  const json::Value* method_value = request.find("method");
  const std::string method =
      method_value != nullptr && method_value->is_string() ? method_value->as_string() : "";
  const json::Value* payload_value = request.find("payload");
  static const json::Object kEmpty;
  const json::Object& payload = payload_value != nullptr && payload_value->is_object()
                                    ? payload_value->as_object()
                                    : kEmpty;

  if (method == "link_qr") return link_qr(settings);
  if (method == "unlink_device") return unlink_device(settings, payload);
  if (method == "google_drive_connect") return google_drive_connect(settings, payload);
  if (method == "google_drive_status") {
    if (!settings.services.drive) return err(std::string(kDriveNotBuilt));
    return json::Value(
        json::Object{{"google_drive", google_drive_status_view(settings.services)}});
  }
  if (method == "google_drive_disconnect") return google_drive_disconnect(settings);

  auto answer = handle_owner_method(request, peer.uid, settings.methods);
  if (answer && method == "state" && answer->is_object()) {
    json::Object& state = answer->as_object();
    state.set("paired_devices", paired_device_views(settings.services));
    state.set("attention_devices", attention_device_views(settings.services));
    state.set("google_drive", google_drive_status_view(settings.services));
  }
  return answer;
}

}  // namespace kibo::runner
