// Mission envelope: reading and writing against hand-written golden files, every validation
// refusal, the signing text, and signatures made by an independent Node signer.
#include "core/mission/mission.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "base/base64.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace kibo::core {
namespace {

namespace fs = std::filesystem;

using kibo::test::read_file;

// The path starts at KIBO_SOURCE_DIR, so the tests find the files from whatever directory they run
// in. Callers compare the returned text byte for byte, so a changed space or final newline in a
// golden file fails them.
std::string mission_golden(const std::string& name) {
  return read_file(fs::path(KIBO_SOURCE_DIR) / "tests/core/golden" / name);
}

// The mission comes through the reader, so a reader fault also shows up in the signing tests that
// start here. A function that returns a value can't use ASSERT, so a failed read is recorded and
// an empty envelope is returned; the calling test goes on with that.
MissionEnvelope full_mission() {
  auto e = read_mission_envelope(mission_golden("mission_full.pretty.json"));
  EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error());
  return e.ok() ? *e : MissionEnvelope{};
}

// The message part of a reader error; the place must follow it.
std::string mission_message_of(const std::string& error) {
  // The cut is made at the first " at line ", so a message must not hold those words itself. If
  // they are missing, both checks fail and substr with npos hands back the whole error, which
  // keeps the later comparison readable.
  const auto at = error.find(" at line ");
  EXPECT_NE(at, std::string::npos) << error;
  EXPECT_NE(error.find(" column ", at), std::string::npos) << error;
  return error.substr(0, at);
}

// Each golden pair is checked in both directions: the indented text must be written back exactly
// and must also give the compact text, and reading the compact text must give an equal envelope.
// Comparing only envelopes would miss changes in spacing, key order or defaults.
TEST(MissionEnvelope, GoldenFilesRoundTripInBothForms) {
  // Declaring the loop variable as std::string converts each literal, which makes name +
  // ".pretty.json" a string concatenation; two plain literals could not be added.
  for (const std::string name : {"mission_full", "mission_minimal"}) {
    const std::string pretty = mission_golden(name + ".pretty.json");
    const std::string compact = mission_golden(name + ".compact.json");
    auto from_pretty = parse_mission_envelope(pretty);
    ASSERT_TRUE(from_pretty.ok()) << name << ": " << from_pretty.error();
    EXPECT_EQ(serialize_mission_envelope(*from_pretty), pretty) << name;
    EXPECT_EQ(mission_envelope_compact(*from_pretty), compact) << name;
    auto from_compact = parse_mission_envelope(compact);
    ASSERT_TRUE(from_compact.ok()) << from_compact.error();
    EXPECT_EQ(*from_compact, *from_pretty);
  }
}

// A null target_pairing_id reads as absent, a missing created_at as empty text and a missing
// use_case as research. The members sealed_key_removed and extra are accepted but not kept, which
// the final comparison proves: the mission is written exactly as the minimal golden file.
TEST(MissionEnvelope, DefaultsAbsencesAndUnknownMembersFollowTheRecordRules) {
  const std::string text = R"({"mission_id":"m-1","schema":"vorn.mission/1",
    "target_pairing_id":null,"sealed_key_removed":true,
    "spec":{"topic":"What changed?","extra":{"deep":[1,2]}}})";
  auto e = parse_mission_envelope(text);
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ(e->created_at, "");
  EXPECT_EQ(e->spec.use_case, "research");
  EXPECT_FALSE(e->target_pairing_id.has_value());
  EXPECT_EQ(serialize_mission_envelope(*e), mission_golden("mission_minimal.pretty.json"));
}

// The input is deliberately untidy, to show that the written form depends on the values and not on
// how they were typed. Digest and signature are computed over written text, so two spellings of
// one mission have to come out alike.
TEST(MissionEnvelope, WritingNormalizesNumbersKeyOrderAndDefaults) {
  const std::string text = R"({"schema":"vorn.mission/1","mission_id":"m-2","spec":{
    "topic":"t","constraints":{"temperature":1,"custom_headers":{"b":"1","a":"0","b":"2"}},
    "process":{"depth":2,"seed_from":{"mission_id":"m-1"},"controls":{"auto_revision":false}},
    "project_type":"coding",
    "repo_tool":{"schema":"vorn.repo_test_request/1","tool":"test_run",
      "repository_identity":"r","repository_root":"/r","normalized_arguments":{"b":{"d":1,"c":2},"a":0},
      "consent_token":"t","session_id":"s","run_id":"r","call_id":"c",
      "requested_scope":"repository_test_process","runner_binding":{}}}})";
  auto e = parse_mission_envelope(text);
  ASSERT_TRUE(e.ok()) << e.error();
  const std::string compact = mission_envelope_compact(*e);
  // The temperature 1 is written as 1.0, missing members appear with their defaults, and headers
  // are sorted by name. The header b is given twice, as 1 and then 2, and the last value wins; a
  // repeated struct field is refused instead, as the mission_id row in the next test shows.
  EXPECT_NE(compact.find(R"("constraints":{"max_tokens":null,"temperature":1.0,"strict":false,)"
                         R"("tools":[],"execution_host":null,"custom_headers":{"a":"0","b":"2"}})"),
            std::string::npos)
      << compact;
  // A seed_from without take gets the full_artifact selector. The controls keep only
  // attack_profile, filled with its default, while the auto_revision that was read is not written
  // back.
  EXPECT_EQ(process_config_compact(*e->spec.process),
            R"({"depth":2,"binding":null,"seed_from":{"mission_id":"m-1","take":)"
            R"({"kind":"full_artifact","section":null}},"controls":{"attack_profile":"balanced"}})");
  // Sorting reaches nested objects too: b comes after a, and inside b the pair d, c is written as
  // c, d.
  EXPECT_NE(compact.find(R"("normalized_arguments":{"a":0,"b":{"c":2,"d":1}})"), std::string::npos);
  EXPECT_NE(compact.find(R"("consent":null,"runner_binding":{}})"), std::string::npos);
}

// Message texts are compared whole, so rewording one in the reader means changing its row here.
// The place is only required to be present; its line and column numbers are not checked.
TEST(MissionEnvelope, ReaderRefusalsNameTheFieldAndThePlace) {
  // This prefix stops right before the value of spec, so a row adds that value and one closing
  // brace for the envelope.
  const std::string head = R"({"schema":"vorn.mission/1","mission_id":"m","spec":)";
  // This one stops before the value of destination, so after that value a row needs two more
  // braces, one for sealed_key and one for the envelope.
  const std::string dest = head + R"({"topic":"t"},"sealed_key":{"provider":"p","capsule_json":"c",)"
                                  R"("sealed_at":"s","destination":)";
  struct Row {
    std::string text;
    std::string message;
  };
  // Two kinds of number fault are kept apart: -1 for a u32 and 256 for a u8 are integers out of
  // range and give "invalid value", while 1.5 is the wrong kind and gives "invalid type". Null is
  // refused for strict and take, although both members may be left out.
  const Row rows[] = {
      {dest + R"({"provider":"p","api_style":"open_ai_chat","base_url":"u","x":1}}})",
       "unknown field `x`, expected one of `provider`, `api_style`, `base_url`"},
      {dest + R"({"provider":"p","api_style":"openai_chat","base_url":"u"}}})",
       "unknown variant `openai_chat`, expected one of `open_ai_chat`, `open_ai_responses`, "
       "`anthropic_messages`"},
      {R"({"schema":"vorn.mission/1","mission_id":"m","mission_id":"n","spec":{"topic":"t"}})",
       "duplicate field `mission_id`"},
      {R"({"schema":"vorn.mission/1","mission_id":"m"})", "missing field `spec`"},
      {head + R"({"topic":"t","constraints":{"max_tokens":-1}}})",
       "invalid value: integer `-1`, expected u32"},
      {head + R"({"topic":"t","constraints":{"max_tokens":1.5}}})",
       "invalid type: floating point `1.5`, expected u32"},
      {head + R"({"topic":"t","process":{"depth":256}}})",
       "invalid value: integer `256`, expected u8"},
      {head + R"("x"})", "invalid type: string \"x\", expected struct MissionSpec"},
      {head + R"({"topic":"t","process":{"depth":1,"seed_from":{"mission_id":"a","take":null}}}})",
       "invalid type: null, expected struct OutputSelectorSpec"},
      {head + R"({"topic":"t","constraints":{"strict":null}}})",
       "invalid type: null, expected a boolean"},
      {head + R"({"topic":"t","project_type":"coding","repo_tool":{"schema":"s","tool":"t",)"
              R"("repository_identity":"i","repository_root":"/r","normalized_arguments":{},)"
              R"("consent_token":"c","session_id":"s","run_id":"r","call_id":"c",)"
              R"("requested_scope":"q"}}})",
       "missing field `runner_binding`"},
      {head + R"({"topic":"t"}} x)", "trailing characters"},
  };
  for (const Row& row : rows) {
    auto e = parse_mission_envelope(row.text);
    ASSERT_FALSE(e.ok()) << row.text;
    EXPECT_EQ(mission_message_of(e.error()), row.message) << row.text;
  }
}

// ---------------------------------------------------------------- validation

MissionEnvelope valid_mission() {
  MissionEnvelope e;
  e.schema = "vorn.mission/1";
  e.mission_id = "m-1";
  // The blanks around the letter are intended: validation refuses a topic made only of blanks, and
  // the unchanged mission in BoundaryValuesPass shows that surrounding blanks are accepted.
  e.spec.topic = " a ";
  return e;
}

// A request that passes validation once the mission's project_type is coding. Refusal rows spoil
// one member of it, so each member set here must stay valid or those rows would report a different
// fault than the one they name.
RepoToolRequest valid_repo_tool() {
  RepoToolRequest r;
  r.schema = "vorn.repo_test_request/1";
  r.tool = "test_run";
  r.repository_identity = "repo";
  r.repository_root = "/r";
  // Both JSON members need an explicit empty object. A default json::Value is refused for
  // runner_binding and an array for normalized_arguments, as two rows of the refusal table show.
  r.normalized_arguments = json::Value(json::Object{});
  r.consent_token = "tok";
  r.session_id = "s";
  r.run_id = "r";
  r.call_id = "c";
  r.requested_scope = "repository_test_process";
  r.runner_binding = json::Value(json::Object{});
  return r;
}

// Each row changes a fresh valid mission and expects one exact message. Where a row holds two
// faults, it also fixes the order of the checks, so moving a check in the validator can fail a row
// even if no check was removed.
TEST(MissionValidation, EveryRefusalHasItsText) {
  using Change = std::function<void(MissionEnvelope&)>;
  // The returned function runs after this helper has returned, so it captures root and branch by
  // value; references to the parameters would dangle by then.
  auto repo = [](std::string root, std::optional<std::string> branch = std::nullopt) -> Change {
    return [=](MissionEnvelope& e) { e.spec.repo = RepoIdentity{root, branch}; };
  };
  // The edit is applied after the valid request is in place, so it is normally the only fault.
  // Passing std::nullopt as the type leaves the mission without a project_type, which is refused
  // just like research.
  auto tool = [](std::function<void(RepoToolRequest&)> edit,
                 std::optional<std::string> type = "coding") -> Change {
    return [=](MissionEnvelope& e) {
      e.spec.project_type = type;
      e.spec.repo_tool = valid_repo_tool();
      edit(*e.spec.repo_tool);
    };
  };
  // A seed id is stored only when one is given, and its selector keeps the default. The rows for a
  // bad depth or binding therefore can't fail on the seed instead.
  auto process = [](uint8_t depth, std::optional<std::string> binding = std::nullopt,
                    std::optional<std::string> seed = std::nullopt) -> Change {
    return [=](MissionEnvelope& e) {
      e.spec.process = ProcessConfigSpec{depth, binding, std::nullopt, std::nullopt};
      if (seed) e.spec.process->seed_from = SeedFromSpec{*seed, {}};
    };
  };
  struct Row {
    Change change;
    std::string message;
  };
  // The suffix belongs to '|' and line feed only. The signing text gives the repository one line,
  // root and branch joined by '|', so either character inside a value could pass for a separator.
  // Other control characters get a message without it.
  const std::string forge = " (it would forge a line in the mission signing preimage)";
  // Rows with two faults show precedence: "/a\t\nb" is refused for the line feed though the tab
  // comes first, and a bad request schema under research is refused for the project type. The
  // literals need care as well: "/a\x1b" "b" is split because the hex escape would swallow the b,
  // and the path with a zero byte gives its length, 4, or it would end after "/a".
  const Row rows[] = {
      {[](auto& e) { e.schema = "vorn.mission/2"; },
       "wrong schema: expected 'vorn.mission/1', got 'vorn.mission/2'"},
      {[](auto& e) { e.mission_id = "   "; }, "mission_id is empty"},
      {[](auto& e) { e.mission_id = "../escape"; },
       "mission_id is not a safe identifier (1 to 128 ASCII letters, digits, '.', '-' or '_')"},
      {[](auto& e) { e.mission_id = "m 1"; },
       "mission_id is not a safe identifier (1 to 128 ASCII letters, digits, '.', '-' or '_')"},
      {[](auto& e) { e.target_pairing_id = ""; },
       "target_pairing_id is not a safe pairing identifier"},
      {[](auto& e) { e.target_pairing_id = std::string(129, 'a'); },
       "target_pairing_id is not a safe pairing identifier"},
      {[](auto& e) { e.spec.topic = " \t"; }, "spec.topic is empty"},
      {[](auto& e) { e.spec.project_type = "Coding"; },
       "unknown project_type 'Coding' (expected research or coding)"},
      {[](auto& e) { e.spec.mode = "Balanced"; },
       "unknown mode 'Balanced' (expected one of: balanced, operational, adversarial, full)"},
      {process(0), "invalid process depth 0 (expected 1..=6)"},
      {process(7), "invalid process depth 7 (expected 1..=6)"},
      {process(3, "art"), "unknown process binding 'art' (expected research or coding)"},
      {process(3, "coding", " "), "seed_from.mission_id is empty"},
      {repo(" "), "spec.repo.root is empty"},
      {repo("src/app"), "spec.repo is malformed: repo root must be an absolute path, got 'src/app'"},
      {repo("/a/../b"), "spec.repo is malformed: repo root must not contain '..' (path escape): '/a/../b'"},
      {repo("C:\\a\\..\\b"),
       "spec.repo is malformed: repo root must not contain '..' (path escape): 'C:\\a\\..\\b'"},
      {repo("/a|b"), "spec.repo is malformed: repo root must not contain '|'" + forge},
      {repo("/a\tb"), "spec.repo is malformed: repo root must not contain control characters (found '\\t')"},
      {repo("/a\t\nb"), "spec.repo is malformed: repo root must not contain '\\n'" + forge},
      {repo("/a\rb"), "spec.repo is malformed: repo root must not contain control characters (found '\\r')"},
      {repo(std::string("/a\0b", 4)),
       "spec.repo is malformed: repo root must not contain control characters (found '\\0')"},
      {repo("/a\x1b" "b"),
       "spec.repo is malformed: repo root must not contain control characters (found '\\u{1b}')"},
      {repo("/a\xc2\x85" "b"),
       "spec.repo is malformed: repo root must not contain control characters (found '\\u{85}')"},
      {repo("/a", " "), "spec.repo is malformed: repo branch is present but empty"},
      {repo("/a", "x|y"), "spec.repo is malformed: repo branch must not contain '|'" + forge},
      {tool([](auto&) {}, std::nullopt),
       "spec.repo_tool is malformed: repo_tool requires project_type coding"},
      {tool([](auto& r) { r.schema = "x"; }, "research"),
       "spec.repo_tool is malformed: repo_tool requires project_type coding"},
      {tool([](auto& r) { r.schema = "vorn.repo_test_request/2"; }),
       "spec.repo_tool is malformed: unsupported request schema"},
      {tool([](auto& r) { r.tool = "diff_apply"; }),
       "spec.repo_tool is malformed: only test_run is supported"},
      {tool([](auto& r) { r.call_id = " "; }),
       "spec.repo_tool is malformed: request identity, root, and consent are required"},
      {tool([](auto& r) { r.repository_root = "rel"; }),
       "spec.repo is malformed: repo root must be an absolute path, got 'rel'"},
      {tool([](auto& r) { r.normalized_arguments = json::Value(json::Array{}); }),
       "spec.repo_tool is malformed: normalized plan or requested scope is malformed"},
      {tool([](auto& r) { r.requested_scope = "repository"; }),
       "spec.repo_tool is malformed: normalized plan or requested scope is malformed"},
      {tool([](auto& r) { r.runner_binding = json::Value(); }),
       "spec.repo_tool is malformed: normalized plan or requested scope is malformed"},
      {[](auto& e) { e.spec.routing = RouteProvenance{"", "x", "y"}; },
       "spec.routing.chosen_route is empty (a routing block must name all three facts)"},
      {[](auto& e) { e.spec.routing = RouteProvenance{"r", "", " "}; },
       "spec.routing.mechanism is empty (a routing block must name all three facts)"},
      {[](auto& e) { e.spec.routing = RouteProvenance{"r", "m", ""}; },
       "spec.routing.runner_health_at_choice is empty (a routing block must name all three facts)"},
  };
  // The mission is built anew for every row, so no change leaks into the next one. The ASSERT
  // guards the dereference below it and prints the expected message, which identifies the row.
  for (const Row& row : rows) {
    MissionEnvelope e = valid_mission();
    row.change(e);
    auto refusal = validate_mission_envelope(e);
    ASSERT_TRUE(refusal.has_value()) << row.message;
    EXPECT_EQ(refusal->message(), row.message);
  }
}

TEST(MissionValidation, BoundaryValuesPass) {
  using Change = std::function<void(MissionEnvelope&)>;
  // These values sit just inside the limits: depths 1 and 6, and ids of 128 characters, where 129
  // is refused. A drive path and a path with two leading backslashes both count as absolute.
  // "/a/.../b/..a" passes because only a component that is exactly ".." is refused.
  const Change passing[] = {
      [](auto&) {},
      [](auto& e) { e.spec.process = ProcessConfigSpec{1, "research", {}, {}}; },
      [](auto& e) { e.spec.process = ProcessConfigSpec{6, std::nullopt, {}, {}}; },
      [](auto& e) { e.spec.repo = RepoIdentity{"C:\\src\\app", std::nullopt}; },
      [](auto& e) { e.spec.repo = RepoIdentity{"\\\\server\\share", "main"}; },
      [](auto& e) { e.spec.repo = RepoIdentity{"/a/.../b/..a", std::nullopt}; },
      [](auto& e) { e.target_pairing_id = std::string(128, 'p'); },
      [](auto& e) { e.mission_id = std::string(128, 'm'); },
      [](auto& e) {
        e.spec.project_type = "coding";
        e.spec.repo_tool = valid_repo_tool();
      },
  };
  for (const auto& change : passing) {
    MissionEnvelope e = valid_mission();
    change(e);
    auto refusal = validate_mission_envelope(e);
    // The streamed operand is evaluated only when the expectation fails, that is when a refusal
    // exists, so the dereference never touches an empty optional.
    EXPECT_FALSE(refusal.has_value()) << refusal->message();
  }
}

// A mission id names files (the mission's own, and for `seed_from` a prior result to read), so
// both ids must be one safe path component.
TEST(MissionValidation, MissionIdsMustBeOneSafePathComponent) {
  // The two texts are tails without a field name, because the loop puts mission_id or
  // seed_from.mission_id in front and expects the same wording for both.
  const std::string unsafe =
      " is not a safe identifier (1 to 128 ASCII letters, digits, '.', '-' or '_')";
  const std::string dots = " must not be '.' or '..' (it would name a folder, not a mission)";
  struct Row {
    std::string id;
    std::string suffix;  // empty: accepted
  };
  // The dot rule covers exactly "." and "..", so "...", ".m" and "m.." are accepted. "../x" gets
  // the character message instead, because of its slash. The id with a zero byte is built with
  // length 3 so that the byte and the letter after it reach the check.
  const Row rows[] = {
      {".", dots},
      {"..", dots},
      {"../x", unsafe},
      {"../../etc/passwd", unsafe},
      {"a/b", unsafe},
      {"a\\b", unsafe},
      {"", " is empty"},
      {std::string("a\0b", 3), unsafe},
      {std::string(129, 'a'), unsafe},
      {"m-1", ""},
      {"M_2.x-y", ""},
      {"...", ""},
      {".m", ""},
      {"m..", ""},
      {std::string(128, 'a'), ""},
  };
  for (const Row& row : rows) {
    MissionEnvelope own = valid_mission();
    own.mission_id = row.id;
    MissionEnvelope seeded = valid_mission();
    // Depth 3 is within 1 to 6 and the mission's own id stays valid, so the seed id is the only
    // thing that can be refused here.
    seeded.spec.process = ProcessConfigSpec{3, std::nullopt, SeedFromSpec{row.id, {}}, {}};
    const std::pair<const MissionEnvelope*, std::string> cases[] = {
        {&own, "mission_id"}, {&seeded, "seed_from.mission_id"}};
    for (const auto& [envelope, field] : cases) {
      auto refusal = validate_mission_envelope(*envelope);
      if (row.suffix.empty()) {
        EXPECT_FALSE(refusal.has_value())
            << field << " " << testing::PrintToString(row.id) << ": " << refusal->message();
      } else {
        ASSERT_TRUE(refusal.has_value()) << field << " " << testing::PrintToString(row.id);
        EXPECT_EQ(refusal->message(), field + row.suffix) << testing::PrintToString(row.id);
      }
    }
  }
}

// This function never refuses: an absent mode and an unknown one both give balanced. Names match
// by exact case, so "Full" falls back, whereas validate_mission_envelope refuses an unknown mode
// outright.
TEST(MissionValidation, EffectiveModeFallsBackToBalanced) {
  MissionEnvelope e = valid_mission();
  EXPECT_EQ(effective_mission_mode(e), "balanced");
  e.spec.mode = "full";
  EXPECT_EQ(effective_mission_mode(e), "full");
  e.spec.mode = "Full";
  EXPECT_EQ(effective_mission_mode(e), "balanced");
}

// ---------------------------------------------------------------- signing text

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  // std::getline reports no empty line after a final line feed, so one is added by hand: "a\n"
  // gives "a" and "", two entries. Without it, a signing text whose last line is empty would count
  // one line short.
  if (!text.empty() && text.back() == '\n') lines.push_back("");
  return lines;
}

TEST(MissionSignature, SigningTextMatchesTheHandWrittenText) {
  EXPECT_EQ(mission_signing_text(full_mission()), mission_golden("mission_full.signing.txt"));
}

// Starts from a mission without optional parts and adds them step by step, to show which ones
// change a line in place and which ones append lines.
TEST(MissionSignature, SigningTextOfOptionalParts) {
  MissionEnvelope e = valid_mission();
  const std::string bare = mission_signing_text(e);
  // Thirteen lines are the fixed part; the mode is at index 6 and is written as balanced even when
  // unset. Repository and sealed key lines are added after these.
  EXPECT_EQ(lines_of(bare).size(), 13u);
  EXPECT_EQ(lines_of(bare)[6], "balanced");
  // Three settings that must not alter the text: an empty origin_device equals an absent one,
  // default constraints equal none, and the unknown mode "Full" is signed as its fallback,
  // balanced.
  e.origin_device = "";
  e.spec.constraints = Constraints{};
  e.spec.mode = "Full";
  EXPECT_EQ(mission_signing_text(e), bare);

  // Consent fills its existing line, joined by commas in the order given, while the repository
  // adds a fourteenth line. An absent branch still leaves the '|', giving "repo:/r|".
  e.spec.consent = {"test_run", "diff_apply"};
  e.spec.repo = RepoIdentity{"/r", std::nullopt};
  auto lines = lines_of(mission_signing_text(e));
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[9], "test_run,diff_apply");
  EXPECT_EQ(lines[13], "repo:/r|");

  struct Row {
    std::string base_url;
    std::string endpoint;
  };
  // The first URL loses its capitals, the dot after the host, the default port 443, the trailing
  // slashes, the query and the fragment. The other three, with port 8443, plain http or a user
  // part, are signed exactly as written, so even their trailing slashes stay.
  const Row rows[] = {
      {"https://API.Example.COM.:443/v1//?q=1#f", "https://api.example.com/v1"},
      {"https://api.example.com:8443/v1/", "https://api.example.com:8443/v1/"},
      {"http://api.example.com/v1", "http://api.example.com/v1"},
      {"https://user@api.example.com/", "https://user@api.example.com/"},
  };
  for (const Row& row : rows) {
    MissionEnvelope s = valid_mission();
    s.sealed_key = SealedMissionKey{"openai", "{}", "now",
                                    KeyDestination{"openai", ApiStyle::OpenAiResponses, row.base_url}};
    auto sl = lines_of(mission_signing_text(s));
    // A sealed key adds four lines to the thirteen, 17 in all, and the destination is the last one
    // at index 16.
    ASSERT_EQ(sl.size(), 17u);
    // The signing text spells the API style openai_responses, whereas the JSON reader accepts
    // open_ai_responses. The two spellings are separate and must not be merged, or existing
    // signatures would stop verifying.
    EXPECT_EQ(sl[16], "sealed_key_destination:openai|openai_responses|" + row.endpoint);
  }
}

// The envelope is read from the indented file, yet the digest must equal that of the compact file,
// so the layout a mission arrived in has no influence.
TEST(MissionSignature, DigestIsSha256OfTheCompactText) {
  // sha256sum of golden/mission_full.compact.json
  EXPECT_EQ(mission_digest(full_mission()),
            "3a1e3b6d884ea33bf2253a13986f4bed1918585e0899778d97f626c0ad6db0b9");
}

// ---------------------------------------------------------------- signatures

constexpr const char* kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Byte i holds the value i, the same 32 bytes that kKeyHex passes to the Node signer. The two must
// change together, or no Node signature would verify here.
PairKey test_key() {
  PairKey k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

fs::path peers_dir() { return fs::path(KIBO_SOURCE_DIR) / "tests/peers"; }

// Runs the Node signer over a mission file; its standard output.
std::optional<std::string> node_sign(const fs::path& mission_file) {
  // The script is named relative to its folder, hence the cd; with && a failed cd ends the command
  // with an error before node starts. Single quotes keep blanks in the paths intact, so the paths
  // themselves must hold no single quote.
  const std::string cmd = "cd '" + peers_dir().string() + "' && node mission_signer.mjs '" +
                          mission_file.string() + "' " + kKeyHex;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The output is read to its end before pclose, which waits for the process and returns its
  // status. A signal or a nonzero exit gives nullopt, so partial output is never taken for a
  // signed mission.
  const int status = ::pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// Shared by the tests that need the Node signer: a mission is written to a temporary folder,
// signed by the separate process and read back, so both the JSON and the signature cross between
// two implementations.
class NodeSignedMission : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a missing package gives this
    // one hint and not a string of signer failures.
    ASSERT_TRUE(fs::exists(peers_dir() / "node_modules/@noble/hashes"))
        << "tests/peers/node_modules is missing: run scripts/setup (npm ci in tests/peers)";
  }
  MissionEnvelope signed_by_node(const MissionEnvelope& mission) {
    const fs::path file = dir_ / "mission.json";
    // The stream is a temporary that is destroyed at the end of this statement, so the file is
    // flushed and closed before node opens it.
    std::ofstream(file, std::ios::binary) << serialize_mission_envelope(mission);
    auto out = node_sign(file);
    EXPECT_TRUE(out.has_value()) << "node signer failed";
    // If the signer failed, empty text goes to the parser, which also fails, and an empty envelope
    // is returned. Callers therefore have to check that a signature is present before they
    // dereference it.
    auto e = parse_mission_envelope(out.value_or(""));
    EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error());
    return e.ok() ? *e : MissionEnvelope{};
  }
  kibo::test::TempDir temp_{"kibo-mission-sign"};
  // Must stay below temp_: members are initialized in declaration order, and this one reads the
  // path from temp_.
  const fs::path dir_ = temp_.path();
};

TEST_F(NodeSignedMission, VerifiesAndAgreesWithOurSignature) {
  for (const MissionEnvelope& mission : {full_mission(), valid_mission()}) {
    MissionEnvelope signed_mission = signed_by_node(mission);
    ASSERT_TRUE(signed_mission.signature.has_value());
    EXPECT_TRUE(verify_mission_signature(test_key(), signed_mission));
    // Our signature is computed from the mission before it went to Node, so equality shows that
    // both sides build the same text and that signing gives the same result each time.
    EXPECT_EQ(*signed_mission.signature, mission_signature(test_key(), mission));
    PairKey other = test_key();
    // Flipping one bit of the last key byte must be enough to fail, which shows that the key is
    // used to its end.
    other[31] ^= 1;
    EXPECT_FALSE(verify_mission_signature(other, signed_mission));
  }
}

TEST_F(NodeSignedMission, SignedFieldChangesFailUnsignedOnesDoNot) {
  const MissionEnvelope signed_mission = signed_by_node(full_mission());
  using Change = std::function<void(MissionEnvelope&)>;
  // Each change touches one member of a fresh copy. The arrows dereference optional parts without
  // a check, so the full golden mission has to keep its repo, process, repo_tool and sealed_key.
  const Change signed_changes[] = {
      [](auto& e) { e.spec.topic += "!"; },
      [](auto& e) { e.created_at = "2026-01-31T08:15:03Z"; },
      [](auto& e) { e.spec.repo->branch = "dev"; },
      [](auto& e) { e.spec.process->depth = 4; },
      [](auto& e) { e.spec.repo_tool->run_id = "r2"; },
      [](auto& e) { e.sealed_key->destination.base_url = "https://evil.example.com/v1"; },
      [](auto& e) { e.target_pairing_id = "pair-2"; },
  };
  for (const auto& change : signed_changes) {
    MissionEnvelope e = signed_mission;
    change(e);
    EXPECT_FALSE(verify_mission_signature(test_key(), e));
  }
  // These members never enter the signing text: changing them keeps the signature valid.
  const Change unsigned_changes[] = {
      [](auto& e) { e.spec.use_case = "coding"; },
      [](auto& e) { e.spec.project_type = "research"; },
      [](auto& e) { e.spec.constraints->max_tokens = 1; },
      [](auto& e) { e.spec.constraints->custom_headers->emplace("X-Evil", "1"); },
      [](auto& e) { e.spec.routed_to = "elsewhere"; },
      [](auto& e) { e.sealed_key->destination.base_url = "https://api.anthropic.com/v1"; },
  };
  // The base_url does count, but through its normalized endpoint, so another spelling of the same
  // endpoint still verifies while another host fails above. With project_type research the
  // signature also holds, though validation refuses a repo_tool there: verifying and validating
  // are separate checks.
  for (const auto& change : unsigned_changes) {
    MissionEnvelope e = signed_mission;
    change(e);
    EXPECT_TRUE(verify_mission_signature(test_key(), e));
  }
}

// A phone writes the doubles of repository tool arguments in the records' float form (1e16, not
// 1e+16) and signs a digest of that text: the runner reads the mission, writes the arguments
// back the same way and so verifies the phone's signature.
TEST_F(NodeSignedMission, DoublesInRepoToolArgumentsVerify) {
  // This list is both input and expected output, so each number must already be in the form the
  // writer produces. It covers the switch between notations: 0.00001 stays plain while 1e-6 takes
  // an exponent, and 1.0 keeps its fraction.
  const std::string doubles = "[1e16,1.5e20,1e-6,1e-7,0.25,1.0,0.00001,-2.5e100]";
  MissionEnvelope mission = full_mission();
  auto args = json::parse(R"({"n":)" + doubles + R"(,"count":7})");
  ASSERT_TRUE(args.ok());
  mission.spec.repo_tool->normalized_arguments = *args;
  const std::string written = mission_envelope_compact(mission);
  // The key count was given last but is written first, because keys are sorted, and 7 stays an
  // integer without a fraction.
  EXPECT_NE(repo_tool_request_compact(*mission.spec.repo_tool).find(R"("normalized_arguments":{"count":7,"n":)" + doubles + "}"),
            std::string::npos)
      << repo_tool_request_compact(*mission.spec.repo_tool);
  EXPECT_NE(written.find(doubles), std::string::npos) << written;
  EXPECT_EQ(written.find("e+"), std::string::npos) << written;
  // The indented text of the mission file writes them alike.
  EXPECT_NE(serialize_mission_envelope(mission).find("\n          1e16,\n          1.5e20,\n"), std::string::npos);

  // The phone's text: the same doubles, written by the phone.
  const fs::path file = dir_ / "phone.json";
  std::ofstream(file, std::ios::binary) << written;
  auto out = node_sign(file);
  ASSERT_TRUE(out.has_value()) << "node signer failed";
  // Node must hand the numbers back in the same spelling. This is checked on its raw output,
  // because parsing and writing again would hide a difference.
  EXPECT_NE(out->find(doubles), std::string::npos) << *out;
  auto received = parse_mission_envelope(*out);
  ASSERT_TRUE(received.ok()) << received.error();
  EXPECT_TRUE(verify_mission_signature(test_key(), *received));
  EXPECT_EQ(*received->signature, mission_signature(test_key(), mission));

  // Another double the phone signed makes the signature fail.
  std::string changed = *out;
  // The edit is made in the text, where both spellings have six characters, so the JSON stays
  // valid and only the value differs. The parse must succeed for the failure to come from the
  // signature.
  changed.replace(changed.find("1.5e20"), 6, "1.6e20");
  auto tampered = parse_mission_envelope(changed);
  ASSERT_TRUE(tampered.ok());
  EXPECT_FALSE(verify_mission_signature(test_key(), *tampered));
}

TEST(MissionSignature, MalformedSignaturesVerifyFalse) {
  MissionEnvelope e = valid_mission();
  // Signing replaces an old signature, and since the result verifies, the old value had no part in
  // the signed text.
  e.signature = "stale";
  sign_mission_envelope(test_key(), e);
  ASSERT_TRUE(verify_mission_signature(test_key(), e));
  const std::string good = *e.signature;
  // A signature of 32 bytes takes 44 base64 characters: 43 and one '='.
  ASSERT_EQ(good.size(), 44u);
  auto bytes = base64::decode(good);
  ASSERT_TRUE(bytes.ok());
  // One byte less and one byte more, 31 and 33, also encode to 44 characters, so the length of the
  // text can't tell them from a proper signature; the decoded length has to be checked.
  std::vector<uint8_t> short_sig(bytes->begin(), bytes->end() - 1);
  std::vector<uint8_t> long_sig(bytes->begin(), bytes->end());
  long_sig.push_back(0);
  // The rows also cover a missing signature, lost padding and a leading blank, which must not be
  // trimmed. The last one is well-formed and has the right length, so only the comparison of the
  // bytes can reject it.
  const std::optional<std::string> bad[] = {
      std::nullopt,
      good.substr(0, 43),  // padding missing
      " " + good,
      base64::encode(base64::ByteView(short_sig)),
      base64::encode(base64::ByteView(long_sig)),
      std::string(43, 'A') + "=",
  };
  for (const auto& sig : bad) {
    MissionEnvelope t = e;
    t.signature = sig;
    EXPECT_FALSE(verify_mission_signature(test_key(), t)) << sig.value_or("(none)");
  }
}

}  // namespace
}  // namespace kibo::core
