// Shared by the mission-runner tests: the runner's services, a plain research mission, the independent Node signer of
// mission envelopes (tests/peers/mission_signer.mjs), a linked pair's key material and a key
// store that holds it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/process.h"
#include "core/mission/mission.h"
#include "runner/link/device_link.h"
#include "runner/missions/durable_run.h"
#include "runner/missions/runner_services.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_context.h"
#include "tests/runner/model_access_support.h"

namespace kibo::runner::testing {

inline const std::string kPairId = "pair-1";
inline const std::string kPhoneId = "phone-1";
inline const std::string kPairKeyHex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
inline const std::string kOtherKeyHex =
    "f0e0d0c0b0a090807060504030201000f0e0d0c0b0a09080706050403020100f";

inline std::string b64_of_hex(const std::string& hex_text) {
  auto bytes = hex::decode(hex_text);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? base64::encode(std::span<const uint8_t>(*bytes)) : std::string();
}

// The runner's services of a test: this Mac's saved keys, and an outcome log that drops every
// record unless the test hands its own.
inline RunnerServices test_runner_services(
    const platform::Context& context,
    OutcomeLineSink outcomes = [](const core::ResultEnvelope&, std::string_view) {}) {
  return RunnerServices(saved_key_model_access(context), std::move(outcomes));
}

// A research mission that names no provider; tests add what they need.
inline core::MissionEnvelope research_mission(std::string id = "m-1") {
  core::MissionEnvelope m;
  m.schema = std::string(core::kMissionSchema);
  m.mission_id = std::move(id);
  m.created_at = "2025-12-15T12:00:00Z";
  m.spec.topic = "solar battery storage for a small farm";
  m.spec.context = "grid connection is unreliable";
  return m;
}

// The pair's key material as the device link would load it.
inline core::PairKeyMaterial pair_material(
    std::vector<core::Capability> grant = {core::Capability::MissionRun},
    const std::string& id = kPairId, const std::string& key_hex = kPairKeyHex) {
  core::PairKeyMaterial m;
  m.pair_id = id;
  m.pair_key = b64_of_hex(key_hex);
  m.owner_device_id = kPhoneId;
  m.capabilities = std::move(grant);
  return m;
}

// A key store that holds these pairs (in this order) and, optionally, the first as the scope.
inline DeviceLinkKeyStore linked_store(std::vector<core::PairKeyMaterial> pairs,
                                       bool first_is_scope = false) {
  DeviceLinkKeyStore store = runner_key_store();
  store.pair_key_material =
      [pairs](std::string_view id) -> Result<core::PairKeyMaterial, core::PairKeyError> {
    for (const auto& p : pairs) {
      if (p.pair_id == id) return p;
    }
    return err(core::PairKeyError(core::PairKeyFailure::NotLinked,
                                  "pair '" + std::string(id) + "' was revoked"));
  };
  store.pairing_scope = [pairs, first_is_scope]() -> Result<std::optional<PairingScope>> {
    if (!first_is_scope || pairs.empty()) return std::optional<PairingScope>();
    return std::optional<PairingScope>(PairingScope{pairs.front(), pairs.front().capabilities});
  };
  store.account_store_pairs = [pairs] { return pairs; };
  return store;
}

// The envelope as the phone signs it, by the Node signer under the key.
inline core::MissionEnvelope signed_by_node(const core::MissionEnvelope& mission,
                                            const std::string& key_hex) {
  const test::TempDir dir("kibo-mission-sign");
  const std::filesystem::path file = dir.path() / "mission.json";
  std::ofstream(file, std::ios::binary) << core::serialize_mission_envelope(mission);
  const std::string peers = std::string(KIBO_SOURCE_DIR) + "/tests/peers";
  process::Command cmd;
  cmd.program = "node";
  cmd.args = {peers + "/mission_signer.mjs", file.string(), key_hex};
  cmd.working_dir = peers;
  cmd.timeout = std::chrono::seconds(60);
  auto ran = test::process_runner().run(cmd);
  if (!ran.ok() || !ran->status.success()) {
    ADD_FAILURE() << "the Node signer failed (npm ci in tests/peers?): "
                  << (ran.ok() ? ran->err.bytes : ran.error().message);
    return mission;
  }
  auto signed_mission = core::read_mission_envelope(ran->out.bytes);
  if (!signed_mission.ok()) {
    ADD_FAILURE() << signed_mission.error() << "\n" << ran->out.bytes;
    return mission;
  }
  return *signed_mission;
}

// A durable run that keeps its checkpoint in memory and notes what the runner did with it.
class MemoryDurableRun final : public DurableRunContext {
 public:
  std::optional<CheckpointAccounting> loaded;
  std::vector<core::PhaseRecord> phases;
  int saves = 0;
  std::vector<core::PhaseRecord> saved_phases;
  std::vector<HostCounters> taken;

  std::optional<CheckpointAccounting> checkpoint() const override { return loaded; }
  std::vector<core::PhaseRecord> checkpoint_phases() const override { return phases; }
  void keep_checkpoint_phases(size_t count) override {
    if (count < phases.size()) phases.resize(count);
  }
  void save_phase_checkpoint() override { ++saves; }
  void save_phase_checkpoint(const core::PhaseRecord& phase) override {
    phases.push_back(phase);
    saved_phases.push_back(phase);
  }
  void take_host_counters(HostCounters counters) override { taken.push_back(std::move(counters)); }
};

}  // namespace kibo::runner::testing
