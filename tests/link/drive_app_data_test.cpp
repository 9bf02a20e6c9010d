// The record kinds, the store error messages and the silent-error rule shared by the stores.
#include "link/drive_app_data.h"

#include <gtest/gtest.h>

namespace kibo::link {
namespace {

// The table is in enum order, and each kind's numeric value must equal its row. Inserting or
// moving a kind shifts the rows after it, and with them the index ranges below. The folder name is
// also the prefix of the Drive file names.
TEST(RecordKinds, EighteenKindsWithTheirFolderAndTypeNames) {
  const std::vector<std::pair<std::string_view, std::string_view>> expected = {
      {"devices", "DeviceCard"},
      {"links", "Link"},
      {"acks", "LinkAck"},
      {"revocations", "Revoke"},
      {"capsules", "ProviderCapsule"},
      {"capsule-acks", "CapsuleAck"},
      {"health-challenges", "HealthChallenge"},
      {"health", "HealthReceipt"},
      {"repository-approval-requests", "RepositoryApprovalRequest"},
      {"repository-approval-decisions", "RepositoryApprovalDecision"},
      {"repository-approval-snapshots", "RepositoryApprovalSnapshot"},
      {"repository-grant-intents", "RepositoryGrantIntent"},
      {"repository-cancellation-intents", "RepositoryCancellationIntent"},
      {"receipt-keys", "ReceiptKey"},
      {"missions", "Mission"},
      {"mission-results", "MissionResult"},
      {"runner-beats", "RunnerBeat"},
      {"mission-cancels", "MissionCancel"},
  };
  // An ASSERT, since the loop indexes all_record_kinds() by the table's size and must not run with
  // unequal lengths.
  ASSERT_EQ(all_record_kinds().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const RecordKind kind = all_record_kinds()[i];
    EXPECT_EQ(static_cast<size_t>(kind), i);
    EXPECT_EQ(folder_name(kind), expected[i].first);
    EXPECT_EQ(type_name(kind), expected[i].second);
    // Rows 8 to 12 are the repository kinds and rows 14 to 17 the mission kinds. Row 13,
    // receipt-keys, lies between them and belongs to neither group.
    EXPECT_EQ(is_approval_kind(kind), i >= 8 && i <= 12) << i;
    EXPECT_EQ(is_mission_kind(kind), i >= 14) << i;
    // The bounded kinds are exactly those two groups together. The Drive store refuses oversized
    // files of other kinds too, such as a DeviceCard, so a false answer here does not mean that a
    // store takes any size.
    EXPECT_EQ(is_bounded_kind(kind), (i >= 8 && i <= 12) || i >= 14) << i;
  }
}

TEST(StoreErrors, MessagesAndTheSilentRule) {
  using V = StoreError::Variant;
  struct Case {
    StoreError error;
    V variant;
    std::string message;
    bool silent;
  };
  // The silent errors are the three that can clear up without a change to the record: not yet
  // materialized, transient and unauthorized. A bad id, a refused generation and an io error are
  // not silent. The 1,500 ms given to the transient error does not show in its message.
  const std::vector<Case> cases = {
      {StoreError::unsafe_record_id(".x"), V::UnsafeRecordId,
       "record id .x is not a safe path segment", false},
      {StoreError::stale_generation(3, 3), V::StaleGeneration,
       "write rejected: generation 3 is not greater than the stored generation 3", false},
      {StoreError::generation_mismatch(4, 5), V::GenerationMismatch,
       "write rejected: caller-supplied generation 4 does not match the payload's own "
       "generation field 5",
       false},
      {StoreError::io_error(StoreIoError::Kind::InvalidData,
                            "approval record exceeds bounded payload limit"),
       V::Io, "io error: approval record exceeds bounded payload limit", false},
      {StoreError::not_materialized("/d/links/p.json"), V::NotMaterialized,
       "record at /d/links/p.json is not yet materialized (iCloud placeholder) -- request "
       "materialization and retry",
       true},
      {StoreError::transient(std::chrono::milliseconds(1500), "rate limited"), V::Transient,
       "transient store error: rate limited", true},
      {StoreError::unauthorized("token expired"), V::Unauthorized,
       "store unauthorized: token expired", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.variant, c.variant);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(is_silent_store_error(c.error), c.silent) << c.message;
  }
}

TEST(MemoryRecordReader, AnswersRecordsNoneAndErrorsAndLogsReads) {
  MemoryRecordReader m;
  m.put(RecordKind::Links, "p", "{}");
  m.fail(RecordKind::Acks, "p", StoreError::unauthorized("x"));
  // A read has two layers: the result says whether the read worked, the optional inside it whether
  // the record exists. A missing record is therefore a success with an empty optional, not an
  // error.
  EXPECT_EQ(m.read(RecordKind::Links, "p")->value(), "{}");
  EXPECT_FALSE(m.read(RecordKind::Revocations, "p")->has_value());
  EXPECT_FALSE(m.read(RecordKind::Links, "q")->has_value());
  // The planted error belongs to one kind and id; the reads of "p" in other kinds above were not
  // touched by it.
  EXPECT_EQ(m.read(RecordKind::Acks, "p").error().variant, StoreError::Variant::Unauthorized);
  m.remove(RecordKind::Links, "p");
  EXPECT_FALSE(m.read(RecordKind::Links, "p")->has_value());
  // The five reads are the one that found a record, the three that found none and the one that
  // failed. put, fail and remove are not logged.
  EXPECT_EQ(m.reads().size(), 5u);
}

}  // namespace
}  // namespace kibo::link
