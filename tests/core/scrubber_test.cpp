// The outgoing-text scrubber: private-key blocks stop a text, credential-shaped tokens and
// home-folder user names are replaced.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/llm_client/scrubber.h"

namespace kibo::core {
namespace {

// Token texts are assembled at run time so that no scanner mistakes this file for secrets.
std::string token(const char* prefix, size_t body_length, char fill = 'a') {
  return std::string(prefix) + std::string(body_length, fill);
}

struct Row {
  const char* name;
  std::string input;
  std::string expected;
  std::vector<std::string> findings;
};

TEST(ScrubberTest, Table) {
  const std::string R = "[redacted-credential]";
  const std::string cred = "secret-like-credential-value";
  const std::string home = "local-home-path";
  const std::vector<Row> rows = {
      {"nothing to find", "plain text, café /Users/", "plain text, café /Users/", {}},
      {"project key replaced once", "k=" + token("sk-proj-", 24) + ";", "k=" + R + ";", {cred}},
      {"two keys apart by a space", token("sk-ant-", 20) + " " + token("xai-", 20), R + " " + R, {cred}},
      {"short OpenAI body stays", token("sk-", 19), token("sk-", 19), {}},
      {"slack token of 10", "t " + token("xoxb-", 10), "t " + R, {cred}},
      {"slack token of 9", "t " + token("xoxp-", 9), "t " + token("xoxp-", 9), {}},
      {"google key needs 30", token("AIza", 29) + " " + token("AIza", 30), token("AIza", 29) + " " + R, {cred}},
      {"aws key id", token("AKIA", 16, 'Z'), R, {cred}},
      {"github tokens", token("ghp_", 20) + "," + token("github_pat_", 20) + "," + token("gho_", 20), R + "," + R + "," + R, {cred}},
      {"digit-form key keeps the full stop", "use LLM_12345678_abcdefgh.", "use " + R + ".", {cred}},
      {"digit-form key ends at a brace", "\"LLM_12345678_abcdefg{h}ij\"", "\"" + R + "}ij\"", {cred}},
      {"digit-form key too short", "LLM_12345678_abcdef", "LLM_12345678_abcdef", {}},
      {"digit-form key needs eight digits", "LLM_1234567_abcdefghijk", "LLM_1234567_abcdefghijk", {}},
      {"home path", "/Users/alice/x", "/Users/[user]/x", {home}},
      {"home path in parentheses", "(/Users/bob)", "(/Users/[user]", {home}},
      {"empty user names stay", "/Users//x and /Users/", "/Users//x and /Users/", {}},
      {"home path ends at white space", "cd /Users/al ice", "cd /Users/[user] ice", {home}},
      {"both kinds", "/Users/eve " + token("sk-", 20), "/Users/[user] " + R, {cred, home}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ScrubResult r = scrub_outgoing_text(row.input);
    EXPECT_EQ(r.text, row.expected);
    EXPECT_EQ(r.findings, row.findings);
    EXPECT_EQ(r.level, row.findings.empty() ? 0 : 1);
    EXPECT_EQ(scrubbed_text(row.input), row.expected);
  }
}

TEST(ScrubberTest, PrivateKeyBlocksTheWholeText) {
  const std::string text = std::string("PRIVATE KEY-----") + " then " + token("sk-", 30) + " and " +
                           "-----BEGIN " + "/Users/x";
  const ScrubResult r = scrub_outgoing_text(text);
  EXPECT_EQ(r.level, 2);
  EXPECT_EQ(r.text, text);
  EXPECT_EQ(r.findings, std::vector<std::string>{"private-key-material"});
}

}  // namespace
}  // namespace kibo::core
