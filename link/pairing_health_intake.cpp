/*
 * Takes provider capsules and health challenges out of a link store, checks them against the phone
 * key of the accepted Link, and writes signed acks and receipts back. Both paths run alike: list
 * the ids, then for each record read, parse, check fields, skip what is inactive or already
 * answered, verify the signature, act, and write the answer last. They share one InboundStep,
 * which carries the store, keys, report and the set of refused capsules. Capsules must be taken in
 * before challenges are answered on the same step, because the reported capsule state depends on
 * that set and on the acks just written. A failing record adds at most a report line and does not
 * stop the records after it.
 */
#include "link/pairing_health_intake.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/ident.h"
#include "core/provider_capsules/provider_capsules.h"
#include "crypto/hash.h"

namespace kibo::link {

namespace fs = std::filesystem;

namespace {

// The span borrows the text, so it may be used only while that text is alive.
std::span<const uint8_t> as_span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The length is tested first because the copy goes into a fixed 64-byte array, which a longer
// signature would overrun. A wrong length simply counts as not verifying; callers that want a
// separate message test the size themselves.
bool signature_verifies(const Key32& key, std::string_view payload, const Bytes& sig) {
  if (sig.size() != 64) return false;
  std::array<uint8_t, 64> s{};
  std::copy(sig.begin(), sig.end(), s.begin());
  return verify_ed25519(key, as_span(payload), s);
}

std::string sys_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// A temporary name of an earlier install: the old fixed one, or a unique one whose writing
// process has ended.
bool is_abandoned_partial(std::string_view name, std::string_view prefix) {
  constexpr std::string_view kSuffix = ".partial";
  // The size test keeps the subtractions below from wrapping and stops prefix and suffix from
  // sharing characters. With prefix ".x.json", the name ".x.json.512-3.partial" passes and leaves
  // ".512-3" as the middle.
  if (name.size() < prefix.size() + kSuffix.size() || name.substr(0, prefix.size()) != prefix ||
      name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return false;
  }
  std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
  if (middle.empty()) return true;  // the fixed name of earlier versions
  // Without the dot, a longer target name that merely begins with this prefix would match: for
  // prefix ".a", the file ".ab.512-0.partial" leaves "b.512-0" and is kept.
  if (middle.front() != '.') return false;
  middle.remove_prefix(1);
  const size_t dash = middle.find('-');
  if (dash == std::string_view::npos) return false;
  long pid = 0;
  const auto [end, ec] = std::from_chars(middle.data(), middle.data() + dash, pid);
  // The digits must fill the whole stretch up to the dash, so "51x-0" is refused. Zero and
  // negative numbers must not reach kill, where they address process groups instead of one
  // process.
  if (ec != std::errc() || end != middle.data() + dash || pid <= 0) return false;
  // A file with this process's own id may belong to another thread that is still writing it.
  if (pid == static_cast<long>(::getpid())) return false;
  // Signal 0 only tests for existence. ESRCH alone proves that the writer has ended; EPERM means
  // that the process exists under another user, so its file stays.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Clearing is best effort: a listing error ends the loop and a failed removal is ignored, since
// neither should block the install that follows.
void remove_abandoned_partials(const fs::path& folder, std::string_view prefix) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_abandoned_partial(name, prefix)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace

// Gives a probe that always fails. In answer_health_challenge that failure becomes a report line
// and no receipt is written, so the challenge stays open for a later pass.
HealthProbe probe_pass_stub() {
  return [](std::string_view, std::string_view) -> Result<ProbeOutcome> {
    return err(std::string(kProbePassStubText));
  };
}

// A failed read and an absent record both give none. For the ack and receipt checks this leans
// towards doing the work again: an unreadable ack does not cause a capsule to be skipped.
std::optional<uint64_t> read_record_generation(const LinkStore& store, RecordKind kind,
                                               std::string_view id) {
  auto read = store.read(kind, id);
  if (!read || !read->has_value()) return std::nullopt;
  return payload_generation(**read);
}

// An error means only that the store could not be read. A card that is absent, malformed, of
// another kind or not verifying gives an empty result, which callers report as no pinned card.
Result<std::optional<Key32>, StoreError> pinned_phone_key(const RecordReader& store,
                                                          std::string_view phone_id) {
  using Found = std::optional<Key32>;
  auto read = store.read(RecordKind::Devices, phone_id);
  if (!read) return err(std::move(read).error());
  if (!read->has_value()) return Found();
  auto card = read_device_card(**read);
  if (!card) return Found();
  if (card->kind != DeviceKind::Phone || card->device_id != phone_id) return Found();
  if (!check_device_card_fields(*card)) return Found();
  // The id is derived from the signing key, so a card carrying another key under this phone's id
  // fails here. The signature check that follows then shows that the card's contents were signed
  // with that same key.
  if (device_id_for(card->sign_pub) != phone_id) return Found();
  if (!signature_verifies(card->sign_pub, device_card_signing_payload(*card), card->sig)) {
    return Found();
  }
  return Found(card->sign_pub);
}

Result<std::optional<LinkWithPhoneKey>> accepted_pair_phone_key(const RecordReader& store,
                                                                const DeviceLinkKeyStore& keys,
                                                                std::string_view pair_id) {
  using Found = std::optional<LinkWithPhoneKey>;
  // Whoever can write the store can replace a Link or add a card; only the Link that the
  // durable lineage accepted, and the card that verifies it, may speak for the pair.
  auto accepted = keys.verify_pair_state(pair_id);
  // Local key state is asked before the store: with no accepted generation or no lineage the
  // answer is none, whatever Link the store holds.
  if (!accepted) return err(std::move(accepted).error());
  if (!*accepted) return Found();
  auto lineage = keys.read_lineage(pair_id);
  if (!lineage) return err(std::move(lineage).error());
  if (!*lineage) return Found();

  auto read = store.read(RecordKind::Links, pair_id);
  if (!read) return err(read.error().message());
  if (!read->has_value()) return Found();
  auto link = read_link(**read);
  if (!link) return Found();
  // All four must match the lineage. If generation 3 was accepted and the store now holds a Link
  // of generation 4, the result is none until that Link is accepted; a changed Link that still
  // says 3 fails on the hash.
  if (link->pair_id != pair_id || link->generation != **accepted ||
      link_hash(*link) != (*lineage)->accepted_link_hash ||
      link->phone_id != (*lineage)->owner_device_id) {
    return Found();
  }
  auto key = pinned_phone_key(store, link->phone_id);
  if (!key) return err(key.error().message());
  if (!*key) return Found();
  if (!signature_verifies(**key, link_signing_payload(*link), link->sig)) return Found();
  return Found(LinkWithPhoneKey{std::move(*link), **key});
}

// ---------------------------------------------------------------- capsule files

Status install_capsule_file(const fs::path& config_dir, const ProviderCapsule& capsule) {
  // The envelope is written in full to a temporary file in the target's own folder and then
  // renamed over the target, so a reader finds either the old file or the new one. On every
  // failure the target is left as it was.
  const fs::path target =
      core::capsule_file_path(config_dir, std::optional<std::string>(capsule.pair_id), capsule.provider);
  const fs::path folder = target.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return err(ec.message());

  // Unique per call, so that two writers never share a temporary file; leftovers of ended
  // writers (and the fixed name older versions used) are cleared first.
  static std::atomic<uint64_t> counter{0};
  const std::string prefix = "." + target.filename().string();
  remove_abandoned_partials(folder, prefix);
  // For process 512 and target "x.json", the first call uses ".x.json.512-0.partial" and the
  // second ".x.json.512-1.partial". The shape must stay in step with is_abandoned_partial, which
  // reads the process id back out of it.
  const fs::path temp =
      folder / fmt::format("{}.{}-{}.partial", prefix, ::getpid(), counter.fetch_add(1));

  const std::string text(capsule.capsule_ct.begin(), capsule.capsule_ct.end());
  const std::string envelope = core::write_capsule_envelope(
      text, capsule.created_at, std::make_pair(capsule.api_style, capsule.base_url));

  // O_EXCL and O_NOFOLLOW refuse a name that already exists or is a symbolic link, and mode 0600
  // limits the file to its owner from the moment it is created.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return err(sys_text(errno));
  if (auto w = files::write_all(fd, envelope); !w) {
    ::close(fd);
    std::error_code ignored;
    fs::remove(temp, ignored);
    return err(w.error().message());
  }
  // The flush must come before the rename; otherwise a crash could leave the final name pointing
  // at data that had not reached the disk.
  if (auto f = files::full_flush(fd); !f) {
    ::close(fd);
    std::error_code ignored;
    fs::remove(temp, ignored);
    return err(f.error());
  }
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Saved at once, because the removal below may change errno before the message is made.
    const int e = errno;
    std::error_code ignored;
    fs::remove(temp, ignored);
    return err(sys_text(e));
  }
  return {};
}

// ---------------------------------------------------------------- capsule intake

void intake_provider_capsule(InboundStep& step, std::string_view id) {
  // Every early return leaves the capsule without a new ack, so a later pass meets it again. The
  // ack is the last thing written.
  auto& errors = step.report.errors;
  auto read = step.store.read(RecordKind::Capsules, id);
  if (!read) {
    if (!is_silent_store_error(read.error())) {
      errors.push_back(fmt::format("reading provider capsule {}: {}", id, read.error().message()));
    }
    return;
  }
  if (!read->has_value()) return;
  const std::string& bytes = **read;

  auto parsed = read_provider_capsule(bytes);
  if (!parsed) {
    // A capsule that only this second reader accepts is counted as skipped instead of reported as
    // an error, and it is neither installed nor acknowledged.
    if (read_pre_destination_capsule(bytes)) {
      ++step.report.capsules_skipped;
      return;
    }
    errors.push_back(fmt::format("parsing provider capsule {}: {}", id, parsed.error()));
    return;
  }
  const ProviderCapsule& capsule = *parsed;
  // These checks run before pair_id and provider are used to build a file path. The first field
  // that fails ends the intake of this capsule.
  for (auto [name, value] : {std::pair<std::string_view, std::string_view>{"pair_id", capsule.pair_id},
                             {"provider", capsule.provider},
                             {"created_at", capsule.created_at},
                             {"api_style", capsule.api_style},
                             {"base_url", capsule.base_url}}) {
    if (auto checked = check_text_field(name, value, true); !checked) {
      errors.push_back(fmt::format("validating provider capsule {}: {}", id, checked.error().message()));
      return;
    }
  }

  if (!step.generations.pair_is_active(capsule.pair_id)) {
    ++step.report.capsules_skipped;
    return;
  }
  // With an ack of generation 5, capsules of generation 5 or 4 are skipped and one of generation 6
  // goes on. No readable ack also means going on.
  if (auto acked = read_record_generation(step.store, RecordKind::CapsuleAcks, id);
      acked && *acked >= capsule.generation) {
    ++step.report.capsules_skipped;
    return;
  }

  auto phone = accepted_pair_phone_key(step.store, step.keys, capsule.pair_id);
  if (!phone) {
    errors.push_back(fmt::format("reading phone card for provider capsule {}: {}", id, phone.error()));
    return;
  }
  if (!*phone) {
    errors.push_back(fmt::format("provider capsule {}: no Link/pinned phone card for pair {}", id,
                                 capsule.pair_id));
    return;
  }

  if (capsule.sig.size() != 64) {
    errors.push_back(fmt::format("provider capsule {}: sig is not a 64-byte Ed25519 signature", id));
    return;
  }
  if (!signature_verifies((*phone)->phone_sign_pub, provider_capsule_signing_payload(capsule),
                          capsule.sig)) {
    errors.push_back(fmt::format("provider capsule {}: signature does not verify", id));
    // Remembered for the rest of the pass, so that a health challenge for this provider is
    // answered Invalid, not Stale or Missing.
    step.refused.emplace(capsule.pair_id, capsule.provider);
    return;
  }

  // Installing comes before the ack, so an ack stands for a file already in place. If the ack then
  // fails, the next pass installs the same generation again over the file, which does no harm.
  if (auto installed = install_capsule_file(step.config_dir, capsule); !installed) {
    errors.push_back(fmt::format("installing provider capsule {}: {}", id, installed.error()));
    step.refused.emplace(capsule.pair_id, capsule.provider);
    return;
  }

  CapsuleAck ack;
  ack.pair_id = capsule.pair_id;
  ack.provider = capsule.provider;
  ack.generation = capsule.generation;
  ack.applied_at = time::now_rfc3339(step.clock);
  if (auto signed_ack = sign_capsule_ack(ack, step.identity.signing); !signed_ack) {
    errors.push_back(fmt::format("writing capsule ack for {}: {}", id, signed_ack.error()));
    return;
  }
  if (auto w = step.store.write(RecordKind::CapsuleAcks, id, ack.generation, write_capsule_ack(ack));
      !w) {
    errors.push_back(fmt::format("writing capsule ack for {}: {}", id, w.error().message()));
    return;
  }
  step.report.capsule_acks.emplace_back(capsule.pair_id, capsule.provider, capsule.generation);
}

void intake_provider_capsules(InboundStep& step) {
  auto listed = step.store.list(RecordKind::Capsules);
  if (!listed) {
    step.report.errors.push_back(fmt::format("listing provider capsules: {}", listed.error().message()));
    return;
  }
  for (const std::string& id : listed->ids) intake_provider_capsule(step, id);
}

// ---------------------------------------------------------------- health challenges

namespace {

// Why the check must be answered not_run, if it must.
std::optional<std::string> not_run_reason(const InboundStep& step, const HealthChallenge& challenge,
                                          const Link& link) {
  // Only challenges that came through Google Drive are compared with the epoch and the grant; for
  // other couriers there is never a reason here.
  if (step.courier != LinkCourier::GoogleDrive) return std::nullopt;
  if (challenge.identity_epoch != "1") {
    return fmt::format("identity_epoch {} is not the v4 epoch {}", challenge.identity_epoch, "1");
  }
  // The digest is taken over the capabilities of the accepted Link, so a challenge made for a
  // different grant does not match.
  const std::string grant = crypto::digest_hex(crypto::sha256(comma_join(link.grant_capabilities)));
  if (grant != challenge.manifest_digest) {
    return fmt::format(
        "manifest_digest does not match this runner's grant for the pair (Link generation {})",
        link.generation);
  }
  return std::nullopt;
}

// Refusal is tested first, since the generations alone cannot show it. Otherwise a capsule of
// generation 6 is Applied with an ack of 6 or more, and Stale with an ack of 5 or none. A capsule
// whose generation cannot be read counts as Missing.
CapsuleState capsule_state(const InboundStep& step, std::string_view pair, std::string_view provider) {
  if (step.refused.contains(std::make_pair(std::string(pair), std::string(provider)))) {
    return CapsuleState::Invalid;
  }
  const std::string id = std::string(pair) + "." + std::string(provider);
  const auto capsule = read_record_generation(step.store, RecordKind::Capsules, id);
  if (!capsule) return CapsuleState::Missing;
  const auto ack = read_record_generation(step.store, RecordKind::CapsuleAcks, id);
  if (ack && *ack >= *capsule) return CapsuleState::Applied;
  return CapsuleState::Stale;
}

}  // namespace

// The record id serves as the pair id throughout. The probe is reached only after the signature
// verifies, so an unsigned challenge cannot set one off.
void answer_health_challenge(InboundStep& step, std::string_view id, const HealthProbe& probe) {
  auto& errors = step.report.errors;
  auto read = step.store.read(RecordKind::HealthChallenges, id);
  if (!read) {
    if (!is_silent_store_error(read.error())) {
      errors.push_back(fmt::format("reading health challenge {}: {}", id, read.error().message()));
    }
    return;
  }
  if (!read->has_value()) return;
  auto parsed = read_health_challenge(**read);
  if (!parsed) {
    errors.push_back(fmt::format("parsing health challenge {}: {}", id, parsed.error()));
    return;
  }
  const HealthChallenge& challenge = *parsed;
  if (auto valid = validate_health_challenge(challenge); !valid) {
    errors.push_back(fmt::format("validating health challenge {}: {}", id, valid.error().message()));
    return;
  }

  if (!step.generations.pair_is_active(id)) {
    ++step.report.challenges_skipped;
    return;
  }
  // A receipt of generation 7 settles challenges up to 7; challenge 8 is answered anew.
  if (auto answered = read_record_generation(step.store, RecordKind::Health, id);
      answered && *answered >= challenge.generation) {
    ++step.report.challenges_skipped;
    return;
  }

  auto phone = accepted_pair_phone_key(step.store, step.keys, id);
  if (!phone) {
    errors.push_back(fmt::format("reading phone card for health challenge {}: {}", id, phone.error()));
    return;
  }
  if (!*phone) {
    errors.push_back(fmt::format("health challenge {}: no Link/pinned phone card", id));
    return;
  }
  if (challenge.sig.size() != 64) {
    errors.push_back(fmt::format("health challenge {}: sig is not a 64-byte Ed25519 signature", id));
    return;
  }
  if (!signature_verifies((*phone)->phone_sign_pub, health_challenge_signing_payload(challenge),
                          challenge.sig)) {
    errors.push_back(fmt::format("health challenge {}: signature does not verify", id));
    return;
  }

  // A reason does not end the answer. It adds a report line and suppresses the probe, and a signed
  // receipt is still written with the connection fields left at their initial values.
  const std::optional<std::string> reason = not_run_reason(step, challenge, (*phone)->link);
  if (reason) errors.push_back(fmt::format("health challenge {}: answered not_run: {}", id, *reason));

  HealthReceipt receipt;
  receipt.schema = std::string(kHealthSchema);
  receipt.challenge_id = challenge.challenge_id;
  receipt.pair_id = challenge.pair_id;
  receipt.app_id = challenge.app_id;
  receipt.runner_id = challenge.runner_id;
  receipt.identity_epoch = challenge.identity_epoch;
  receipt.key_generation = challenge.key_generation;
  receipt.manifest_digest = challenge.manifest_digest;
  receipt.provider_id = challenge.provider_id;
  receipt.generation = challenge.generation;
  receipt.capsule = capsule_state(step, id, challenge.provider_id);

  if (receipt.capsule == CapsuleState::Applied && !reason) {
    // A probe that returns an error gives no receipt, unlike a probe that ran and reports a bad
    // connection in its outcome.
    auto outcome = probe(id, challenge.provider_id);
    if (!outcome) {
      errors.push_back(
          fmt::format("probing pair {} provider {}: {}", id, challenge.provider_id, outcome.error()));
      return;
    }
    receipt.connection = outcome->connection;
    receipt.probe_id = outcome->probe_id;
    receipt.error_class = outcome->error_class;
    receipt.duration_ms = outcome->duration_ms;
    // The budget is compared after the probe returns; it does not interrupt it. With a budget of
    // 5000 ms, a probe of 7200 ms is reported as Timeout with 5000, while one of exactly 5000
    // keeps its own result.
    if (outcome->duration_ms > challenge.budget_ms) {
      receipt.connection = HealthConnection::Timeout;
      receipt.error_class = "timeout";
      receipt.duration_ms = challenge.budget_ms;
    }
  }
  const time::Timestamp now = step.clock.now();
  // A clock set before 1970 gives 0, since a negative value would turn into a huge unsigned one.
  receipt.checked_at = now.seconds > 0 ? static_cast<uint64_t>(now.seconds) : 0;

  // Signing comes after the last field is set, because a later change to a signed field would make
  // the signature fail.
  auto sig = step.identity.signing.sign(as_span(health_receipt_signing_payload(receipt)));
  if (!sig) {
    errors.push_back(fmt::format("health receipt for pair {} failed self-validation: {}", id,
                                 sig.error().message()));
    return;
  }
  receipt.sig.assign(sig->begin(), sig->end());
  // The finished receipt is checked against its challenge before it is stored, so one that does
  // not fit is reported here and not sent to the phone.
  if (auto valid = validate_health_receipt(receipt, challenge); !valid) {
    errors.push_back(fmt::format("health receipt for pair {} failed self-validation: {}", id,
                                 valid.error().message()));
    return;
  }
  const std::string bytes = write_health_receipt(receipt);
  // Stored under the challenge's generation, which is what makes the next pass skip this challenge
  // as answered.
  if (auto w = step.store.write(RecordKind::Health, id, challenge.generation, bytes); !w) {
    errors.push_back(fmt::format("writing health receipt for pair {}: {}", id, w.error().message()));
    return;
  }
  step.report.health_receipts.emplace_back(std::string(id), challenge.generation);
}

// A failed listing is one report line and no challenge is answered in this pass.
void answer_health_challenges(InboundStep& step, const HealthProbe& probe) {
  auto listed = step.store.list(RecordKind::HealthChallenges);
  if (!listed) {
    step.report.errors.push_back(fmt::format("listing health challenges: {}", listed.error().message()));
    return;
  }
  for (const std::string& id : listed->ids) answer_health_challenge(step, id, probe);
}

}  // namespace kibo::link
