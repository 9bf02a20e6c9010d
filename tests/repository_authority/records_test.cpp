// The authority's records: canonical texts from parsed JSON, the action hash, the strict and
// lenient readers, grant authorization over real folders, capability lists, and the approval
// records exchanged with paired phones.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/repository_authority/action.h"
#include "core/repository_authority/approval.h"
#include "core/repository_authority/digest.h"
#include "core/repository_authority/grant.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace kibo::core {
namespace {

namespace fs = std::filesystem;

// A failed parse is reported and a null value returned, so the failed result is not dereferenced
// and the test can go on to its own comparison.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

TEST(AuthorityCanonicalText, NumbersKeepHowTheyWereRead) {
  // A number keeps its kind: 1 stays an integer and 1.0 stays a double, so they give different
  // texts and therefore different hashes. 18446744073709551616 is one more than the largest
  // unsigned 64-bit integer and falls back to a double. Keys are compared character by character,
  // which puts t10 before t8, since 1 sorts before 8, and run before runner, since a prefix comes
  // first.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1", "1"},
      {"1.0", "1.0"},
      {"100.0", "100.0"},
      {"1e16", "1e16"},
      {"0.0001", "0.0001"},
      {"0.00001", "0.00001"},
      {"1e-6", "1e-6"},
      {"1.5e20", "1.5e20"},
      {"-0.0", "-0.0"},
      {"-0", "-0.0"},  // minus zero is a double
      {"12.5", "12.5"},
      {"18446744073709551616", "1.8446744073709552e19"},  // beyond 64 bits: a double
      {"-9223372036854775808", "-9223372036854775808"},
      {R"("\u001f/é")", "\"\\u001f/é\""},
      {R"({"b":1,"a":[true,null,"x\ny"]})", R"({"a":[true,null,"x\ny"],"b":1})"},
      {R"({"t9":0,"t8":0,"t10":0})", R"({"t10":0,"t8":0,"t9":0})"},
      {R"({"runner":0,"run":0})", R"({"run":0,"runner":0})"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(canonical_json_text(parsed(in)), out) << in;
}

TEST(AuthorityCanonicalText, FloatFreeValuesMatchPythonsSortedCompactDump) {
  // No input contains a fractional number, because the two writers need not format those alike.
  // None may contain a single quote either, as each is placed between single quotes in a shell
  // command.
  const std::vector<std::string> inputs = {
      R"({"z":{"b":[1,-2,{"y":null,"x":true}],"a":"\u0007tab\t"},"é":"ü/","A":18446744073709551615})",
      R"([{"k":"\"quoted\\"},{},[],"\u001f\u007f"])",
      R"({"action":{"t11":"ask_each_time","t8":"disabled"},"":0})",
  };
  for (const std::string& input : inputs) {
    const std::string python = test::command_output(
        "printf '%s' '" + input +
        "' | python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(sys.stdin), "
        "sort_keys=True, separators=(\",\", \":\"), ensure_ascii=False))'");
    // Empty output would mean that the command itself failed, which should stop the test before it
    // is reported as a difference in the text.
    ASSERT_FALSE(python.empty()) << input;
    EXPECT_EQ(canonical_json_text(parsed(input)), python) << input;
  }
}

RepositoryAction sample_action() {
  RepositoryAction a;
  a.action_id = "6f1c2a3e-4b5d-4e6f-8a7b-9c0d1e2f3a4b";
  a.tool = RepoTool::DiffApply;
  a.grant_id = "grant-1";
  a.grant_epoch = 3;
  a.repository_instance_id = std::string(64, 'a');
  a.runner_identity = "mac-device";
  a.pairing_id = "pair-1";
  a.pair_generation = 2;
  a.normalized_arguments =
      json::Value(json::Object{{"review_id", "review-1"}, {"prepared_payload_hash", "ab"}});
  a.session_id = "mcp-501-812";
  a.run_id = "mcp-501-812";
  a.call_id = "call-1";
  a.created_at = 1'700'000'000;
  a.expires_at = 1'700'000'600;
  a.state = "pending";
  // The hash is set after the other fields, since it is computed from them. A test that changes a
  // field afterwards has to compute it again itself.
  a.action_hash = repository_action_hash(a);
  return a;
}

TEST(RepositoryActionHash, CoversEveryFieldButState) {
  const RepositoryAction base = sample_action();
  RepositoryAction ready = base;
  // The state changes while an action is handled, so it must not feed the hash; otherwise an
  // approval would stop matching as soon as it was recorded. The hash field itself is left out
  // too, as the next comparison shows.
  ready.state = "ready";
  EXPECT_EQ(repository_action_hash(ready), base.action_hash);
  RepositoryAction rehashed = base;
  rehashed.action_hash = "other";
  EXPECT_EQ(repository_action_hash(rehashed), base.action_hash);

  // One change for each field that must count. A field newly added to the action needs a row here
  // as well, or its absence from the hash would go unnoticed.
  const std::vector<std::pair<std::string, std::function<void(RepositoryAction&)>>> changes = {
      {"schema", [](RepositoryAction& a) { a.schema += "x"; }},
      {"action_id", [](RepositoryAction& a) { a.action_id += "x"; }},
      {"tool", [](RepositoryAction& a) { a.tool = RepoTool::TestRun; }},
      {"grant_id", [](RepositoryAction& a) { a.grant_id += "x"; }},
      {"grant_epoch", [](RepositoryAction& a) { a.grant_epoch += 1; }},
      {"instance", [](RepositoryAction& a) { a.repository_instance_id[0] = 'b'; }},
      {"runner", [](RepositoryAction& a) { a.runner_identity += "x"; }},
      {"pairing", [](RepositoryAction& a) { a.pairing_id += "x"; }},
      {"generation", [](RepositoryAction& a) { a.pair_generation += 1; }},
      {"operation hash byte",
       [](RepositoryAction& a) {
         // A single character of the operation's hash changes, from ab to ac. This is the link
         // through which the action hash also protects the prepared operation.
         a.normalized_arguments.as_object().set("prepared_payload_hash", "ac");
       }},
      {"session", [](RepositoryAction& a) { a.session_id += "x"; }},
      {"run", [](RepositoryAction& a) { a.run_id += "x"; }},
      {"call", [](RepositoryAction& a) { a.call_id += "x"; }},
      {"created", [](RepositoryAction& a) { a.created_at += 1; }},
      {"expires", [](RepositoryAction& a) { a.expires_at += 1; }},
  };
  for (const auto& [name, change] : changes) {
    // Every change starts from a fresh copy, so one change cannot hide that another has no effect.
    RepositoryAction changed = base;
    change(changed);
    EXPECT_NE(repository_action_hash(changed), base.action_hash) << name;
  }
}

TEST(RepositoryActionHash, IsTheDigestOfTheShortKeyObject) {
  const RepositoryAction a = sample_action();
  // The hashed object has its own short key names, such as call for call_id and generation for
  // pair_generation, in sorted order and without the state. Renaming or reordering any of them
  // would change every hash, and stored actions would then no longer match theirs.
  const std::string text =
      R"({"arguments":{"prepared_payload_hash":"ab","review_id":"review-1"},"call":"call-1",)"
      R"("created":1700000000,"epoch":3,"expires":1700000600,"generation":2,"grant":"grant-1",)"
      R"("id":"6f1c2a3e-4b5d-4e6f-8a7b-9c0d1e2f3a4b","instance":")" +
      std::string(64, 'a') +
      R"(","pair":"pair-1","run":"mcp-501-812","runner":"mac-device",)"
      R"("schema":"vorn.repository_action/1","session":"mcp-501-812","tool":"t10"})";
  // b3sum computes the digest independently of the code under test. printf adds no newline to the
  // input, and tr removes the one that b3sum puts after its output.
  EXPECT_EQ(a.action_hash, test::command_output("printf '%s' '" + text + "' | b3sum --no-names | tr -d '\\n'"));
}

TEST(RepositoryActionRecord, StoredTextReadsBackAndTheReaderIsLenientOnlyAboutExtraKeys) {
  const RepositoryAction a = sample_action();
  const std::string text = write_action_json(a);
  // The stored text keeps the order of the record's fields and starts with the schema, whereas the
  // value that gets signed is sorted and starts with action_hash. The two texts are not
  // interchangeable.
  EXPECT_EQ(text.rfind(R"({"schema":"vorn.repository_action/1","action_id":)", 0), 0u) << text;
  auto back = parse_action_json(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, a);
  // The signed value has sorted keys.
  EXPECT_EQ(json::write(action_to_value(a)).rfind(R"({"action_hash":)", 0), 0u);

  // A key that the reader does not know is ignored, so a record with additional fields can still
  // be read.
  json::Value extra = parsed(text);
  extra.as_object().set("later", 1);
  EXPECT_TRUE(parse_action_json(json::write(extra)).ok());

  // The creation time 1.0 is refused although it is a whole number, because it was written as a
  // double and the field takes only unsigned integers.
  const std::vector<std::pair<std::string, std::function<void(json::Object&)>>> refused = {
      {"missing field `call_id`", [](json::Object& o) { o.erase("call_id"); }},
      {"unknown variant `t12`", [](json::Object& o) { o.set("tool", "t12"); }},
      {"expected u64", [](json::Object& o) { o.set("grant_epoch", -1); }},
      {"expected u64", [](json::Object& o) { o.set("created_at", 1.0); }},
      {"expected a map", [](json::Object& o) { o.set("normalized_arguments", "x"); }},
  };
  for (const auto& [message, change] : refused) {
    json::Value v = parsed(text);
    change(v.as_object());
    auto r = parse_action_json(json::write(v));
    // The loop must stop here if the record was accepted, because the next lines read the error.
    ASSERT_FALSE(r.ok()) << message;
    EXPECT_EQ(r.error().rfind("authority record malformed: ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find(message), std::string::npos) << r.error();
  }
  // The duplicate is spliced into the text, since setting a key on a parsed object replaces its
  // value. substr(1) drops the opening brace, and the new beginning supplies another together with
  // a first call_id.
  auto twice = parse_action_json(R"({"call_id":"a",)" + text.substr(1));
  ASSERT_FALSE(twice.ok());
  EXPECT_NE(twice.error().find("duplicate field `call_id`"), std::string::npos) << twice.error();
}

TEST(AuthorityClock, BeforeNineteenSeventyReadsZero) {
  // Time is returned as an unsigned number. Five seconds before the epoch has to become 0, since a
  // plain conversion would wrap to an enormous value and make every expiry look long past.
  time::ManualClock clock(time::Timestamp{-5, 0});
  EXPECT_EQ(current_unix_secs(clock), 0u);
  // The fraction is cut off and not rounded: 999,999,999 nanoseconds do not add a second.
  clock.set(time::Timestamp{1'700'000'000, 999'999'999});
  EXPECT_EQ(current_unix_secs(clock), 1'700'000'000u);
}

RepositoryGrant sample_grant(const RepositoryInstance& instance) {
  RepositoryGrant g;
  g.grant_id = "0b7e6f1a-2c3d-4e5f-8a9b-0c1d2e3f4a5b";
  g.runner_identity = "mac-device";
  g.instance = instance;
  // The principal is the owner at the Mac, with an empty pairing and generation 0. The pairing the
  // grant is for stands in separate fields, pair-1 with generation 2.
  g.principal = {"mac_owner", "local-owner-uid-501", "", 0};
  g.pairing_id = "pair-1";
  g.pair_generation = 2;
  // Only two tools are listed. The authorization test relies on the missing ones to show that an
  // absent mode counts as disabled.
  g.tool_modes = {{RepoTool::RepoRead, ToolMode::AllowInRepository},
                  {RepoTool::DiffApply, ToolMode::AskEachTime}};
  g.allowed_test_plans = {"python_unittest"};
  g.expires_at = 2'000;
  // The keys are deliberately out of order, so the written text shows that they get sorted even
  // where the record around them keeps its own order.
  g.issuer_signature = json::Value(json::Object{{"sig", "s"}, {"payload", nullptr}});
  return g;
}

TEST(RepositoryGrantRecord, ThreeFormsAndTheirOrder) {
  RepositoryInstance instance{"/r", {"1", "2"}, "id"};
  const RepositoryGrant g = sample_grant(instance);
  const std::string text = write_grant_json(g);
  // In the stored form the fields keep the record's order and the modes follow the order of the
  // tools, t8 before t10. The value form checked next sorts them as text, which puts t10 first.
  EXPECT_EQ(text,
            R"({"schema":"vorn.repository_grant/1","grant_id":"0b7e6f1a-2c3d-4e5f-8a9b-0c1d2e3f4a5b",)"
            R"("runner_identity":"mac-device","canonical_root":"/r","filesystem_identity":)"
            R"({"volume_id":"1","file_id":"2"},"repository_instance_id":"id","principal":)"
            R"({"kind":"mac_owner","device_id":"local-owner-uid-501","pairing_id":"",)"
            R"("pair_generation":0},"pairing_id":"pair-1","pair_generation":2,"tool_modes":)"
            R"({"t8":"allow_in_repository","t10":"ask_each_time"},"allowed_test_plans":)"
            R"(["python_unittest"],"epoch":1,"state":"active","expires_at":2000,)"
            R"("issuer_signature":{"payload":null,"sig":"s"}})");
  const std::string value = json::write(grant_to_value(g));
  EXPECT_NE(value.find(R"("tool_modes":{"t10":"ask_each_time","t8":"allow_in_repository"})"),
            std::string::npos)
      << value;
  EXPECT_EQ(value.rfind(R"({"allowed_test_plans":)", 0), 0u);
  auto back = parse_grant_json(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, g);
  // A signature cannot cover itself, so the payload to be signed holds null in its place. The key
  // stays present, and whoever verifies must build the payload the same way.
  EXPECT_TRUE(grant_signing_payload(g).find("issuer_signature")->is_null());
}

TEST(RepositoryGrantRecord, ReaderTable) {
  RepositoryInstance instance{"/r", {"1", "2"}, "id"};
  const std::string text = write_grant_json(sample_grant(instance));
  struct Case {
    std::string name;
    std::function<void(json::Object&)> change;
    std::string refusal;  // empty: reads
  };
  // The first rows are accepted: a missing or null expiry, unknown keys, and even another schema
  // name, which this reader does not compare. The others show that a missing field, an unknown
  // tool or mode, and a negative or fractional number each refuse the whole record.
  const std::vector<Case> cases = {
      {"no expires_at", [](json::Object& o) { o.erase("expires_at"); }, ""},
      {"null expires_at", [](json::Object& o) { o.set("expires_at", nullptr); }, ""},
      {"extra key", [](json::Object& o) { o.set("note", "x"); }, ""},
      {"other schema", [](json::Object& o) { o.set("schema", "vorn.repository_grant/9"); }, ""},
      {"extra principal key",
       [](json::Object& o) { o.find("principal")->as_object().set("x", 1); }, ""},
      {"no issuer_signature", [](json::Object& o) { o.erase("issuer_signature"); },
       "missing field `issuer_signature`"},
      {"no principal pairing",
       [](json::Object& o) { o.find("principal")->as_object().erase("pairing_id"); },
       "missing field `pairing_id`"},
      {"bad mode",
       [](json::Object& o) { o.find("tool_modes")->as_object().set("t8", "always"); },
       "unknown variant `always`"},
      {"bad tool key",
       [](json::Object& o) { o.find("tool_modes")->as_object().set("t7", "disabled"); },
       "unknown variant `t7`"},
      {"negative generation", [](json::Object& o) { o.set("pair_generation", -1); },
       "expected u64"},
      {"fractional epoch", [](json::Object& o) { o.set("epoch", 1.5); }, "expected u64"},
  };
  for (const Case& c : cases) {
    json::Value v = parsed(text);
    c.change(v.as_object());
    auto r = parse_grant_json(json::write(v));
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error());
      // A missing expiry has to be read as no expiry at all. If it became 0, the grant would count
      // as expired from the start.
      if (r.ok() && c.name == "no expires_at") {
        EXPECT_FALSE(r->expires_at.has_value());
      }
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().rfind("authority record malformed: ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find(c.refusal), std::string::npos) << c.name << ": " << r.error();
  }
  // As with actions, the repeated key is spliced into the text, because a parsed object could not
  // hold it twice.
  auto twice = parse_grant_json(R"({"epoch":1,)" + text.substr(1));
  ASSERT_FALSE(twice.ok());
  EXPECT_NE(twice.error().find("duplicate field `epoch`"), std::string::npos);

  // The first body is sound and the second is cut off after ten characters. One unreadable body
  // fails the whole list, so a caller does not receive a shortened one.
  auto list = parse_grant_bodies({text, text.substr(0, 10)});
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().rfind("authority record malformed: ", 0), 0u);
}

TEST(RepositoryGrantAuthorization, ChecksInOrderOverARealFolder) {
  test::TempDir dir("kibo-grant");
  const fs::path repo = dir.path() / "repo";
  fs::create_directories(repo);
  // The folder has to exist, because authorization compares the identity in the grant with what
  // the file system reports for that path at the time.
  auto instance = repository_instance_for_root(repo.string());
  ASSERT_TRUE(instance.ok()) << instance.error();
  RepositoryGrant g = sample_grant(*instance);

  // The runner, the pair and generation 2 are fixed to match the sample grant, so each case
  // differs only in the grant, the tool or the time. The result is the name of the mode or the
  // refusal.
  auto at = [&](const RepositoryGrant& grant, RepoTool tool, uint64_t now) {
    auto r = authorize_grant_tool(grant, "mac-device", "pair-1", 2, tool, now);
    return r.ok() ? std::string(tool_mode_name(*r)) : r.error();
  };
  EXPECT_EQ(at(g, RepoTool::RepoRead, 1'999), "allow_in_repository");
  EXPECT_EQ(at(g, RepoTool::DiffApply, 1'999), "ask_each_time");
  // The expiry is exclusive: with expires_at at 2000, second 1999 is still allowed and 2000 is
  // refused.
  EXPECT_EQ(at(g, RepoTool::RepoRead, 2'000), "repository grant is inactive or expired");
  EXPECT_EQ(at(g, RepoTool::TestRun, 1'999), "repository tool is disabled");
  RepositoryGrant disabled = g;
  disabled.tool_modes[RepoTool::DiffGen] = ToolMode::Disabled;
  EXPECT_EQ(at(disabled, RepoTool::DiffGen, 1'999), "repository tool is disabled");
  RepositoryGrant other_generation = g;
  other_generation.pair_generation = 3;
  EXPECT_EQ(at(other_generation, RepoTool::RepoRead, 1),
            "repository grant pairing or runner changed");
  // This grant is copied from the one with the wrong generation and so has two reasons to be
  // refused. The text about the inactive grant shows that the state is checked before the pairing.
  RepositoryGrant revoked = other_generation;
  revoked.state = "revoked";
  EXPECT_EQ(at(revoked, RepoTool::RepoRead, 1), "repository grant is inactive or expired");
  RepositoryGrant forever = g;
  // Without an expiry even the largest possible time is accepted, so the missing value is not
  // treated as a number.
  forever.expires_at.reset();
  EXPECT_EQ(at(forever, RepoTool::RepoRead, UINT64_MAX), "allow_in_repository");

  // Deleted and cloned again at the same path: a new inode.
  fs::rename(repo, dir.path() / "aside");
  fs::create_directories(repo);
  EXPECT_EQ(at(g, RepoTool::RepoRead, 1),
            "repository filesystem instance changed; reauthorization required");
}

TEST(GrantCapability, ListsReadAllOrNothing) {
  // The list is returned as written: the repeated t1 is neither merged nor moved.
  auto two = parse_grant_capability("pair-1", {"t1", "mission_run", "t1"});
  ASSERT_TRUE(two.ok()) << two.error();
  using core::Capability;
  EXPECT_EQ(*two, (std::vector<Capability>{Capability::T1, Capability::MissionRun, Capability::T1}));
  // Names are compared with their case, so T8 is unknown. The valid t1 before it is not returned
  // either, because one bad name refuses the whole list.
  auto bad = parse_grant_capability("pair-1", {"t1", "T8", "t9"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(),
            "pair pair-1: persisted grant names capability T8, which this kibo-mcp build's tool "
            "registry does not recognize");
  EXPECT_EQ(parse_repository_tool("t12").error(),
            "unknown variant `t12`, expected one of `t8`, `t9`, `t10`, `t11`");
  EXPECT_FALSE(parse_tool_mode("Disabled").ok());
}

// ---------------------------------------------------------------- approval records

RepositoryApprovalRequest sample_request() {
  RepositoryApprovalRequest r;
  r.request_id = "action-1";
  r.action_hash = std::string(64, 'c');
  r.target_runner_identity = "mac-device";
  r.recipient_pair_id = "pair-1";
  r.recipient_generation = 2;
  r.repository_instance_id = std::string(64, 'a');
  r.grant_id = "grant-1";
  r.grant_epoch = 3;
  r.tool = "t10";
  // The keys are out of order on both levels, so the written text can show that sorting also
  // reaches nested objects.
  r.display_payload = parsed(R"({"z":{"y":1,"b":2},"a":"x"})");
  r.created_at = 100;
  r.expires_at = 700;
  return r;
}

RepositoryApprovalSnapshot sample_snapshot() {
  RepositoryApprovalSnapshot s;
  s.snapshot_id = std::string(64, 'd');
  s.revision = 1;
  s.target_runner_identity = "mac-device";
  s.recipient_pair_id = "pair-1";
  s.recipient_generation = 2;
  s.repository_instance_id = std::string(64, 'a');
  s.grant_id = "grant-1";
  s.grant_epoch = 3;
  s.repository_name = "repo";
  s.tool_modes = {{"t8", "allow_in_repository"}, {"t10", "ask_each_time"}};
  // The round trip needs at least one entry in each list, otherwise the readers of the entries
  // would not be exercised. The test empties both lists separately.
  s.grant_intents = {{"intent-1", "applied", "modes set"}};
  s.actions = {{"action-1", std::string(64, 'c'), "awaiting_owner", "t10 awaiting_owner"}};
  s.created_at = 100;
  s.expires_at = 700;
  return s;
}

TEST(ApprovalRecords, WrittenTextsReadBackToTheSameBytes) {
  const RepositoryApprovalRequest request = sample_request();
  const std::string request_text = approval_request_payload(request);
  // The payload is sorted inside as well: a before z, and within z, b before y.
  EXPECT_NE(request_text.find(R"("display_payload":{"a":"x","z":{"b":2,"y":1}})"),
            std::string::npos)
      << request_text;
  auto request_back = parse_approval_request(request_text);
  ASSERT_TRUE(request_back.ok()) << request_back.error();
  // Equal records are not enough here. The hash is taken over the text, so a record that was read
  // and written again must give the same bytes or its hash would change.
  EXPECT_EQ(approval_request_payload(*request_back), request_text);
  EXPECT_EQ(*request_back, request);
  // This digest is SHA-256 over the written request, unlike the action hash, which is BLAKE3 over
  // a separate object. sha256sum computes it independently.
  EXPECT_EQ(approval_request_hash(*request_back),
            test::command_output("printf '%s' '" + request_text +
                                 "' | sha256sum | cut -d' ' -f1 | tr -d '\\n'"));

  const RepositoryApprovalSnapshot snapshot = sample_snapshot();
  const std::string snapshot_text = approval_snapshot_payload(snapshot);
  EXPECT_NE(snapshot_text.find(R"("tool_modes":{"t10":"ask_each_time","t8":"allow_in_repository"})"),
            std::string::npos);
  // The sample does not set this name, yet it appears in the text and survives the round trip.
  EXPECT_NE(snapshot_text.find(R"("runner_name":"Quillmar Tallox for Mac")"), std::string::npos);
  auto snapshot_back = parse_approval_snapshot(snapshot_text);
  ASSERT_TRUE(snapshot_back.ok()) << snapshot_back.error();
  EXPECT_EQ(*snapshot_back, snapshot);
  EXPECT_EQ(approval_snapshot_payload(*snapshot_back), snapshot_text);

  // Empty lists are written as [] and not left out, and the reader accepts them in that form.
  RepositoryApprovalSnapshot empty = snapshot;
  empty.grant_intents.clear();
  empty.actions.clear();
  const std::string empty_text = approval_snapshot_payload(empty);
  EXPECT_NE(empty_text.find(R"("grant_intents":[],"actions":[])"), std::string::npos);
  EXPECT_TRUE(parse_approval_snapshot(empty_text).ok());

  // The values are given by position, so adding or moving a field of the record shifts the ones
  // after it. The same holds for the two intents below.
  RepositoryApprovalDecision decision{"dec-1", "action-1", "rh", "ah", "mac-device", "inst",
                                      "grant-1", 3, "pair-1", 2, "phone-1", "approve", "n-1",
                                      100, 190};
  auto decision_back = parse_approval_decision(approval_decision_json(decision));
  ASSERT_TRUE(decision_back.ok()) << decision_back.error();
  EXPECT_EQ(*decision_back, decision);

  // A revoke carries no modes. The empty map is still written as {}, so the key is present for the
  // reader.
  RepositoryGrantIntent intent{"intent-1", "snap", 1, "mac-device", "inst", "grant-1", 3,
                               "pair-1", 2, "phone-1", "revoke", {}, "n-2", 100, 190};
  const std::string intent_text = grant_intent_json(intent);
  EXPECT_NE(intent_text.find(R"("tool_modes":{})"), std::string::npos);
  auto intent_back = parse_grant_intent(intent_text);
  ASSERT_TRUE(intent_back.ok()) << intent_back.error();
  EXPECT_EQ(*intent_back, intent);

  RepositoryCancellationIntent cancel{"intent-2", "snap", 1, "action-1", "ah", "mac-device",
                                      "inst", "grant-1", 3, "pair-1", 2, "phone-1", "n-3", 100,
                                      190};
  auto cancel_back = parse_cancellation_intent(cancellation_intent_json(cancel));
  ASSERT_TRUE(cancel_back.ok()) << cancel_back.error();
  EXPECT_EQ(*cancel_back, cancel);

  // An outcome has a writer and reader of its own, apart from the snapshot that also contains it.
  // The same entry is used to check them on their own.
  auto status = parse_grant_intent_status(grant_intent_status_json(snapshot.grant_intents[0]));
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, snapshot.grant_intents[0]);
}

TEST(ApprovalRecords, ReadersRefuseForeignMissingAndMistypedKeys) {
  const std::string request = approval_request_payload(sample_request());
  // This reader is strict where those for actions and grants ignore unknown keys: even a schema
  // key in front of a complete request is refused.
  auto with_schema = parse_approval_request(
      R"({"schema":"vorn.repository_approval_request/1",)" + request.substr(1));
  ASSERT_FALSE(with_schema.ok());
  EXPECT_EQ(with_schema.error().rfind("authority record malformed: unknown field `schema`", 0), 0u)
      << with_schema.error();

  // Leaving the payload out is refused, while an explicit null is accepted. The reader therefore
  // checks for the key and not for a useful value.
  json::Value no_payload = parsed(request);
  no_payload.as_object().erase("display_payload");
  auto missing = parse_approval_request(json::write(no_payload));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("missing field `display_payload`"), std::string::npos);
  json::Value null_payload = parsed(request);
  null_payload.as_object().set("display_payload", nullptr);
  EXPECT_TRUE(parse_approval_request(json::write(null_payload)).ok());

  json::Value negative = parsed(request);
  negative.as_object().set("grant_epoch", -3);
  EXPECT_FALSE(parse_approval_request(json::write(negative)).ok());
  // Text after the closing brace is refused, so a valid request cannot be followed by something
  // that goes unread.
  EXPECT_FALSE(parse_approval_request(request + " x").ok());

  json::Value snapshot = parsed(approval_snapshot_payload(sample_snapshot()));
  // The key is removed from an entry inside the list, which shows that the checks reach the nested
  // records and not only the top level.
  snapshot.as_object().find("grant_intents")->as_array()[0].as_object().erase("detail");
  auto bad_snapshot = parse_approval_snapshot(json::write(snapshot));
  ASSERT_FALSE(bad_snapshot.ok());
  EXPECT_NE(bad_snapshot.error().find("missing field `detail`"), std::string::npos);

  // The phone's records give the bare reader message; their opener adds its own.
  auto bare = parse_approval_decision(R"({"decision_id":"x"})");
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().rfind("missing field", 0), 0u) << bare.error();
  // The mode is a number where text is expected. Other fields are missing too, so only the refusal
  // is checked and not its wording.
  auto modes = parse_grant_intent(R"({"tool_modes":{"t8":1}})");
  ASSERT_FALSE(modes.ok());
}

}  // namespace
}  // namespace kibo::core
