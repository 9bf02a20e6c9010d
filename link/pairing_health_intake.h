// What the inbound pass does with the records a linked phone leaves after its Link: provider
// capsules become files under keys/ with a signed CapsuleAck, and health challenges get a
// signed HealthReceipt. The phone's key is taken only from a pair whose durable lineage
// names the Link in the store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "link/drive_app_data.h"
#include "link/pair_validation.h"
#include "link/pairing_health.h"
#include "link/pairing_health_checks.h"
#include "link/records.h"

namespace kibo::link {

// What one inbound pass did and which records failed.
struct InboundReport {
  std::vector<std::pair<std::string, uint64_t>> acknowledged_links;
  std::vector<std::pair<std::string, uint64_t>> deactivated_pairs;
  std::vector<std::pair<std::string, uint64_t>> rewritten_acks;
  std::vector<std::string> errors;
  std::vector<std::tuple<std::string, std::string, uint64_t>> capsule_acks;
  std::vector<std::pair<std::string, uint64_t>> health_receipts;
  std::vector<std::string> capsule_dirs_removed;
  uint32_t links_unchanged = 0;
  uint32_t revocations_unchanged = 0;
  uint32_t capsules_skipped = 0;
  uint32_t challenges_skipped = 0;
  bool links_truncated = false;
};

// (pair id, provider) of capsules refused earlier in the same pass.
using RefusedCapsules = std::set<std::pair<std::string, std::string>, std::less<>>;

// One live provider check, as a probe answers it.
struct ProbeOutcome {
  std::string probe_id;
  std::optional<std::string> error_class;
  uint64_t duration_ms = 0;
  HealthConnection connection = HealthConnection::NotRun;
};

// The live check handed in by the pass's caller: called with the challenge's record id (the
// pair id) and its provider id; its context is whatever the function holds.
using HealthProbe =
    std::function<Result<ProbeOutcome>(std::string_view record_id, std::string_view provider_id)>;

inline constexpr std::string_view kProbePassStubText = "provider health is checked on the probe pass";
// The probe of passes that must not spend time on live checks: always kProbePassStubText.
HealthProbe probe_pass_stub();

// What the capsule and health steps of one pass over one store share.
struct InboundStep {
  const LinkStore& store;
  LinkCourier courier;
  PairGenerations& generations;
  const MacLinkIdentity& identity;
  const DeviceLinkKeyStore& keys;
  std::filesystem::path config_dir;
  const time::Clock& clock;
  RefusedCapsules& refused;
  InboundReport& report;
};

// The generation member of a readable record, none when missing or unreadable.
std::optional<uint64_t> read_record_generation(const LinkStore& store, RecordKind kind,
                                               std::string_view id);

// The sign_pub of a phone card stored under `phone_id` that passes every card check (kind,
// id, fields, signature); none otherwise; a store error as itself.
Result<std::optional<Key32>, StoreError> pinned_phone_key(const RecordReader& store,
                                                          std::string_view phone_id);

// The phone key of an accepted pair: only when the key store's lineage is intact and accepted
// at the Link's generation, the Link in the store hashes to the accepted link hash and names
// the lineage's owner, and the phone's pinned card verifies the Link. None when any of that
// fails; an error text for a store or key store failure.
Result<std::optional<LinkWithPhoneKey>> accepted_pair_phone_key(const RecordReader& store,
                                                                const DeviceLinkKeyStore& keys,
                                                                std::string_view pair_id);

// keys/<pair>/<provider>.capsule.json (both names made safe) written 0600 through a
// temporary file unique to this call.
Status install_capsule_file(const std::filesystem::path& config_dir, const ProviderCapsule& capsule);

// One capsule record: checks, installs, acknowledges; every failure one line of the report.
void intake_provider_capsule(InboundStep& step, std::string_view record_id);
// Every capsule record of the store ("listing provider capsules: {}" when listing fails).
void intake_provider_capsules(InboundStep& step);

// One challenge record: answered with a receipt, skipped, or one line of the report.
void answer_health_challenge(InboundStep& step, std::string_view record_id,
                             const HealthProbe& probe);
// Every challenge record of the store ("listing health challenges: {}" when listing fails).
void answer_health_challenges(InboundStep& step, const HealthProbe& probe);

}  // namespace kibo::link
