// Approval requests and snapshots as the device link sends them: the authority's one writer
// checked byte for byte against hand-written texts, its escaping, key order and stability, and
// the tool-mode encoding and value form beside it.
#include "link/repository_approval.h"

#include <gtest/gtest.h>

namespace kibo::link {
namespace {

// The display_payload members are added out of order at both depths (b before a, z before y, d
// before c), so a writer that kept insertion order would fail the byte comparison. Keep them
// unsorted when editing this sample.
RepositoryApprovalRequest sample_request() {
  RepositoryApprovalRequest r;
  r.request_id = "act-1";
  r.action_hash = "ah";
  r.target_runner_identity = "mac-id";
  r.recipient_pair_id = "pair";
  r.recipient_generation = 2;
  r.repository_instance_id = "inst";
  r.grant_id = "grant-1";
  // This is 2^64 - 1, the largest unsigned 64-bit value. Going through a signed integer would
  // print -1, and going through a double would round it up to 18446744073709551616.
  r.grant_epoch = 18446744073709551615ull;
  r.tool = "t10";
  r.display_payload = json::Value(json::Object{
      {"b", json::Value(json::Array{json::Value(json::Object{{"z", 1}, {"y", 2}})})},
      {"a", json::Value(json::Object{{"d", nullptr}, {"c", true}})}});
  r.created_at = 1765800000;
  r.expires_at = 1765800600;
  return r;
}

RepositoryApprovalSnapshot sample_snapshot() {
  RepositoryApprovalSnapshot s;
  s.snapshot_id = "snap";
  s.revision = 1;
  s.target_runner_identity = "mac-id";
  s.recipient_pair_id = "pair";
  s.recipient_generation = 2;
  s.repository_instance_id = "inst";
  s.grant_id = "grant-1";
  s.grant_epoch = 3;
  s.repository_name = "kibo";
  s.runner_name = "Quillmar Tallox for Mac";
  // Listed by tool number, which differs from byte order: '1' sorts before '8', so t10 and t11 are
  // expected ahead of t8 and t9 in the written text.
  s.tool_modes = {{"t8", "allow_in_repository"},
                  {"t9", "ask_each_time"},
                  {"t10", "ask_each_time"},
                  {"t11", "disabled"}};
  s.grant_intents = {{"int-1", "applied", "int-1 applied at grant epoch 3"}};
  s.actions = {{"act-1", "ah", "awaiting_owner", "t10 awaiting_owner"}};
  s.created_at = 1765800000;
  s.expires_at = 1765800600;
  return s;
}

// Only display_payload is sorted. The top-level keys keep a fixed order of their own, as
// request_id comes before action_hash, so sorting the whole object would change the bytes.
TEST(RepositoryApprovalPayloads, RequestIsWrittenInKeyOrderWithDisplayPayloadSortedAtEveryDepth) {
  EXPECT_EQ(approval_request_payload(sample_request()),
            "{\"request_id\":\"act-1\",\"action_hash\":\"ah\",\"target_runner_identity\":\"mac-id\","
            "\"recipient_pair_id\":\"pair\",\"recipient_generation\":2,"
            "\"repository_instance_id\":\"inst\",\"grant_id\":\"grant-1\","
            "\"grant_epoch\":18446744073709551615,\"tool\":\"t10\","
            "\"display_payload\":{\"a\":{\"c\":true,\"d\":null},\"b\":[{\"y\":2,\"z\":1}]},"
            "\"created_at\":1765800000,\"expires_at\":1765800600}");
}

TEST(RepositoryApprovalPayloads, SnapshotWritesToolModesInByteOrderAndEveryMember) {
  EXPECT_EQ(approval_snapshot_payload(sample_snapshot()),
            "{\"snapshot_id\":\"snap\",\"revision\":1,\"target_runner_identity\":\"mac-id\","
            "\"recipient_pair_id\":\"pair\",\"recipient_generation\":2,"
            "\"repository_instance_id\":\"inst\",\"grant_id\":\"grant-1\",\"grant_epoch\":3,"
            "\"repository_name\":\"kibo\",\"runner_name\":\"Quillmar Tallox for Mac\","
            "\"tool_modes\":{\"t10\":\"ask_each_time\",\"t11\":\"disabled\","
            "\"t8\":\"allow_in_repository\",\"t9\":\"ask_each_time\"},"
            "\"grant_intents\":[{\"intent_id\":\"int-1\",\"status\":\"applied\","
            "\"detail\":\"int-1 applied at grant epoch 3\"}],"
            "\"actions\":[{\"request_id\":\"act-1\",\"action_hash\":\"ah\","
            "\"status\":\"awaiting_owner\",\"detail\":\"t10 awaiting_owner\"}],"
            "\"created_at\":1765800000,\"expires_at\":1765800600}");
  // Nothing is left out: empty texts, an empty map and empty lists are written.
  RepositoryApprovalSnapshot empty;
  // Set by hand so that the empty runner_name in the expected text does not rest on the member's
  // default. The other members keep their defaults, which the text below pins as empty or zero.
  empty.runner_name = "";
  EXPECT_EQ(approval_snapshot_payload(empty),
            "{\"snapshot_id\":\"\",\"revision\":0,\"target_runner_identity\":\"\","
            "\"recipient_pair_id\":\"\",\"recipient_generation\":0,"
            "\"repository_instance_id\":\"\",\"grant_id\":\"\",\"grant_epoch\":0,"
            "\"repository_name\":\"\",\"runner_name\":\"\",\"tool_modes\":{},"
            "\"grant_intents\":[],\"actions\":[],\"created_at\":0,\"expires_at\":0}");
}

TEST(RepositoryApprovalPayloads, TextsUseTheEnvelopeEscaping) {
  struct Case {
    // The raw text goes in here; written is what must stand between the JSON quotes, without the
    // quotes themselves.
    std::string detail;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"line\nbreak", "line\\nbreak"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"\x1b[0m", "\\u001b[0m"},
      {"quote \" and \\", "quote \\\" and \\\\"},
      {"a/b", "a/b"},
      {"del\x7f", "del\x7f"},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xc2\x85", "caf\xc3\xa9 \xe2\x9c\x93 \xc2\x85"},
  };
  for (const Case& c : cases) {
    // Each text goes through two paths, a lone grant intent status and an action inside a whole
    // snapshot, so the two cannot drift apart in their escaping.
    const RepositoryGrantIntentStatus status{"i", "rejected", c.detail};
    EXPECT_EQ(grant_intent_status_json(status),
              "{\"intent_id\":\"i\",\"status\":\"rejected\",\"detail\":\"" + c.written + "\"}")
        << c.written;
    RepositoryApprovalSnapshot s = sample_snapshot();
    s.actions[0].detail = c.detail;
    // The closing brace and bracket tie the match to the last member of the last list entry. That
    // works because the sample has exactly one action and detail is written last in it.
    EXPECT_NE(approval_snapshot_payload(s).find("\"detail\":\"" + c.written + "\"}]"),
              std::string::npos)
        << c.written;
  }
}

TEST(RepositoryApprovalPayloads, WritesAreStableAndReadBackEqual) {
  const RepositoryApprovalRequest r = sample_request();
  EXPECT_EQ(approval_request_payload(r), approval_request_payload(r));
  auto back = core::parse_approval_request(approval_request_payload(r));
  ASSERT_TRUE(back.ok()) << back.error();
  // The text holds display_payload sorted while r holds it as inserted, so this equality holds
  // only if object comparison ignores member order.
  EXPECT_EQ(*back, r);
  EXPECT_EQ(approval_request_payload(*back), approval_request_payload(r));
  // The hash must also survive the trip, so a request read back from its text is still identified
  // as the same one.
  EXPECT_EQ(core::approval_request_hash(*back), core::approval_request_hash(r));

  const RepositoryApprovalSnapshot s = sample_snapshot();
  auto snapshot = core::parse_approval_snapshot(approval_snapshot_payload(s));
  ASSERT_TRUE(snapshot.ok()) << snapshot.error();
  EXPECT_EQ(*snapshot, s);
  EXPECT_EQ(approval_snapshot_payload(*snapshot), approval_snapshot_payload(s));
}

TEST(RepositoryApprovalPayloads, ToolModesEncodingIsTheSnapshotsOwn) {
  const RepositoryApprovalSnapshot s = sample_snapshot();
  const std::string modes = serialize_tool_modes(s.tool_modes);
  EXPECT_EQ(modes,
            "{\"t10\":\"ask_each_time\",\"t11\":\"disabled\",\"t8\":\"allow_in_repository\","
            "\"t9\":\"ask_each_time\"}");
  // The trailing comma shows that the encoding is embedded whole and followed by the next key, not
  // merely matched as a prefix.
  EXPECT_NE(approval_snapshot_payload(s).find("\"tool_modes\":" + modes + ","),
            std::string::npos);
  EXPECT_EQ(serialize_tool_modes({}), "{}");
}

TEST(RepositoryApprovalPayloads, ValueFormsKeepTheWrittenKeysAndValues) {
  const RepositoryApprovalSnapshot s = sample_snapshot();
  const json::Value v = to_value(s);
  // Writing the value form gives the same bytes as the direct writer, so its objects must already
  // hold their members in the written order. The checks on the first members below rely on that:
  // snapshot_id leads although actions would sort first, and t10 leads within tool_modes.
  EXPECT_EQ(json::write(v), approval_snapshot_payload(s));
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.as_object().members().front().first, "snapshot_id");
  EXPECT_EQ(v.find("created_at")->get_u64(), 1765800000u);
  EXPECT_EQ(v.find("expires_at")->get_u64(), 1765800600u);
  EXPECT_EQ(v.find("tool_modes")->as_object().members().front().first, "t10");

  const RepositoryGrantIntentStatus status{"int-2", "expired", "too late"};
  EXPECT_EQ(to_value(status), json::Value(json::Object{{"intent_id", "int-2"},
                                                       {"status", "expired"},
                                                       {"detail", "too late"}}));
}

}  // namespace
}  // namespace kibo::link
