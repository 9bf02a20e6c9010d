// The read tool over a real tree in the system temporary folder: bounded and scrubbed file
// reads, listings and searches that skip secrets and links leading out, folders that cannot be
// read, the redaction rules and the output bound.
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/repo_tools/read.h"
#include "tests/support/files.h"
#include "tests/support/b3sum.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace kibo::core {
namespace {

namespace fs = std::filesystem;

const std::string R(kRedactedContent);
const std::string K(kRedactedApiKey);

// Runs `body` in a child without the capabilities that let root pass any permission check, so
// a folder's or file's mode keeps out whoever runs the tests, root included.
std::string run_without_override(const std::function<std::string()>& body) {
  const auto outcomes = test::run_in_processes(1, [&body](int, std::string& out) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capset, &header, data) != 0) return 3;
    out = body();
    return 0;
  });
  EXPECT_EQ(outcomes.at(0).exit_code, 0);
  return outcomes.at(0).output;
}

json::Value read_tool_args(std::string_view text) { return json::parse(text).value(); }

std::vector<std::string> entry_paths(const json::Value& result) {
  std::vector<std::string> paths;
  for (const json::Value& entry : result.find("entries")->as_array()) {
    paths.push_back(entry.find("path")->as_string());
  }
  return paths;
}

std::string kind_of(const json::Value& result, std::string_view path) {
  for (const json::Value& entry : result.find("entries")->as_array()) {
    if (entry.find("path")->as_string() == path) return entry.find("kind")->as_string();
  }
  return "absent";
}

class ReadTree : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(temp_.path());
    root_ = (base_ / "repo").string();
    const fs::path r = root_;
    test::write_file(base_ / "outside/file.txt", "outside\n");
    test::write_file(r / "README.md", "hello\n");
    test::write_file(r / "src/main.c", "int main(void) { return 0; }\n");
    test::write_file(r / ".git/config", "[core]\n");
    test::write_file(r / ".env", "KEY=1\n");
    test::write_file(r / "secrets/list.txt", "x\n");
    test::write_file(r / "crlf.txt", "a\r\nb\r\n");
    fs::create_symlink("README.md", r / "link_in");
    fs::create_symlink("src", r / "link_dir");
    fs::create_symlink("../outside/file.txt", r / "link_out");
    fs::create_symlink(".env", r / "link_env");
    fs::create_symlink("missing", r / "dangling");
    ASSERT_EQ(::mkfifo((r / "fifo").c_str(), 0600), 0);
  }

  Result<json::Value> read(std::string_view arguments) {
    return run_repo_read(root_, read_tool_args(arguments));
  }

  test::TempDir temp_{"kibo-repo-read"};
  fs::path base_;
  std::string root_;
};

TEST_F(ReadTree, ListingTheRootSkipsSecretsAndLinksLeadingOut) {
  const Result<json::Value> got = read(R"({"path":"."})");
  ASSERT_TRUE(got.ok()) << got.error();
  const json::Value& result = *got;
  EXPECT_EQ(result.find("status")->as_string(), "ok");
  EXPECT_EQ(result.find("title")->as_string(), "Repository Analysis");
  EXPECT_EQ(result.find("path")->as_string(), ".");
  EXPECT_EQ(result.find("query")->as_string(), "");
  EXPECT_TRUE(result.find("bounded")->as_bool());
  EXPECT_FALSE(result.find("mutated")->as_bool());
  EXPECT_EQ(entry_paths(result),
            (std::vector<std::string>{"README.md", "crlf.txt", "fifo", "link_dir", "link_in", "src"}));
  EXPECT_EQ(kind_of(result, "README.md"), "file");
  EXPECT_EQ(kind_of(result, "src"), "directory");
  EXPECT_EQ(kind_of(result, "link_in"), "other");
  EXPECT_EQ(kind_of(result, "fifo"), "other");
  // A link's size is the link's own: the length of the text it holds.
  EXPECT_EQ(result.find("entries")->as_array()[4].find("bytes")->get_u64(), 9u);
  // output_bytes is the compact length of everything else.
  json::Value without = result;
  const uint64_t output_bytes = *without.find("output_bytes")->get_u64();
  without.as_object().erase("output_bytes");
  EXPECT_EQ(output_bytes, json::write(without).size());
}

TEST_F(ReadTree, ListingASubfolderShowsPathsFromTheRoot) {
  const Result<json::Value> got = read(R"({"path":"src/"})");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->find("path")->as_string(), "src");
  EXPECT_EQ(entry_paths(*got), (std::vector<std::string>{"src/main.c"}));
  // Through a link the folder is its canonical one.
  const Result<json::Value> linked = read(R"({"path":"link_dir"})");
  ASSERT_TRUE(linked.ok()) << linked.error();
  EXPECT_EQ(entry_paths(*linked), (std::vector<std::string>{"src/main.c"}));
}

TEST_F(ReadTree, ReadsAFileScrubbedWithLfLines) {
  const Result<json::Value> got = read(R"({"path":"crlf.txt"})");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->find("kind")->as_string(), "file");
  EXPECT_EQ(got->find("path")->as_string(), "crlf.txt");
  EXPECT_EQ(got->find("content")->as_string(), "a\nb");
  EXPECT_EQ(got->find("bytes")->get_u64(), 6u);
  EXPECT_FALSE(got->find("binary")->as_bool());
  EXPECT_FALSE(got->find("truncated")->as_bool());
  EXPECT_EQ(got->find("digest")->as_string(),
            "blake3:" + test::b3sum({}, "a\r\nb\r\n"));

  const Result<json::Value> through_link = read(R"({"path":"link_in"})");
  ASSERT_TRUE(through_link.ok()) << through_link.error();
  EXPECT_EQ(through_link->find("path")->as_string(), "link_in");
  EXPECT_EQ(through_link->find("content")->as_string(), "hello");
}

TEST_F(ReadTree, ALargeFileIsReadToTheBoundAndItsOutputCut) {
  std::string big;
  for (int i = 0; big.size() < 300'000; ++i) big += "line " + std::to_string(i) + "\n";
  big.resize(300'000);
  test::write_file(fs::path(root_) / "big.txt", big);
  const Result<json::Value> got = read(R"({"path":"big.txt"})");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->find("bytes")->get_u64(), 300'000u);
  EXPECT_TRUE(got->find("truncated")->as_bool());
  EXPECT_TRUE(got->find("bounded")->as_bool());
  EXPECT_FALSE(got->find("mutated")->as_bool());
  EXPECT_FALSE(got->find("binary")->as_bool());
  EXPECT_EQ(got->find("output_bytes")->get_u64(), kMaxToolOutputBytes);
  EXPECT_EQ(got->find("digest")->as_string(),
            "blake3:" + test::b3sum({}, big.substr(0, kMaxReadBytes)));
  const std::string& content = got->find("content")->as_string();
  ASSERT_TRUE(content.ends_with("\n[TRUNCATED]"));
  EXPECT_EQ(content.substr(0, content.size() - 12), big.substr(0, content.size() - 12));
  // The budget is counted in raw bytes; the escaped line ends make the text a little longer.
  EXPECT_LE(content.size(), kMaxToolOutputBytes - 64);
  EXPECT_GT(content.size(), kMaxToolOutputBytes - 400);
}

TEST_F(ReadTree, ABoundThatSplitsACharacterMakesTheReadBinary) {
  std::string text(kMaxReadBytes - 1, 'a');
  text += "\xC3\xA9 and more";
  test::write_file(fs::path(root_) / "cut.txt", text);
  const Result<json::Value> got = read(R"({"path":"cut.txt"})");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_TRUE(got->find("binary")->as_bool());
  EXPECT_EQ(got->find("content")->as_string(), "");
  EXPECT_TRUE(got->find("truncated")->as_bool());
  EXPECT_EQ(got->find("digest")->as_string(), content_digest(text.substr(0, kMaxReadBytes)));
}

TEST_F(ReadTree, RefusalsInTheirOrder) {
  const std::string long_query(513, 'q');
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({})", "missing required argument: path"},
      {R"({"path":"  "})", "missing required argument: path"},
      {R"({"path":7})", "missing required argument: path"},
      // The query is checked before the path is looked at.
      {R"({"path":"../nowhere","query":")" + long_query + "\"}", "query is malformed or oversized"},
      {R"({"path":"../nowhere","query":"a\tb"})", "query is malformed or oversized"},
      {R"({"path":"../nowhere","query":"\u0085"})", "query is malformed or oversized"},
      {R"({"path":"../nowhere"})", "path escapes the repository root"},
      {R"({"path":"link_out"})", "path escapes the repository root"},
      {R"({"path":"link_env"})", "path escapes the repository root"},
      {R"({"path":".git/config"})", "sensitive paths are not readable"},
      {R"({"path":"dangling"})", "path does not exist"},
      {R"({"path":"nope.txt"})", "path does not exist"},
      {R"({"path":"fifo"})", "path is not a readable file or directory"},
  };
  for (const auto& [arguments, refusal] : rows) {
    SCOPED_TRACE(arguments.substr(0, 60));
    const Result<json::Value> got = read(arguments);
    ASSERT_FALSE(got.ok()) << json::write(*got);
    EXPECT_EQ(got.error(), refusal);
  }
  // 512 bytes is within the bound; a non-string query counts as empty.
  EXPECT_TRUE(read(R"({"path":".","query":")" + std::string(512, 'q') + "\"}").ok());
  const Result<json::Value> listed = read(R"({"path":".","query":5})");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->find("query")->as_string(), "");
  EXPECT_EQ(kind_of(*listed, "src"), "directory");
}

TEST_F(ReadTree, SearchStopsAtFiftySortedAndIgnoresCase) {
  const fs::path many = fs::path(root_) / "many";
  for (int i = 79; i >= 0; --i) {
    char name[32];
    std::snprintf(name, sizeof name, "match_%02d.txt", i);
    test::write_file(many / name, "x");
  }
  test::write_file(many / "other.txt", "x");
  const Result<json::Value> got = read(R"({"path":"many","query":"MATCH_"})");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->find("query")->as_string(), "MATCH_");
  EXPECT_EQ(got->find("path")->as_string(), "many");
  const std::vector<std::string> paths = entry_paths(*got);
  ASSERT_EQ(paths.size(), 50u);
  EXPECT_EQ(paths.front(), "many/match_00.txt");
  EXPECT_EQ(paths.back(), "many/match_49.txt");
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
}

TEST_F(ReadTree, SearchReadsFiveLevelsAndSkipsSecretsAndLinksOut) {
  fs::path folder = root_;
  for (int level = 1; level <= 7; ++level) {
    folder /= "level" + std::to_string(level);
    test::write_file(folder / ("needle" + std::to_string(level) + ".txt"), "x");
  }
  test::write_file(fs::path(root_) / ".git/needle.txt", "x");
  test::write_file(fs::path(root_) / "secrets/needle.txt", "x");
  test::write_file(fs::path(root_) / "src/.env.needle", "x");
  test::write_file(fs::path(root_) / "src/needle\xFF.txt", "x");
  fs::create_symlink("../outside/file.txt", fs::path(root_) / "needle_out");
  fs::create_symlink("README.md", fs::path(root_) / "needle_in");
  fs::create_symlink(".env", fs::path(root_) / "needle_env");
  fs::create_symlink("level1", fs::path(root_) / "needle_dir");
  const Result<json::Value> got = read(R"({"path":".","query":"needle"})");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(entry_paths(*got),
            (std::vector<std::string>{
                "level1/level2/level3/level4/level5/needle5.txt",
                "level1/level2/level3/level4/needle4.txt", "level1/level2/level3/needle3.txt",
                "level1/level2/needle2.txt", "level1/needle1.txt", "needle_dir", "needle_in"}))
      << json::write(*got);
  // A link is a "file" in a search, even one to a folder, and is never entered.
  EXPECT_EQ(kind_of(*got, "needle_dir"), "file");
  const Result<json::Value> dirs = read(R"({"path":".","query":"LEVEL6"})");
  ASSERT_TRUE(dirs.ok());
  EXPECT_EQ(kind_of(*dirs, "level1/level2/level3/level4/level5/level6"), "directory");
}

TEST_F(ReadTree, AnUnreadableFolderBelowRefusesTheSearch) {
  const fs::path locked = fs::path(root_) / "src/locked";
  test::write_file(locked / "inside.txt", "x");
  test::write_file(fs::path(root_) / "src/locked.txt", "x");
  ::chmod(locked.c_str(), 0);
  ::chmod((fs::path(root_) / "README.md").c_str(), 0);
  const std::string outcome = run_without_override([this] {
    std::string out;
    const Result<json::Value> search = run_repo_read(root_, read_tool_args(R"({"path":".","query":"x"})"));
    out += search.ok() ? "ok" : search.error();
    out += "|";
    const Result<json::Value> listing = run_repo_read(root_, read_tool_args(R"({"path":"src"})"));
    out += listing.ok() ? kind_of(*listing, "src/locked") : listing.error();
    out += "|";
    const Result<json::Value> list_locked =
        run_repo_read(root_, read_tool_args(R"({"path":"src/locked"})"));
    out += list_locked.ok() ? "ok" : list_locked.error();
    out += "|";
    const Result<json::Value> file = run_repo_read(root_, read_tool_args(R"({"path":"README.md"})"));
    out += file.ok() ? "ok" : file.error();
    return out;
  });
  ::chmod(locked.c_str(), 0755);
  EXPECT_EQ(outcome,
            "directory cannot be read|directory|directory cannot be read|file cannot be read");
}

TEST(RepoRedaction, LinesAsTheRulesSay) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", ""},
      {"\n", ""},
      {"a\n", "a"},
      {"a\r\nb\r\n", "a\nb"},
      {"a\n\nb", "a\n\nb"},
      {"a\rb\n", "a\rb"},
      {"end\r", "end\r"},
      {"before\n-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJB\nabc\n-----END RSA PRIVATE KEY-----\nafter",
       "before\n" + R + "\n" + R + "\n" + R + "\n" + R + "\nafter"},
      {"-----begin x----- body -----END x-----\nnext", R + "\nnext"},
      {"-----END CERTIFICATE-----\nnext", R + "\nnext"},
      {"-----BEGIN A-----\n-----BEGIN B-----\nx\n-----END B-----\ny",
       R + "\n" + R + "\n" + R + "\n" + R + "\ny"},
      {"-----BEGIN A-----\nno end", R + "\n" + R},
      {"db_PASSWORD_file = 1", R},
      {"Authorization: Basic x", R},
      {"the Bearer token", R},
      {"the bearer", "the bearer"},
      {"token=abc", R},
      {"token = abc", "token = abc"},
      {"X-Api-Key: 1", R},
      {"AWS_ACCESS_KEY_ID=1", R},
      {"aws_secret_access_key = 1", R},
      {"client_secret", R},
      {"refresh_token", R},
      {"access_token", R},
      {"myApiKey", R},
      {"api_key", R},
      {"secret_key", R},
      {"key sk-abcdefg", K},
      {"SK-abcdefghij", K},
      {"SK-abcdefghi", "SK-abcdefghi"},
      {"password sk-abcdefghijk", R},
      {"plain text, caf\xC3\xA9", "plain text, caf\xC3\xA9"},
  };
  for (const auto& [input, expected] : rows) {
    EXPECT_EQ(redact_sensitive_content(input), expected) << input;
  }
}

TEST(RepoRedaction, TheLineFormCarriesTheKeyBlock) {
  const std::vector<std::string> lines = {"keep", "-----BEGIN KEY-----", "abc", "-----END KEY-----",
                                          "password=1", "tail"};
  RedactionState state;
  std::vector<std::string> out;
  for (const std::string& line : lines) out.push_back(redact_sensitive_line(line, state));
  EXPECT_EQ(out, (std::vector<std::string>{"keep", R, R, R, R, "tail"}));
  EXPECT_FALSE(state.in_key_block);
  RedactionState open;
  (void)redact_sensitive_line("-----BEGIN KEY-----", open);
  EXPECT_TRUE(open.in_key_block);
  EXPECT_EQ(redact_sensitive_line("harmless", open), R);
}

TEST(RepoReadHelpers, TruncateWithMarker) {
  EXPECT_EQ(truncate_with_marker("abc", 3), "abc");
  EXPECT_EQ(truncate_with_marker("abcd", 3), "abc\n[TRUNCATED]");
  EXPECT_EQ(truncate_with_marker("h\xC3\xA9llo", 2), "h\n[TRUNCATED]");
  EXPECT_EQ(truncate_with_marker("h\xC3\xA9llo", 3), "h\xC3\xA9\n[TRUNCATED]");
  EXPECT_EQ(truncate_with_marker("abc", 0), "\n[TRUNCATED]");
}

TEST(RepoReadHelpers, ContentDigestIsBlake3OfTheBytes) {
  EXPECT_EQ(content_digest(""),
            "blake3:af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(RepoReadHelpers, BoundToolOutput) {
  const json::Value small = bound_tool_output(json::Object{{"a", 1}});
  EXPECT_EQ(json::write(small), R"({"a":1,"output_bytes":7})");
  EXPECT_EQ(bound_tool_output(json::Array{1, 2}), json::Value(json::Array{1, 2}));

  // Just over the bound with a content string: every key kept, the content cut to fit.
  const json::Value cut = bound_tool_output(json::Object{
      {"content", std::string(kMaxToolOutputBytes, 'x')}, {"path", "p"}, {"truncated", false}});
  EXPECT_EQ(cut.find("path")->as_string(), "p");
  EXPECT_TRUE(cut.find("truncated")->as_bool());
  EXPECT_TRUE(cut.find("bounded")->as_bool());
  EXPECT_FALSE(cut.find("mutated")->as_bool());
  EXPECT_EQ(cut.find("output_bytes")->get_u64(), kMaxToolOutputBytes);
  const size_t length = json::write(cut).size();
  EXPECT_LE(length, kMaxToolOutputBytes);
  EXPECT_GE(length, kMaxToolOutputBytes - 64);

  // Without one: a bounded stand-in holding the cut compact text.
  json::Array entries;
  for (int i = 0; i < 3000; ++i) entries.push_back(std::string(60, 'e'));
  const json::Value stand_in = bound_tool_output(json::Object{{"entries", entries}});
  EXPECT_EQ(stand_in.find("schema")->as_string(), "vorn.repo_tool_result/1");
  EXPECT_EQ(stand_in.find("status")->as_string(), "bounded");
  EXPECT_TRUE(stand_in.find("truncated")->as_bool());
  EXPECT_TRUE(stand_in.find("bounded")->as_bool());
  EXPECT_FALSE(stand_in.find("mutated")->as_bool());
  EXPECT_EQ(stand_in.find("output_bytes"), nullptr);
  const std::string& text = stand_in.find("content")->as_string();
  EXPECT_EQ(text.size(), 130'944u + 12);
  EXPECT_TRUE(text.starts_with(R"({"entries":[")"));
}

TEST_F(ReadTree, AHugeListingBecomesTheBoundedStandIn) {
  const fs::path wide = fs::path(root_) / "wide";
  for (int i = 0; i < 700; ++i) {
    test::write_file(wide / (std::to_string(1000 + i) + std::string(200, 'n')), "");
  }
  const Result<json::Value> got = read(R"({"path":"wide"})");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->find("status")->as_string(), "bounded");
  const std::string& text = got->find("content")->as_string();
  EXPECT_TRUE(text.starts_with(R"({"bounded":true,"entries":[{"bytes":0,"kind":"file","path":"wide/1000)"))
      << text.substr(0, 100);
  EXPECT_TRUE(text.ends_with("\n[TRUNCATED]"));
}

}  // namespace
}  // namespace kibo::core
