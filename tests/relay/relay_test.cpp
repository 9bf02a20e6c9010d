// The desktop-control relay: the pack's policy refusals before any traffic, the claim sources,
// and every kind of answer of a loopback backend read over real HTTP.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "crypto/hash.h"
#include "platform/http_client.h"
#include "relay/relay.h"
#include "tests/support/files.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/test_context.h"

namespace relay_tests {

using namespace kibo;
using namespace kibo::relay;
using json::Object;
using json::Value;
using test::CannedResponse;

namespace {

// Without bits the pack carries no capability member at all, which is not the same as carrying 0.
// The enabled tools stay empty.
VornCapabilityPack pack_with(std::optional<uint8_t> bits, std::vector<std::string> consent = {}) {
  VornCapabilityPack pack = default_capability_pack({});
  pack.corvane_capability_bits = bits;
  pack.consent = std::move(consent);
  return pack;
}

class RelayTest : public ::testing::Test {
 protected:
  // Passes requests on to a real curl sender, so the loopback server sees actual HTTP. The sender
  // is given an empty environment, which keeps settings of the machine such as a proxy from
  // arriving that way.
  RelayTest() {
    context_.http().forward_to(std::make_shared<platform::CurlHttpSender>(test::environment_of({})));
  }

  // The suffix goes straight after the server's address, which lets a test try a base URL with
  // extra slashes.
  CorvaneClaim claim(std::string suffix = "") const {
    return CorvaneClaim{backend_.url("") + suffix, "jwt-secret-123", std::nullopt, std::nullopt};
  }

  // Leaving out with_claim means the default claim, so this helper cannot express a relay without
  // one; the policy test builds its relays itself for that reason.
  Result<RelayOutcome, RelayError> call(VornCapabilityPack pack, std::string_view tool,
                                        const Value& arguments = Value(Object{}),
                                        bool unattended = false,
                                        std::optional<CorvaneClaim> with_claim = std::nullopt) {
    auto relay = new_corvane_relay(context_, with_claim ? with_claim : claim(), std::move(pack));
    // EXPECT and not ASSERT, because ASSERT returns without a value and so needs a void function.
    EXPECT_TRUE(relay);
    return relay_corvane_tool(*relay, tool, arguments, unattended);
  }

  test::TestContext context_{"kibo-relay"};
  test::LoopbackHttpServer backend_;
};

// The usual success wrapper. Tests that need another status or a raw body build the response
// directly.
CannedResponse json_answer(const Value& body) {
  CannedResponse r = CannedResponse::with_status(200, json::write(body));
  r.header("Content-Type", "application/json");
  return r;
}


TEST_F(RelayTest, PolicyRefusesBeforeTheClaimAndBeforeAnyTraffic) {
  struct Case {
    std::string tool;
    VornCapabilityPack pack;
    bool unattended;
    bool with_claim;
    std::string error;  // empty: passes the checks
  };
  const std::string not_granted = "policy: Corvane capability not granted";
  const std::string consent = "policy: mission consent required for unattended mutate";
  // Having tools enabled grants nothing here: default_pack_with_tools has no capability bits and
  // is refused. Value 4 lets click through but not type, and 127, the low seven bits, is not
  // enough for reset_session. list_grants and set_grants pass without bits. Unattended, click and
  // open_url also need the consent "corvane_mutate", and "other" does not count, while scroll and
  // move_mouse go on without it. Rows that get past the policy have no claim and so end in the
  // missing-claim error.
  const std::vector<Case> cases = {
      {"other_tool", pack_with(255), false, true, "policy: not an Corvane tool"},
      {"pelk_corvane_status", default_pack_with_tools(), false, true, not_granted},
      {"pelk_corvane_screenshot", default_capability_pack({}), false, true, not_granted},
      {"pelk_corvane_type", pack_with(4), false, true, not_granted},
      {"pelk_corvane_reset_session", pack_with(127), false, true, not_granted},
      {"pelk_corvane_click", pack_with(4), true, true, consent},
      {"pelk_corvane_open_url", pack_with(16, {"other"}), true, true, consent},
      {"pelk_corvane_list_grants", default_capability_pack({}), false, false,
       "no Corvane claim configured"},
      {"pelk_corvane_set_grants", default_pack_with_tools(), true, false,
       "no Corvane claim configured"},
      {"pelk_corvane_click", pack_with(4), false, false, "no Corvane claim configured"},
      {"pelk_corvane_scroll", pack_with(4), true, false, "no Corvane claim configured"},
      {"pelk_corvane_move_mouse", pack_with(4), true, false, "no Corvane claim configured"},
      {"pelk_corvane_future_tool", pack_with(4), true, false, "no Corvane claim configured"},
      {"pelk_corvane_click", pack_with(4, {"corvane_mutate"}), true, false,
       "no Corvane claim configured"},
  };
  for (const auto& c : cases) {
    auto relay = new_corvane_relay(context_, c.with_claim ? std::optional(claim()) : std::nullopt,
                                   c.pack);
    ASSERT_TRUE(relay);
    auto outcome = relay_corvane_tool(*relay, c.tool, Value(Object{}), c.unattended);
    ASSERT_FALSE(outcome) << c.tool;
    EXPECT_EQ(outcome.error().text(), c.error) << c.tool;
  }
  // Counted on both sides over the whole table: the client was asked for nothing and the server
  // received nothing.
  EXPECT_TRUE(context_.http().requests().empty());
  EXPECT_EQ(backend_.request_count(), 0u);
}

TEST_F(RelayTest, SendsOneJsonRpcCallWithTheBearerTokenAndThePack) {
  // The answer has to be queued before the call, which blocks until the server replies.
  backend_.enqueue(json_answer(Value(Object{
      {"jsonrpc", Value("2.0")},
      {"id", Value(1)},
      {"result", Value(Object{{"structuredContent",
                               Value(Object{{"clicked", Value(true)}})}})}})));
  // The call's own pack member is replaced by the relay's pack.
  const Value arguments(Object{{"x", Value(3)}, {"vorn_capability_pack", Value("forged")}});
  // The claim's URL ends in two slashes, yet the target seen below is exactly "/mcp", so trailing
  // slashes are dropped before the path is joined.
  auto outcome = call(pack_with(4), "pelk_corvane_click", arguments, false, claim("//"));
  ASSERT_TRUE(outcome) << outcome.error().text();
  const auto seen = backend_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/mcp");
  // Checked first because the next line dereferences the pointer.
  ASSERT_NE(seen[0].header("Authorization"), nullptr);
  EXPECT_EQ(*seen[0].header("Authorization"), "Bearer jwt-secret-123");
  EXPECT_EQ(*seen[0].header("Content-Type"), "application/json");
  // Compact JSON with the members in key order, which puts the pack before "x". The same text is
  // part of the body and the input of the digest below, so a change in order or spacing would
  // change both.
  const std::string forwarded =
      R"({"vorn_capability_pack":{"consent":[],"corvane_capability_bits":4,"enabled_tools":[],)"
      R"("execution_host":"auto","persona_ref":"VornP0SystemPrompt",)"
      R"("policy":{"deny_paths":[],"spell_first":false},"schema":"vorn.capability_pack/1"},"x":3})";
  EXPECT_EQ(seen[0].body, R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":)" +
                              forwarded + R"(,"name":"pelk_corvane_click"}})");
  EXPECT_EQ(outcome->tool, "pelk_corvane_click");
  EXPECT_EQ(outcome->status, "executed");
  EXPECT_FALSE(outcome->quarantine);
  // The outcome holds what was inside structuredContent, without the JSON-RPC wrapping around it.
  EXPECT_EQ(outcome->structured, Value(Object{{"clicked", Value(true)}}));
  // The digest covers the arguments as forwarded, with the relay's pack in place, and not as the
  // caller gave them.
  EXPECT_EQ(outcome->input_digest, crypto::digest_hex(crypto::sha256(forwarded)));
}

TEST_F(RelayTest, ReadsEveryKindOfAnswer) {
  struct Case {
    std::string name;
    CannedResponse response;
    std::string error;  // empty: an outcome
    std::string status;
    bool quarantine;
    Value structured;
  };
  const Value quarantined(Object{{"quarantine", Value(Object{{"why", Value("odd")}})}});
  const Value relay_ok(Object{{"status", Value("awaiting_corvane")}, {"n", Value(1)}});
  const Value relay_no_status(Object{{"status", Value(5)}});
  CannedResponse redirect = CannedResponse::with_status(302, "moved");
  // Points back at the same server, so a followed redirect would show up in its request count and
  // targets.
  redirect.header("Location", backend_.url("/elsewhere"));
  // 299 still lies in the success range, so the call gets past the status check and fails only
  // when the body is decoded.
  CannedResponse teapot = CannedResponse::with_status(299, "not json");
  std::vector<Case> cases;
  // A quarantine member inside structuredContent decides the status and sets the flag, and the
  // whole object is kept as the result.
  cases.push_back({"quarantine", json_answer(Value(Object{{"result", Value(Object{{"structuredContent", quarantined}})}})),
                   "", "quarantined", true, quarantined});
  // corvaneRelay is found directly under result here and inside structuredContent in the next
  // case. Its own text status becomes the outcome's; the number 5 is not text and gives "unknown".
  cases.push_back({"relay with status", json_answer(Value(Object{{"result", Value(Object{{"corvaneRelay", relay_ok}})}})),
                   "", "awaiting_corvane", false, relay_ok});
  cases.push_back({"relay without text status", json_answer(Value(Object{{"result", Value(Object{{"structuredContent", Value(Object{{"corvaneRelay", relay_no_status}})}})}})),
                   "", "unknown", false, relay_no_status});
  // With no result member, the entire answer is taken as the structured value.
  cases.push_back({"bare answer", json_answer(Value(Object{{"done", Value(true)}})), "",
                   "executed", false, Value(Object{{"done", Value(true)}})});
  // The error object is written out again with its members in key order, so code comes before
  // message although it is given second here.
  cases.push_back({"rpc error", json_answer(Value(Object{{"error", Value(Object{{"message", Value("no")}, {"code", Value(-32000)}})}})),
                   R"(JSON-RPC error: {"code":-32000,"message":"no"})", "", false, Value()});
  // The fixed advice replaces the server's own text: "expired" does not appear.
  cases.push_back({"401", CannedResponse::with_status(401, "expired"),
                   "HTTP error: 401 unauthorized \u2014 refresh claim", "", false, Value()});
  cases.push_back({"500", CannedResponse::with_status(500, "oops"),
                   "HTTP error: HTTP 500 Internal Server Error: oops", "", false, Value()});
  // A server may echo the request's header. The word Bearer and the token are replaced together,
  // and the text around them, down to the exclamation mark, stays.
  cases.push_back({"echoed token", CannedResponse::with_status(400, "bad Bearer jwt-secret-123!"),
                   "HTTP error: HTTP 400 Bad Request: bad Bearer [redacted]!", "", false, Value()});
  cases.push_back({"unknown code", CannedResponse::with_status(599, "?"),
                   "HTTP error: HTTP 599 <unknown status code>: ?", "", false, Value()});
  cases.push_back({"redirect", redirect, "HTTP error: HTTP 302 Found: moved", "", false, Value()});
  // The expected error is left empty because its end comes from the JSON reader; the loop picks
  // this case by name and compares only the beginning.
  cases.push_back({"unparsable", teapot, "", "", false, Value()});
  for (auto& c : cases) {
    backend_.enqueue(c.response);
    // One server answers all the cases, so its count keeps growing and is compared with the value
    // just before the call.
    const size_t before = backend_.request_count();
    auto outcome = call(pack_with(1), "pelk_corvane_status");
    // One request each: the redirect was not followed to /elsewhere.
    EXPECT_EQ(backend_.request_count(), before + 1) << c.name;
    if (c.name == "unparsable") {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error().kind, RelayError::Kind::Transport);
      EXPECT_EQ(outcome.error().text().rfind("corvane http client: error decoding response body", 0), 0u)
          << outcome.error().text();
      continue;
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error().text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().text();
    EXPECT_EQ(outcome->status, c.status) << c.name;
    EXPECT_EQ(outcome->quarantine, c.quarantine) << c.name;
    EXPECT_EQ(outcome->structured, c.structured) << c.name;
  }
  // The server keeps every request of the loop, so this also covers the redirect case.
  for (const auto& r : backend_.requests()) EXPECT_EQ(r.target, "/mcp");
}

TEST_F(RelayTest, AnswersAboveFourMebibytesAreRefusedAsTransportErrors) {
  // The text around the padding takes 21 bytes, 18 before and 3 after, so this answer is 21 bytes
  // over the bound while still being valid JSON. Only its size can get it refused.
  std::string big = R"({"result":{"pad":")" + std::string(kMaxBackendAnswerBytes, 'a') + "\"}}";
  backend_.enqueue(CannedResponse::with_status(200, big));
  auto outcome = call(pack_with(1), "pelk_corvane_status");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, RelayError::Kind::Transport) << outcome.error().text();
  // Exactly the bound is read.
  std::string fits = R"({"result":{"pad":")" +
                     std::string(kMaxBackendAnswerBytes - 21, 'a') + "\"}}";
  // Guards the 21 subtracted above: if the surrounding text changed, the test would no longer sit
  // exactly on the bound.
  ASSERT_EQ(fits.size(), kMaxBackendAnswerBytes);
  backend_.enqueue(CannedResponse::with_status(200, fits));
  auto read = call(pack_with(1), "pelk_corvane_status");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->status, "executed");
}

TEST_F(RelayTest, TransportFailuresNameTheClientAndNeverTheToken) {
  // Supplies an address where connecting fails, so the error arises before there is any answer to
  // read.
  test::RefusingLoopbackPort refusing;
  CorvaneClaim c{refusing.url(""), "jwt-secret-123", std::nullopt, std::nullopt};
  auto outcome = call(pack_with(1), "pelk_corvane_status", Value(Object{}), false, c);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text().rfind("corvane http client: ", 0), 0u) << outcome.error().text();
  // Searches for a part of the token, so that a shortened copy in the message is caught as well.
  EXPECT_EQ(outcome.error().text().find("jwt-secret"), std::string::npos);
  // The relay is still built with this URL, as call() checks; the unsupported scheme surfaces as a
  // Transport error when the tool is called.
  CorvaneClaim bad{"ftp://example.invalid", "jwt", std::nullopt, std::nullopt};
  auto unusable = call(pack_with(1), "pelk_corvane_status", Value(Object{}), false, bad);
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().kind, RelayError::Kind::Transport);
}

TEST_F(RelayTest, ArgumentsThatAreNotAnObjectForwardOnlyThePack) {
  backend_.enqueue(json_answer(Value(Object{{"result", Value(Object{})}})));
  // The array [1] has no members to merge the pack into, so it is dropped and the call goes ahead
  // with a new object.
  auto outcome = call(pack_with(4), "pelk_corvane_scroll", Value(json::Array{Value(1)}));
  ASSERT_TRUE(outcome) << outcome.error().text();
  auto body = json::parse(backend_.requests().at(0).body);
  ASSERT_TRUE(body);
  const Value& forwarded = *body->find("params")->find("arguments");
  ASSERT_TRUE(forwarded.is_object());
  EXPECT_EQ(forwarded.as_object().size(), 1u);
  EXPECT_NE(forwarded.find("vorn_capability_pack"), nullptr);
}

TEST(CapabilityPack, JsonOfTheBuiltInPacksAndTheOptions) {
  // Unset options are left out and not written as null: neither mission_id nor
  // corvane_capability_bits appears.
  EXPECT_EQ(json::write(capability_pack_to_json(default_pack_with_tools())),
            R"({"consent":[],"enabled_tools":["tri_lens","receipt_gen","repo_read","diff_apply","test_run"],)"
            R"("execution_host":"auto","persona_ref":"VornP0SystemPrompt",)"
            R"("policy":{"deny_paths":[],"spell_first":false},"schema":"vorn.capability_pack/1"})");
  VornCapabilityPack pack = default_capability_pack({"a"});
  // The bytes are printed in order as lower-case hex in groups of 4, 2, 2, 2 and 6: 01 23 45 67
  // becomes "01234567", then 89 ab becomes "89ab".
  pack.mission_id = std::array<uint8_t, 16>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                            0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  pack.execution_host = ExecutionHost::Corvane;
  // The largest value of the field's type; it has to come out as a number and not as a character.
  pack.corvane_capability_bits = 255;
  const Value v = capability_pack_to_json(pack);
  EXPECT_EQ(*v.find("mission_id"), Value("01234567-89ab-cdef-0011-223344556677"));
  EXPECT_EQ(*v.find("execution_host"), Value("corvane"));
  EXPECT_EQ(*v.find("corvane_capability_bits"), Value(255));
}

// ---------------------------------------------------------------- claims

TEST(CorvaneClaimRecord, ReadingRules) {
  // A negative time is accepted and kept, and the unknown member "extra" is ignored, so it is
  // missing when the claim is written again.
  auto full = parse_corvane_claim(
      R"({"backend_url":"https://b","jwt":"t","minted_at_ms":-5,"refresh_token":"r","extra":[1]})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, (CorvaneClaim{"https://b", "t", -5, "r"}));
  EXPECT_EQ(write_corvane_claim(*full),
            R"({"backend_url":"https://b","jwt":"t","minted_at_ms":-5,"refresh_token":"r"})");
  EXPECT_EQ(write_corvane_claim(CorvaneClaim{"u", "j", std::nullopt, std::nullopt}),
            R"({"backend_url":"u","jwt":"j"})");
  // The column is the last character read when the fault is known. A missing field shows only at
  // the closing brace, character 19; a repeated name at its closing quote, 34; a wrong type at the
  // value, 26; and "not json" at its second letter, where it stops matching null.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"backend_url":"u"})", "missing field `jwt` at line 1 column 19"},
      {R"({"backend_url":"u","jwt":"a","jwt":"b"})", "duplicate field `jwt` at line 1 column 34"},
      {R"({"backend_url":"u","jwt":5})", "invalid type: integer `5`, expected a string at line 1 column 26"},
      {"not json", "expected ident at line 1 column 2"},
  };
  for (const auto& [text, error] : refused) {
    auto r = parse_corvane_claim(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

class ClaimSources : public ::testing::Test {
 protected:
  std::filesystem::path config_claim() const { return context_.config_dir() / "corvane_claim.json"; }
  std::filesystem::path mission_claim() const { return missions_ / "keys" / "corvane_claim.json"; }

  // Order matters: the configuration folder must exist before watch.json is written into it. That
  // file is what leads the claim search to the missions folder, whose claim each test writes or
  // leaves out.
  void SetUp() override {
    std::filesystem::create_directories(context_.config_dir());
    missions_ = context_.root() / "missions";
    std::filesystem::create_directories(missions_ / "keys");
    test::write_file(context_.config_dir() / "watch.json",
                     R"({"dir":")" + missions_.string() + R"("})");
  }

  test::TestContext context_{"kibo-claims"};
  std::filesystem::path missions_;
};

TEST_F(ClaimSources, EnvironmentFirstAndABadValueWarnsAndFallsThrough) {
  test::write_file(config_claim(), R"({"backend_url":"file","jwt":"f"})");
  std::ostringstream warnings;
  context_.set_env("KIBO_CORVANE_CLAIM", R"({"backend_url":"env","jwt":"e"})");
  // Both sources are valid here, so the answer shows which is asked first.
  EXPECT_EQ(load_corvane_claim(context_, warnings)->backend_url, "env");
  EXPECT_EQ(warnings.str(), "");
  context_.set_env("KIBO_CORVANE_CLAIM", R"({"backend_url":"env"})");
  EXPECT_EQ(load_corvane_claim(context_, warnings)->backend_url, "file");
  // The stream collects over all the calls, so the exact comparison proves one warning in total.
  // Column 21 is the closing brace of the value.
  EXPECT_EQ(warnings.str(),
            "warning: KIBO_CORVANE_CLAIM is set but unparseable (missing field `jwt` at line 1 "
            "column 21); ignoring it\n");
}

TEST_F(ClaimSources, MissionFolderClaimIsCopiedOwnerOnly) {
  std::ostringstream warnings;
  // With no source at all the result is empty, and that is not worth a warning.
  EXPECT_FALSE(load_corvane_claim(context_, warnings));
  test::write_file(mission_claim(),
                   R"({ "jwt": "m", "backend_url": "mission", "refresh_token": "r", "x": 1 })");
  auto claim = load_corvane_claim(context_, warnings);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->backend_url, "mission");
  // The copy is written anew from the parsed claim and not byte for byte: "x" is gone, the spaces
  // are gone and the members are in order.
  EXPECT_EQ(test::read_file(config_claim()),
            R"({"backend_url":"mission","jwt":"m","refresh_token":"r"})");
  struct stat sb {};
  ASSERT_EQ(::stat(config_claim().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // The copy is found first from now on.
  test::write_file(mission_claim(), R"({"backend_url":"changed","jwt":"m"})");
  // Still the old value: once copied, a change in the mission folder is not seen while the copy
  // can be read.
  EXPECT_EQ(load_corvane_claim(context_, warnings)->backend_url, "mission");
  // A broken configuration copy falls through to the mission folder again.
  test::write_file(config_claim(), "{");
  EXPECT_EQ(load_corvane_claim(context_, warnings)->backend_url, "changed");
  // A broken file is passed over silently, unlike a broken environment value, which is reported.
  EXPECT_EQ(warnings.str(), "");
}

TEST(CanonicalReason, KnownAndUnknownCodes) {
  EXPECT_EQ(canonical_reason(500), "Internal Server Error");
  EXPECT_EQ(canonical_reason(302), "Found");
  EXPECT_EQ(canonical_reason(418), "I'm a teapot");
  // No text for an unlisted code; the relay's message for 599 then shows a placeholder.
  EXPECT_EQ(canonical_reason(599), std::nullopt);
}

}  // namespace

}  // namespace relay_tests
