/*
 * Brings sealed provider keys from a source folder into a local one and opens them on demand.
 * sync_capsules drives sync_capsule_folder, which stores incoming files as dated envelopes and
 * leaves a stored one alone when the new one adds nothing; evicted iCloud files get a download
 * request and timed retries. unseal_provider_capsule reads a stored envelope from disk, so the two
 * halves share only the files and their format. The created_at that the sync stores is what the
 * unseal later measures the age limit from.
 */
#include "core/provider_capsules/provider_capsules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/files.h"
#include "base/ident.h"
#include "base/log.h"
#include "base/time.h"
#include "base/utf8.h"
#include "capsules/labels.h"
#include "capsules/serial.h"
#include "core/courier_health/courier_health.h"
#include "crypto/hkdf.h"
#include "crypto/secret.h"

namespace kibo::core {

namespace fs = std::filesystem;
using platform::IoError;

namespace {

constexpr std::string_view kLogTarget = "core::provider_capsules";
// A capsule holds at most 64 KiB of ciphertext; its file is far below this.
constexpr uintmax_t kMaxCapsuleFileBytes = platform::kBoundedReadMaxBytes;
constexpr int64_t kRetryWindowNanos = 5'000'000'000;
constexpr int64_t kRetryPauseNanos = 250'000'000;

json::ParseError envelope_error(std::string message) {
  return json::ParseError{std::move(message), 0, 0};
}

// The whole file when it is readable and not larger than `max_bytes`.
std::optional<std::string> read_local_file(const fs::path& path, uintmax_t max_bytes) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > max_bytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  // For an empty file this inserts nothing and sets only the failbit of `bytes`, so the result is
  // an empty string rather than none.
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return bytes.str();
}

std::optional<time::Timestamp> modification_time(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return time::Timestamp{static_cast<int64_t>(st.st_mtim.tv_sec),
                         static_cast<uint32_t>(st.st_mtim.tv_nsec)};
}

std::string rfc3339_utc(time::Timestamp t) {
  return time::format_rfc3339(t, time::Fraction::AsNeeded, time::UtcSuffix::PlusZero);
}

bool is_capsule_file_name(const std::string& name) { return name.ends_with(kCapsuleFileSuffix); }

// The first error is kept; a later one replaces it only when it is a dataless placeholder error
// and the kept one is not.
void keep_dataless_error(std::optional<IoError>& kept, IoError next) {
  // sync_capsules asks for a download only when the returned error is a placeholder error, so an
  // ordinary read failure met earlier in the folder must not hide an evicted file.
  if (!kept || (platform::is_dataless_placeholder_error(next) &&
                !platform::is_dataless_placeholder_error(*kept))) {
    kept = std::move(next);
  }
}

// Temporary file beside the target, created 0600, fully flushed, then renamed into place.
Result<void, IoError> write_capsule_file(const fs::path& folder, const std::string& name,
                                         std::string_view bytes) {
  // The ".partial" ending keeps a leftover from matching kCapsuleFileSuffix. Sharing the target's
  // folder keeps the rename on one file system, where it replaces the target in one step, so a
  // reader finds the old capsule or the new one.
  const fs::path temp = folder / ("." + utf8::to_valid_lossy(name) + ".partial");
  const fs::path target = folder / name;
  ::unlink(temp.c_str());
  // O_EXCL makes this call create the file, so the 0600 mode applies; an existing file would keep
  // its own mode.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Err(IoError::from_errno(errno));
  auto fail = [&](IoError e) -> Result<void, IoError> {
    ::close(fd);
    ::unlink(temp.c_str());
    return Err(std::move(e));
  };
  if (auto written = files::write_all(fd, bytes); !written) {
    return fail(IoError::from_errno(written.error().value()));
  }
  if (auto flushed = files::full_flush(fd); !flushed) return fail(IoError::other(flushed.error()));
  // From here `fail` no longer fits, since it would close the descriptor a second time. errno is
  // saved first because unlink may change it.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return Err(IoError::from_errno(e));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return Err(IoError::from_errno(e));
  }
  return {};
}

// Parses a created_at; none when it is not RFC 3339.
std::optional<time::Timestamp> created_at_of(const CapsuleEnvelope& envelope) {
  auto t = time::parse_rfc3339(envelope.created_at);
  if (!t) return std::nullopt;
  return *t;
}

// An envelope already stored is replaced by one holding the same capsule only when the new one
// makes the capsule usable (a style the stored one lacks) or is newer.
bool envelope_improves(const CapsuleEnvelope& stored, const CapsuleEnvelope& incoming) {
  // The style wins whatever the dates say, because unseal_provider_capsule gives no key without
  // one. Otherwise only a strictly later created_at counts: equal dates give false, so syncing the
  // same envelope again writes nothing.
  if (!stored.api_style && incoming.api_style) return true;
  const auto incoming_time = created_at_of(incoming);
  if (!incoming_time) return false;
  const auto stored_time = created_at_of(stored);
  return !stored_time || *incoming_time > *stored_time;
}

void count_capsule_sync_failure(const platform::Context& context, const fs::path& health_file,
                                const fs::path& source, const IoError& error, bool dataless) {
  const std::string text = error.to_string();
  log::warn(kLogTarget, "capsule sync from " + source.string() + " failed: " + text +
                            (dataless ? " (evicted iCloud placeholder; requesting download)" : ""));
  record_capsule_sync_failure(context, health_file,
                              capsule_sync_error_text(source.string(), text, dataless), dataless);
}

std::optional<ApiStyle> api_style_from_text(std::string_view text) {
  if (text == "openai_chat") return ApiStyle::OpenAiChat;
  if (text == "openai_responses") return ApiStyle::OpenAiResponses;
  if (text == "anthropic_messages") return ApiStyle::AnthropicMessages;
  return std::nullopt;
}

}  // namespace

// ------------------------------------------------------------------ envelope

Result<CapsuleEnvelope, json::ParseError> read_capsule_envelope(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed) return Err(parsed.error());
  const json::Object* object = parsed->get_object();
  if (object == nullptr) {
    return Err(envelope_error(json::invalid_type(*parsed, "struct CapsuleEnvelope")));
  }
  CapsuleEnvelope envelope;
  bool has_created_at = false, has_capsule = false;
  for (const auto& [key, value] : *object) {
    auto optional_text = [&](std::optional<std::string>& out) -> Result<void, json::ParseError> {
      if (value.is_null()) return {};
      if (!value.is_string()) {
        return Err(envelope_error(json::invalid_type(value, "a string")));
      }
      out = value.as_string();
      return {};
    };
    if (key == "created_at") {
      if (!value.is_string()) {
        return Err(envelope_error(json::invalid_type(value, "a string")));
      }
      envelope.created_at = value.as_string();
      has_created_at = true;
    } else if (key == "capsule_ct") {
      // Kept as JSON text whatever its type: an object stays an object and a string keeps its
      // quotes, so parse_capsule_json can parse the field again.
      envelope.capsule_ct = json::write(value);
      has_capsule = true;
    } else if (key == "api_style") {
      if (auto r = optional_text(envelope.api_style); !r) return Err(r.error());
    } else if (key == "base_url") {
      if (auto r = optional_text(envelope.base_url); !r) return Err(r.error());
    }
  }
  if (!has_created_at) return Err(envelope_error("missing field `created_at`"));
  if (!has_capsule) return Err(envelope_error("missing field `capsule_ct`"));
  return envelope;
}

std::string write_capsule_envelope(
    std::string_view capsule_text, std::string_view created_at,
    const std::optional<std::pair<std::string, std::string>>& style_and_base_url) {
  json::Object o;
  o.push_back("created_at", std::string(created_at));
  if (auto capsule = json::parse(capsule_text)) {
    o.push_back("capsule_ct", std::move(*capsule));
  } else {
    o.push_back("capsule_ct", utf8::to_valid_lossy(capsule_text));
  }
  if (style_and_base_url) {
    o.push_back("api_style", style_and_base_url->first);
    o.push_back("base_url", style_and_base_url->second);
  }
  return json::write(json::Value(std::move(o)));
}

// Trying the envelope first lets the sync compare a stored envelope with a bare incoming capsule:
// both reduce to the capsule's JSON value, and differences in spacing do not count.
Result<json::Value, json::ParseError> parse_capsule_json(std::string_view bytes) {
  if (auto envelope = read_capsule_envelope(bytes)) return json::parse(envelope->capsule_ct);
  return json::parse(bytes);
}

// ------------------------------------------------------------------ paths

fs::path keys_dir_file(const fs::path& config_dir, std::string_view name) {
  return config_dir / "keys" / std::string(name);
}

fs::path capsule_file_path(const fs::path& config_dir, const std::optional<std::string>& pair_id,
                           std::string_view provider) {
  const std::string file = ident::safe_file_component(provider) + std::string(kCapsuleFileSuffix);
  if (pair_id) return config_dir / "keys" / ident::safe_file_component(*pair_id) / file;
  return config_dir / "keys" / file;
}

// ------------------------------------------------------------------ sync

Result<uint64_t, IoError> sync_capsule_folder(const platform::Context& context,
                                              const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  if (!fs::exists(source, ec)) return uint64_t{0};
  fs::create_directories(destination, ec);
  if (ec) return Err(IoError::from_errno(ec.value()));

  fs::directory_iterator it(source, ec);
  if (ec) return Err(platform::file_provider_error(IoError::from_errno(ec.value())));

  std::optional<IoError> kept;
  uint64_t written = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    std::error_code type_ec;
    // symlink_status does not follow links, so a symbolic link with a matching name is skipped.
    if (entry.symlink_status(type_ec).type() != fs::file_type::regular || !is_capsule_file_name(name)) {
      continue;
    }
    auto incoming = platform::bounded_read(context, entry.path());
    if (!incoming) {
      keep_dataless_error(kept, std::move(incoming).error());
      continue;
    }
    if (incoming->empty()) {
      keep_dataless_error(kept, IoError::invalid_data(entry.path().string() +
                                                      ": capsule is empty \u2014 refusing to overwrite"));
      continue;
    }

    const fs::path target = destination / name;
    const bool target_exists = fs::exists(target, type_ec);
    const auto stored = read_local_file(target, kMaxCapsuleFileBytes);
    // A missing, unreadable, oversized or bare target gives an error here, which skips the
    // comparison below and lets the incoming file be written.
    const auto stored_envelope =
        stored ? read_capsule_envelope(*stored)
               : Result<CapsuleEnvelope, json::ParseError>(Err(envelope_error("unreadable")));
    const auto incoming_envelope = read_capsule_envelope(*incoming);
    if (stored_envelope) {
      auto old_capsule = parse_capsule_json(*stored);
      auto new_capsule = parse_capsule_json(*incoming);
      // A bare copy of a capsule already stored in an envelope also stops here, because only an
      // envelope can improve on one. The stored created_at survives, so delivering the same
      // capsule again does not restart its age.
      if (old_capsule && new_capsule && *old_capsule == *new_capsule &&
          !(incoming_envelope && envelope_improves(*stored_envelope, *incoming_envelope))) {
        continue;  // already up to date
      }
    }

    std::string bytes;
    if (incoming_envelope) {
      bytes = *incoming;
    } else {
      // A bare capsule: wrapped, dated by the earliest time known for it.
      time::Timestamp created = context.clock->now();
      // Starting from the clock keeps the date from lying in the future. With the clock at 12:00,
      // a source file modified at 11:50 and a bare target from 11:30, created ends at 11:30, so
      // the fresh copy does not make the capsule look younger.
      if (auto t = modification_time(entry.path()); t && *t < created) created = *t;
      if (target_exists && !stored_envelope) {
        if (auto t = modification_time(target); t && *t < created) created = *t;
      }
      // The wrapper carries no api_style, so unseal_provider_capsule gives no key from it until an
      // envelope with a style replaces it, which envelope_improves allows.
      bytes = write_capsule_envelope(*incoming, rfc3339_utc(created));
    }
    if (auto w = write_capsule_file(destination, name, bytes); !w) return Err(w.error());
    ++written;
  }
  // An error while listing ends the loop early and is kept like a failed file; what was copied
  // before it stays.
  if (ec) keep_dataless_error(kept, platform::file_provider_error(IoError::from_errno(ec.value())));
  if (kept) return Err(std::move(*kept));
  return written;
}

// Health is recorded once per call, not once per pass. A first failure that is not a placeholder
// error ends the call at once, without retries.
uint64_t sync_capsules(const platform::Context& context, const fs::path& source,
                       const fs::path& destination, const fs::path& courier_health_file) {
  auto first = sync_capsule_folder(context, source, destination);
  if (first) {
    record_capsule_sync_success(context, courier_health_file);
    return *first;
  }
  if (!platform::is_dataless_placeholder_error(first.error())) {
    count_capsule_sync_failure(context, courier_health_file, source, first.error(), false);
    return 0;
  }
  // Once the recorded run of failures reaches kCapsuleSyncStreakCap, the call neither asks for
  // downloads nor waits, so a file that stays evicted does not cost 5 s on each sync.
  if (load_courier_health(courier_health_file).consecutive_capsule_sync_failures >=
      kCapsuleSyncStreakCap) {
    count_capsule_sync_failure(context, courier_health_file, source, first.error(), true);
    return 0;
  }

  std::vector<fs::path> wanted;
  std::error_code ec;
  for (fs::directory_iterator it(source, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (is_capsule_file_name(it->path().filename().string())) wanted.push_back(it->path());
  }
  if (ec || wanted.empty()) wanted = {source};
  for (const fs::path& p : wanted) (void)platform::request_materialization(context, p);

  // Monotonic time keeps a change of the wall clock from stretching or cutting the window. The
  // pause below is real sleep, so a substitute clock has to advance or the loop ends only on
  // success.
  const int64_t started = context.clock->monotonic_nanos();
  for (;;) {
    auto again = sync_capsule_folder(context, source, destination);
    if (again) {
      record_capsule_sync_success(context, courier_health_file);
      return *again;
    }
    const int64_t elapsed = context.clock->monotonic_nanos() - started;
    if (elapsed >= kRetryWindowNanos) {
      // Whatever the last error was, the window was spent waiting for iCloud.
      count_capsule_sync_failure(context, courier_health_file, source, again.error(), true);
      return 0;
    }
    // The last pause is cut to fit: at 4.9 s elapsed it is 100 ms instead of 250 ms, and one more
    // pass follows before the call gives up.
    std::this_thread::sleep_for(
        std::chrono::nanoseconds(std::min(kRetryPauseNanos, kRetryWindowNanos - elapsed)));
  }
}

// ------------------------------------------------------------------ unseal

namespace {

// Says once per capsule (its file and date) that it is dated ahead of this Mac's clock: the
// capsule is read again on every use, and the owner needs one line, not one per call.
void warn_capsule_ahead(const fs::path& file, const std::string& pair_id,
                        std::string_view provider, const CapsuleEnvelope& envelope,
                        int64_t ahead_secs) {
  static std::mutex mu;
  static std::set<std::string> warned;
  {
    // The set lives as long as the process, and the lock makes check and insert one step, so of
    // two threads only one logs. A capsule with a new created_at makes a new key and is reported
    // again.
    std::lock_guard guard(mu);
    if (!warned.insert(file.string() + "\n" + envelope.created_at).second) return;
  }
  log::warn(kLogTarget,
            "capsule for " + std::string(provider) + " of pair " + pair_id + " is dated " +
                std::to_string(ahead_secs) +
                " s ahead of this Mac's clock; it is not used until the clocks agree within " +
                std::to_string(kCapsuleMaxFutureSeconds) + " s",
            {{"pair", pair_id},
             {"provider", std::string(provider)},
             {"created_at", envelope.created_at},
             {"ahead_secs", ahead_secs}});
}

}  // namespace

// Decrypts only after the pair key, the file, the dates, the style and the destination have
// passed. Nothing is cached, so a capsule replaced by the sync takes effect on the next call.
std::optional<UnsealedProviderKey> unseal_provider_capsule(const platform::Context& context,
                                                           const fs::path& config_dir,
                                                           const PairKeyMaterial& key_material,
                                                           std::string_view provider) {
  if (!key_material.pair_id) return std::nullopt;
  auto pair_key = base64::decode(key_material.pair_key);
  if (!pair_key) return std::nullopt;
  crypto::SecretBytes pair_key_bytes(*pair_key);
  crypto::wipe(pair_key->data(), pair_key->size());
  // This must stay ahead of the fixed 32-byte span below, which would be undefined behaviour over
  // a shorter buffer.
  if (pair_key_bytes.size() != 32) return std::nullopt;

  capsules::MasterKey unseal_key(std::span<const uint8_t, 32>(pair_key_bytes.data(), 32));
  if (!key_material.scope_seed.empty()) {
    if (auto seed = base64::decode(key_material.scope_seed); seed && seed->size() >= 32) {
      // With a scope seed, the capsule opens under a key derived by HKDF-SHA256 from the pair key,
      // the seed and kPairingScopeLabel instead of the pair key itself. A failed derivation ends
      // the call and does not fall back to the pair key.
      auto derived = crypto::hkdf_sha256(pair_key_bytes.view(), *seed,
                                         crypto::as_bytes(capsules::kPairingScopeLabel), 32);
      crypto::wipe(seed->data(), seed->size());
      if (!derived) return std::nullopt;
      unseal_key = capsules::MasterKey(std::span<const uint8_t, 32>(derived->data(), 32));
    }
  }

  const fs::path file = capsule_file_path(config_dir, key_material.pair_id, provider);
  const auto bytes = read_local_file(file, kMaxCapsuleFileBytes);
  if (!bytes) return std::nullopt;
  auto envelope = read_capsule_envelope(*bytes);
  if (!envelope) return std::nullopt;
  const auto created = created_at_of(*envelope);
  if (!created) return std::nullopt;

  const time::Timestamp now = context.clock->now();
  // The limit is 14 * 24 * 3600 = 1,209,600 s: a capsule created at second 1,000,000 passes until
  // just before second 2,209,600.
  if (time::Timestamp{created->seconds + kCapsuleMaxAgeSeconds, created->nanos} <= now) {
    return std::nullopt;
  }
  // Exactly 300 s ahead is still accepted; one nanosecond more is refused.
  if (*created > time::Timestamp{now.seconds + kCapsuleMaxFutureSeconds, now.nanos}) {
    warn_capsule_ahead(file, *key_material.pair_id, provider, *envelope,
                       created->seconds - now.seconds);
    return std::nullopt;
  }

  if (!envelope->api_style) return std::nullopt;
  const auto style = api_style_from_text(*envelope->api_style);
  if (!style) return std::nullopt;

  // A missing base_url becomes an empty address, which check_key_destination refuses as not https,
  // so a capsule has to name its address to be usable.
  KeyDestination destination{std::string(provider), *style, envelope->base_url.value_or("")};
  if (auto checked = check_key_destination(destination); !checked) {
    log::warn(kLogTarget, "capsule for " + std::string(provider) +
                              " refused: " + checked.error().message());
    return std::nullopt;
  }

  // Comes after the destination check, so a key bound for a refused address is not decrypted here.
  auto opened = capsules::open_capsule_with_context(unseal_key, envelope->capsule_ct);
  if (!opened) return std::nullopt;
  // The provider inside the capsule is authenticated; a capsule sealed for another provider
  // (copied or renamed into this provider's file) is not this provider's key.
  if (opened->context.provider != provider) return std::nullopt;
  return UnsealedProviderKey{std::move(opened->text), std::move(destination)};
}

}  // namespace kibo::core
