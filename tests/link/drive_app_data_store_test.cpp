// The Google Drive app-data store over an in-memory Drive folder: ranking and duplicates,
// retries and token refresh, the index and its changes feed, recent uploads, bounds.
#include "link/drive_app_data_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/support/memory_drive.h"

namespace kibo::link {
namespace {

using V = StoreError::Variant;
using Op = test::MemoryDriveClient::Op;
using std::chrono::milliseconds;

// The fixture the store tests build: a store over an in-memory Drive client, with a retry policy
// whose sleeper is manual, so a test can read the waits the store asked for through waits(). The
// store is built once in the constructor; a test that changes policy afterwards builds a new store
// from the same client.
struct Rig {
  Rig() {
    policy.sleeper = std::make_shared<time::ManualSleeper>(clock);
    store = drive_app_data_store(client, policy);
  }
  // A record file as the phone leaves it.
  std::string add(RecordKind kind, const std::string& id, const std::string& bytes,
                  std::optional<std::string> created = {}, std::optional<std::string> file_id = {},
                  std::map<std::string, std::string> properties = {}) {
    // Puts the file straight into the client, past the store's write and its generation check.
    // Adding the same kind and id twice therefore leaves two files with one name, which is how the
    // duplicate tests are set up. The returned string is the Drive file id, not the record id.
    return client->add_file(drive_file_name(kind, id), bytes, std::move(properties),
                            std::move(created), std::move(file_id));
  }
  // The waits asked of the sleeper so far, in order, cut to whole milliseconds. The static_cast is
  // unchecked: it holds as long as policy.sleeper is the ManualSleeper set in the constructor, so
  // a test must not swap in another type and then call this.
  std::vector<milliseconds> waits() const {
    std::vector<milliseconds> out;
    for (auto w : static_cast<time::ManualSleeper&>(*policy.sleeper).waits()) {
      out.push_back(std::chrono::duration_cast<milliseconds>(w));
    }
    return out;
  }
  // Lists through the store and returns the ids. A failed listing marks the test as failed and
  // gives an empty vector, so the test runs on; use store->list directly where the error itself is
  // under test.
  std::vector<std::string> listed(RecordKind kind) {
    auto l = store->list(kind);
    EXPECT_TRUE(l.ok()) << l.error().message();
    return l.ok() ? l->ids : std::vector<std::string>{};
  }

  // Declared ahead of policy and store because members are built in this order and destroyed in
  // reverse: the sleeper made from the clock is created after it, and those members go first.
  time::ManualClock clock;
  std::shared_ptr<test::MemoryDriveClient> client = std::make_shared<test::MemoryDriveClient>();
  DriveRetryPolicy policy;
  std::shared_ptr<DriveAppDataStore> store;
};

// A minimal JSON payload; the doubled braces are fmt's escape for literal ones. gen(3, "low")
// gives {"generation":3,"tag":"low"}. The tag tells apart two payloads of the same generation.
std::string gen(uint64_t g, std::string_view tag = "") {
  return fmt::format(R"({{"generation":{},"tag":"{}"}})", g, tag);
}

TEST(DriveRank, TheBetterOfTwoCandidates) {
  auto file = [](std::string id, std::optional<std::string> created,
                 std::map<std::string, std::string> props = {}) {
    DriveFile f;
    f.id = std::move(id);
    f.created_time = std::move(created);
    f.app_properties = std::move(props);
    return f;
  };
  struct Case {
    DriveFile a;
    std::string a_bytes;
    DriveFile b;
    std::string b_bytes;
    bool a_wins;
  };
  // Ids are mostly set against the expected winner, so that a rule applied too late shows up. In
  // case 0 "z" has the later time and the greater id, yet loses for want of a generation. In case
  // 3 the property "x7" is no number, so neither side has a generation and "z" wins by id. In case
  // 5 half a second decides: compared as text, "01.500Z" would sort before "01Z", so the times
  // have to be parsed.
  const std::vector<Case> cases = {
      // A generation beats none; the higher beats the lower, whatever the times and ids.
      {file("a", "2026-01-01T00:00:00Z"), gen(1), file("z", "2027-01-01T00:00:00Z"), "{}", true},
      {file("a", std::nullopt), gen(5), file("z", "2027-01-01T00:00:00Z"), gen(3), true},
      // The appProperty stands in for a missing payload generation.
      {file("a", std::nullopt, {{"generation", "7"}}), "{}", file("z", std::nullopt), gen(6),
       true},
      {file("a", std::nullopt, {{"generation", "x7"}}), "{}", file("z", std::nullopt), "{}",
       false},
      {file("a", std::nullopt, {{"generation", "7"}}), gen(2), file("z", std::nullopt), gen(3),
       false},  // the payload's own generation comes first
      // Equal generations: the later created time, then a time over none.
      {file("a", "2026-01-01T00:00:01.500Z"), gen(2), file("z", "2026-01-01T00:00:01Z"), gen(2),
       true},
      {file("a", "2026-01-01T00:00:00Z"), gen(2), file("z", std::nullopt), gen(2), true},
      {file("a", "not a time"), gen(2), file("z", std::nullopt), gen(2), false},
      // Equal or missing times: the greater file id.
      {file("b", "2026-01-01T00:00:00Z"), gen(2), file("a", "2026-01-01T00:00:00+00:00"), gen(2),
       true},
      {file("a", std::nullopt), "{}", file("b", std::nullopt), "{}", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const CandidateRank a = candidate_rank(c.a, c.a_bytes);
    const CandidateRank b = candidate_rank(c.b, c.b_bytes);
    // Both directions are checked, so a tie fails too: with equal ranks both comparisons are
    // false, and one of the two expectations wants true.
    EXPECT_EQ(a > b, c.a_wins) << "case " << i;
    EXPECT_EQ(b > a, !c.a_wins) << "case " << i;
  }
  EXPECT_EQ(candidate_rank(file("f", std::nullopt, {{"generation", "7"}}), "{}").generation, 7u);
}

TEST(DriveNames, FileNamesAndTheNameQuery) {
  EXPECT_EQ(drive_file_name(RecordKind::Acks, "P"), "acks.P.json");
  EXPECT_EQ(drive_file_name(RecordKind::Missions, "P.M"), "missions.P.M.json");
  struct Case {
    std::string name;
    std::optional<std::pair<RecordKind, std::string>> parsed;
  };
  // The kind ends at the first dot and the id keeps its own dots, so "missions.P.M.json" gives the
  // id "P.M". An empty id and one that starts with a dot are refused, as are an unknown kind and
  // another extension.
  const std::vector<Case> cases = {
      {"missions.P.M.json", std::make_pair(RecordKind::Missions, std::string("P.M"))},
      {"capsule-acks.x.json", std::make_pair(RecordKind::CapsuleAcks, std::string("x"))},
      {"health.x.txt", std::nullopt},
      {"nosuchkind.x.json", std::nullopt},
      {"acks..hidden.json", std::nullopt},
      {"acks..json", std::nullopt},
      {"acks.json", std::nullopt},
      {"acks", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_drive_file_name(c.name), c.parsed) << c.name;
  // Both the quote and the backslash need a backslash before them. Escaping must not run over its
  // own output: doing quotes first and backslashes second would turn it's into it\\'s, which ends
  // the string early.
  EXPECT_EQ(drive_name_query("acks.it's\\x.json"),
            "'appDataFolder' in parents and name = 'acks.it\\'s\\\\x.json' and trashed = false");
}

TEST(DriveStore, AQuoteInTheIdIsEscapedInTheNameQuery) {
  Rig rig;
  rig.add(RecordKind::Links, "it's", gen(1));
  auto r = rig.store->read(RecordKind::Links, "it's");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, gen(1));
  // Adding the file leaves no entry in the call log, so the front entry is the first request the
  // read made.
  EXPECT_EQ(rig.client->calls().front(),
            "list 'appDataFolder' in parents and name = 'links.it\\'s.json' and trashed = false");
}

TEST(DriveStore, DuplicatesAreResolvedOnReadThenRepairHasNothingToDo) {
  Rig rig;
  // The lower generation gets the later created time, so the read returns "high" only if
  // generation is compared before time.
  const std::string low = rig.add(RecordKind::Acks, "P", gen(3, "low"), "2026-02-01T00:00:00Z");
  const std::string high = rig.add(RecordKind::Acks, "P", gen(5, "high"), "2026-01-01T00:00:00Z");
  auto r = rig.store->read(RecordKind::Acks, "P");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, gen(5, "high"));
  // The read itself deleted the losing file, which is why the repair below finds one file and
  // answers false.
  EXPECT_EQ(rig.client->ids_named("acks.P.json"), std::vector<std::string>{high});
  EXPECT_EQ(rig.client->count_calls("delete " + low), 1u);
  auto repaired = rig.store->repair(RecordKind::Acks, "P");
  ASSERT_TRUE(repaired.ok());
  EXPECT_FALSE(*repaired);
}

TEST(DriveStore, RepairDeletesADuplicateAndKeepsTheRecord) {
  Rig rig;
  rig.add(RecordKind::RepositoryApprovalRequests, "r", gen(2, "old"), "2026-01-01T00:00:00Z");
  // Both files hold generation 2, so the nine seconds between their created times decide and "new"
  // is kept. Repair answers true because it had a file to delete.
  rig.add(RecordKind::RepositoryApprovalRequests, "r", gen(2, "new"), "2026-01-01T00:00:09Z");
  auto repaired = rig.store->repair(RecordKind::RepositoryApprovalRequests, "r");
  ASSERT_TRUE(repaired.ok());
  EXPECT_TRUE(*repaired);
  auto r = rig.store->read(RecordKind::RepositoryApprovalRequests, "r");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, gen(2, "new"));
}

TEST(DriveStore, WriteUploadsThenDeletesOlderFiles) {
  Rig rig;
  const std::string first = rig.add(RecordKind::Acks, "P", gen(1));
  ASSERT_TRUE(rig.store->write(RecordKind::Acks, "P", 2, gen(2)).ok());
  auto files = rig.client->files();
  ASSERT_EQ(files.size(), 1u);
  const DriveFile& now = files.begin()->second;
  // A write makes a new file with a new id instead of changing the stored one, then removes the
  // older file. Code that holds a file id across a write is left with the id of a deleted file.
  EXPECT_NE(now.id, first);
  EXPECT_EQ(now.name, "acks.P.json");
  // The generation is stored as decimal text. candidate_rank reads this same property when a
  // payload has no generation of its own.
  EXPECT_EQ(now.app_properties, (std::map<std::string, std::string>{
                                    {"generation", "2"}, {"id", "P"}, {"kind", "acks"}}));
  EXPECT_EQ(rig.client->content(now.id), gen(2));

  // Stale and write-once writes upload nothing.
  rig.client->clear_calls();
  // An equal generation is already stale, even though the payload differs: 2 is not greater than
  // 2.
  auto stale = rig.store->write(RecordKind::Acks, "P", 2, gen(2, "again"));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().variant, V::StaleGeneration);
  ASSERT_TRUE(rig.store->write(RecordKind::MissionResults, "P.M", 1, gen(1)).ok());
  auto twice = rig.store->write(RecordKind::MissionResults, "P.M", 1, gen(1, "b"));
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message(),
            "write rejected: generation 1 is not greater than the stored generation 1");
  // The log was cleared after the first write, so the one upload is the first MissionResults
  // write. Both refused writes were turned down before they uploaded anything.
  EXPECT_EQ(rig.client->count_calls("upload"), 1u);
}

TEST(DriveRetry, RateLimitsAndServerErrorsWaitThenGiveUp) {
  struct Case {
    std::vector<DriveError> failures;
    std::vector<milliseconds> waits;
    std::optional<V> error;
    std::optional<milliseconds> retry_after;
  };
  using C = test::MemoryDriveClient;
  // A wait asked for by the server is followed up to a cap: 10,000 ms becomes 2,000. Without one
  // the wait starts at 50 ms and doubles, so three server errors cost 50, 100 and 200 and the
  // fourth try succeeds. The third case fails the fourth try as well, so the call ends as
  // Transient and hands on that last answer's 60 ms without waiting for it. 404 and 400 are not
  // tried again.
  const std::vector<Case> cases = {
      {{C::http_failure(429, 10'000)}, {milliseconds(2000)}, std::nullopt, std::nullopt},
      {{C::http_failure(503), C::http_failure(500), C::http_failure(502)},
       {milliseconds(50), milliseconds(100), milliseconds(200)},
       std::nullopt,
       std::nullopt},
      {{C::http_failure(429, 30), C::http_failure(429, 40), C::http_failure(429, 50),
        C::http_failure(429, 60)},
       {milliseconds(30), milliseconds(40), milliseconds(50)},
       V::Transient,
       milliseconds(60)},
      {{C::http_failure(404)}, {}, V::Io, std::nullopt},
      {{C::http_failure(400)}, {}, V::Io, std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Rig rig;
    rig.add(RecordKind::Links, "p", gen(1));
    // Queued failures are used up one per List call, in the order given; once the queue is empty
    // the client answers normally.
    for (const auto& f : cases[i].failures) rig.client->fail_next(Op::List, f);
    auto r = rig.store->read(RecordKind::Links, "p");
    EXPECT_EQ(rig.waits(), cases[i].waits);
    if (cases[i].error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().variant, *cases[i].error);
      EXPECT_EQ(r.error().retry_after, cases[i].retry_after);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, gen(1));
    }
  }
  // The last failure's text is passed on.
  Rig rig;
  // Four failures are the first try plus the three retries. With three queued, the last retry
  // would succeed.
  rig.client->fail_next(Op::List, test::MemoryDriveClient::http_failure(503), 4);
  auto r = rig.store->list(RecordKind::Links);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "transient store error: Drive answered HTTP 503");
}

// A store told to give up (the runner is stopping) tries a refused call once, and a wait
// before a retry ends at the next slice once it is told.
TEST(DriveRetry, AStoreThatGivesUpTriesOnceAndCutsItsWaitShort) {
  using C = test::MemoryDriveClient;
  {
    Rig rig;
    rig.policy.give_up = [] { return true; };
    // Rebuilt because the store made by the Rig was given the policy before give_up was set.
    rig.store = drive_app_data_store(rig.client, rig.policy);
    rig.add(RecordKind::Links, "p", gen(1));
    // Two failures are queued to count tries: the first read uses one, the second read uses the
    // other, and the third succeeds. Had the first read retried, it would have eaten both.
    rig.client->fail_next(Op::List, C::http_failure(503), 2);
    auto r = rig.store->read(RecordKind::Links, "p");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().variant, V::Transient);
    EXPECT_TRUE(rig.waits().empty());
    // The second failure is still queued: the call was not tried again.
    EXPECT_FALSE(rig.store->read(RecordKind::Links, "p").ok());
    EXPECT_TRUE(rig.store->read(RecordKind::Links, "p").ok());
  }
  {
    Rig rig;
    // Told while it waits out Google's two seconds: the first slice is the last.
    rig.policy.give_up = [&rig] { return !rig.waits().empty(); };
    rig.store = drive_app_data_store(rig.client, rig.policy);
    rig.add(RecordKind::Links, "p", gen(1));
    rig.client->fail_next(Op::List, C::http_failure(429, 2000));
    auto r = rig.store->read(RecordKind::Links, "p");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().variant, V::Transient);
    // With give_up set, the two seconds are slept in slices of 100 ms and the question is asked
    // again after a slice. In the rate-limit test, where give_up is not set, the same wait is
    // logged whole as 2,000 ms.
    EXPECT_EQ(rig.waits(), std::vector<milliseconds>{milliseconds(100)});
  }
}

TEST(DriveRetry, OneTokenRefreshPerCall) {
  using C = test::MemoryDriveClient;
  {
    Rig rig;
    rig.add(RecordKind::Links, "p", gen(1));
    // One 401 costs one refresh and one repeat of the refused call, hence two downloads. The
    // caller sees an ordinary success.
    rig.client->fail_next(Op::Download, C::http_failure(401));
    auto r = rig.store->read(RecordKind::Links, "p");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(rig.client->count_calls("refresh"), 1u);
    EXPECT_EQ(rig.client->count_calls("download"), 2u);
  }
  {
    Rig rig;
    rig.add(RecordKind::Links, "p", gen(1));
    // The second 401 meets the repeated call, after the token was refreshed. It ends the call as
    // Unauthorized; without the limit of one refresh, a token that stays refused would loop.
    rig.client->fail_next(Op::Download, C::http_failure(401), 2);
    auto r = rig.store->read(RecordKind::Links, "p");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().variant, V::Unauthorized);
    EXPECT_EQ(r.error().message(), "store unauthorized: Drive answered HTTP 401");
    EXPECT_EQ(rig.client->count_calls("refresh"), 1u);
  }
  {
    Rig rig;  // no refresh token stored
    // When the refresh answers that there is no new token, repeating the call is pointless, so the
    // list is sent once and the 401 is returned.
    rig.client->set_refresh_answer(false);
    rig.client->fail_next(Op::List, C::http_failure(401));
    auto r = rig.store->read(RecordKind::Links, "p");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().variant, V::Unauthorized);
    EXPECT_EQ(rig.client->count_calls("list"), 1u);
  }
  {
    Rig rig;  // the refresh itself fails
    rig.client->fail_next(Op::List, C::http_failure(401));
    // The refresh's own failure decides the error: a 503 there gives Transient, not Unauthorized,
    // so a caller can tell a passing outage from a refused login. This single failure is enough to
    // end the call, so the refresh is not retried.
    rig.client->fail_next(Op::Refresh, C::http_failure(503));
    auto r = rig.store->read(RecordKind::Links, "p");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().variant, V::Transient);
  }
}

TEST(DriveStore, AnOversizedFileIsRefusedWithoutDownloading) {
  Rig rig;
  const std::string id = rig.add(RecordKind::Missions, "P.M", gen(1));
  // Only the size Drive reports is changed; the content stays a few bytes long. The refusal must
  // therefore come from the reported size, before any download.
  rig.client->set_reported_size(id, 600'000);
  auto r = rig.store->read(RecordKind::Missions, "P.M");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "io error: mission record exceeds bounded payload limit");
  EXPECT_EQ(rig.client->count_calls("download"), 0u);

  // A body over the bound met by the download: the same text.
  rig.add(RecordKind::RepositoryApprovalDecisions, "d", std::string(524'289, 'x'));
  auto big = rig.store->read(RecordKind::RepositoryApprovalDecisions, "d");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "io error: approval record exceeds bounded payload limit");
  // Every other kind has the same bound, named by its type.
  rig.add(RecordKind::Devices, "card", std::string(524'289, 'c'));
  auto card = rig.store->read(RecordKind::Devices, "card");
  ASSERT_FALSE(card.ok());
  EXPECT_EQ(card.error().message(), "io error: DeviceCard record exceeds bounded payload limit");
  const std::string link_id = rig.add(RecordKind::Links, "p", gen(1));
  // 3 << 30 is 3,221,225,472, more than a signed 32-bit integer holds. Narrowed to one, the size
  // would turn negative and pass an upper-bound check.
  rig.client->set_reported_size(link_id, uint64_t{3} << 30);
  // Taken as a baseline because the log also holds the earlier reads of this test; only the
  // difference says whether this read downloaded.
  const size_t downloads = rig.client->count_calls("download");
  auto link = rig.store->read(RecordKind::Links, "p");
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().message(), "io error: Link record exceeds bounded payload limit");
  EXPECT_EQ(rig.client->count_calls("download"), downloads);
}

TEST(DriveIndex, AnUploadIsListedUntilThePhoneDeletesIt) {
  Rig rig;
  // Held-back uploads stay out of what the client lists, so the store has to add its own recent
  // uploads to the listing.
  rig.client->hold_back_uploads(true);
  ASSERT_TRUE(rig.store->write(RecordKind::Health, "h1", 1, gen(1)).ok());
  EXPECT_EQ(rig.listed(RecordKind::Health), std::vector<std::string>{"h1"});
  EXPECT_EQ(rig.store->recent_uploads_snapshot().size(), 1u);
  // The recent uploads are keyed by Drive file id, which is what phone_delete and the removed set
  // work with, not by the record id "h1".
  const std::string id = rig.store->recent_uploads_snapshot().begin()->first;
  EXPECT_EQ(rig.client->count_calls("download " + id), 1u);

  rig.client->phone_delete(id);
  EXPECT_TRUE(rig.listed(RecordKind::Health).empty());
  EXPECT_TRUE(rig.store->recent_uploads_snapshot().empty());
  // The id moves from the recent uploads to the removed set; leaving it in the first would keep
  // listing a record that is gone.
  EXPECT_TRUE(rig.store->index_snapshot().removed.contains(id));
}

TEST(DriveIndex, FollowsTheChangesFeed) {
  Rig rig;
  rig.add(RecordKind::Links, "a", gen(1));
  EXPECT_EQ(rig.listed(RecordKind::Links), std::vector<std::string>{"a"});
  // The first listing builds the whole index and keeps the page token from which the next listing
  // follows the changes feed.
  const auto token = rig.store->index_snapshot().page_token;
  ASSERT_TRUE(token);

  const std::string b = rig.add(RecordKind::Links, "b", gen(1));
  // These three reach the store in the same changes answer and must be left out of the Links
  // listing: another kind, an id that starts with a dot, and a name without the .json ending.
  rig.add(RecordKind::Acks, "x", gen(1));
  rig.add(RecordKind::Links, ".hidden", gen(1));
  rig.client->add_file("links.x.txt", "{}");
  rig.client->clear_calls();
  EXPECT_EQ(rig.listed(RecordKind::Links), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rig.client->count_calls("changes " + *token), 1u);
  EXPECT_EQ(rig.client->count_calls("start"), 0u);  // followed, not rebuilt
  // File names alone give the kind and id, so a listing without duplicates needs no content.
  EXPECT_EQ(rig.client->count_calls("download"), 0u);

  rig.client->phone_delete(b);
  EXPECT_EQ(rig.listed(RecordKind::Links), std::vector<std::string>{"a"});
  EXPECT_TRUE(rig.store->index_snapshot().removed.contains(b));
}

TEST(DriveIndex, AnExpiredPageTokenRebuildsTheIndex) {
  Rig rig;
  rig.add(RecordKind::Links, "a", gen(1));
  EXPECT_EQ(rig.listed(RecordKind::Links), std::vector<std::string>{"a"});
  rig.add(RecordKind::Links, "b", gen(1));
  // The kept token is now refused. The listing answers this by itself with a fresh start token and
  // one full file list, and the caller sees no error.
  rig.client->expire_page_tokens();
  rig.client->clear_calls();
  EXPECT_EQ(rig.listed(RecordKind::Links), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rig.client->count_calls("start"), 1u);
  EXPECT_EQ(rig.client->count_calls("list 'appDataFolder' in parents and trashed = false"), 1u);
}

TEST(DriveIndex, RateLimitsKeepTheIndexOtherFailuresResetIt) {
  using C = test::MemoryDriveClient;
  Rig rig;
  // No retries, so that a single queued failure reaches the index code instead of being waited
  // out.
  rig.policy.max_retries = 0;
  rig.store = drive_app_data_store(rig.client, rig.policy);
  rig.add(RecordKind::Links, "a", gen(1));
  ASSERT_EQ(rig.listed(RecordKind::Links), std::vector<std::string>{"a"});
  const DriveIndex before = rig.store->index_snapshot();

  // A rate limit says nothing about the index being wrong. The listing fails, but the token and
  // files stay, so the next one can go on from the same place.
  rig.client->fail_next(Op::Changes, C::http_failure(429));
  auto limited = rig.store->list(RecordKind::Links);
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error().variant, V::Transient);
  EXPECT_EQ(rig.store->index_snapshot().page_token, before.page_token);
  EXPECT_EQ(rig.store->index_snapshot().files.size(), 1u);

  // An unreadable answer resets; the rebuild failing too leaves the index empty.
  DriveError unreadable;
  unreadable.error_class = DriveErrorClass::InvalidData;
  unreadable.message = "bad";
  rig.client->fail_next(Op::Changes, unreadable);
  // The reset is followed by a rebuild within the same call. This second failure stops that
  // rebuild; without it the listing would succeed and the empty index could not be seen.
  rig.client->fail_next(Op::StartToken, C::http_failure(503));
  auto failed = rig.store->list(RecordKind::Links);
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(rig.store->index_snapshot().page_token);
  EXPECT_TRUE(rig.store->index_snapshot().files.empty());
  // An empty index is a valid starting point: with no failures left in the queue, the next listing
  // builds it anew.
  EXPECT_EQ(rig.listed(RecordKind::Links), std::vector<std::string>{"a"});
}

TEST(DriveIndex, BothPageBounds) {
  {
    Rig rig;
    // Each answer now names a further page, so only the store's own bound ends the loop. The error
    // is Io, not Transient, and the call count equals the bound exactly, so the listing is not
    // started over.
    rig.client->paginate_forever(Op::List);
    auto r = rig.store->list(RecordKind::Links);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().variant, V::Io);
    EXPECT_EQ(r.error().io.kind, StoreIoError::Kind::Other);
    EXPECT_EQ(r.error().message(), "io error: files.list pagination exceeded maximum page bound");
    EXPECT_EQ(rig.client->count_calls("list"), kDrivePageBound);
  }
  {
    Rig rig;
    rig.add(RecordKind::Links, "a", gen(1));
    ASSERT_EQ(rig.listed(RecordKind::Links), std::vector<std::string>{"a"});
    rig.client->paginate_forever(Op::Changes);
    rig.client->clear_calls();
    auto r = rig.store->list(RecordKind::Links);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "io error: changes.list pagination exceeded maximum page bound");
    // The bound resets the index and the rebuild meets it again.
    EXPECT_EQ(rig.client->count_calls("changes"), 2 * kDrivePageBound);
    EXPECT_FALSE(rig.store->index_snapshot().page_token);
    EXPECT_TRUE(rig.store->index_snapshot().files.empty());
  }
}

TEST(DriveIndex, TheRemovedSetIsEmptiedAtItsBound) {
  Rig rig;
  // Fills the set exactly to its bound, which is still allowed; the next new id is the one that
  // empties it.
  for (size_t i = 0; i < kDriveRemovedBound; ++i) rig.store->forget_drive_file(std::to_string(i));
  EXPECT_EQ(rig.store->index_snapshot().removed.size(), kDriveRemovedBound);
  rig.store->forget_drive_file("one more");
  // The whole set is dropped, not just its oldest entry, and the new id goes in after the
  // emptying, so the latest removal is still known.
  EXPECT_EQ(rig.store->index_snapshot().removed, std::set<std::string>{"one more"});
}

TEST(DriveIndex, DuplicatesMetByAListingAreResolved) {
  Rig rig;
  rig.add(RecordKind::Links, "a", gen(1, "old"));
  // The higher generation is kept and the other file is deleted while listing, so "a" is listed
  // once and one file of that name remains.
  const std::string kept = rig.add(RecordKind::Links, "a", gen(2, "new"));
  rig.add(RecordKind::Links, "b", gen(1));
  EXPECT_EQ(rig.listed(RecordKind::Links), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rig.client->ids_named("links.a.json"), std::vector<std::string>{kept});
}

TEST(DriveStore, ThreadsWriteReadAndListAtOnce) {
  Rig rig;
  rig.client->hold_back_uploads(true);  // uploads reach listings only through recent uploads
  constexpr int kThreads = 4;
  constexpr int kRecords = 30;
  // The workers count failures here and the main thread checks the sum after joining, because an
  // ASSERT inside a worker would only leave that lambda.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        // Each thread has its own ids, such as "t2-07", so its generation 2 write always follows
        // its own generation 1. The threads contend for the store's shared index and recent
        // uploads, not for a record.
        const std::string id = fmt::format("t{}-{:02}", t, i);
        if (!rig.store->write(RecordKind::Acks, id, 1, gen(1)).ok()) ++failures;
        if (!rig.store->write(RecordKind::Acks, id, 2, gen(2)).ok()) ++failures;
        auto r = rig.store->read(RecordKind::Acks, id);
        if (!r.ok() || *r != gen(2)) ++failures;
        if (!rig.store->list(RecordKind::Acks).ok()) ++failures;
        // Releases the held-back uploads at records 0, 10 and 20, so files pass from the recent
        // uploads to ordinary listings while other threads are listing.
        if (i % 10 == 0) rig.client->publish();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(rig.listed(RecordKind::Acks).size(), size_t{kThreads * kRecords});
  // 4 * 30 = 120 files, not 240: every generation 2 write removed its generation 1 file, even
  // while uploads were held back.
  EXPECT_EQ(rig.client->files().size(), size_t{kThreads * kRecords});
}

TEST(DriveIndex, ListReturnsTheSmallestTenThousand) {
  Rig rig;
  // Adds 10,001 records from the highest down, one over the limit. Keeping the first ten thousand
  // met would drop r00000; the listing must sort before it cuts, which drops r10000. The zero
  // padding makes text order match number order.
  for (int i = 10'000; i >= 0; --i) rig.add(RecordKind::Acks, fmt::format("r{:05}", i), "{}");
  auto l = rig.store->list(RecordKind::Acks);
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE(l->truncated);
  ASSERT_EQ(l->ids.size(), 10'000u);
  EXPECT_EQ(l->ids.front(), "r00000");
  EXPECT_EQ(l->ids.back(), "r09999");
}

// ---------------------------------------------------------------- the pass snapshot

// A pass reads Drive through one changes poll: the first snapshot downloads each record once,
// an idle one costs that poll alone, and a change the phone made meanwhile is downloaded by
// itself. What the pass writes, it lists and reads back.
TEST(DrivePass, AnIdlePassCostsOneChangesPoll) {
  Rig rig;
  for (int i = 0; i < 6; ++i) {
    const std::string pair = fmt::format("pair{}", i);
    rig.add(RecordKind::Links, pair, gen(1, "link"));
    rig.add(RecordKind::Acks, pair, gen(1, "ack"));
    rig.add(RecordKind::Devices, fmt::format("phone{}", i), "{}");
  }
  rig.add(RecordKind::Missions, "pair0.m1", gen(1));
  auto first = rig.store->pass_snapshot();
  ASSERT_NE(first, nullptr);
  // 6 links, 6 acks and 6 devices make 18. The mission added above would be the nineteenth, so it
  // is not fetched with the snapshot.
  EXPECT_EQ(rig.client->count_calls("download "), 18u);

  rig.client->clear_calls();
  auto idle = rig.store->pass_snapshot();
  ASSERT_NE(idle, nullptr);
  auto links = idle->list(RecordKind::Links);
  ASSERT_TRUE(links.ok());
  EXPECT_EQ(links->ids.size(), 6u);
  for (const std::string& id : links->ids) {
    auto read = idle->read(RecordKind::Links, id);
    ASSERT_TRUE(read.ok() && read->has_value());
    EXPECT_EQ(**read, gen(1, "link"));
    auto none = idle->read(RecordKind::Revocations, id);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
  }
  // Counts every kind of call, not just downloads: the listing, the six link reads and the six
  // reads of absent revocations were all answered from memory. A missing record must also be known
  // without asking Drive.
  EXPECT_EQ(rig.client->calls().size(), 1u) << fmt::format("{}", fmt::join(rig.client->calls(), "\n"));
  EXPECT_EQ(rig.client->count_calls("changes "), 1u);

  // The phone's new Link: one poll and one download.
  rig.add(RecordKind::Links, "pair9", gen(2, "new"));
  rig.client->clear_calls();
  auto changed = rig.store->pass_snapshot();
  EXPECT_EQ(rig.client->count_calls("changes "), 1u);
  EXPECT_EQ(rig.client->count_calls("download "), 1u);
  EXPECT_EQ(rig.client->calls().size(), 2u);
  // The first star opens the result and the second the optional inside it; neither is checked
  // here, since the record was just added.
  ASSERT_EQ(**changed->read(RecordKind::Links, "pair9"), gen(2, "new"));

  // A write goes to Drive and shows in the same pass.
  ASSERT_TRUE(changed->write(RecordKind::Acks, "pair9", 2, gen(2, "ack")).ok());
  EXPECT_EQ(**changed->read(RecordKind::Acks, "pair9"), gen(2, "ack"));
  // Read through the store and not the snapshot, to show that the write reached Drive and did not
  // stay in the pass.
  EXPECT_EQ(**rig.store->read(RecordKind::Acks, "pair9"), gen(2, "ack"));
  // The six acks from the start plus the one just written.
  EXPECT_EQ(changed->list(RecordKind::Acks)->ids.size(), 7u);
}

// A failing poll answers its error for every listing and read of the pass, without more
// calls; a record held by two files is read (and resolved) through the store.
TEST(DrivePass, AFailedPollAndADuplicate) {
  Rig rig;
  rig.add(RecordKind::Links, "p", gen(1, "older"), "2026-01-01T00:00:00Z");
  rig.add(RecordKind::Links, "p", gen(2, "newer"), "2026-01-02T00:00:00Z");
  auto snapshot = rig.store->pass_snapshot();
  auto read = snapshot->read(RecordKind::Links, "p");
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_EQ(**read, gen(2, "newer"));
  // Reading the duplicate through the snapshot also deleted the older file, as a read through the
  // store does.
  EXPECT_EQ(rig.client->ids_named(drive_file_name(RecordKind::Links, "p")).size(), 1u);

  rig.client->fail_next(Op::Changes, test::MemoryDriveClient::http_failure(403));
  // Both failures are needed: a refused changes poll resets the index and starts a rebuild, which
  // would succeed and hide the error if the start token were granted.
  rig.client->fail_next(Op::StartToken, test::MemoryDriveClient::http_failure(403));
  rig.client->clear_calls();
  auto failed = rig.store->pass_snapshot();
  // Counted once the snapshot exists, so the last check shows that the failed listing and read add
  // no calls of their own.
  const size_t calls = rig.client->calls().size();
  auto listed = failed->list(RecordKind::Links);
  ASSERT_FALSE(listed.ok());
  EXPECT_NE(listed.error().message().find("Drive answered HTTP 403"), std::string::npos);
  EXPECT_FALSE(failed->read(RecordKind::Links, "p").ok());
  EXPECT_EQ(rig.client->calls().size(), calls);
}

}  // namespace
}  // namespace kibo::link
