// The rules every link store shares, and one conformance table run against both stores: the
// iCloud folder store over a real folder and the Drive app-data store over an in-memory Drive.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "link/drive_app_data.h"
#include "link/drive_app_data_store.h"
#include "link/icloud_record_store.h"
#include "tests/support/files.h"
#include "tests/support/memory_drive.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_context.h"

namespace kibo::link {
namespace {

namespace fs = std::filesystem;
using V = StoreError::Variant;

// An id becomes part of a file name. The length limit of 120 is inclusive, and a dot is refused
// only at the start, so "a..b" passes. The id with a zero byte is built with an explicit length,
// because a plain literal would end at the zero and give the valid id "a".
TEST(RecordIds, SafePathSegments) {
  struct Case {
    std::string id;
    bool safe;
  };
  const std::vector<Case> cases = {
      {std::string(120, 'a'), true},
      {std::string(121, 'a'), false},
      {"", false},
      {".hidden", false},
      {".", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"pair.mission", true},
      {"it's", true},
      {"a..b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_record_id(c.id), c.safe) << c.id;
}

TEST(PayloadGeneration, OnlyANonNegativeIntegerMemberOfAnObject) {
  struct Case {
    std::string bytes;
    std::optional<uint64_t> generation;
  };
  // The full unsigned 64-bit range counts: 18446744073709551615 is the largest value, and one more
  // gives no generation and does not wrap to 0. A value written as 5.0 or in quotes is not an
  // integer, and broken JSON gives nothing even where the number can be seen.
  const std::vector<Case> cases = {
      {R"({"generation":5})", 5},
      {R"({"a":1,"generation":0})", 0},
      {R"({"generation":18446744073709551615})", UINT64_MAX},
      {R"({"generation":18446744073709551616})", std::nullopt},
      {R"({"generation":-1})", std::nullopt},
      {R"({"generation":5.0})", std::nullopt},
      {R"({"generation":"5"})", std::nullopt},
      {R"({"other":5})", std::nullopt},
      {R"([5])", std::nullopt},
      {"not json", std::nullopt},
      {R"({"generation":5)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(payload_generation(c.bytes), c.generation) << c.bytes;
}

// A limit outside 1 to 1024 is moved to the nearer end and not refused, so 0 gives 1 and 5000
// gives 1024.
TEST(PageLimits, ZeroCountsAsOneAndTheCeilingIs1024) {
  EXPECT_EQ(effective_page_limit(0), 1u);
  EXPECT_EQ(effective_page_limit(7), 7u);
  EXPECT_EQ(effective_page_limit(1024), 1024u);
  EXPECT_EQ(effective_page_limit(5000), 1024u);
}

// ------------------------------------------------------------------ both stores

// One store under test with a back door that puts records in place without the store.
class StoreUnderTest {
 public:
  // The fixture deletes the objects through a pointer to this base, so the destructor has to be
  // virtual.
  virtual ~StoreUnderTest() = default;
  virtual const LinkStore& store() const = 0;
  // Records placed here skip the write rules and generation checks, so the caller must supply an
  // id and bytes the store can accept.
  virtual void seed(RecordKind kind, const std::string& id, const std::string& bytes) = 0;
  // True when the store has touched no disk or network since it was built.
  virtual bool untouched() const = 0;
};

class IcloudUnderTest final : public StoreUnderTest {
 public:
  // Members are built in declaration order, so the context must stay declared before the store
  // that is made from it.
  IcloudUnderTest() : store_(ctx_.root() / "VornDevices", ctx_.context()) {}
  const LinkStore& store() const override { return store_; }
  void seed(RecordKind kind, const std::string& id, const std::string& bytes) override {
    fs::path path = store_.record_path(kind, id);
    fs::create_directories(path.parent_path());
    test::write_file(path, bytes);
  }
  // The root folder is not created up front, so its absence shows that no call has written
  // anything.
  bool untouched() const override { return !fs::exists(store_.root_dir()); }

 private:
  test::TestContext ctx_{"kibo-link-store"};
  IcloudRecordStore store_;
};

class DriveUnderTest final : public StoreUnderTest {
 public:
  // The client is shared between the store and this object, which lets a test place files and look
  // at the calls behind the store's back. It must be declared before the store.
  DriveUnderTest()
      : client_(std::make_shared<test::MemoryDriveClient>()),
        store_(drive_app_data_store(client_, DriveRetryPolicy{})) {}
  const LinkStore& store() const override { return *store_; }
  void seed(RecordKind kind, const std::string& id, const std::string& bytes) override {
    // The generation property is fixed at "1" whatever the bytes say, so seeded payloads should
    // carry generation 1, as those in this suite do.
    client_->add_file(drive_file_name(kind, id), bytes,
                      {{"generation", "1"}, {"id", id}, {"kind", std::string(folder_name(kind))}});
  }
  bool untouched() const override { return client_->calls().empty(); }

 private:
  std::shared_ptr<test::MemoryDriveClient> client_;
  std::shared_ptr<DriveAppDataStore> store_;
};

using Factory = std::function<std::unique_ptr<StoreUnderTest>()>;

// Holds a factory and not a store, so each test starts with an empty one.
struct StoreParam {
  const char* name;
  Factory make;
  // The test framework finds this by argument lookup and prints the name; without it a failure
  // would show the raw bytes of the struct.
  friend void PrintTo(const StoreParam& p, std::ostream* os) { *os << p.name; }
};

class LinkStoreConformance : public ::testing::TestWithParam<StoreParam> {
 protected:
  // Replaces the store under test and drops the previous one. A test may call it again to start
  // empty, but references taken from store() before that are then invalid.
  void SetUp() override { under_ = GetParam().make(); }
  const LinkStore& store() const { return under_->store(); }
  std::unique_ptr<StoreUnderTest> under_;
};

// Doubled braces stand for single ones in the format, so gen_json(5) gives
// {"generation":5,"body":"x"}. The body lets two payloads of the same generation be told apart.
std::string gen_json(uint64_t generation, std::string_view body = "x") {
  return fmt::format(R"({{"generation":{},"body":"{}"}})", generation, body);
}

// All four calls on each of the six ids must fail before the store reaches its disk or network.
// The message quotes the id as given, including an empty one.
TEST_P(LinkStoreConformance, UnsafeIdsAreRefusedBeforeAnyWork) {
  const std::vector<std::string> unsafe = {std::string(121, 'a'), "", ".x", "a/b", "a\\b",
                                           std::string("a\0b", 3)};
  for (const auto& id : unsafe) {
    const std::string expected = fmt::format("record id {} is not a safe path segment", id);
    auto r = store().read(RecordKind::Links, id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().variant, V::UnsafeRecordId);
    EXPECT_EQ(r.error().message(), expected);
    auto w = store().write(RecordKind::Links, id, 1, gen_json(1));
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().variant, V::UnsafeRecordId);
    auto d = store().remove(RecordKind::Links, id);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().variant, V::UnsafeRecordId);
    auto p = store().repair(RecordKind::Links, id);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().variant, V::UnsafeRecordId);
  }
  // Has to come before the write below, which does touch the store.
  EXPECT_TRUE(under_->untouched());

  const std::string longest(120, 'a');
  ASSERT_TRUE(store().write(RecordKind::Links, longest, 1, gen_json(1)).ok());
  auto back = store().read(RecordKind::Links, longest);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, gen_json(1));
}

TEST_P(LinkStoreConformance, WriteRulesAndGenerationRules) {
  struct Step {
    RecordKind kind;
    std::string id;
    uint64_t generation;
    std::string bytes;
    std::optional<V> error;          // none: the write succeeds
    std::string message;             // the error's message when given
    std::optional<std::string> then; // what a read answers afterwards
  };
  const std::string beat(kBoundedPayloadLimit, 'b');
  // The steps build on each other within one store, so their order matters. Acks go 3, 3, 2, 4: an
  // equal generation is as stale as a lower one. For Links the caller's 4 conflicts with a payload
  // that says 5, but is accepted when the payload has none. Devices take 9, then 1, then 0 over a
  // payload that says 7, so neither rule applies to them.
  const std::vector<Step> steps = {
      {RecordKind::Missions, "p.m", 2, "{}", V::Io,
       "io error: Mission records are write-once at generation 1; generation 2 refused",
       std::nullopt},
      {RecordKind::Missions, "p.m", 1, gen_json(1, "first"), std::nullopt, "",
       gen_json(1, "first")},
      {RecordKind::Missions, "p.m", 1, gen_json(1, "second"), V::StaleGeneration,
       "write rejected: generation 1 is not greater than the stored generation 1",
       gen_json(1, "first")},
      {RecordKind::MissionResults, "p.r", 3, "{}", V::Io,
       "io error: MissionResult records are write-once at generation 1; generation 3 refused",
       std::nullopt},
      {RecordKind::RunnerBeats, "beat", 1, beat, std::nullopt, "", beat},
      {RecordKind::RunnerBeats, "beat", 2, beat + "b", V::Io,
       "io error: mission record of 524289 bytes exceeds the bounded payload limit of 524288",
       beat},
      {RecordKind::MissionCancels, "big", 1, std::string(kBoundedPayloadLimit + 1, 'c'), V::Io,
       "io error: mission record of 524289 bytes exceeds the bounded payload limit of 524288",
       std::nullopt},
      {RecordKind::Links, "pair", 4, gen_json(5), V::GenerationMismatch,
       "write rejected: caller-supplied generation 4 does not match the payload's own "
       "generation field 5",
       std::nullopt},
      {RecordKind::Links, "pair", 4, "no generation here", std::nullopt, "",
       "no generation here"},
      {RecordKind::Acks, "pair", 3, gen_json(3, "a"), std::nullopt, "", gen_json(3, "a")},
      {RecordKind::Acks, "pair", 3, gen_json(3, "b"), V::StaleGeneration,
       "write rejected: generation 3 is not greater than the stored generation 3",
       gen_json(3, "a")},
      {RecordKind::Acks, "pair", 2, gen_json(2, "c"), V::StaleGeneration,
       "write rejected: generation 2 is not greater than the stored generation 3",
       gen_json(3, "a")},
      {RecordKind::Acks, "pair", 4, gen_json(4, "d"), std::nullopt, "", gen_json(4, "d")},
      {RecordKind::Devices, "card", 9, gen_json(9), std::nullopt, "", gen_json(9)},
      {RecordKind::Devices, "card", 1, gen_json(1), std::nullopt, "", gen_json(1)},
      {RecordKind::Devices, "card", 0, gen_json(7), std::nullopt, "", gen_json(7)},
  };
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(fmt::format("step {} ({} {})", n++, folder_name(s.kind), s.generation));
    auto w = store().write(s.kind, s.id, s.generation, s.bytes);
    if (s.error) {
      ASSERT_FALSE(w.ok());
      EXPECT_EQ(w.error().variant, *s.error);
      EXPECT_EQ(w.error().message(), s.message);
    } else {
      ASSERT_TRUE(w.ok()) << w.error().message();
    }
    auto r = store().read(s.kind, s.id);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Checked after refused writes too: the earlier record must still be there unchanged, or the
    // read must succeed with no value if there was none.
    EXPECT_EQ(*r, s.then);
  }
}

// The zero padding makes text order equal number order up to 99,999, so the list is already sorted
// for the comparisons and binary searches that use it.
std::vector<std::string> numbered_ids(size_t count) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < count; ++i) ids.push_back(fmt::format("r{:05}", i));
  return ids;
}

TEST_P(LinkStoreConformance, PagesFollowEachOtherWithoutGapOrRepeat) {
  const auto ids = numbered_ids(2500);
  for (const auto& id : ids) under_->seed(RecordKind::Links, id, gen_json(1));

  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  std::vector<size_t> sizes;
  // The counter ends the loop if the cursors should keep coming; three rounds are enough for 2500
  // ids at 1000 a page.
  for (int guard = 0; guard < 10; ++guard) {
    auto page = store().list_page(RecordKind::Links, cursor, 1000);
    ASSERT_TRUE(page.ok()) << page.error().message();
    sizes.push_back(page->ids.size());
    EXPECT_TRUE(std::is_sorted(page->ids.begin(), page->ids.end()));
    seen.insert(seen.end(), page->ids.begin(), page->ids.end());
    if (!page->next_cursor) break;
    // The cursor is the last id of its page and the next page starts after it, so the id itself is
    // not repeated.
    EXPECT_EQ(*page->next_cursor, page->ids.back());
    cursor = page->next_cursor;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_EQ(seen, ids);

  auto one = store().list_page(RecordKind::Links, std::nullopt, 0);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->ids, std::vector<std::string>{"r00000"});
  EXPECT_EQ(one->next_cursor, "r00000");
  auto capped = store().list_page(RecordKind::Links, std::nullopt, 5000);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped->ids.size(), 1024u);
  EXPECT_EQ(capped->next_cursor, "r01023");
  auto after = store().list_page(RecordKind::Links, std::string("r00010"), 2);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->ids, (std::vector<std::string>{"r00011", "r00012"}));
  // Only one id follows r02498, fewer than the five asked for, so there is no further cursor.
  auto last = store().list_page(RecordKind::Links, std::string("r02498"), 5);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->ids, std::vector<std::string>{"r02499"});
  EXPECT_FALSE(last->next_cursor);
  auto empty_kind = store().list_page(RecordKind::Acks, std::nullopt, 5);
  ASSERT_TRUE(empty_kind.ok());
  EXPECT_TRUE(empty_kind->ids.empty());
  EXPECT_FALSE(empty_kind->next_cursor);
}

TEST_P(LinkStoreConformance, ListStopsAtTenThousand) {
  // The limit is inclusive: exactly 10,000 records are a complete listing, and one more sets
  // truncated while the number of ids stays at 10,000.
  for (size_t count : {size_t{10'000}, size_t{10'001}}) {
    SCOPED_TRACE(count);
    // Starts from an empty store, since records left from the first round would add to the count
    // of the second.
    SetUp();
    const auto ids = numbered_ids(count);
    for (const auto& id : ids) under_->seed(RecordKind::Health, id, gen_json(1));
    auto listed = store().list(RecordKind::Health);
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    EXPECT_EQ(listed->ids.size(), 10'000u);
    EXPECT_EQ(listed->truncated, count > 10'000);
    // The set removes repeats, so a size of 10,000 means that the ids are all different. Their
    // order is not checked.
    std::set<std::string> unique(listed->ids.begin(), listed->ids.end());
    EXPECT_EQ(unique.size(), 10'000u);
    for (const auto& id : unique) EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), id));
  }
}

// Removing is repeatable: it succeeds before the record exists and again after it is gone. Reading
// a removed record succeeds with no value and is not an error.
TEST_P(LinkStoreConformance, DeleteOfAnAbsentRecordSucceeds) {
  EXPECT_TRUE(store().remove(RecordKind::Revocations, "absent").ok());
  ASSERT_TRUE(store().write(RecordKind::Revocations, "present", 1, gen_json(1)).ok());
  ASSERT_TRUE(store().remove(RecordKind::Revocations, "present").ok());
  auto r = store().read(RecordKind::Revocations, "present");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  auto listed = store().list(RecordKind::Revocations);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->ids.empty());
  EXPECT_TRUE(store().remove(RecordKind::Revocations, "present").ok());
}

// The last argument supplies the test name suffix, which has to be unique and made of letters,
// digits or underscores. Another store joins the conformance run by adding one StoreParam here.
INSTANTIATE_TEST_SUITE_P(
    BothStores, LinkStoreConformance,
    ::testing::Values(
        StoreParam{"Icloud", [] { return std::unique_ptr<StoreUnderTest>(new IcloudUnderTest); }},
        StoreParam{"Drive", [] { return std::unique_ptr<StoreUnderTest>(new DriveUnderTest); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kibo::link
