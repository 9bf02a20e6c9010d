// The repository tools' definitions against a hand-written golden file, the invocation digest
// against b3sum, the refused result form, and dispatch over real git repositories: the checks
// in their order, completed and refused documents with their receipts.
#include "core/repo_tools/dispatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "core/repo_tools/authorization.h"
#include "core/repo_tools/diff_gen.h"
#include "core/repo_tools/path_policy.h"
#include "core/repo_tools/read.h"
#include "core/repo_tools/state.h"
#include "tests/support/b3sum.h"
#include "tests/support/files.h"
#include "tests/support/git_repository.h"
#include "tests/support/test_context.h"

namespace kibo::core {
namespace {

namespace fs = std::filesystem;

// Text that does not parse marks the test as failed but still returns a default value, so the
// caller runs on rather than dereferencing an empty result.
json::Value dispatch_parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v ? *v : json::Value();
}

TEST(RepoToolDefinitions, MatchTheGoldenFileWithSortedKeys) {
  json::Array all;
  // The array follows the order of kRepoTools, so reordering that list changes the text and needs
  // a new golden file.
  for (RepoTool tool : kRepoTools) all.push_back(repository_tool_definitions(tool));
  // The path starts at the source folder, so the test does not depend on the directory it is run
  // from.
  const std::string golden = test::read_file(fs::path(KIBO_SOURCE_DIR) /
                                             "tests/core/golden/repo_tools/definitions.json");
  ASSERT_FALSE(golden.empty());
  // Written in member order, so the sorted order is the definitions' own.
  EXPECT_EQ(json::write(json::Value(all), {.pretty = true}), golden);
}

TEST(RepoToolDefinitions, TestRunPlanIdsComeFromTheEnumInOrder) {
  // The comparison is on the vector, so a new plan or a changed order in the enum must be matched
  // here.
  EXPECT_EQ(test_run_plan_ids(), (std::vector<std::string>{"rust_cargo_test", "python_unittest"}));
}

TEST(RepoToolDefinitions, NamesAreExactAndCaseSensitive) {
  // Every tool must survive the trip to its name and back, which also means that no two tools can
  // share a name.
  for (RepoTool tool : kRepoTools) EXPECT_EQ(repo_tool_from_name(repo_tool_name(tool)), tool);
  for (const char* name : {"Repo_Read", "DIFF_GEN", "diff-gen", "t8", "", "repo_read "}) {
    EXPECT_FALSE(repo_tool_from_name(name).has_value()) << name;
  }
}

TEST(RepoToolInvocationDigest, NameBytesThenCompactSortedArgumentsAsB3sumHashesThem) {
  // The keys are unsorted at both levels and the text has spare blanks, so the digest matches only
  // if the arguments are sorted and compacted before hashing.
  const json::Value args = dispatch_parsed(R"({ "query": "ab", "path": "src", "n": {"z": 1, "a": [2.5, null]} })");
  const std::string digest = repo_tool_invocation_digest("repo_read", args);
  // The hashed text is the tool name directly followed by the JSON, with no separator. Object keys
  // are sorted at each depth, array elements keep their order, and --no-names leaves the file name
  // out of b3sum's output.
  EXPECT_EQ(digest,
            "blake3:" + test::b3sum({"--no-names"}, R"(repo_read{"n":{"a":[2.5,null],"z":1},"path":"src","query":"ab"})"));
}

TEST(RepoToolInvocationDigest, KeyOrderDoesNotMatterAndEveryValueDoes) {
  const std::string base = repo_tool_invocation_digest(
      "diff_gen", dispatch_parsed(R"({"file_path":"a.txt","description":"d","proposed_content":"x"})"));
  EXPECT_EQ(base, repo_tool_invocation_digest(
                      "diff_gen",
                      dispatch_parsed(R"({"proposed_content":"x","description":"d","file_path":"a.txt"})")));
  // Each row departs from the base in one way: the content, a trailing blank, an added null
  // member, or the letter case of a path. A null member still counts, so leaving a key out and
  // passing null give different digests.
  for (const char* other : {
           R"({"file_path":"a.txt","description":"d","proposed_content":"y"})",
           R"({"file_path":"a.txt","description":"d ","proposed_content":"x"})",
           R"({"file_path":"a.txt","description":"d","proposed_content":"x","extra":null})",
           R"({"file_path":"A.txt","description":"d","proposed_content":"x"})",
       }) {
    EXPECT_NE(base, repo_tool_invocation_digest("diff_gen", dispatch_parsed(other))) << other;
  }
  // The same arguments under another tool name must hash differently, so one tool's receipt cannot
  // be matched to another tool's call.
  EXPECT_NE(base, repo_tool_invocation_digest(
                      "repo_read",
                      dispatch_parsed(R"({"file_path":"a.txt","description":"d","proposed_content":"x"})")));
}

TEST(RepoToolResult, RefusedFormCarriesAnAuthorizationReceiptWithoutIdentity) {
  // The form is built from the tool, digest and reason alone, with no root at hand, hence no
  // repository_identity. The reason gets the "denied: " prefix in the result and is not repeated
  // in the receipt, unlike the body refusal tested further down.
  const json::Value r = refused_tool_result(RepoTool::DiffGen, "blake3:00", "scope expired");
  EXPECT_EQ(json::write(r),
            R"({"error":"denied: scope expired","ok":false,"receipt":{"authorization":"refused",)"
            R"("invocation":"blake3:00","mutated":false,"outcome":"refused","phase":"authorization",)"
            R"("process_started":false,"schema":"vorn.repo_tool_receipt/1","tool":"diff_gen"},)"
            R"("schema":"vorn.repo_tool_result/1","status":"refused","tool":"diff_gen"})");
}


// ---------------------------------------------------------------- dispatch

std::string text(const json::Value& v, std::string_view key) {
  // Strings come back bare and other values as JSON, so a boolean true and the string "true" both
  // read as "true". Comparisons that must tell these apart need the written document instead.
  const json::Value* f = v.find(key);
  return f == nullptr ? "<missing>" : f->is_string() ? f->as_string() : json::write(*f);
}

// The reference points into the given result, which must outlive it. A missing receipt yields a
// shared static value, so the lookups that follow find nothing instead of using a dangling
// reference.
const json::Value& receipt_of(const json::Value& result) {
  static const json::Value none;
  const json::Value* r = result.find("receipt");
  return r != nullptr ? *r : none;
}

// A context that grants `tool` over `root`, as the authorization context builds it.
json::Value granting(std::string_view tool, const std::string& root) {
  // The context has no repository_identity, so the identity check has nothing to compare unless a
  // test adds one.
  json::Object o{{"repository_root", root},
                 {"chat_scope_authorized", true},
                 {"scope_revoked", false},
                 {"scope_expired", false}};
  // Every tool gets a flag and just the named one is true: for "repo_read", repo_read_authorized
  // is true and diff_gen_authorized is false.
  for (RepoTool t : kRepoTools) {
    o.set(std::string(repo_tool_name(t)) + "_authorized", repo_tool_name(t) == tool);
  }
  return json::Value(std::move(o));
}

// Each test keeps its reviews in a state of its own, stamped by the system clock.
class RepoToolDispatch : public ::testing::Test {
 protected:
  Result<json::Value, std::string> dispatch_repository_tool(std::string_view tool_name,
                                                            const json::Value& arguments,
                                                            const json::Value& context) {
    // The core:: qualifier is required: inside the class the bare name finds this three-argument
    // member, and the call would not compile.
    return core::dispatch_repository_tool(tool_name, arguments, context, state_, system_);
  }
  std::optional<ReviewedPatch> find_review(std::string_view id) const {
    return core::find_review(state_, id);
  }
  size_t dispatch_review_count() const { return state_.review_count(); }

 private:
  // googletest builds a new fixture for each test, so reviews and their count do not carry over
  // from one test to the next.
  RepoToolState state_;
  time::SystemClock system_;
};

// The size an entry's own metadata gives (a folder's too).
uint64_t own_size(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return static_cast<uint64_t>(st.st_size);
}

TEST_F(RepoToolDispatch, DispatcherRefusalsInTheirOrder) {
  test::GitRepository repo({{"README.md", "hello\n"}});
  const std::string root = repo.root().string();
  const std::string identity = repository_root_identity(root)->identity;
  // The upper-case copy has the same hash digits in another case, which shows that identities are
  // compared byte for byte.
  std::string upper_identity = identity;
  // toupper needs a value in the range of unsigned char; a negative char would be undefined
  // behaviour.
  for (char& c : upper_identity) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string tool;
    // Changes a context that would otherwise be granted, so a row states just what departs from a
    // valid one.
    std::function<void(json::Object&)> edit;
    std::string refusal;
  };
  // Rows with several faults fix the order of the checks: revoked comes before expired, before the
  // chat scope and before the tool flag, and the tool flag comes before the root. The last two
  // rows change nothing, so those tools are refused even with their flag set and a valid root.
  const std::vector<Case> cases = {
      {"revoked, expired and no chat scope", "repo_read",
       [](auto& c) {
         c.set("scope_revoked", true);
         c.set("scope_expired", true);
         c.set("chat_scope_authorized", false);
       },
       "scope revoked"},
      {"revoked wins over a missing tool flag", "repo_read",
       [](auto& c) {
         c.set("scope_revoked", true);
         c.set("repo_read_authorized", false);
       },
       "scope revoked"},
      {"expired", "diff_gen", [](auto& c) { c.set("scope_expired", true); }, "scope expired"},
      {"chat scope as the text true", "repo_read",
       [](auto& c) { c.set("chat_scope_authorized", "true"); }, "chat scope not authorized"},
      {"chat scope missing", "repo_read", [](auto& c) { c.erase("chat_scope_authorized"); },
       "chat scope not authorized"},
      {"revoked as the number 1 is not set", "repo_read",
       [](auto& c) {
         // Only a boolean true sets a flag. The number 1 does not revoke the scope, so checking
         // goes on to the chat scope, where 1 does not authorize either, and that is the refusal
         // reported.
         c.set("scope_revoked", 1);
         c.set("chat_scope_authorized", 1);
       },
       "chat scope not authorized"},
      {"another tool's flag", "repo_read",
       [](auto& c) {
         c.set("repo_read_authorized", false);
         c.set("diff_gen_authorized", true);
       },
       "repo_read capability not granted"},
      {"tool flag as the number 1", "diff_gen", [](auto& c) { c.set("diff_gen_authorized", 1); },
       "diff_gen capability not granted"},
      {"tool flag checked before the root", "diff_gen",
       [](auto& c) {
         // Both the flag and the root are unusable here, and the refusal about the flag shows
         // which is looked at first.
         c.set("diff_gen_authorized", nullptr);
         c.erase("repository_root");
       },
       "diff_gen capability not granted"},
      {"no root", "repo_read", [](auto& c) { c.erase("repository_root"); },
       "repository root not configured"},
      {"root that is not text", "repo_read", [](auto& c) { c.set("repository_root", 7); },
       "repository root not configured"},
      {"relative root", "repo_read", [](auto& c) { c.set("repository_root", "repo"); },
       "repository root must be absolute and normalized"},
      {"file-system root", "repo_read", [](auto& c) { c.set("repository_root", "/"); },
       "repository root is sensitive"},
      {"missing root", "repo_read",
       [&](auto& c) { c.set("repository_root", root + "/missing"); },
       "repository root is unavailable"},
      {"identity in another letter case", "repo_read",
       [&](auto& c) { c.set("repository_identity", upper_identity); },
       "repository identity mismatch"},
      {"identity of another folder", "repo_read",
       [&](auto& c) { c.set("repository_identity", "blake3:" + std::string(64, '0')); },
       "repository identity mismatch"},
      {"diff_apply is never dispatched here", "diff_apply", [](auto&) {},
       "diff_apply runs only as a prepared repository action"},
      {"test_run is never dispatched here", "test_run", [](auto&) {},
       "test_run runs only as a prepared repository action"},
  };
  // Refused calls must store no review, so the count is taken before the loop and compared after
  // it.
  const size_t reviews_before = dispatch_review_count();
  // One document holds the members of both repo_read and diff_gen, so every row can share it and
  // no refusal is due to a missing argument.
  const json::Value arguments = *json::parse(
      R"({"path":"README.md","file_path":"README.md","description":"d","proposed_content":"x"})");
  for (const auto& c : cases) {
    json::Value context = granting(c.tool, root);
    c.edit(context.as_object());
    auto r = dispatch_repository_tool(c.tool, arguments, context);
    // A refusal is a successful call that returns a refused document; an error result is kept for
    // unknown tool names.
    ASSERT_TRUE(r.ok()) << c.name;
    // Comparing the whole text also rules out extra members, and the digest shows that the
    // arguments reach the receipt unchanged.
    EXPECT_EQ(json::write(*r),
              json::write(refused_tool_result(*repo_tool_from_name(c.tool),
                                              repo_tool_invocation_digest(c.tool, arguments),
                                              c.refusal)))
        << c.name;
    // Holds for the identity mismatch rows as well: a root that was resolved but not accepted is
    // not named in the receipt.
    EXPECT_EQ(receipt_of(*r).find("repository_identity"), nullptr) << c.name;
  }
  EXPECT_EQ(dispatch_review_count(), reviews_before);
}

TEST_F(RepoToolDispatch, AcceptedContextsThatLookOdd) {
  test::GitRepository repo({{"README.md", "hello\n"}});
  const std::string root = repo.root().string();
  struct Case {
    const char* name;
    std::function<void(json::Object&)> edit;
  };
  // An identity is compared only when it is text with something other than blanks in it; otherwise
  // the context counts as having none. The root may carry doubled or trailing separators and a "."
  // component, unlike a relative root, which is refused.
  const std::vector<Case> cases = {
      {"blank identity is ignored", [](auto& c) { c.set("repository_identity", " \t"); }},
      {"identity that is not text is ignored", [](auto& c) { c.set("repository_identity", 5); }},
      {"matching identity",
       [&](auto& c) { c.set("repository_identity", repository_root_identity(root)->identity); }},
      {"root with a doubled separator and a trailing one",
       [&](auto& c) { c.set("repository_root", root + "//./"); }},
      {"revoked and expired given as text", [](auto& c) {
         // Text does not set these flags, so "true" leaves the scope unrevoked. The same rule
         // works the other way for chat_scope_authorized, where the text "true" is refused.
         c.set("scope_revoked", "true");
         c.set("scope_expired", "yes");
       }},
  };
  for (const auto& c : cases) {
    json::Value context = granting("repo_read", root);
    c.edit(context.as_object());
    auto r = dispatch_repository_tool("repo_read", *json::parse(R"({"path":"README.md"})"), context);
    ASSERT_TRUE(r.ok()) << c.name;
    // The status is checked through the document because a refusal would also pass the ok() check
    // above.
    EXPECT_EQ(text(*r, "ok"), "true") << c.name << ": " << text(*r, "error");
  }
}

TEST_F(RepoToolDispatch, UnknownNamesAreTheOnlyErrors) {
  for (const char* name : {"Repo_Read", "DIFF_GEN", "t8", "", "repo_read "}) {
    // The context grants nothing, yet the outcome is an error and not a refused document, so the
    // name is resolved before any authorization check.
    auto r = dispatch_repository_tool(name, json::Value(json::Object{}), json::Value(json::Object{}));
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), "unknown repository tool");
  }
}

TEST_F(RepoToolDispatch, RepoReadOfAFileIsTheCompletedDocumentWithItsReceipt) {
  // The file has a CRLF line end and a line that counts as sensitive, so the raw bytes and the
  // returned content differ in both respects.
  test::GitRepository repo({{"src/lib.rs", "pub fn f() {}\r\nlet password = \"x\";\n"}});
  const std::string root = repo.root().string();
  const std::string identity = repository_root_identity(root)->identity;
  const json::Value arguments = *json::parse(R"({"path":"src/lib.rs"})");
  auto r = dispatch_repository_tool("repo_read", arguments, granting("repo_read", root));
  ASSERT_TRUE(r.ok());
  // Size and digest are expected over the file as stored, here 15 + 20 = 35 bytes, not over the
  // redacted text.
  const std::string bytes = test::read_file(repo.root() / "src/lib.rs");
  json::Value expected = *json::parse(R"({"binary":false,"bounded":true,"kind":"file",)"
                                      R"("mutated":false,"ok":true,"path":"src/lib.rs",)"
                                      R"("schema":"vorn.repo_tool_result/1","status":"ok",)"
                                      R"("tool":"repo_read","truncated":false})");
  json::Object& e = expected.as_object();
  e.set("bytes", static_cast<uint64_t>(bytes.size()));
  // The CRLF comes back as a single line feed, the sensitive line is replaced as a whole, and the
  // final line end is gone.
  e.set("content", "pub fn f() {}\n[REDACTED SENSITIVE CONTENT]");
  e.set("digest", content_digest(bytes));
  // Copied from the result, so the comparison requires the member to exist but does not fix its
  // value.
  e.set("output_bytes", *r->find("output_bytes"));
  json::Object receipt{{"authorization", "granted"},
                       {"invocation", repo_tool_invocation_digest("repo_read", arguments)},
                       {"mutated", false},
                       {"outcome", "succeeded"},
                       {"phase", "tool_outcome"},
                       {"process_started", false},
                       {"repository_identity", identity},
                       {"schema", "vorn.repo_tool_receipt/1"},
                       {"tool", "repo_read"}};
  e.set("receipt", json::Value(std::move(receipt)));
  // The members were added in no particular order. Only the expected side is sorted, so the
  // comparison also requires the dispatcher's own output to be sorted at each depth.
  expected.as_object().sort_keys_recursive();
  EXPECT_EQ(json::write(*r), json::write(expected));
}

TEST_F(RepoToolDispatch, BodyRefusalCarriesIdentityErrorAndFlags) {
  test::GitRepository repo({{"README.md", "hello\n"}});
  const std::string root = repo.root().string();
  const std::string identity = repository_root_identity(root)->identity;
  // The context is fully granted, so the refusal comes from the tool's own path check after the
  // root was accepted.
  const json::Value arguments = *json::parse(R"({"path":"../outside"})");
  auto r = dispatch_repository_tool("repo_read", arguments, granting("repo_read", root));
  ASSERT_TRUE(r.ok());
  const std::string invocation = repo_tool_invocation_digest("repo_read", arguments);
  // Since the root was accepted, the receipt names its identity, unlike the dispatcher's refusals.
  // The reason stands bare in the receipt and with "denied: " in the result, and the mutation,
  // process and rollback flags are all present and false.
  EXPECT_EQ(json::write(*r),
            R"({"error":"denied: path escapes the repository root","mutated":false,"ok":false,)"
            R"("process_started":false,"receipt":{"authorization":"refused","error":"path escapes )"
            R"(the repository root","invocation":")" + invocation +
                R"(","mutated":false,"outcome":"refused","phase":"authorization",)"
                R"("process_started":false,"repository_identity":")" + identity +
                R"(","rollback_attempted":false,"rollback_succeeded":false,)"
                R"("schema":"vorn.repo_tool_receipt/1","tool":"repo_read"},)"
                R"("rollback_attempted":false,"rollback_succeeded":false,)"
                R"("schema":"vorn.repo_tool_result/1","status":"refused","tool":"repo_read"})");
}

TEST_F(RepoToolDispatch, ContextFromAbsolutePathsReachesRealRepositories) {
  test::GitRepository repo({{"docs/guide.md", "# Guide\n"}, {"src/app.py", "print(1)\n"}});
  // repo_read of the repository folder itself: the folder becomes the root and path ".".
  const json::Value read_args(json::Object{{"path", repo.root().string()}});
  auto context = repo_tool_authorization_context(read_args, "repo_read");
  ASSERT_TRUE(context.ok()) << context.error();
  // The path is taken from the context, which holds the rewritten value; read_args still has the
  // absolute path.
  json::Value body_args(json::Object{{"path", text(*context, "path")}});
  auto listing = dispatch_repository_tool("repo_read", body_args, *context);
  ASSERT_TRUE(listing.ok());
  EXPECT_EQ(text(*listing, "ok"), "true") << text(*listing, "error");
  EXPECT_EQ(text(*listing, "path"), ".");
  EXPECT_EQ(text(*listing, "title"), "Repository Analysis");
  // The listing stays at the top level: docs and src appear, the files inside them do not. Sizes
  // are those of the folder entries themselves.
  EXPECT_EQ(text(*listing, "entries"),
            R"([{"bytes":)" + std::to_string(own_size(repo.root() / "docs")) +
                R"(,"kind":"directory","path":"docs"},{"bytes":)" +
                std::to_string(own_size(repo.root() / "src")) +
                R"(,"kind":"directory","path":"src"}])");

  // diff_gen of an absolute file path: the file's folder becomes the root.
  const json::Value gen_args(json::Object{{"file_path", (repo.root() / "src/app.py").string()},
                                          {"description", "print two"},
                                          {"proposed_content", "print(2)\n"}});
  // The root becomes the src folder and the path app.py, which is why the diff headers below read
  // a/app.py without src/.
  auto gen_context = repo_tool_authorization_context(gen_args, "diff_gen");
  ASSERT_TRUE(gen_context.ok()) << gen_context.error();
  // Works on a copy, so the description and content stay as given and just the path becomes
  // relative. The receipt's digest is then over these rewritten arguments, not the caller's
  // originals.
  json::Value gen_body_args = gen_args;
  gen_body_args.as_object().set("file_path", text(*gen_context, "file_path"));
  auto gen = dispatch_repository_tool("diff_gen", gen_body_args, *gen_context);
  ASSERT_TRUE(gen.ok());
  EXPECT_EQ(text(*gen, "ok"), "true") << text(*gen, "error");
  EXPECT_EQ(text(*gen, "status"), "context_ready");
  // One line replaces one line, so the hunk header reads -1,1 +1,1, with the count written out
  // even when it is 1.
  EXPECT_EQ(text(*gen, "unified_diff"),
            "--- a/app.py\n+++ b/app.py\n@@ -1,1 +1,1 @@\n-print(1)\n+print(2)\n");
  const json::Value& receipt = receipt_of(*gen);
  EXPECT_EQ(text(receipt, "phase"), "tool_outcome");
  EXPECT_EQ(text(receipt, "outcome"), "succeeded");
  // The identity belongs to the src folder that became the root, not to the repository folder
  // above it.
  EXPECT_EQ(text(receipt, "repository_identity"),
            repository_root_identity((repo.root() / "src").string())->identity);
  EXPECT_EQ(text(receipt, "invocation"), repo_tool_invocation_digest("diff_gen", gen_body_args));
  // The returned id must lead to the stored review, which has to carry the same root identity and
  // the same patch text as the result.
  auto review = find_review(text(*gen, "review_id"));
  ASSERT_TRUE(review.has_value());
  EXPECT_EQ(review->root_identity, text(receipt, "repository_identity"));
  EXPECT_EQ(review->patch, text(*gen, "unified_diff"));
  // diff_gen prepares a patch and must leave the file on disk as it was.
  EXPECT_EQ(test::read_file(repo.root() / "src/app.py"), "print(1)\n");
}

// No secret line of the repository leaves in clear through any field of the result, the
// receipt or the stored review, whether the call succeeds or is refused.
TEST_F(RepoToolDispatch, SecretLinesLeaveThroughNoFieldOfDiffGen) {
  test::GitRepository repo({{"deploy/settings.cfg",
                             "region = eu-west-1\n"
                             "db_password: Tr0ub4dor&3\n"
                             "AWS_SECRET_ACCESS_KEY = wJaupQHeyRZFF/T4TFJRD/uMbWjdNX\n"}});
  const std::string root = repo.root().string();
  // The proposed content drops both secret lines, so they would appear as removed lines in the
  // diff if they were not redacted.
  const json::Value arguments(json::Object{{"file_path", "deploy/settings.cfg"},
                                           {"description", "move the password to the vault"},
                                           {"proposed_content", "region = eu-west-1\n"}});
  auto r = dispatch_repository_tool("diff_gen", arguments, granting("diff_gen", root));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(text(*r, "ok"), "true") << text(*r, "error");
  auto review = find_review(text(*r, "review_id"));
  ASSERT_TRUE(review.has_value());
  // The old hash covers the real file content. Hashing the redacted text would give a value that
  // does not identify the file on disk.
  EXPECT_EQ(review->old_hash, content_digest(test::read_file(repo.root() / "deploy/settings.cfg")));
  // Searching the written result and review together covers each of their fields, including any
  // added later that the two writers emit.
  const std::string everything = json::write(*r) + json::write(reviewed_patch_to_value(*review));
  // Key names are listed next to the values because a sensitive line must go as a whole, and the
  // lower-case form catches a copy that was folded on the way.
  for (const char* leaked : {"Tr0ub4dor", "wJalrXUtnFEMI", "db_password", "AWS_SECRET_ACCESS_KEY",
                             "aws_secret_access_key"}) {
    EXPECT_EQ(everything.find(leaked), std::string::npos) << leaked;
  }
  // Each secret line is replaced by one marker line, so the counts still fit: three old lines, one
  // new. The region line is the same on both sides yet appears as removed and added again, so this
  // diff replaces the whole content.
  EXPECT_NE(text(*r, "unified_diff").find("@@ -1,3 +1,1 @@\n-region = eu-west-1\n"
                                           "-[REDACTED SENSITIVE CONTENT]\n"
                                           "-[REDACTED SENSITIVE CONTENT]\n+region"),
            std::string::npos);
}

TEST_F(RepoToolDispatch, ThreadsDispatchingAtOnceEachGetTheirOwnReview) {
  test::GitRepository repo({{"a.txt", "one\n"}});
  const std::string root = repo.root().string();
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock.
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ids.size(); ++i) {
    // The index is captured by value because the loop goes on changing it; the rest is shared by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      const json::Value arguments(json::Object{{"file_path", "a.txt"},
                                               {"description", "d"},
                                               {"proposed_content", std::to_string(i)}});
      auto r = dispatch_repository_tool("diff_gen", arguments, granting("diff_gen", root));
      // A failed call leaves its id empty and is noticed in the loop after the join, on the main
      // thread.
      if (r.ok()) ids[i] = text(*r, "review_id");
    });
  }
  // All threads must have finished before the ids are read; destroying a thread that is still
  // joinable would also end the program.
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < ids.size(); ++i) {
    auto review = find_review(ids[i]);
    ASSERT_TRUE(review.has_value()) << i;
    // If two calls shared an id or one review overwrote another, at least one index would find the
    // wrong number here.
    EXPECT_EQ(review->new_content, std::to_string(i));
  }
}

}  // namespace
}  // namespace kibo::core
