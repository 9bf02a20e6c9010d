// How a chosen folder relates to the known repositories, over real folders and links.
#include "controls/core/repository_policy.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kibo::controls {
namespace {

namespace fs = std::filesystem;
using Kind = RepositorySelection::Kind;

// One tree of real folders serves the whole table: an exact match with a listing gives Edit or
// Reauthorize with its id, a folder inside or around a listed one is refused, and an unrelated one
// gives Connect with its canonical path.
TEST(RepositoryPolicy, ClassifyingChosenFolders) {
  test::TempDir dir("kibo-repository-policy");
  const fs::path t = fs::canonical(dir.path());
  const std::string nfc = "caf\xC3\xA9";
  const std::string nfd = "cafe\xCC\x81";
  for (const char* folder : {"a/b/sub", "a/bc", "revoked/inner", "expired", "m"}) {
    fs::create_directories(t / folder);
  }
  fs::create_directories(t / nfc / "sub");
  // The same visible name in other bytes, so a file system that compares bytes holds two folders.
  // The listing g5 has the composed name, yet the cases expect the decomposed one to match it.
  fs::create_directories(t / nfd / "sub");
  fs::create_directory_symlink(t / "a/b", t / "link-to-b");
  // "m/gone" is listed but not created: choosing it is refused, while its parent "m" can still be
  // connected.
  const std::vector<RepositoryListing> listings = {
      {"g-gone", (t / "m/gone").string(), "active", {}, {}},
      {"g1", (t / "a/b").string(), "active", {}, {}},
      {"g2", (t / "revoked").string(), "revoked", {}, {}},
      {"g4", (t / "expired").string(), "expired", {}, {}},
      {"g5", (t / nfc).string(), "needs_reauthorization", {}, {}},
  };
  struct Case {
    std::string chosen;
    RepositorySelection verdict;
  };
  // "a/bc" begins with the text of "a/b" without lying inside it, so a plain prefix comparison
  // would refuse it.
  const std::vector<Case> cases = {
      {(t / "link-to-b").string(), {Kind::Edit, "g1"}},
      {(t / "a/b/sub/..").string(), {Kind::Edit, "g1"}},
      {(t / "a/b/").string(), {Kind::Edit, "g1"}},
      {(t / "a/bc").string(), {Kind::Connect, (t / "a/bc").string()}},
      {(t / "a/b/sub").string(), {Kind::Refused, ""}},
      {(t / "a").string(), {Kind::Refused, ""}},
      {(t / "revoked/inner").string(), {Kind::Refused, ""}},
      {(t / "revoked").string(), {Kind::Reauthorize, "g2"}},
      {(t / "expired").string(), {Kind::Reauthorize, "g4"}},
      {(t / "m").string(), {Kind::Connect, (t / "m").string()}},
      {(t / "m/gone").string(), {Kind::Refused, ""}},
      {(t / nfd).string(), {Kind::Reauthorize, "g5"}},
      {(t / nfd / "sub").string(), {Kind::Refused, ""}},
      {"", {Kind::Refused, ""}},
      {(t / "a/bc").string() + std::string(1, '\0'), {Kind::Refused, ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_repository(listings, c.chosen), c.verdict) << c.chosen;
}

TEST(RepositoryPolicy, CanonicalPathsResolveOrAreNone) {
  test::TempDir dir("kibo-repository-policy");
  const fs::path t = fs::canonical(dir.path());
  fs::create_directories(t / "x");
  fs::create_directory_symlink(t / "x", t / "y");
  // The link is followed before "..": y leads to x, whose parent is the temporary folder, and x
  // below that is the answer.
  EXPECT_EQ(canonical_repository_path((t / "y/../x/.").string()), (t / "x").string());
  EXPECT_EQ(canonical_repository_path((t / "y").string()), (t / "x").string());
  EXPECT_EQ(canonical_repository_path((t / "z").string()), std::nullopt);
  EXPECT_EQ(canonical_repository_path(""), std::nullopt);
  // The byte 0xFF cannot occur in UTF-8. The folder exists, so the missing result comes from its
  // name.
  fs::create_directories(t / "\xFF");
  EXPECT_EQ(canonical_repository_path((t / "\xFF").string()), std::nullopt);
}

TEST(RepositoryPolicy, TheReauthorizationCallDisablesEveryTool) {
  const RepositoryOwnerCall call = reauthorization_payload("g9", "/repo", {"unit", "lint"});
  EXPECT_EQ(call.method, "grant_repository");
  // Comparing written text also fixes the member order: "t10" and "t11" come before "t8".
  EXPECT_EQ(json::write(JSONValue(json_payload(call.payload))),
            R"({"allowed_test_plans":["unit","lint"],"grant_id":"g9",)"
            R"("modes":{"t10":"disabled","t11":"disabled","t8":"disabled","t9":"disabled"},"root":"/repo"})");
}

}  // namespace
}  // namespace kibo::controls
