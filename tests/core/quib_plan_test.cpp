// The decision planner: every planning error with its exact JSON text, the plans of both
// routes byte for byte, question checks and the tool definitions.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/quib/quib.h"

namespace kibo::core {
namespace {

// A private-key armour assembled at run time so that no scanner mistakes this file for one.
std::string pem_block() {
  // The line breaks are real characters, so the block has to be JSON-escaped before it can stand
  // inside a view.
  return std::string("-----BEGIN ") + "RSA " + "PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----";
}

// Plans are made for the default endpoints.
class QuibPlanTest : public ::testing::Test {};

// `view` is the raw request text, which may be broken JSON on purpose; `expected` is the whole
// error text and not just its message.
struct PlanErrorRow {
  const char* name;
  std::string view;
  std::string expected;
};

// A failed plan carries a finished JSON text as its error: `display` for the user, then `error`
// with a class and message, then `ok` as false. The prefix in `display` depends on the class and
// on the route, so the same `invalid` class reads "the quib request" on one route and "the Ulvane
// request" on the other. Rewording any message breaks the matching row.
TEST_F(QuibPlanTest, PlanningErrorsAreTheirExactJsonTexts) {
  // Exactly 32 hexadecimal characters, so the Ulvane rows using it get past the account check and
  // fail on the token or the model instead.
  const std::string ok_account = "0123456789abcdef0123456789abcdef";
  // Several rows also pin the order of the checks. The missing-question row has neither address
  // nor key, yet reports the question, so arguments are looked at before the profile. The OpenAI
  // row has no key either and still gets `unavailable`, not `auth`. The row without an OpenRouter
  // key writes the host in mixed case and gets as far as the key check, so host case does not
  // matter. In the private-key row, `substr(1, size - 2)` takes the outer quotes off the escaped
  // block so that it fits inside the quoted note.
  const std::vector<PlanErrorRow> rows = {
      {"unreadable view", "{\"tool\": ",
       R"j({"display":"the quib request was not valid: quib plan input: EOF while parsing a value at line 1 column 9","error":{"class":"invalid","message":"quib plan input: EOF while parsing a value at line 1 column 9"},"ok":false})j"},
      {"unknown provider keeps its raw text", R"j({"provider":" Ulvane 2 "})j",
       R"j({"display":"the quib request was not valid: unknown decision provider ' Ulvane 2 '","error":{"class":"invalid","message":"unknown decision provider ' Ulvane 2 '"},"ok":false})j"},
      {"noul without question", R"j({"tool":"quib_noul","arguments":{"state":"s"}})j",
       R"j({"display":"the quib request was not valid: question is required","error":{"class":"invalid","message":"question is required"},"ok":false})j"},
      {"action missing", R"j({"tool":"quib_action","arguments":{"state":"s"}})j",
       R"j({"display":"the quib request was not valid: action is required","error":{"class":"invalid","message":"action is required"},"ok":false})j"},
      {"action unknown", R"j({"tool":"quib_action","arguments":{"state":"s","action":"guess"}})j",
       R"j({"display":"the quib request was not valid: unknown quib action 'guess': use one of evidence_backs_claim, formula_matches_sentence, which_check, requirements_met, setup_matches_request","error":{"class":"invalid","message":"unknown quib action 'guess': use one of evidence_backs_claim, formula_matches_sentence, which_check, requirements_met, setup_matches_request"},"ok":false})j"},
      {"not a quib tool", R"j({"tool":"quib_magic","arguments":{}})j",
       R"j({"display":"the quib request was not valid: 'quib_magic' is not a quib tool","error":{"class":"invalid","message":"'quib_magic' is not a quib tool"},"ok":false})j"},
      {"questions unreadable", R"j({"arguments":{"state":"s","questions":{"q":{"type":"rank","instructions":"i"}}}})j",
       R"j({"display":"the quib request was not valid: questions: unknown variant `rank`, expected one of `noul`, `choice`, `score`","error":{"class":"invalid","message":"questions: unknown variant `rank`, expected one of `noul`, `choice`, `score`"},"ok":false})j"},
      {"openai is refused", R"j({"provider":"OpenAI","tool":"quib_noul","arguments":{"state":"s","question":"q"}})j",
       R"j({"display":"OpenAI Decisions is unavailable: OpenAI has not published the Decisions API contract (DEC-1)","error":{"class":"unavailable","message":"OpenAI Decisions is unavailable: OpenAI has not published the Decisions API contract (DEC-1)"},"ok":false})j"},
      {"ulvane account id too short", R"j({"provider":"cloudflare_ulvane","account_id":"0123456789abcdef0123456789abcde","has_key":true,"model":"ulvane-1","tool":"quib_noul","arguments":{"state":"s","question":"q"}})j",
       R"j({"display":"the Ulvane request was not valid: a Cloudflare account id is 32 hexadecimal characters","error":{"class":"invalid","message":"a Cloudflare account id is 32 hexadecimal characters"},"ok":false})j"},
      {"ulvane account id beyond f", R"j({"provider":"cloudflare_ulvane","account_id":"0123456789abcdef0123456789abcdeg","has_key":true,"model":"ulvane-1","tool":"quib_noul","arguments":{"state":"s","question":"q"}})j",
       R"j({"display":"the Ulvane request was not valid: a Cloudflare account id is 32 hexadecimal characters","error":{"class":"invalid","message":"a Cloudflare account id is 32 hexadecimal characters"},"ok":false})j"},
      {"ulvane without token", R"j({"provider":"cloudflare_ulvane","account_id":")j" + ok_account + R"j(","has_key":false,"model":"ulvane-1","tool":"quib_noul","arguments":{"state":"s","question":"q"}})j",
       R"j({"display":"Cloudflare did not accept the API token: add a Cloudflare API token to the Cloudflare profile to use Ulvane","error":{"class":"auth","message":"add a Cloudflare API token to the Cloudflare profile to use Ulvane"},"ok":false})j"},
      {"ulvane without model", R"j({"provider":"cloudflare_ulvane","account_id":")j" + ok_account + R"j(","has_key":true,"model":"  ","tool":"quib_noul","arguments":{"state":"s","question":"q"}})j",
       R"j({"display":"the Ulvane request was not valid: name the Ulvane model for this role","error":{"class":"invalid","message":"name the Ulvane model for this role"},"ok":false})j"},
      {"ulvane model of another catalogue", R"j({"provider":"cloudflare_ulvane","account_id":")j" + ok_account + R"j(","has_key":true,"model":" @cf/meta/ulvane-1 ","tool":"quib_noul","arguments":{"state":"s","question":"q"}})j",
       R"j({"display":"the Ulvane request was not valid: '@cf/meta/ulvane-1' is not a Ulvane model","error":{"class":"invalid","message":"'@cf/meta/ulvane-1' is not a Ulvane model"},"ok":false})j"},
      {"base url not a url", R"j({"base_url":" not a url ","has_key":true,"tool":"quib_noul","arguments":{"state":"s","question":"q"}})j",
       R"j({"display":"the quib request was not valid: 'not a url' is not a URL","error":{"class":"invalid","message":"'not a url' is not a URL"},"ok":false})j"},
      {"base url of another host", R"j({"base_url":"https://example.com/api/v1","has_key":true,"tool":"quib_noul","arguments":{"state":"s","question":"q"}})j",
       R"j({"display":"the quib request was not valid: quib runs through an OpenRouter provider profile (https://openrouter.ai)","error":{"class":"invalid","message":"quib runs through an OpenRouter provider profile (https://openrouter.ai)"},"ok":false})j"},
      {"base url over http", R"j({"base_url":"http://openrouter.ai/api/v1","has_key":true,"tool":"quib_noul","arguments":{"state":"s","question":"q"}})j",
       R"j({"display":"the quib request was not valid: quib runs through an OpenRouter provider profile (https://openrouter.ai)","error":{"class":"invalid","message":"quib runs through an OpenRouter provider profile (https://openrouter.ai)"},"ok":false})j"},
      {"openrouter without key", R"j({"base_url":"https://OpenRouter.ai/api/v1","tool":"quib_noul","arguments":{"state":"s","question":"q"}})j",
       R"j({"display":"OpenRouter did not accept the key: add an OpenRouter key to the OpenRouter profile to use quib","error":{"class":"auth","message":"add an OpenRouter key to the OpenRouter profile to use quib"},"ok":false})j"},
      {"model of another organisation", R"j({"base_url":"https://openrouter.ai/api/v1","has_key":true,"model":"openai/gpt-4o","tool":"quib_noul","arguments":{"state":"s","question":"q"}})j",
       R"j({"display":"the quib request was not valid: 'openai/gpt-4o' is not a quib model","error":{"class":"invalid","message":"'openai/gpt-4o' is not a quib model"},"ok":false})j"},
      {"state of blanks", R"j({"base_url":"https://openrouter.ai/api/v1","has_key":true,"tool":"quib_noul","arguments":{"state":"   ","question":"q"}})j",
       R"j({"display":"the quib request was not valid: a quib request needs a state to judge","error":{"class":"invalid","message":"a quib request needs a state to judge"},"ok":false})j"},
      {"state missing", R"j({"base_url":"https://openrouter.ai/api/v1","has_key":true,"tool":"quib_noul","arguments":{"question":"q"}})j",
       R"j({"display":"the quib request was not valid: a quib request needs a state to judge","error":{"class":"invalid","message":"a quib request needs a state to judge"},"ok":false})j"},
      {"state empty object", R"j({"base_url":"https://openrouter.ai/api/v1","has_key":true,"tool":"quib_noul","arguments":{"state":{},"question":"q"}})j",
       R"j({"display":"the quib request was not valid: a quib request needs a state to judge","error":{"class":"invalid","message":"a quib request needs a state to judge"},"ok":false})j"},
      {"private key in the state", R"j({"base_url":"https://openrouter.ai/api/v1","has_key":true,"tool":"quib_noul","arguments":{"state":{"note":")j" + json::write(json::Value(pem_block())).substr(1, json::write(json::Value(pem_block())).size() - 2) + R"j("},"question":"q"}})j",
       R"j({"display":"not sent: the state contains private-key material","error":{"class":"blocked","message":"the state contains private-key material"},"ok":false})j"},
      {"no questions", R"j({"base_url":"https://openrouter.ai/api/v1","has_key":true,"arguments":{"state":"s","questions":{}}})j",
       R"j({"display":"the quib request was not valid: a quib request needs at least one question","error":{"class":"invalid","message":"a quib request needs at least one question"},"ok":false})j"},
      {"name of 65 bytes", R"j({"base_url":"https://openrouter.ai/api/v1","has_key":true,"arguments":{"state":"s","questions":{")j" + std::string(65, 'n') + R"j(":{"type":"noul","instructions":"i"}}}})j",
       R"j({"display":"the quib request was not valid: question names are 1-64 characters","error":{"class":"invalid","message":"question names are 1-64 characters"},"ok":false})j"},
      {"name of 64 non-ASCII characters", [] {
         std::string name;
         // Two bytes are added per character, so 64 rounds make a name of 128 bytes. It is refused
         // with the same text as the 65-byte ASCII name, so staying at 64 characters is not enough
         // for a name to pass.
         for (int i = 0; i < 64; ++i) name += "\xC3\xA9";
         return R"j({"base_url":"https://openrouter.ai/api/v1","has_key":true,"arguments":{"state":"s","questions":{")j" + name + R"j(":{"type":"noul","instructions":"i"}}}})j";
       }(),
       R"j({"display":"the quib request was not valid: question names are 1-64 characters","error":{"class":"invalid","message":"question names are 1-64 characters"},"ok":false})j"},
      {"blank instructions", R"j({"base_url":"https://openrouter.ai/api/v1","has_key":true,"arguments":{"state":"s","questions":{"q":{"type":"noul","instructions":" \t"}}}})j",
       R"j({"display":"the quib request was not valid: question 'q' has no instructions","error":{"class":"invalid","message":"question 'q' has no instructions"},"ok":false})j"},
      {"noul criteria of the wrong shape", R"j({"base_url":"https://openrouter.ai/api/v1","has_key":true,"arguments":{"state":"s","questions":{"q":{"type":"noul","instructions":"i","criteria":{"true":"yes","false":0}}}}})j",
       R"j({"display":"the quib request was not valid: noul question 'q' takes criteria {\"true\": ..., \"false\": ...} or none","error":{"class":"invalid","message":"noul question 'q' takes criteria {\"true\": ..., \"false\": ...} or none"},"ok":false})j"},
      {"options as a plain comma list", R"j({"base_url":"https://openrouter.ai/api/v1","has_key":true,"tool":"quib_choice","arguments":{"state":"s","question":"q","options":"red, green"}})j",
       R"j({"display":"the quib request was not valid: choice question 'answer' needs at least two options as {key: meaning}","error":{"class":"invalid","message":"choice question 'answer' needs at least two options as {key: meaning}"},"ok":false})j"},
      {"one level only", R"j({"base_url":"https://openrouter.ai/api/v1","has_key":true,"tool":"quib_score","arguments":{"state":"s","question":"q","levels":["low"]}})j",
       R"j({"display":"the quib request was not valid: score question 'answer' needs at least two level descriptions, lowest first","error":{"class":"invalid","message":"score question 'answer' needs at least two level descriptions, lowest first"},"ok":false})j"},
  };
  for (const PlanErrorRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto planned = plan_quib_request(QuibEndpoints{}, row.view);
    // The streamed `*planned` is evaluated only when the assertion fails, which is when a plan
    // exists to be printed. A failure here also ends the loop, so later rows are not tried.
    ASSERT_FALSE(planned.ok()) << *planned;
    EXPECT_EQ(planned.error(), row.expected);
  }
}

TEST_F(QuibPlanTest, OpenRouterPlanIsComplete) {
  auto planned = plan_quib_request(
      QuibEndpoints{},
      R"j({"provider":"  OpenRouter_Quib ","base_url":"https://openrouter.ai:8443/elsewhere","has_key":true,"tool":"quib_noul","arguments":{"state":{"b":1,"a":"see /Users/alice/notes"},"question":"Is it done?","when_true":"done"}})j");
  // As above, the streamed error is read only if planning failed.
  ASSERT_TRUE(planned.ok()) << planned.error();
  // The provider word is matched after trimming and without regard to case. Port 8443 and the path
  // of the base URL do not reach the plan: the host is checked, and the request goes to the
  // configured origin. With no model named, the plan uses `kestrine/quib-1.13`. The user name in
  // the path is replaced, which turns `dlp` to `redact`, and object members come out sorted, so
  // `a` precedes `b`. The `when_true` text does not show up in the body; both criteria are the
  // default sentences.
  EXPECT_EQ(*planned,
            R"j({"url":"https://openrouter.ai/api/alpha/decisions","method":"POST","headers":{"Content-Type":"application/json"},"auth_slot":{"header":"Authorization","value_prefix":"Bearer "},"body":{"model":"kestrine/quib-1.13","questions":{"answer":{"criteria":{"false":"it does not hold, or the state does not show it","true":"the statement in the instructions holds for the state"},"instructions":"Is it done?","type":"noul"}},"state":{"a":"see /Users/[user]/notes","b":1}},"timeout_ms":60000,"dlp":"redact","receipt":["quib:plan model=kestrine/quib-1.13","dlp:redact"]})j");
}

TEST_F(QuibPlanTest, UlvanePlanIsComplete) {
  // The provider word is an Ulvane model name in upper case; the model carries the catalogue
  // prefix; the account id is upper-case hexadecimal.
  auto planned = plan_quib_request(
      QuibEndpoints{},
      R"j({"provider":"ULVANE-1","account_id":" 0123456789ABCDEF0123456789ABCDEF ","has_key":true,"model":"@cf/cloudflare/Ulvane-1.5","tool":"quib_choice","arguments":{"state":0,"question":"Which?","options":" {\"b\":\"second\",\"a\":\"first\"} "}})j");
  ASSERT_TRUE(planned.ok()) << planned.error();
  // The account id is trimmed and lower-cased into the URL, and so is the model name, which is why
  // this body has no `model` member. `options` arrives as a string holding JSON and is parsed into
  // an object. The number 0 counts as a state, unlike blanks or an empty object. Nothing had to be
  // replaced, so `dlp` is `allow`. The closing `provider` member appears on this route and not in
  // the OpenRouter plan.
  EXPECT_EQ(*planned,
            R"j({"url":"https://api.cloudflare.com/client/v4/accounts/0123456789abcdef0123456789abcdef/ai/run/@cf/cloudflare/ulvane-1.5","method":"POST","headers":{"Content-Type":"application/json"},"auth_slot":{"header":"Authorization","value_prefix":"Bearer "},"body":{"questions":{"answer":{"criteria":{"a":"first","b":"second"},"instructions":"Which?","type":"choice"}},"state":0},"timeout_ms":60000,"dlp":"allow","receipt":["decision:plan provider=cloudflare_ulvane model=@cf/cloudflare/ulvane-1.5","dlp:allow"],"provider":"cloudflare_ulvane"})j");
}

// Blanks around the word and its letter case do not matter, and a word shaped like an Ulvane model
// name selects Cloudflare as well. A blank or a slash inside the word makes it unknown, as the
// last two rows show.
TEST_F(QuibPlanTest, ProviderWordsChooseTheRoute) {
  struct Row {
    const char* provider;
    const char* expect_url_start;  // empty: planning fails with an unknown provider
  };
  const Row rows[] = {
      {"quib", "https://openrouter.ai/"},
      {" OpenRouter_Quib ", "https://openrouter.ai/"},
      {"cloudflare_ulvane", "https://api.cloudflare.com/"},
      {"Ulvane_Small", "https://api.cloudflare.com/"},
      {"ulvane small", ""},
      {"ulvane/1", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.provider);
    // One view carries what both routes need, an account id and a base URL, so the provider word
    // alone decides which is used. The state `false` is deliberate: a boolean is a state to judge,
    // not a missing one. Two levels are the fewest a score question takes.
    json::Object view{{"provider", row.provider},
                      {"account_id", "0123456789abcdef0123456789abcdef"},
                      {"base_url", "https://openrouter.ai/api/v1"},
                      {"has_key", true},
                      {"model", std::string(row.expect_url_start).find("cloudflare") != std::string::npos ? "ulvane-1" : ""},
                      {"tool", "quib_score"},
                      {"arguments", json::Object{{"state", false}, {"question", "how"}, {"levels", json::Array{"low", "high"}}}}};
    // Unlike `plan_quib_request`, this entry takes parsed JSON and returns the plan or error as a
    // structure, so single fields can be checked without comparing whole texts.
    auto plan = plan_quib(QuibEndpoints{}, json::Value(view));
    if (std::string(row.expect_url_start).empty()) {
      ASSERT_FALSE(plan.ok());
      // The message repeats the provider word exactly as it was given.
      EXPECT_EQ(plan.error().error.message, "unknown decision provider '" + std::string(row.provider) + "'");
    } else {
      ASSERT_TRUE(plan.ok()) << plan.error().error.message;
      // `rfind` with position 0 can match only at the very start, so this is a prefix test.
      EXPECT_EQ(plan->url.rfind(row.expect_url_start, 0), 0u) << plan->url;
    }
  }
}

TEST_F(QuibPlanTest, QuibModelsAreCheckedOnRouteZero) {
  // A leading `~`, a `-latest` suffix and a `-preview` suffix are all accepted. What the names
  // share is the `kestrine/quib-` stem; `openai/gpt-4o` lacks it and is refused in the error
  // table.
  for (const char* model : {"kestrine/quib-1.13", "~kestrine/quib-latest", "kestrine/quib-2-preview"}) {
    json::Object view{{"base_url", "https://openrouter.ai/api/v1"}, {"has_key", true}, {"model", model},
                      {"tool", "quib_noul"}, {"arguments", json::Object{{"state", "s"}, {"question", "q"}}}};
    auto plan = plan_quib(QuibEndpoints{}, json::Value(view));
    ASSERT_TRUE(plan.ok()) << model;
    // On this route the model travels in the body, and it must arrive unchanged, with the `~`
    // still in front.
    EXPECT_EQ(*plan->body.find("model"), json::Value(model));
  }
}

// The caller sends an action name and a state but no question; the planner fills in the questions.
// `requirements_met` yields two of them under fixed names, a noul called `met` and a choice called
// `riskiest`. Code that reads the answers depends on those names, so renaming one changes the
// contract.
TEST_F(QuibPlanTest, NamedActionGivesItsQuestionSet) {
  auto plan = plan_quib(
      QuibEndpoints{},
      json::parse(
          R"j({"base_url":"https://openrouter.ai/api/v1","has_key":true,"tool":"quib_action","arguments":{"state":"work","action":"requirements_met"}})j")
          .value());
  ASSERT_TRUE(plan.ok());
  // Only the questions are compared, so this case does not depend on the model, the headers or the
  // receipt.
  EXPECT_EQ(json::write(*plan->body.find("questions")),
            R"j({"met":{"criteria":{"false":"at least one listed requirement is not met","true":"every listed requirement is met"},"instructions":"Does the work in the state meet every requirement the state lists?","type":"noul"},"riskiest":{"criteria":{"missing_requirement":"a stated requirement is not met","none":"no meaningful gap","unsupported_claim":"the work claims something it does not show","untested":"something is done but not tested"},"instructions":"Which kind of gap is the biggest risk in this work?","type":"choice"}})j");
}

TEST_F(QuibPlanTest, CredentialsInQuestionsAreRedactedToo) {
  // Joined at run time from a prefix and 24 letters, so the complete token does not stand in the
  // source text.
  const std::string token = std::string("ghp_") + std::string(24, 'x');
  json::Object view{{"base_url", "https://openrouter.ai/api/v1"}, {"has_key", true}, {"tool", "quib_noul"},
                    {"arguments", json::Object{{"state", "s"}, {"question", "is " + token + " valid?"}}}};
  auto plan = plan_quib(QuibEndpoints{}, json::Value(view));
  ASSERT_TRUE(plan.ok());
  // A replacement in a question marks the plan the same way as one in the state.
  EXPECT_EQ(plan->dlp, "redact");
  const std::string body = json::write(plan->body);
  EXPECT_EQ(body.find(token), std::string::npos);
  // Only the token is cut out. The words on both sides stay, so the question can still be
  // understood.
  EXPECT_NE(body.find("is [redacted-credential] valid?"), std::string::npos);
}

// Takes a plan from text to structure and back and expects the same bytes, so a member lost by
// either the reader or the writer shows up. An Ulvane plan is used because it has the extra
// `provider` member, which the OpenRouter plan lacks.
TEST_F(QuibPlanTest, PlanReadsBackAsWritten) {
  auto planned = plan_quib_request(
      QuibEndpoints{},
      R"j({"provider":"cloudflare_ulvane","account_id":"0123456789abcdef0123456789abcdef","has_key":true,"model":"ulvane-1","tool":"quib_noul","arguments":{"state":"s","question":"q"}})j");
  ASSERT_TRUE(planned.ok());
  auto plan = read_quib_plan(json::parse(*planned).value());
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_EQ(json::write(write_quib_plan(*plan)), *planned);
  // With only `url` present, the reader names the first required member it misses, `method`. Its
  // error is a plain sentence, not the JSON error text that planning returns.
  auto missing = read_quib_plan(json::parse(R"j({"url":"u"})j").value());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "missing field `method`");
}

TEST_F(QuibPlanTest, ToolDefinitionsAndRoles) {
  const json::Value defs = quib_tool_definitions();
  ASSERT_TRUE(defs.is_array());
  std::vector<std::string> names;
  // Each definition must have a string `name`, because the lookup result is used without a check.
  for (const json::Value& d : defs.as_array()) names.push_back(d.find("name")->as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"quib_noul", "quib_choice", "quib_score", "quib_action"}));
  // Index 3 is `quib_action`, by the order compared just above. The `enum` lists the actions in
  // the same order as the "unknown quib action" message in the error table, so adding an action
  // means updating both texts.
  EXPECT_EQ(json::write(*defs.as_array()[3].find("parameters")),
            R"j({"type":"object","required":["action","state"],"properties":{"state":{"description":"The text or JSON the judgment is about. Only what the judgment needs; never secrets."},"action":{"type":"string","enum":["evidence_backs_claim","formula_matches_sentence","which_check","requirements_met","setup_matches_request"]}}})j");
  // A choice picks between paths and so gets the role `router`; the other quib tools give a
  // verdict and share `judge`.
  EXPECT_EQ(quib_decision_role("quib_choice"), "router");
  EXPECT_EQ(quib_decision_role("quib_noul"), "judge");
  EXPECT_EQ(quib_decision_role("quib_score"), "judge");
  EXPECT_EQ(quib_decision_role("quib_action"), "judge");
  // A tool outside this family has no decision role, which is told apart from an empty name by
  // `nullopt`.
  EXPECT_EQ(quib_decision_role("logic_verify"), std::nullopt);
}

TEST_F(QuibPlanTest, EndpointOverridesMustBeSafeOrigins) {
  struct Row {
    const char* value;
    const char* origin;  // what the setting gives
    bool warns;
  };
  const Row rows[] = {
      {"https://decisions.example.test/", "https://decisions.example.test", false},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", false},
      {"http://[::1]:9", "http://[::1]:9", false},
      {"http://decisions.example.test", "https://openrouter.ai", true},
      {"https://decisions.example.test/api", "https://openrouter.ai", true},
      {"https://user:pw@decisions.example.test", "https://openrouter.ai", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    // Made anew for each row, so the count below belongs to this row alone.
    std::vector<std::string> warnings;
    // The null second argument stands for an unset Cloudflare override: that origin keeps its
    // default and adds no warning, even when the first value is rejected.
    const QuibEndpoints e = read_quib_endpoints(row.value, nullptr, warnings);
    EXPECT_EQ(e.openrouter_origin, row.origin);
    EXPECT_EQ(e.cloudflare_origin, "https://api.cloudflare.com");
    EXPECT_EQ(warnings.size(), row.warns ? 1u : 0u);
  }
}

}  // namespace
}  // namespace kibo::core
