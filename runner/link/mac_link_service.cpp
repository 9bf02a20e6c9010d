/*
 * Keeps this Mac's phone links current by processing the inbound records of the iCloud and Google
 * Drive link stores in repeated passes, and answers which pairs are accepted or need attention.
 * The service loop runs a pass, which takes the lock file, feeds the stores' records to the link
 * library, refreshes the Drive lane's cached pairs and notes where Links were seen. Passes exclude
 * one another through that lock, so one that finds it held is skipped. The listing functions take
 * no lock; they read the stores and the key store directly.
 */
#include "runner/link/mac_link_service.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>
#include <system_error>

#include "base/json_record_writer.h"
#include "base/log.h"
#include "link/pairing_health_intake.h"

namespace kibo::runner {

namespace fs = std::filesystem;

namespace {

// The span borrows the characters without copying, so the string has to outlive it.
std::span<const uint8_t> as_span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The length check has to come before the copy: the target array holds exactly 64 bytes, and a
// longer signature would write past its end.
bool verifies(const link::Key32& key, const std::string& payload, const link::Bytes& sig) {
  if (sig.size() != 64) return false;
  std::array<uint8_t, 64> s{};
  std::copy(sig.begin(), sig.end(), s.begin());
  return link::verify_ed25519(key, as_span(payload), s);
}

std::optional<DriveLinkStore> open_drive(const LinkServiceContext& context) {
  return open_drive_store(context.drive);
}

// Builds one two-element array per pair, so pair p at generation 3 becomes ["p",3].
json::Value pair_list(const std::vector<std::pair<std::string, uint64_t>>& pairs) {
  json::Array out;
  for (const auto& [pair, g] : pairs) {
    json::Array item;
    item.push_back(json::Value(pair));
    item.push_back(json::Value(g));
    out.push_back(json::Value(std::move(item)));
  }
  return json::Value(std::move(out));
}

// The Links of the pass's stores, read from the pass snapshots (no further Drive requests);
// none when a store's Links could not be listed, so that a Drive hiccup leaves the last good
// sighting standing rather than showing every Drive pair without a Link.
std::optional<std::map<std::string, LinkSighting>> sight_links(
    const std::vector<LinkStoreEntry>& entries) {
  std::map<std::string, LinkSighting> out;
  for (const LinkStoreEntry& entry : entries) {
    auto listed = entry.store->list(link::RecordKind::Links);
    if (!listed) return std::nullopt;
    const bool drive = entry.courier == StoreCourier::GoogleDrive;
    for (const std::string& id : listed->ids) {
      auto read = entry.store->read(link::RecordKind::Links, id);
      if (!read) return std::nullopt;
      // An id that was listed but whose record is absent on reading counts as not sighted, unlike
      // a failed read, which gives up the whole sighting.
      if (!read->has_value()) continue;
      // Creates the entry on first sight; the two location tests below rely on a fresh one
      // starting at Nowhere.
      LinkSighting& seen = out[id];
      const LinkLocation here = drive ? LinkLocation::GoogleDrive : LinkLocation::Icloud;
      // As pair_link_courier: the iCloud Link's courier, the Drive one's only when it is the
      // sole Link.
      const bool take_courier = seen.location == LinkLocation::Nowhere;
      // A Link found in iCloud and then in Drive goes from Nowhere to Icloud to Both. Whether to
      // take the courier is decided above, before this line overwrites the location it depends on.
      seen.location = seen.location == LinkLocation::Nowhere ? here : LinkLocation::Both;
      if (take_courier) {
        auto parsed = link::read_link(**read);
        // A Link that does not parse still counts as present in its store; only the courier it
        // names stays unknown.
        seen.named = parsed ? std::optional<link::LinkCourier>(parsed->courier) : std::nullopt;
      }
    }
  }
  return out;
}

}  // namespace

void LinkSightings::note(LinkPassSightings seen) {
  std::lock_guard lock(mu_);
  last_ = std::move(seen);
}

// Returns a copy made under the mutex, so a reader's sightings stay intact while the service notes
// newer ones. Empty until a first pass has been noted.
std::optional<LinkPassSightings> LinkSightings::last() const {
  std::lock_guard lock(mu_);
  return last_;
}

// A pair the pass did not see gets a default sighting rather than an error.
LinkSighting sighting_of(const LinkPassSightings& sightings, std::string_view pair_id) {
  auto it = sightings.links.find(std::string(pair_id));
  return it == sightings.links.end() ? LinkSighting{} : it->second;
}

// ---------------------------------------------------------------- the lock

LinkStoreLock::~LinkStoreLock() {
  // Closing the descriptor is what releases the flock; a negative one means there is nothing to
  // release.
  if (fd_ >= 0) ::close(fd_);
}

// Has three outcomes: a held lock, LinkStoreBusy when another holder has it, and an error when the
// directory or file cannot be used. It does not wait. The lock belongs to the opened descriptor,
// so a second call in the same process is also busy while the first lock lives.
Result<LinkStoreLockOutcome> lock_link_store(const fs::path& config_dir) {
  std::error_code ec;
  fs::create_directories(config_dir, ec);
  if (ec) return err(fmt::format("config dir: {}", ec.message()));
  const fs::path path = config_dir / kLinkStoreLockFile;
  // Close-on-exec keeps a program started from this process from inheriting the descriptor and
  // holding the lock after it is closed here.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return err(fmt::format("link store lock: {}", std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return LinkStoreLockOutcome(LinkStoreBusy{});
    return err(fmt::format("link store lock: {}", std::strerror(e)));
  }
  // The descriptor now belongs to the LinkStoreLock built inside the result, and its destructor
  // closes it.
  return LinkStoreLockOutcome(std::in_place_type<LinkStoreLock>, fd);
}

// ---------------------------------------------------------------- the pass

Result<PassOutcome> run_link_service_pass(const LinkServiceContext& context,
                                          const link::HealthProbe& probe,
                                          LinkSightings* sightings) {
  // A pass already running elsewhere: skip before asking the network for anything.
  if (auto probe = lock_link_store(context.config_dir); !probe) {
    return err(std::move(probe).error());
  } else if (std::holds_alternative<LinkStoreBusy>(*probe)) {
    return PassOutcome(PassSkipped{});
  }
  // Network reads happen before the lock, which then covers only the records' reads and
  // writes; unlink and the other passes never wait on Drive.
  std::vector<LinkStoreEntry> entries = link_store_entries(context, open_drive(context));
  std::vector<std::shared_ptr<const link::LinkStore>> stores;  // each snapshot's store lives on
  for (LinkStoreEntry& entry : entries) {
    stores.push_back(entry.store);
    // A store that offers no snapshot stays in the entry and is read live.
    if (auto snapshot = entry.store->pass_snapshot()) entry.store = std::move(snapshot);
  }

  // The earlier probing lock ended with its if statement. Were it still held, this second open of
  // the same file would be refused and the pass would always skip itself.
  auto lock = lock_link_store(context.config_dir);
  if (!lock) return err(std::move(lock).error());
  if (std::holds_alternative<LinkStoreBusy>(*lock)) return PassOutcome(PassSkipped{});

  // Done under the lock, so two passes cannot both set about creating an identity.
  auto identity = load_or_create_mac_identity(*context.identities, context.config_dir);
  if (!identity) return err("this Mac's identity: " + identity.error());

  link::InboundReport merged;
  bool first = true;
  for (const LinkStoreEntry& entry : entries) {
    link::PairGenerations generations = link::scan_store_generations(*entry.store);
    const link::LinkCourier courier = entry.courier == StoreCourier::GoogleDrive
                                          ? link::LinkCourier::GoogleDrive
                                          : link::LinkCourier::Icloud;
    link::InboundReport report = link::process_inbound_records(
        link::InboundPass{*entry.store, courier, generations, *identity, *context.keys,
                          context.config_dir, probe, *context.platform.clock, nullptr});
    if (entry.label) {
      // Runs after the store's inbound records were processed, so the cache is built from their
      // result. A failure here is only recorded with the poll and does not end the pass.
      const Status refreshed = refresh_accepted_pairs(context, *entry.label, *entry.store);
      std::optional<std::string_view> error_class;
      if (!refreshed) {
        // A failed refresh outranks processing errors: when both happen, this class is the one
        // recorded. With neither, the poll is recorded without an error class.
        error_class = kDriveUnreachableClass;
      } else if (!report.errors.empty()) {
        error_class = "process_error";
      }
      context.drive.record_poll(*entry.label, error_class);
    }
    if (first) {
      // The report is moved away here, which is why the poll above has to look at its errors
      // first.
      merged = std::move(report);
      first = false;
    } else {
      link::merge_inbound_report(merged, std::move(report));
    }
  }
  if (sightings != nullptr) {
    if (auto links = sight_links(entries)) {
      sightings->note(
          LinkPassSightings{time::now_rfc3339(*context.platform.clock), std::move(*links)});
    }
  }
  return PassOutcome(std::move(merged));
}

Result<PassOutcome> link_service_pass(const LinkServiceContext& context,
                                      LinkSightings* sightings) {
  return run_link_service_pass(context, link::probe_pass_stub(), sightings);
}

Result<PassOutcome> link_service_pass_reporting(const LinkServiceContext& context,
                                                const ReportingProbe& probe,
                                                LinkSightings* sightings) {
  // An unset probe falls back to the stub. A set one is called before the pass tries the lock, so
  // it also runs for a pass that is then skipped.
  return run_link_service_pass(context, probe ? probe(context) : link::probe_pass_stub(),
                               sightings);
}

// ---------------------------------------------------------------- accepted pairs

std::vector<std::string> list_accepted_links(const LinkServiceContext& context) {
  std::vector<std::string> ids;
  for (const auto& store : link_stores(context, open_drive(context))) {
    auto pairs = list_store_pairs(*store, *context.keys);
    // Best effort: a store whose pairs cannot be listed is left out, so the result may hold fewer
    // pairs than are accepted.
    if (!pairs) continue;
    for (const AcceptedPair& p : *pairs) ids.push_back(p.pair_id);
  }
  // unique removes only neighbouring duplicates, so a pair held by both stores collapses to one id
  // only after sorting.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Without an identity there can be no verified link, so the list is empty and not an error. With
// one, unreadable records make it fail rather than shrink, so a caller can take a missing pair as
// really missing.
Result<std::vector<link::VerifiedPair>> list_icloud_verified_links(
    const LinkServiceContext& context) {
  auto identity = load_existing_identity(*context.identities);
  if (!identity) return err(std::move(identity).error());
  if (!*identity) return std::vector<link::VerifiedPair>();
  // A missing folder lists nothing; one that cannot be read is an error.
  return verified_links_known({account_store_at(context.platform, context.devices_dir)},
                              *context.keys, (*identity)->device_id());
}

Result<std::vector<std::string>> list_icloud_accepted_links(const LinkServiceContext& context) {
  auto pairs = list_icloud_verified_links(context);
  if (!pairs) return err(std::move(pairs).error());
  std::vector<std::string> ids;
  for (const link::VerifiedPair& p : *pairs) ids.push_back(p.pair_id);
  return ids;
}

// Covers the Drive store as well, but through verified_links_of, which leaves out what it cannot
// read; a missing pair here does not prove that it is unlinked.
Result<std::vector<link::VerifiedPair>> list_verified_links(const LinkServiceContext& context) {
  auto identity = load_existing_identity(*context.identities);
  if (!identity) return err(std::move(identity).error());
  if (!*identity) return std::vector<link::VerifiedPair>();
  return verified_links_of(link_stores(context, open_drive(context)), *context.keys,
                           (*identity)->device_id());
}

// Gives each accepted pair the highest generation acknowledged in the stores: 2 in iCloud and 3 in
// Drive yields 3. The ids come from a separate look at the stores, so a pair whose acknowledgement
// cannot be found or read in this one is still listed, with 0.
std::vector<std::pair<std::string, uint64_t>> accepted_pair_ids(const LinkServiceContext& context) {
  const auto stores = link_stores(context, open_drive(context));
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const std::string& id : list_accepted_links(context)) {
    uint64_t best = 0;
    for (const auto& store : stores) {
      // A store that cannot be read now adds nothing; the next look reads it again.
      if (auto ack = pair_has_link_ack(id, *store); ack && *ack) best = std::max(best, **ack);
    }
    out.emplace_back(id, best);
  }
  return out;
}

// ---------------------------------------------------------------- attention

Status collect_attention_pairs(const link::DeviceLinkKeyStore& keys, const link::LinkStore& store,
                               const link::MacLinkIdentity& identity,
                               std::vector<AttentionPair>& out) {
  // Every Link in the store passes through filters that drop it when it is invalid, revoked or
  // fully accepted; what remains is appended to the output. Failed store reads skip the pair or
  // give an empty listing, while most key store failures end the call with an error, possibly
  // after some pairs were already appended.
  const std::string mac_id = identity.device_id();
  auto listed = store.list(link::RecordKind::Links);
  if (!listed) return {};
  for (const std::string& id : listed->ids) {
    auto read = store.read(link::RecordKind::Links, id);
    if (!read || !read->has_value()) continue;
    auto l = link::read_link(**read);
    // The Link must be well formed, filed under its own pair id, addressed to this Mac, and carry
    // the id derived from its two devices, so a record copied under another name is ignored.
    if (!l || !link::check_link_fields(*l) || l->pair_id != id || l->mac_id != mac_id ||
        link::derive_pair_id(l->phone_id, l->mac_id) != l->pair_id) {
      continue;
    }
    auto phone_key = link::pinned_phone_key(store, l->phone_id);
    if (!phone_key || !phone_key->has_value()) continue;
    // Only a Link signed with the key pinned for its phone may lead to advice.
    if (!verifies(**phone_key, link::link_signing_payload(*l), l->sig)) continue;

    auto lineage = keys.read_lineage(id);
    if (!lineage) return err(std::move(lineage).error());
    // A revocation covers its own generation and those before it: with 2 revoked, a Link at 2 is
    // dropped, while one at 3 is a newer link and goes on.
    if (*lineage && (*lineage)->revoked_generation >= l->generation) continue;

    // Advice to unlink rests on reads that answered: a revocation, pair state or
    // acknowledgement that cannot be read now is unknown, and the pair gets no advice.
    auto r = store.read(link::RecordKind::Revocations, id);
    if (!r) continue;
    if (r->has_value()) {
      auto revoke = link::read_revoke(**r);
      if (revoke && link::check_revoke_fields(*revoke) && revoke->pair_id == id &&
          revoke->generation != 0 && revoke->generation >= l->generation) {
        // Either side may revoke, so the author picks the key: the phone's pinned key or this
        // Mac's own. Any other author gives no key, and the revocation is ignored.
        const link::Key32* key = revoke->author_device_id == l->phone_id ? &**phone_key
                                 : revoke->author_device_id == mac_id    ? &identity.sign_pub()
                                                                         : nullptr;
        if (key && verifies(*key, link::revoke_signing_payload(*revoke), revoke->sig)) continue;
      }
    }

    auto state = keys.verify_pair_state(id);
    if (!state) continue;
    // Full acceptance needs both the durable state and the acknowledgement at the Link's
    // generation. For a Link at 3, state 3 with acknowledgement 2 still needs attention.
    const bool durable = *state && **state == l->generation;
    auto ack = has_link_ack(store, id);
    if (!ack) continue;
    if (durable && *ack && **ack == l->generation) continue;

    std::string reason(kAttentionNotActivated);
    // Key material without a lineage gives the other reason: a sign key, a wrap key or a manifest
    // is enough. With a lineage present the three reads are not made.
    if (!*lineage) {
      auto sign = keys.read_pair_sign_key(id);
      if (!sign) return err(sign.error().message());
      auto wrap = keys.read_pair_wrap_key(id);
      if (!wrap) return err(std::move(wrap).error());
      auto manifest = keys.read_manifest(id);
      if (!manifest) return err(manifest.error().message());
      if (*sign || *wrap || *manifest) reason = std::string(kAttentionEarlierKeys);
    }
    out.push_back(AttentionPair{id, l->phone_id, l->generation, std::move(reason)});
  }
  return {};
}

Result<std::vector<AttentionPair>> list_attention_pairs(const LinkServiceContext& context) {
  auto identity = load_existing_identity(*context.identities);
  if (!identity) return err(std::move(identity).error());
  std::vector<AttentionPair> out;
  if (!*identity) return out;
  for (const LinkStoreEntry& entry : link_store_entries(context, open_drive(context))) {
    if (entry.courier == StoreCourier::Icloud) {
      std::error_code ec;
      // A missing devices folder means there are no iCloud Links to judge, so the loop moves on to
      // the next store.
      if (!fs::is_directory(context.devices_dir, ec)) continue;
    }
    if (auto r = collect_attention_pairs(*context.keys, *entry.store, **identity, out); !r) {
      return err(r.error());
    }
  }
  // The stable sort keeps entries for the same pair in store order.
  std::stable_sort(out.begin(), out.end(), [](const AttentionPair& a, const AttentionPair& b) {
    return a.pair_id < b.pair_id;
  });
  return out;
}

// ---------------------------------------------------------------- the Drive lane cache

Status refresh_accepted_pairs(const LinkServiceContext& context, std::string_view label,
                              const link::LinkStore& drive_store) {
  // A listing that fails says nothing about the pairs: the last refresh that succeeded stands,
  // so a Drive hiccup neither unlinks the phone in status nor stops its missions.
  auto pairs = list_store_pairs_known(drive_store, *context.keys);
  if (!pairs) return err(std::move(pairs).error());

  std::optional<link::MacLinkIdentity> identity;
  if (auto loaded = load_existing_identity(*context.identities); loaded && *loaded) {
    identity.emplace(std::move(**loaded));
  }
  // Without a loadable identity the refresh still goes on: unverified pairs are cached with an
  // empty Mac id and no attention pairs are collected.
  const std::string mac_id = identity ? identity->device_id() : std::string();

  std::vector<CachedDriveAcceptedPair> accepted;
  for (const AcceptedPair& p : *pairs) {
    // An acknowledgement that cannot be read leaves the cache as it stands: a pair cached as
    // never acknowledged would be advised to unlink.
    auto ack = has_link_ack(drive_store, p.pair_id);
    if (!ack) return err(std::move(ack).error());
    const uint64_t ack_generation = ack->value_or(0);
    CachedDriveAcceptedPair entry;
    if (auto verified = link::verified_accepted_pair(drive_store, p.pair_id)) {
      // The cached acknowledgement is never below the verified generation: an acknowledgement of 2
      // with a verified link at 3 is cached as 3. The final true marks an entry taken from a
      // verified link.
      entry = {verified->pair_id, verified->phone_id,  verified->mac_id,
               verified->generation, std::max(ack_generation, verified->generation),
               verified->grant_capabilities, true};
    } else {
      std::vector<std::string> capabilities;
      for (core::Capability c : p.material.capabilities) {
        capabilities.emplace_back(core::capability_id(c));
      }
      auto state = context.keys->verify_pair_state(p.pair_id);
      // For a pair that does not verify, the durable state gives the generation and the
      // acknowledgement stands in when there is no readable state. State 4 with acknowledgement 3
      // gives generation 4, acknowledged 3.
      const uint64_t generation = state && *state ? **state : ack_generation;
      entry = {p.pair_id,  p.material.owner_device_id, mac_id, generation, ack_generation,
               std::move(capabilities), false};
    }
    accepted.push_back(std::move(entry));
  }

  std::vector<AttentionPair> attention;
  if (identity && !collect_attention_pairs(*context.keys, drive_store, *identity, attention)) {
    // Drops the pairs appended before the failure, so a partial list is not cached as if it were
    // complete.
    attention.clear();
  }
  // Sorting makes the comparison with the cached lists independent of the order in which the store
  // listed its records.
  const auto by_pair = [](const auto& a, const auto& b) { return a.pair_id < b.pair_id; };
  std::stable_sort(accepted.begin(), accepted.end(), by_pair);
  std::stable_sort(attention.begin(), attention.end(), by_pair);

  std::optional<DriveLaneCache> cache = context.drive.load_cache();
  // The cache is loaded only now, after the store reads. If the lane has since been disconnected
  // or belongs to another session, these pairs are not its own and are discarded.
  if (!cache || !cache->connected || cache->session_id.value_or("") != label) return {};
  // Unchanged lists cause no write.
  if (cache->accepted_pairs == accepted && cache->attention_pairs == attention) return {};
  // Only the two lists are replaced; the other fields are saved back as just loaded.
  cache->accepted_pairs = std::move(accepted);
  cache->attention_pairs = std::move(attention);
  context.drive.save_cache(*cache);
  return {};
}

// ---------------------------------------------------------------- the thread

void LinkServiceThread::cycle() {
  if (!info_) info_ = this_mac_info(context_);
  // Without a ready iCloud device store the whole cycle ends here, Drive work included; the next
  // cycle tries again.
  std::optional<LinkServiceContext> link_context = icloud_device_store(context_, drive_);
  if (!link_context) {
    log::debug(kMacLinkTarget, fmt::format("link service: {}", kLinkServiceIcloudNotReady));
    return;
  }

  // Publishing is retried each cycle until it succeeds once. A failure does not hold up the pass
  // below, and Drive's own error lines are logged without undoing a success.
  if (!card_published_) {
    std::ostringstream drive_errors;
    auto published = publish_mac_cards(*link_context, *info_, open_drive(*link_context), drive_errors);
    if (!published) {
      log::warn(kMacLinkTarget, fmt::format("link service: {}", published.error()));
    } else {
      card_published_ = true;
    }
    std::istringstream lines(drive_errors.str());
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) log::warn(kMacLinkTarget, line);
    }
  }

  // The monotonic clock keeps changes of the wall clock from stretching or cutting the reporting
  // interval.
  const int64_t now = context_.clock->monotonic_nanos();
  constexpr int64_t kReportingEvery = 30;
  // The first cycle reports. Later ones compare whole seconds, so 29.9 seconds counts as 29 and
  // does not report, while 30.0 does.
  last_reporting_ =
      !last_reporting_nanos_ || (now - *last_reporting_nanos_) / 1'000'000'000 >= kReportingEvery;
  // Set before the pass runs, so a reporting pass that fails or is skipped also waits out the full
  // interval.
  if (last_reporting_) last_reporting_nanos_ = now;
  auto outcome = last_reporting_
                     ? link_service_pass_reporting(*link_context, probe_, sightings_.get())
                     : link_service_pass(*link_context, sightings_.get());

  if (!outcome) {
    log::warn(kMacLinkTarget, fmt::format("link service: {}", outcome.error()));
    return;
  }
  // A skipped pass has no report, and returning here leaves the remembered errors as they were.
  if (std::holds_alternative<PassSkipped>(*outcome)) return;
  const link::InboundReport& report = std::get<link::InboundReport>(*outcome);
  std::vector<std::string> fresh;
  for (const std::string& line : report.errors) {
    if (!logged_errors_.contains(line)) fresh.push_back(line);
  }
  // Replaces the remembered set instead of adding to it. After {a}, a report of {a, b} logs only
  // b; an error that disappears for one completed pass is logged again when it returns.
  logged_errors_ = std::set<std::string>(report.errors.begin(), report.errors.end());
  if (!fresh.empty()) {
    log::warn(kMacLinkTarget, "link service pass", {{"errors", json::record::text_list(fresh)}});
  }
  // An acceptance is news of its own: an old bad record elsewhere, already logged once, does
  // not hide it.
  if (!report.acknowledged_links.empty()) {
    log::info(kMacLinkTarget, "link accepted", {{"pairs", pair_list(report.acknowledged_links)}});
  }
}

// Loops without end on the calling thread. The three seconds start after a cycle finishes, so a
// slow pass delays the next one and cycles do not overlap.
void LinkServiceThread::run(time::Sleeper& sleeper) {
  info_ = this_mac_info(context_);
  for (;;) {
    cycle();
    sleeper.sleep_for(std::chrono::seconds(3));
  }
}

// Blocks its caller for as long as the service runs. The sightings pointer may be null, in which
// case the passes note nothing.
void run_link_service(const platform::Context& context, DriveLaneAccess drive,
                      std::shared_ptr<LinkSightings> sightings, ReportingProbe probe) {
  LinkServiceThread thread(context, std::move(drive), std::move(sightings), std::move(probe));
  time::SystemSleeper sleeper;
  thread.run(sleeper);
}

}  // namespace kibo::runner
