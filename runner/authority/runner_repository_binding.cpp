/*
 * Keeps one signed file per pairing that ties the pairing and this runner's host label to a
 * configured repository and its canonical local root for a limited time. A refresh loads the watch
 * config once, gathers pair ids from the iCloud listing and then from the cached Drive list, and
 * fetches key material for each id before issuing its binding. Issuing fills in the fields, has
 * them verified, signs them with a keyed BLAKE3 hash and writes the file atomically. A file that
 * already holds an equivalent live binding is left untouched, so repeated refreshes do not keep
 * rewriting it.
 */
#include "runner/authority/runner_repository_binding.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include "base/base64.h"
#include "base/files.h"
#include "base/ident.h"
#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "core/repo_tools/path_policy.h"
#include "core/repo_tools/state.h"
#include "link/icloud_record_store.h"
#include "platform/icloud.h"

namespace kibo::runner {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kibo_mcp::authority";
// A binding is a few hundred bytes; a much larger file is not one of ours.
constexpr size_t kBindingReadLimit = 64 * 1024;

std::optional<std::string> system_host_name() {
  // The zeroed buffer and the length one short of it keep the text terminated even when a long
  // name is cut off.
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return std::nullopt;
  return utf8::to_valid_lossy(std::string_view(buf));
}

// Compares plain ASCII ranges, so the locale has no influence and each byte of a multi-byte UTF-8
// character is rejected.
bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_';
}

// A value of nothing but whitespace counts as absent, the same as an unset one.
std::optional<std::string> trimmed_value(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view t = utf8::trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Whether the file at `path` already holds a live binding with the new one's six identity
// fields, under the same key at the new one's issue time.
bool existing_binding_holds(const fs::path& path, const core::RunnerRepositoryBinding& fresh,
                            const crypto::Bytes32& key) {
  auto text = files::read_whole_file(path, kBindingReadLimit);
  // An unreadable, absent or non-UTF-8 file is not an error here: the answer is false and the
  // caller writes a new one.
  if (!text || !*text || !utf8::is_valid(**text)) return false;
  auto parsed = core::parse_runner_repository_binding_text(**text);
  if (!parsed) return false;
  const core::RunnerRepositoryBinding& old = *parsed;
  // The nonce and the two times are left out of the comparison because each fresh binding brings
  // its own; including them would force a rewrite on every refresh.
  if (old.schema != fresh.schema || old.pairing_id != fresh.pairing_id ||
      old.runner_identity != fresh.runner_identity ||
      old.repository_identity != fresh.repository_identity ||
      old.runner_root != fresh.runner_root ||
      old.runner_repository_identity != fresh.runner_repository_identity) {
    return false;
  }
  return core::runner_binding_matches_runner(key, old, fresh.issued_at);
}

}  // namespace

// Dropped characters do not count towards the length limit. If the limit allows, "My Mac
// (2).local" becomes "MyMac2.local"; a name with no usable character gives the fallback.
std::string host_label_of(const std::optional<std::string>& name) {
  std::string label;
  if (name) {
    for (char c : *name) {
      if (!is_label_char(c)) continue;
      label.push_back(c);
      if (label.size() == kHostLabelMaxChars) break;
    }
  }
  return label.empty() ? std::string(kFallbackHostLabel) : label;
}

// The label becomes part of the runner identity, so a changed host name makes the existing binding
// stop matching and it is issued again.
std::string runner_host_label(const platform::Context& context) {
  // A set but empty HOSTNAME still counts as set: it gives the fallback label.
  if (auto variable = context.text_variable("HOSTNAME")) return host_label_of(variable);
  return host_label_of(system_host_name());
}

Result<crypto::Bytes32> binding_signing_key(const core::PairKeyMaterial& pair) {
  auto bytes = base64::decode(pair.pair_key);
  crypto::Bytes32 key{};
  // Longer key material is accepted and only its first 32 bytes are used; shorter material is
  // refused rather than padded.
  if (!bytes || bytes->size() < key.size()) {
    return err("pair key material holds no 32-byte mission signing key");
  }
  std::copy_n(bytes->begin(), key.size(), key.begin());
  std::fill(bytes->begin(), bytes->end(), uint8_t{0});
  return key;
}

std::string sign_runner_repository_binding(const crypto::Bytes32& key,
                                           const core::RunnerRepositoryBinding& binding) {
  const std::string text = core::runner_repository_binding_signing_text(binding);
  const crypto::Bytes32 mac = crypto::blake3_keyed(
      key, crypto::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return base64::encode(base64::ByteView(mac.data(), mac.size()));
}

// The signature covers the separate signing text, not this JSON, so indentation can change without
// invalidating a binding.
std::string serialize_runner_repository_binding(const core::RunnerRepositoryBinding& binding) {
  json::WriteOptions options;
  options.pretty = true;
  options.indent = 2;
  return json::write(core::runner_repository_binding_to_value(binding), options);
}

// Success means the file was written, an equivalent one was kept, or no repository is configured.
// A failure before the final write leaves an earlier file as it was.
Status issue_runner_repository_binding(const platform::Context& context, const fs::path& folder,
                                       std::string_view pairing_id,
                                       const core::PairKeyMaterial& pair,
                                       const core::WatchConfig& config) {
  // The id becomes part of a file name, so it is checked before the path is built.
  if (!ident::is_safe_identifier(pairing_id)) {
    return err("pairing id cannot name a repository binding file");
  }
  const fs::path path = folder / core::runner_repository_binding_file_name(pairing_id);
  const auto repository_identity = trimmed_value(config.repository_identity);
  const auto root = trimmed_value(config.coding_repo_root);
  if (!repository_identity || !root) {
    std::error_code ignored;
    fs::remove(path, ignored);  // no repository named: no binding, whatever stood there
    return {};
  }

  core::RunnerRepositoryBinding binding;
  binding.schema = std::string(core::kRunnerRepositoryBindingSchema);
  binding.pairing_id = std::string(pairing_id);
  binding.runner_identity =
      "runner:" + std::string(pairing_id) + ":" + runner_host_label(context);
  binding.repository_identity = *repository_identity;
  binding.issued_at = core::unix_now_secs(*context.clock);
  // Clamps instead of wrapping: an issue time of max - lifetime + 1 would otherwise give an expiry
  // of 0, already past.
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  binding.expires_at = binding.issued_at > max - kBindingLifetimeSecs
                           ? max
                           : binding.issued_at + kBindingLifetimeSecs;
  auto nonce = ident::random_uuid_v4(ident::UuidCase::Lower);
  if (!nonce) return err(nonce.error());
  binding.nonce = *nonce;

  std::error_code ec;
  // Resolves symbolic links and fails when the folder does not exist, so a binding is not issued
  // for a missing root.
  const fs::path canonical = fs::canonical(fs::path(*root), ec);
  if (ec) return err("runner repository root unavailable: " + ec.message());
  binding.runner_root = utf8::to_valid_lossy(canonical.native());
  // Computed from the root text stored just above, so both fields describe the same path.
  auto identity = core::repository_root_identity(binding.runner_root);
  if (!identity) return err(std::move(identity).error());
  binding.runner_repository_identity = identity->identity;
  // Runs before signing, so a malformed binding is neither signed nor written.
  if (auto formed = core::verify_runner_repository_binding(binding); !formed) return formed;

  auto key = binding_signing_key(pair);
  if (!key) return err(std::move(key).error());
  // Assigned last, because the signed text is built from the fields filled in above.
  binding.signature = sign_runner_repository_binding(*key, binding);

  if (existing_binding_holds(path, binding, *key)) return {};
  return files::atomic_write(path, serialize_runner_repository_binding(binding),
                             context.atomic_stage_dir());
}

BindingPairSources default_binding_pair_sources(const platform::Context& context,
                                                DeviceLinkKeyStore key_store) {
  BindingPairSources sources;
  // The empty optional means there is no iCloud store and the refresh moves on silently; a failed
  // listing is returned as an error so that it can be reported. The context is captured by copy,
  // so the caller's need not outlive the sources.
  sources.icloud_acks = [context]() -> std::optional<Result<std::vector<std::string>>> {
    auto store = link::icloud_record_store(context);
    if (!store) return std::nullopt;
    auto listed = store->list(link::RecordKind::Acks);
    if (!listed) return Result<std::vector<std::string>>(err(listed.error().message()));
    return Result<std::vector<std::string>>(std::move(listed->ids));
  };
  // With no cached pairs and no connection, a failed iCloud listing makes the refresh fail.
  sources.drive_cached_pairs = [] { return std::vector<std::string>{}; };
  sources.drive_connected = [] { return false; };
  sources.pair_key_material = [key_store = std::move(key_store)](std::string_view pair_id) {
    return load_pair_key_material(key_store, pair_id);
  };
  return sources;
}

Status refresh_runner_repository_bindings(const platform::Context& context,
                                          const fs::path& folder,
                                          const BindingPairSources& sources) {
  const core::WatchConfig config = core::load_watch_config(context);
  auto issue = [&](const std::string& pair_id) -> Status {
    // A missing key store counts as a failure of the single pair, which is logged and does not
    // stop the refresh.
    if (!sources.pair_key_material) return err("no device-link key store");
    auto pair = sources.pair_key_material(pair_id);
    if (!pair) return err(pair.error().message());
    return issue_runner_repository_binding(context, folder, pair_id, *pair, config);
  };

  std::optional<std::string> listing_error;
  if (sources.icloud_acks) {
    if (auto listed = sources.icloud_acks()) {
      if (!*listed) {
        // Held back rather than returned, so the cached pairs below still get their turn.
        listing_error = "device-link-v4 account store listing: " + listed->error();
      } else {
        for (const auto& pair_id : **listed) {
          if (auto st = issue(pair_id); !st) {
            log::debug(kTarget, "device-link-v4 repository binding refresh skipped for pair",
                       {{"pair_id", json::Value(pair_id)}, {"error", json::Value(st.error())}});
          }
        }
      }
    }
  }

  const std::vector<std::string> cached =
      sources.drive_cached_pairs ? sources.drive_cached_pairs() : std::vector<std::string>{};
  // An id that was also in the iCloud list is issued again; a binding just written for it is kept
  // if it still holds.
  for (const auto& pair_id : cached) {
    if (auto st = issue(pair_id); !st) {
      log::debug(kTarget,
                 "device-link-v4 cached Google Drive repository binding refresh skipped for pair",
                 {{"pair_id", json::Value(pair_id)}, {"error", json::Value(st.error())}});
    }
  }

  const bool connected = sources.drive_connected && sources.drive_connected();
  // The listing failure is returned only when Drive offers neither cached pairs nor a connection.
  // With one cached pair, the refresh succeeds despite it.
  if (listing_error && cached.empty() && !connected) return err(std::move(*listing_error));
  return {};
}

}  // namespace kibo::runner
