// The repository tools' shared state and helpers: one state shared under one lock, a key of
// each state's own, the bounded review table, JSON flags, required arguments, ids, time.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"
#include "core/repo_tools/state.h"
#include "crypto/receipt.h"

namespace kibo::core {
namespace {

// Unwraps the parse result without checking it, so every literal passed in must be valid JSON.
json::Value state_parsed(std::string_view text) { return json::parse(text).value(); }

TEST(RepoToolState, FlagsCountOnlyTheValueTrue) {
  // One value of each JSON type, with "true" as text and 1 as a number, so a helper that coerced
  // truthy values would fail here.
  const json::Value object = state_parsed(
      R"({"yes":true,"no":false,"text":"true","one":1,"null":null,"list":[true],"obj":{}})");
  EXPECT_TRUE(json_flag_true(object, "yes"));
  for (const char* key : {"no", "text", "one", "null", "list", "obj", "missing"}) {
    EXPECT_FALSE(json_flag_true(object, key)) << key;
    EXPECT_TRUE(json_flag_not_true(object.find(key))) << key;
  }
  EXPECT_FALSE(json_flag_not_true(object.find("yes")));
  EXPECT_TRUE(json_flag_not_true(nullptr));
  // Roots that are not objects count as having no flag: "0" must not be taken as an index into the
  // array.
  EXPECT_FALSE(json_flag_true(state_parsed("[true]"), "0"));
  EXPECT_FALSE(json_flag_true(state_parsed("true"), "yes"));
}

TEST(RepoToolState, RequiredStringArguments) {
  // The double backslashes leave the escapes for the JSON parser, so "nbsp" becomes a real
  // no-break space, which must count as blank although it is not ASCII.
  const json::Value args = state_parsed(
      "{\"blank\":\"   \",\"padded\":\" word \",\"tabs\":\"\\t\\n\",\"nbsp\":\"\\u00a0\","
      "\"number\":5,\"null\":null,\"empty\":\"\"}");
  ASSERT_TRUE(required_string_argument(args, "padded").ok());
  // The blank check only decides acceptance; the accepted value keeps its surrounding spaces.
  EXPECT_EQ(*required_string_argument(args, "padded"), " word ");
  for (const char* key : {"blank", "tabs", "nbsp", "number", "null", "empty", "missing"}) {
    const Result<std::string> got = required_string_argument(args, key);
    ASSERT_FALSE(got.ok()) << key;
    EXPECT_EQ(got.error(), std::string("missing required argument: ") + key);
  }
  EXPECT_EQ(required_string_argument(state_parsed("[]"), "path").error(),
            "missing required argument: path");
}

TEST(RepoToolState, PrefixedIdsAreFreshVersionFourUuids) {
  const std::string a = new_prefixed_id("review").value();
  const std::string b = new_prefixed_id("review").value();
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    // 7 characters of "review-" plus 36 of UUID text make 43.
    ASSERT_EQ(id.size(), 43u) << id;
    EXPECT_EQ(id.substr(0, 7), "review-");
    const std::string uuid = id.substr(7);
    for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(uuid[i], '-') << id;
    // Index 14 holds the version digit. Index 19 holds the variant, whose top bits 10 allow only
    // 8, 9, a or b.
    EXPECT_EQ(uuid[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << id;
    EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
  }
}

TEST(RepoToolState, UnixSecondsNeverNegative) {
  // The result is unsigned, so -5 must be clamped to 0; a plain conversion would wrap to a huge
  // time.
  time::ManualClock before_1970(time::Timestamp{-5, 500});
  EXPECT_EQ(unix_now_secs(before_1970), 0u);
  // The fraction is dropped, not rounded: rounding would give 1,700,000,001.
  time::ManualClock later(time::Timestamp{1'700'000'000, 999'999'999});
  EXPECT_EQ(unix_now_secs(later), 1'700'000'000u);
  EXPECT_GT(unix_now_secs(time::SystemClock()), 1'600'000'000u);
}

// Reviews stand in as texts: the table never looks inside a record.
using TextTable = BasicReviewTable<std::string>;
std::shared_ptr<const std::string> state_record(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

TEST(RepoToolState, ReviewsOlderThanTheLifetimeGoAtTheNextInsert) {
  time::ManualClock clock(time::Timestamp{1'000'000, 0});
  TextTable table;
  table.insert("review-old", unix_now_secs(clock), state_record("old"), unix_now_secs(clock));
  clock.advance(std::chrono::seconds(kReviewLifetimeSecs));
  // The age of "review-old" now equals the lifetime, so expiry has to compare with strictly
  // greater than.
  table.insert("review-edge", unix_now_secs(clock), state_record("edge"), unix_now_secs(clock));
  // Exactly at the lifetime a review is still live.
  ASSERT_NE(table.find("review-old"), nullptr);
  EXPECT_EQ(*table.find("review-old"), "old");
  clock.advance(std::chrono::seconds(1));
  // This insert does the expiring: "review-old" is one second past the lifetime and goes, while
  // "review-edge" is one second old and stays.
  table.insert("review-new", unix_now_secs(clock), state_record("new"), unix_now_secs(clock));
  EXPECT_EQ(table.find("review-old"), nullptr);
  EXPECT_NE(table.find("review-edge"), nullptr);
  EXPECT_NE(table.find("review-new"), nullptr);
  EXPECT_EQ(table.size(), 2u);
}

TEST(RepoToolState, TheCapEvictsTheOldestAndALoopStaysBounded) {
  TextTable table(3);
  table.insert("c", 10, state_record("c"), 10);
  table.insert("a", 10, state_record("a"), 10);  // same second, inserted later
  table.insert("b", 5, state_record("b"), 10);   // oldest
  // A fourth entry exceeds the cap of 3. "b" goes although it was inserted after "c" and "a",
  // because its creation time, 5, is the lowest.
  table.insert("d", 11, state_record("d"), 11);
  EXPECT_EQ(table.find("b"), nullptr);
  EXPECT_NE(table.find("c"), nullptr);
  // "c" and "a" tie at 10. Ordering ties by id would evict "a", so this pins insertion order as
  // the tie-break.
  table.insert("e", 12, state_record("e"), 12);
  EXPECT_EQ(table.find("c"), nullptr);  // of the two made at 10, the first inserted goes first
  EXPECT_NE(table.find("a"), nullptr);

  TextTable bounded;
  for (uint64_t i = 0; i < 5000; ++i) {
    // Ten inserts share each second, so times run from 1000 to 1499 and eviction keeps meeting
    // ties.
    bounded.insert("review-" + std::to_string(i), 1000 + i / 10, state_record("x"), 1000 + i / 10);
    ASSERT_LE(bounded.size(), kMaxReviews);
  }
  EXPECT_NE(bounded.find("review-4999"), nullptr);
  EXPECT_EQ(bounded.find("review-0"), nullptr);
}

TEST(RepoToolState, AClockThatWentBackDoesNotExpireReviews) {
  TextTable table;
  table.insert("future", 2000, state_record("f"), 2000);
  // The current time is now below the creation time of "future". An unsigned 100 - 2000 would wrap
  // to an enormous age and drop it.
  table.insert("now", 100, state_record("n"), 100);
  EXPECT_NE(table.find("future"), nullptr);
}

TEST(RepoToolState, OneStateSharedBetweenThreadsUnderOneLock) {
  RepoToolState state;
  // Read before the threads start, so the later comparison shows that the key did not change
  // during use.
  const std::string key = crypto::public_key_b64(*state.signing_key().value());
  // Threads that insert and look up at once: the lock keeps the table whole.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it; state is captured by reference, which
    // holds because the threads are joined before it goes out of scope.
    threads.emplace_back([t, &state] {
      for (int i = 0; i < 10; ++i) {
        const std::string id = "thread-" + std::to_string(t) + "-" + std::to_string(i);
        // Ids are distinct across threads and all times are 1, so nothing is replaced or expires,
        // and 8 x 10 inserts must leave 80 entries.
        state.insert_review(id, 1, nullptr, 1);
        (void)state.find_review(id);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(state.review_count(), 80u);
  EXPECT_EQ(crypto::public_key_b64(*state.signing_key().value()), key);

  // Receipts verify under the key they carry, which is this state's key.
  const json::Value payload = state_parsed(R"({"schema":"vorn.repo_tool_receipt/1","tool":"diff_apply"})");
  const Result<crypto::SignedReceipt> receipt = state.sign(payload);
  ASSERT_TRUE(receipt.ok()) << receipt.error();
  EXPECT_TRUE(crypto::verify_receipt(*receipt).ok());
  // Verification uses the key inside the receipt, so it alone would not show who signed; matching
  // kid ties the receipt to this state.
  EXPECT_EQ(receipt->sig.kid, key);
}

// Nothing is stored or derived: every state made draws a fresh seed, so a process that starts
// again signs with another key.
TEST(RepoToolState, EveryStateDrawsItsOwnKey) {
  const RepoToolState one;
  const RepoToolState two;
  const std::string a = crypto::public_key_b64(*one.signing_key().value());
  const std::string b = crypto::public_key_b64(*two.signing_key().value());
  // A 32-byte key in padded base64 takes 11 groups of 4 characters, which is 44.
  EXPECT_EQ(a.size(), 44u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kibo::core
