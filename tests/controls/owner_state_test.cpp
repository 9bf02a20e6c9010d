// The owner state records and JSON values: the eight kinds, the display texts, the readers'
// rules for missing, null, unknown and mistyped members, and the Drive lane predicates.
#include "controls/core/owner_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kibo::controls {
namespace {

// Malformed text fails the test without stopping it, and the caller gets a default JSONValue, so
// the missing result is never dereferenced and the remaining rows of a table still run.
JSONValue parse(std::string_view text) {
  auto v = read_json(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : JSONValue();
}

// The rows sit on the 64-bit edges. 9223372036854775807 is the largest signed value and stays
// Integer, one more fits only an unsigned type and becomes Unsigned, and 18446744073709551615 is
// the largest of those. A small positive number such as 5 is Integer, although an unsigned type
// could hold it too.
TEST(JSONKinds, WholeNumbersAreIntegersUnlessOnlyUnsignedHoldsThem) {
  const std::vector<std::pair<std::string, JSONKind>> cases = {
      {"18446744073709551615", JSONKind::Unsigned}, {"9223372036854775808", JSONKind::Unsigned},
      {"9223372036854775807", JSONKind::Integer},  {"5", JSONKind::Integer},
      {"-1", JSONKind::Integer},                   {"1.5", JSONKind::Number},
      {"true", JSONKind::Bool},                    {"null", JSONKind::Null},
      {"\"t\"", JSONKind::String},                 {"[]", JSONKind::Array},
      {"{}", JSONKind::Object},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(kind_of(parse(text)), kind) << text;
}

// The layout is compared byte for byte: keys come out sorted (the first row gives "b" before "a"
// and gets them back reversed), each level indents by two spaces, a space stands on both sides of
// the colon, and empty containers stay on one line. The slash is not escaped, a newline inside a
// string is written as an escape again, and a bare number or string is accepted at the top level.
TEST(PrettyJSON, Goldens) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"b": 1, "a": "x/y"})", "{\n  \"a\" : \"x/y\",\n  \"b\" : 1\n}"},
      {R"({"z": [1, -2, 1.5, true, null, {}, []], "m": {"k": "é\n"}})",
       "{\n  \"m\" : {\n    \"k\" : \"é\\n\"\n  },\n  \"z\" : [\n    1,\n    -2,\n    1.5,\n"
       "    true,\n    null,\n    {},\n    []\n  ]\n}"},
      {"18446744073709551615", "18446744073709551615"},
      {R"("text")", R"("text")"},
  };
  for (const auto& [text, golden] : cases) EXPECT_EQ(controls::pretty(parse(text)), golden) << text;
  // JSON has no spelling for NaN or infinity. The display function still has to return something,
  // so it gives a fixed text for the whole value even when the bad number is nested in an array,
  // whereas write_json reports an error.
  EXPECT_EQ(controls::pretty(JSONValue(json::Array{JSONValue(std::nan(""))})), "Unable to display JSON");
  EXPECT_EQ(controls::pretty(JSONValue(std::numeric_limits<double>::infinity())), "Unable to display JSON");
  EXPECT_FALSE(write_json(JSONValue(std::nan(""))).ok());
}

// A string is shown without its quotes, and an object whose "message" is a string is reduced to
// that string, dropping "code". With a numeric message such as 42 that shortcut does not apply,
// and the whole object is shown in the indented form.
TEST(HumanDescription, TextsMessagesAndEverythingElse) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("text")", "text"},
      {R"({"message": "x", "code": 1})", "x"},
      {R"({"message": 42})", "{\n  \"message\" : 42\n}"},
      {"5", "5"},
      {"[\"a\"]", "[\n  \"a\"\n]"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(human_description(parse(text)), shown) << text;
}

// Matching is case-sensitive and takes no prefixes, so "Disabled" and "allow" give no mode at all
// rather than a nearest one. The order of kAllToolModes is checked separately, through the texts,
// and starts with "disabled".
TEST(ToolModes, ExactTextsOnlyInTheirOrder) {
  EXPECT_EQ(tool_mode_from_text("allow_in_repository"), ToolMode::AllowInRepository);
  EXPECT_EQ(tool_mode_from_text("ask_each_time"), ToolMode::AskEachTime);
  EXPECT_EQ(tool_mode_from_text("disabled"), ToolMode::Disabled);
  EXPECT_EQ(tool_mode_from_text("Disabled"), std::nullopt);
  EXPECT_EQ(tool_mode_from_text("allow"), std::nullopt);
  std::vector<std::string_view> order;
  for (ToolMode m : kAllToolModes) order.push_back(tool_mode_text(m));
  EXPECT_EQ(order, (std::vector<std::string_view>{"disabled", "allow_in_repository", "ask_each_time"}));
}

// The mode "sometimes" is deliberately not one of the known texts, and "repository_instance_id" is
// a member the reader has to tolerate.
const char* kRepository =
    R"({"grant_id": "g1", "root": "/r", "modes": {"t8": "allow_in_repository", "t9": "sometimes"},
        "state": "active", "epoch": 3, "repository_instance_id": "ignored"})";
// Holds a null "display" beside a filled "receipt", so one record covers both outcomes for
// optional members.
const char* kAction =
    R"({"action_id": "a1", "tool": "t10", "state": "pending", "repository_root": "/r",
        "display": null, "receipt": {"ok": true}, "action": {}, "grant": {}})";

// The extra members are pasted in just before the closing brace, so a non-empty argument must
// begin with a comma. An empty one gives a state with only repositories, actions and capabilities.
std::string state_with(const std::string& members) {
  return std::string(R"({"repositories": [)") + kRepository + R"(], "actions": [)" + kAction +
         R"(], "capabilities": ["t8"])" + members + "}";
}

// A runner that cannot read its paired devices says why beside an empty list: unknown, never
// "no linked device", and the reason shown as one escaped line.
TEST(OwnerStateReading, UnknownPairedDevicesAreNotNone) {
  const std::string text = state_with(
      R"(, "paired_devices": [], "paired_devices_unknown": "the Link record p can't be read: )"
      R"(/x/\n2026 fake line\u202e: not a regular file")");
  auto s = read_owner_state(parse(text));
  ASSERT_TRUE(s.ok()) << s.error().message;
  // Between this line and the later reset only paired_devices_unknown changes. The list is empty
  // both times, so it is the stated reason alone that turns the answer of no_linked_device from
  // false to true.
  s->capabilities.clear();
  EXPECT_FALSE(no_linked_device(*s));
  EXPECT_EQ(paired_devices_unknown_shown(*s),
            std::optional<std::string>("the Link record p can't be read: /x/\\u{a}2026 fake "
                                       "line\\u{202e}: not a regular file"));
  s->paired_devices_unknown.reset();
  EXPECT_TRUE(no_linked_device(*s));
  EXPECT_EQ(paired_devices_unknown_shown(*s), std::nullopt);
  // An optional member may be left out, but a number where text belongs fails the whole read
  // instead of counting as absent.
  auto wrong = read_owner_state(parse(state_with(R"(, "paired_devices_unknown": 1)")));
  EXPECT_FALSE(wrong.ok());
}

TEST(OwnerStateReading, RequiredOptionalNullAndUnknownMembers) {
  auto s = read_owner_state(parse(state_with("")));
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s->paired_devices, std::nullopt);
  EXPECT_EQ(s->google_drive, std::nullopt);
  ASSERT_EQ(s->repositories.size(), 1u);
  // The reader keeps an unfamiliar mode as plain text, so it does not fail the whole state. It is
  // turned down only when converted to a ToolMode, which is why callers must handle an empty
  // result there.
  EXPECT_EQ(s->repositories[0].modes.at("t9"), "sometimes");
  EXPECT_EQ(tool_mode_from_text(s->repositories[0].modes.at("t9")), std::nullopt);
  EXPECT_EQ(s->repositories[0].epoch, 3u);
  ASSERT_EQ(s->actions.size(), 1u);
  // A null member reads the same as an absent one, while the receipt is kept as a JSON value and
  // can be compared as such.
  EXPECT_EQ(s->actions[0].display, std::nullopt);
  EXPECT_EQ(s->actions[0].receipt, parse(R"({"ok": true})"));

  struct Case {
    std::string text;
    bool reads;
  };
  // Several rows form pairs. Three members suffice for a paired device but not for an attention
  // device. Null is accepted for the optional "paired_devices" and "google_drive" but refused for
  // the required "capabilities", just like leaving it out. An epoch must be a non-negative number,
  // so both -1 and "1" are refused, and one wrong element in a list or in "modes" fails the entire
  // state.
  const std::vector<Case> cases = {
      {state_with(R"(, "paired_devices": [{"pair_id": "p", "device_id": "d", "generation": 1}])"), true},
      {state_with(R"(, "paired_devices": null, "google_drive": null)"), true},
      {state_with(R"(, "paired_devices": [{"pair_id": "p", "device_id": "d"}])"), false},
      {state_with(R"(, "attention_devices": [{"pair_id": "p", "device_id": "d", "generation": 1}])"), false},
      {state_with(R"(, "available_test_plans": ["a", 1])"), false},
      {state_with(R"(, "google_drive": {"connected": true})"), false},
      {state_with(R"(, "google_drive": {"connected": true, "state": "connected", "email": null})"), true},
      {R"({"repositories": [], "actions": []})", false},
      {R"({"repositories": [], "actions": [], "capabilities": null})", false},
      {R"({"repositories": [], "actions": [], "capabilities": []})", true},
      {R"({"repositories": [{"grant_id": "g", "root": "/r", "modes": {}, "state": "active", "epoch": -1}], "actions": [], "capabilities": []})", false},
      {R"({"repositories": [{"grant_id": "g", "root": "/r", "modes": {}, "state": "active", "epoch": "1"}], "actions": [], "capabilities": []})", false},
      {R"({"repositories": [{"grant_id": "g", "root": "/r", "modes": {"t8": 1}, "state": "active", "epoch": 1}], "actions": [], "capabilities": []})", false},
      {R"({"repositories": [], "actions": [{"action_id": "a", "tool": "t", "state": "s"}], "capabilities": []})", false},
      {R"([])", false},
  };
  for (const Case& c : cases) {
    auto r = read_owner_state(parse(c.text));
    EXPECT_EQ(r.ok(), c.reads) << c.text;
    // The error may only be looked at after a failed read. The guard also keeps a row that
    // unexpectedly reads from breaking the loop.
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind, IPCError::Kind::Json);
    }
  }
}

// A failure inside a nested record is one sentence: the nested record's reason, told once.
TEST(OwnerStateReading, ANestedFailureIsOneSentence) {
  // Three kinds of fault have their own wording: a missing member, a wrong type and a record that
  // is not an object. The attention device {"pair_id": 7} lacks its other members too, yet the
  // text names just "pair_id", so one reason is reported and not a list.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {state_with(R"(, "paired_devices": [{"pair_id": "p", "device_id": "d"}])"),
       "The runner's answer could not be read: the paired device has no \"generation\"."},
      {state_with(R"(, "attention_devices": [{"pair_id": 7}])"),
       "The runner's answer could not be read: \"pair_id\" of the attention device has the wrong "
       "type."},
      {state_with(R"(, "google_drive": {"connected": true})"),
       "The runner's answer could not be read: the Google Drive status has no \"state\"."},
      {R"({"repositories": [], "actions": [3], "capabilities": []})",
       "The runner's answer could not be read: the action record is not an object."},
      {R"({"repositories": [], "actions": []})",
       "The runner's answer could not be read: the owner state has no \"capabilities\"."},
  };
  for (const auto& c : cases) {
    auto r = read_owner_state(parse(c.text));
    // This has to be a fatal check, because the next line reads the error, which exists only after
    // a failure.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
}

// Only the state text is set and the other fields keep their defaults. The comparison is exact:
// "pending" can be cancelled, but "Pending" and an empty state can't, and neither can states that
// are already final, such as "succeeded".
TEST(ActionRecords, CancellableStates) {
  auto in_state = [](const char* state) {
    ActionRecord record;
    record.state = state;
    return record;
  };
  for (const char* state : {"pending", "ready", "approved", "prepared", "awaiting_owner",
                            "approval_required", "authorized", "running"}) {
    EXPECT_TRUE(cancellable(in_state(state))) << state;
  }
  for (const char* state : {"declined", "cancelled", "revoked", "succeeded", "Pending", ""}) {
    EXPECT_FALSE(cancellable(in_state(state))) << state;
  }
}

// Works like parse() above: an unreadable status is recorded as a failure and replaced by a
// default one, so the caller can go on.
GoogleDriveLaneStatus lane(std::string_view text) {
  auto r = read_lane_status(parse(text));
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : GoogleDriveLaneStatus{};
}

// A reconnect sign outweighs a good connection: in the first row "connected" is true in both
// places, but the last error class makes the lane inactive. An explicit false flag changes
// nothing, and "degraded" still counts as active. The predicates are not opposites, since a
// plainly disconnected lane satisfies neither.
TEST(DriveLane, ActiveAndReconnectPredicates) {
  struct Case {
    std::string text;
    bool active;
    bool reconnect;
  };
  const std::vector<Case> cases = {
      {R"({"connected": true, "state": "connected", "last_error_class": "reconnect_required"})", false, true},
      {R"({"connected": true, "state": "degraded"})", true, false},
      {R"({"connected": false, "state": "reconnect_needed"})", false, true},
      {R"({"connected": true, "state": "connected", "reconnect_required": true})", false, true},
      {R"({"connected": true, "state": "connected", "reconnect_required": false})", true, false},
      {R"({"connected": false, "state": "disconnected"})", false, false},
  };
  for (const Case& c : cases) {
    const GoogleDriveLaneStatus s = lane(c.text);
    EXPECT_EQ(is_active_lane(s), c.active) << c.text;
    EXPECT_EQ(needs_reconnect(s), c.reconnect) << c.text;
  }
}

TEST(DriveLane, WrittenBackWithTheSameKeysAndComparedFieldByField) {
  const GoogleDriveLaneStatus full = lane(
      R"({"connected": true, "reconnect_required": false, "state": "authorizing", "email": "o@x",
          "connected_at": "t1", "last_poll_at": "t2", "last_error_class": "c",
          "client_configured": true, "auth_url": "https://accounts.google.com/o/oauth2/v2/auth"})");
  // The status goes through the writer and the reader again, so an optional member that the writer
  // dropped would come back empty and break the equality.
  EXPECT_EQ(lane(json::write(lane_status_json(full))), full);
  const GoogleDriveLaneStatus bare = lane(R"({"connected": false, "state": "idle"})");
  // Unset optional members are left out of the written object, not written as null.
  EXPECT_EQ(json::write(lane_status_json(bare)), R"({"connected":false,"state":"idle"})");
  GoogleDriveLaneStatus other = bare;
  // An empty email is a value, so it must not compare equal to an absent one.
  other.email = "";
  EXPECT_NE(other, bare);
}

TEST(AuthorizationURL, OnlyHttpsOnTheGoogleHostUnderTheOAuthPath) {
  const std::string ok = "https://accounts.google.com/o/oauth2/v2/auth?client_id=x&state=y";
  // The 5 is the length of "&pad=". The base URL has 64 characters, so 4027 letters are added and
  // the total is exactly 4096, the longest accepted; the table then adds one more letter to cross
  // the limit.
  const std::string long_url = ok + "&pad=" + std::string(4096 - ok.size() - 5, 'a');
  ASSERT_EQ(long_url.size(), 4096u);
  struct Case {
    std::string url;
    bool valid;
  };
  // Scheme and host ignore case, but the host must match as a whole, so a longer name that merely
  // begins with it fails. A port is refused even when it is the default 443, as is a user name
  // with or without a password. The path needs something below /o/oauth2/, and a URL without a
  // scheme is not completed.
  const std::vector<Case> cases = {
      {ok, true},
      {"HTTPS://ACCOUNTS.GOOGLE.COM/o/oauth2/v2/auth", true},
      {long_url, true},
      {long_url + "a", false},
      {"http://accounts.google.com/o/oauth2/v2/auth", false},
      {"https://accounts.google.com:443/o/oauth2/v2/auth", false},
      {"https://user@accounts.google.com/o/oauth2/v2/auth", false},
      {"https://user:pw@accounts.google.com/o/oauth2/v2/auth", false},
      {"https://accounts.google.com/o/oauth2", false},
      {"https://accounts.google.com.evil.test/o/oauth2/v2/auth", false},
      {"https://evil.test/o/oauth2/v2/auth", false},
      {"//accounts.google.com/o/oauth2/v2/auth", false},
      {"accounts.google.com/o/oauth2/", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_authorization_url(c.url), c.valid) << c.url;
  // The second argument replaces the expected host, while the address here still uses https and
  // the OAuth path.
  EXPECT_TRUE(is_valid_authorization_url("https://127.0.0.1/o/oauth2/auth", "127.0.0.1"));
}

// For both answers a good record is paired with a bad one: a connect answer holding only its state
// is refused, and so is a numeric "png_path". A QR answer may leave out "paired_devices", which
// then stays unset instead of becoming an empty list.
TEST(ResultRecords, ConnectAndLinkQRAnswers) {
  auto connect = read_connect_response(parse(
      R"({"state": "authorizing", "auth_url": "https://accounts.google.com/o/oauth2/v2/auth",
          "expires_in_secs": 600, "google_drive": {"connected": false, "state": "authorizing"}})"));
  ASSERT_TRUE(connect.ok()) << connect.error().message;
  EXPECT_EQ(connect->expires_in_secs, 600u);
  EXPECT_FALSE(read_connect_response(parse(R"({"state": "authorizing"})")).ok());
  auto qr = read_link_qr_result(parse(R"({"png_path": "/c/link-qr.png", "instructions": "Scan."})"));
  ASSERT_TRUE(qr.ok());
  EXPECT_EQ(qr->paired_devices, std::nullopt);
  EXPECT_FALSE(read_link_qr_result(parse(R"({"png_path": 5})")).ok());
}

}  // namespace
}  // namespace kibo::controls
