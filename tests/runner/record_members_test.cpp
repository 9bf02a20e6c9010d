// The records the program builds at start-up take every member non-empty: a Mac that is not
// linked, a lane that is not connected, are implementations that answer so.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runner/health/status_report.h"
#include "runner/link/device_link.h"
#include "runner/link/link_pass_access.h"
#include "runner/link/mac_link.h"
#include "tests/support/model_access.h"

namespace kibo::runner {
namespace {

StatusSources sources_with(std::function<std::optional<std::string>()> secret_store_problem) {
  return StatusSources(
      test::test_model_access(), runner_key_store(), [] { return std::vector<std::string>(); },
      [] { return json::Value(); }, [] { return StatusDriveLaneFile{}; },
      [](std::string_view) { return PairLinkCourier{}; },
      [](std::string_view) { return std::vector<uint64_t>(); },
      []() -> std::optional<ICloudDeviceLinks> { return std::nullopt; },
      std::move(secret_store_problem));
}

// Each record with one member left empty stops where it is built, before any caller could
// read the empty member as an answer.
TEST(RecordMembersDeathTest, ARecordWithAnEmptyMemberIsNotBuilt) {
  // These records are complete, so each case can borrow their members and blank just one; a death
  // then belongs to that member.
  const DriveLaneAccess lane = drive_lane_not_connected();
  const LinkPassAccess pass = standard_link_pass_access();
  const DeviceLinkKeyStore keys = runner_key_store();
  struct Case {
    std::string name;
    // Kept as a function so that the construction runs inside EXPECT_DEATH's child process. Built
    // while the table is filled, the first record would end the whole test program.
    std::function<void()> build;
  };
  const std::vector<Case> cases = {
      {"lane without a store opener",
       [&] {
         DriveLaneAccess(nullptr, lane.status, lane.lane_status, lane.load_cache, lane.save_cache,
                         lane.record_poll);
       }},
      {"lane without a poll recorder",
       [&] {
         DriveLaneAccess(lane.open_store, lane.status, lane.lane_status, lane.load_cache,
                         lane.save_cache, nullptr);
       }},
      {"link pass without a pass",
       [&] {
         LinkPassAccess(nullptr, pass.link_service_pass_reporting, pass.list_accepted_links,
                        pass.accepted_pair_ids, pass.drive_lane_connected, pass.sleeper);
       }},
      {"link pass without a sleeper",
       [&] {
         LinkPassAccess(pass.link_service_pass, pass.link_service_pass_reporting,
                        pass.list_accepted_links, pass.accepted_pair_ids,
                        pass.drive_lane_connected, nullptr);
       }},
      {"key store without key material",
       [&] {
         DeviceLinkKeyStore(nullptr, keys.pairing_scope, keys.account_store_pairs,
                            keys.accepted_pair_ids);
       }},
      {"key store without a pair id lister",
       [&] {
         DeviceLinkKeyStore(keys.pair_key_material, keys.pairing_scope, keys.account_store_pairs,
                            nullptr);
       }},
      {"status sources without the secret store's problem", [] { sources_with(nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty pattern matches any message: the check is that the process dies, not what it
    // prints. The child process takes the death, so the loop goes on to the next case.
    EXPECT_DEATH(c.build(), "");
  }
}

// What the empty members used to answer, the named implementations answer now.
TEST(RecordMembers, NotLinkedAndNotConnectedAnswerAsNothingThere) {
  const DeviceLinkKeyStore keys = runner_key_store();
  auto material = load_pair_key_material(keys, "pair-1");
  ASSERT_FALSE(material.ok());
  EXPECT_EQ(material.error().kind(), core::PairKeyFailure::NotLinked);
  EXPECT_EQ(material.error().message(), "pair 'pair-1' is not linked to this Mac");
  auto scope = load_pairing_scope(keys);
  ASSERT_TRUE(scope.ok());
  // Two layers: the lookup itself succeeds and the optional inside it is empty. Not being linked
  // is a plain answer here, while load_pair_key_material reports it as an error.
  EXPECT_FALSE(scope->has_value());
  EXPECT_TRUE(list_account_store_pairs(keys).empty());
  EXPECT_TRUE(accepted_pair_ids(keys).empty());

  const DriveLaneAccess lane = drive_lane_not_connected();
  EXPECT_FALSE(open_drive_store(lane).has_value());
  EXPECT_EQ(lane.status().state, "disconnected");
  EXPECT_FALSE(lane.status().connected);
  EXPECT_FALSE(lane.lane_status().has_value());
  EXPECT_FALSE(lane.load_cache().has_value());
}

}  // namespace
}  // namespace kibo::runner
