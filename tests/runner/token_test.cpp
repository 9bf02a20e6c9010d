// The serve --http bearer token: its stored record, and create, rotate and revoke answered on
// a real pseudo-terminal, in-process and through the built program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "crypto/hash.h"
#include "program_run.h"
#include "pty_session.h"
#include "runner/mcp/serve_http_token.h"
#include "tests/support/test_context.h"

namespace fs = std::filesystem;

namespace kibo::runner {
namespace {

using kibo::runner::testing::PtySession;
using kibo::runner::testing::mode_of;
using kibo::runner::testing::run_without_terminal;
using kibo::runner::testing::TempDir;

// The context of the token commands (its clock dates the record).
const platform::Context& token_context() {
  // Built on the first call and then shared by every later one in the process, so the returned
  // reference stays valid until the program ends.
  static test::TestContext context("kibo-token");
  return context;
}

// The token as the terminal showed it, or empty.
std::string token_on(const std::string& screen) {
  // The terminal turns each "\n" into "\r\n", so the blank line before the token is matched as
  // "\r\n\r\n", followed by the token's two-space indent.
  const std::string marker = "hash):\r\n\r\n  ";
  const size_t at = screen.find(marker);
  if (at == std::string::npos) return {};
  // A token is the 10-character prefix plus 43 characters, 53 in all. If the screen stops early,
  // substr returns what is there instead of throwing.
  return screen.substr(at + marker.size(), kServeHttpTokenPrefix.size() + 43);
}

// Runs one token action in a child on a pseudo-terminal and answers its question.
struct Answered {
  // What finish() gives for the child: 0 when the action returned a result, 1 when it returned an
  // error.
  int status;
  std::string screen;
};
// The answer must carry its own newline, as in "yes\n", because nothing is added when it is typed.
Answered token_on_terminal(const fs::path& dir, TokenAction action, const std::string& answer) {
  const platform::Context& context = token_context();  // made here, not in the child
  // This body runs in the child, so what it stores in its variables never reaches the test. Only
  // the exit status and what lands on the terminal come back.
  PtySession s([&] {
    std::string printed;
    auto r =
        run_token(context, dir, commands::Token{action}, [&](std::string_view t) { printed += t; });
    // The OUT: and ERR: marks let a test tell the action's result from the question on the same
    // screen. Printed text ends with its own newline, while an error has none and gets one here.
    const std::string text = r.ok() ? "OUT:" + printed : "ERR:" + r.error() + "\n";
    (void)!::write(STDOUT_FILENO, text.data(), text.size());
    return r.ok() ? 0 : 1;
  });
  // The answer is typed only once the question is on the screen.
  s.wait_for("Type yes to apply: ");
  s.type(answer);
  const int status = s.finish();
  return {status, s.screen()};
}

TEST(StoredToken, RecordAndItsReader) {
  TempDir tmp;
  EXPECT_EQ(serve_http_token_path(tmp.path()), tmp.path() / "serve-http-token.json");
  // A directory without a token file is described in a plain sentence that names the next command.
  EXPECT_EQ(describe_serve_http_token(tmp.path()),
            "no serve --http token (create one with `kibo-mcp token create`)");
  // The well-known SHA-256 test vector for "abc", which also fixes the form as 64 lowercase hex
  // digits.
  EXPECT_EQ(token_sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Members are given in the order schema, sha256, id, created_at. The id is the first 8 digits of
  // the hash, so 64 times 'a' gives "aaaaaaaa".
  StoredToken t{"kibo-mcp.serve-http-token/1", std::string(64, 'a'), "aaaaaaaa",
                "2026-01-31T08:15:02Z"};
  // Compares the whole text, which pins the member order, the two-space indent and the absence of
  // a final newline.
  EXPECT_EQ(serialize_stored_token(t),
            "{\n  \"schema\": \"kibo-mcp.serve-http-token/1\",\n  \"sha256\": \"" +
                std::string(64, 'a') +
                "\",\n  \"id\": \"aaaaaaaa\",\n  \"created_at\": \"2026-01-31T08:15:02Z\"\n}");
  test::write_file(serve_http_token_path(tmp.path()), serialize_stored_token(t));
  // The description names the token by id and date and leaves the full hash out.
  EXPECT_EQ(describe_serve_http_token(tmp.path()),
            "serve --http token aaaaaaaa (created 2026-01-31T08:15:02Z)");

  // Both `id` and `created_at` are missing here, and the message names only `id`, the earlier of
  // the two.
  test::write_file(serve_http_token_path(tmp.path()), R"({"schema":"x","sha256":"y"})");
  const std::string unreadable = serve_http_token_path(tmp.path()).string() +
                                 " is unreadable (missing field `id`); run `kibo-mcp token rotate`";
  EXPECT_EQ(describe_serve_http_token(tmp.path()), unreadable);
  // Every action stops at a file it cannot read.
  auto r = run_token(token_context(), tmp.path(), commands::Token{token_actions::Revoke{}},
                     [](std::string_view) {});
  // Must stop here on success, since the next line reads the error. Revoke returns the very text
  // that describe gives.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), unreadable);
}

// Exactly the four members make a token file; any other member makes it unreadable.
TEST(StoredToken, OnlyTheFourMembersMakeAReadableFile) {
  TempDir tmp;
  const fs::path path = serve_http_token_path(tmp.path());
  // Kept without braces so that a case can put another member before or after the four.
  const std::string four = R"("schema":"any text","sha256":")" + std::string(64, 'b') +
                           R"(","id":"bbbbbbbb","created_at":"2026-01-31T08:15:02Z")";
  const std::string expected_members = "expected one of `schema`, `sha256`, `id`, `created_at`";
  struct Case {
    std::string name;
    std::string text;
    // Holds only the part in parentheses; the path and the advice around it are the same for each
    // failing case.
    std::string detail;  // empty: the file loads
  };
  // An unknown member is reported ahead of a missing one: the case with `nope` also lacks `id` and
  // `created_at`, yet the message names `nope`. A null value does not excuse an unknown member
  // either.
  const std::vector<Case> cases = {
      {"the four", "{" + four + "}", ""},
      {"a fifth member", "{" + four + R"(,"note":"x"})",
       "unknown field `note`, " + expected_members},
      {"a fifth member first", R"({"extra":null,)" + four + "}",
       "unknown field `extra`, " + expected_members},
      {"a fifth member with a missing one", R"({"schema":"s","sha256":"t","nope":1})",
       "unknown field `nope`, " + expected_members},
      {"an empty object", "{}", "missing field `schema`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(path, c.text);
    auto loaded = load_serve_http_token(tmp.path());
    if (c.detail.empty()) {
      // The result has two layers: it can be ok and still hold no token. Both are checked before
      // the record is read.
      ASSERT_TRUE(loaded.ok()) << loaded.error();
      ASSERT_TRUE(loaded->has_value());
      // The loader accepts whatever text the schema member holds; it does not compare it with the
      // current schema name.
      EXPECT_EQ((*loaded)->schema, "any text");
      continue;
    }
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), path.string() + " is unreadable (" + c.detail +
                                  "); run `kibo-mcp token rotate`");
    // describe passes the load error on unchanged as its own text.
    EXPECT_EQ(describe_serve_http_token(tmp.path()), loaded.error());
  }
}

TEST(StoredToken, FreshTokensHaveThePrefixAndThirtyTwoRandomBytes) {
  auto a = make_serve_http_token();
  auto b = make_serve_http_token();
  ASSERT_TRUE(a.ok() && b.ok());
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding (42
  // would hold only 252). The other 10 are the prefix.
  EXPECT_EQ(a->size(), 10u + 43u);
  EXPECT_EQ(a->rfind("kibo_http_", 0), 0u);
  // The search starts at 10, just past the prefix. The set is the URL-safe base64 alphabet, so
  // "+", "/" and the padding "=" would fail.
  EXPECT_EQ(
      a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 10),
      std::string::npos);
  // Two draws of 32 random bytes do not repeat in practice, so equal tokens would mean the random
  // part is not random.
  EXPECT_NE(*a, *b);
}

TEST(TokenOnTerminal, CreateShowsTheTokenOnceAndKeepsOnlyItsHash) {
  TempDir tmp;
  // Nothing creates this directory beforehand, so create has to make it as well as the file.
  const fs::path dir = tmp.path() / "config";
  Answered created = token_on_terminal(dir, token_actions::Create{}, "yes\n");
  ASSERT_EQ(created.status, 0) << created.screen;
  const std::string token = token_on(created.screen);
  // Stops when no token was found on the screen, because substr(10) further down throws on an
  // empty string.
  ASSERT_EQ(token.rfind("kibo_http_", 0), 0u) << created.screen;
  EXPECT_NE(created.screen.find("Send it as: Authorization: Bearer <token>\r\n\r\n"),
            std::string::npos);

  auto stored = load_serve_http_token(dir);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  // The hash covers the whole token, prefix included. It is computed straight from the crypto
  // functions here, so token_sha256_hex is not checking itself.
  EXPECT_EQ((*stored)->sha256, crypto::digest_hex(crypto::sha256(token)));
  EXPECT_EQ((*stored)->id, (*stored)->sha256.substr(0, 8));
  // The length of a UTC time to the second, such as 2026-01-31T08:15:02Z.
  EXPECT_EQ((*stored)->created_at.size(), 20u);
  EXPECT_NE(created.screen.find("OUT:serve --http token " + (*stored)->id + " saved.\r\n"),
            std::string::npos);
  const std::string file = test::read_file(serve_http_token_path(dir));
  EXPECT_EQ(file.find(token), std::string::npos);
  // Searched again without the prefix, so a file holding just the random part would be caught too.
  EXPECT_EQ(file.find(token.substr(10)), std::string::npos);
  // Read and write for the owner, nothing for group or others.
  EXPECT_EQ(mode_of(serve_http_token_path(dir)), 0600u);

  // A second create is refused before anything is asked; the file stays.
  std::string printed;
  // Runs in the test process without a pseudo-terminal, which works because the refusal comes
  // ahead of the question.
  auto again = run_token(token_context(), dir, commands::Token{token_actions::Create{}},
                         [&](std::string_view t) { printed += t; });
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "A serve --http token (" + (*stored)->id +
                               ") already exists; use `kibo-mcp token rotate` to replace it.");
  EXPECT_EQ(test::read_file(serve_http_token_path(dir)), file);

  // Declined rotate and revoke change nothing.
  for (TokenAction action :
       {TokenAction{token_actions::Rotate{}}, TokenAction{token_actions::Revoke{}}}) {
    // Declining is a normal outcome: the action returns a result and the status is 0, not 1.
    Answered declined = token_on_terminal(dir, action, "no\n");
    EXPECT_EQ(declined.status, 0);
    EXPECT_NE(declined.screen.find("OUT:Nothing changed.\r\n"), std::string::npos)
        << declined.screen;
    EXPECT_EQ(test::read_file(serve_http_token_path(dir)), file);
  }
  // Declined once more, this time to check the question's wording: it names the id of the token
  // that would be replaced.
  Answered asked = token_on_terminal(dir, token_actions::Rotate{}, "no\n");
  EXPECT_NE(asked.screen.find("Replace serve --http token " + (*stored)->id +
                              "? Clients using it will be refused. Type yes to apply: "),
            std::string::npos);

  // The answer is accepted in capitals as well.
  Answered rotated = token_on_terminal(dir, token_actions::Rotate{}, "YES\n");
  ASSERT_EQ(rotated.status, 0) << rotated.screen;
  const std::string second = token_on(rotated.screen);
  EXPECT_NE(second, token);
  // This also covers a token missing from the screen: token_on would return an empty string, which
  // differs from the first token but does not hash to the stored value.
  EXPECT_EQ((*load_serve_http_token(dir))->sha256, token_sha256_hex(second));

  Answered revoked = token_on_terminal(dir, token_actions::Revoke{}, "yes\n");
  ASSERT_EQ(revoked.status, 0);
  EXPECT_NE(revoked.screen.find("OUT:serve --http token revoked; serve --http refuses every "
                                "request until you create one.\r\n"),
            std::string::npos);
  // Revoking deletes the file rather than marking the record, so a rotate afterwards finds nothing
  // to replace and is refused.
  EXPECT_FALSE(fs::exists(serve_http_token_path(dir)));
  auto none = run_token(token_context(), dir, commands::Token{token_actions::Rotate{}},
                        [](std::string_view) {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(),
            "There is no serve --http token; create one with `kibo-mcp token create`.");
}

TEST(TokenProgram, WithoutATerminalNothingIsWritten) {
  TempDir home;
  auto described = run_without_terminal({"token"}, home.path());
  EXPECT_EQ(described.status, 0);
  EXPECT_EQ(described.out, "no serve --http token (create one with `kibo-mcp token create`)\n");
  // A "yes" supplied without a terminal does not count as confirmation: the command fails with
  // status 1.
  auto created = run_without_terminal({"token", "create"}, home.path(), "yes\n");
  EXPECT_EQ(created.status, 1);
  EXPECT_EQ(created.err,
            "error: This needs your confirmation: run it yourself in a Terminal window.\n");
  EXPECT_FALSE(fs::exists(home.path() / "config" / "serve-http-token.json"));
}

TEST(TokenProgram, CreateOnTheTerminal) {
  TempDir home;
  PtySession s(PtySession::program({"token", "create"}, home.path()));
  ASSERT_TRUE(s.wait_for(" Type yes to apply: ")) << s.screen();
  // wait_for matched only the end of the question; this checks its full wording.
  EXPECT_NE(
      s.screen().find("Create a bearer token for `kibo-mcp serve --http`? Type yes to apply: "),
      std::string::npos);
  s.type("yes\n");
  EXPECT_EQ(s.finish(), 0) << s.screen();
  const std::string token = token_on(s.screen());
  // The program keeps its token under "config" in the home directory it is given.
  auto stored = load_serve_http_token(home.path() / "config");
  ASSERT_TRUE(stored.ok() && stored->has_value()) << s.screen();
  EXPECT_EQ((*stored)->sha256, token_sha256_hex(token));
  // There is no OUT: mark here, since that comes from token_on_terminal and this is the built
  // program itself.
  EXPECT_NE(s.screen().find("serve --http token " + (*stored)->id + " saved.\r\n"),
            std::string::npos);
}

// The unreadable file's message sends the owner to `token rotate`: it, and `create`, replace
// the file at the terminal after a yes, keeping the old one aside; a no changes nothing.
TEST(TokenProgram, RotateAndCreateReplaceAnUnreadableFileAfterAYes) {
  for (const char* action : {"rotate", "create"}) {
    for (const bool agree : {true, false}) {
      SCOPED_TRACE(std::string(action) + (agree ? " yes" : " no"));
      TempDir home;
      const fs::path dir = home.path() / "config";
      const std::string broken = R"({"schema":"x","sha256":"y"})";
      test::write_file(serve_http_token_path(dir), broken);

      PtySession s(PtySession::program({"token", action}, home.path()));
      ASSERT_TRUE(s.wait_for(" Type yes to apply: ")) << s.screen();
      EXPECT_NE(s.screen().find("The serve --http token file " +
                                serve_http_token_path(dir).string() +
                                " is unreadable (missing field `id`). Keep it aside and create a "
                                "new token? Clients using the old one will be refused."),
                std::string::npos)
          << s.screen();
      s.type(agree ? "yes\n" : "no\n");
      EXPECT_EQ(s.finish(), 0) << s.screen();

      std::vector<fs::path> aside;
      for (const auto& entry : fs::directory_iterator(dir)) {
        // Matched by its start only, as the test does not fix what follows "corrupt-".
        if (entry.path().filename().string().starts_with("serve-http-token.json.corrupt-")) {
          aside.push_back(entry.path());
        }
      }
      // After a no, the unreadable file must be byte for byte in place and no copy set aside.
      if (!agree) {
        EXPECT_NE(s.screen().find("Nothing changed."), std::string::npos);
        EXPECT_EQ(test::read_file(serve_http_token_path(dir)), broken);
        EXPECT_TRUE(aside.empty());
        continue;
      }
      auto stored = load_serve_http_token(dir);
      ASSERT_TRUE(stored.ok() && stored->has_value()) << s.screen();
      EXPECT_EQ((*stored)->sha256, token_sha256_hex(token_on(s.screen())));
      EXPECT_EQ(mode_of(serve_http_token_path(dir)), 0600u);
      // Exactly one copy must exist before aside[0] is read.
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(test::read_file(aside[0]), broken);
      EXPECT_NE(s.screen().find("serve --http token " + (*stored)->id + " saved."),
                std::string::npos);
    }
  }
}

// Two `token create` at two terminals, both waiting at the question: the first yes saves its
// token, the second is refused and shows no token; the file holds the first one's hash.
TEST(TokenProgram, TwoCreatesAtOnceSaveOneToken) {
  TempDir home;
  const fs::path dir = home.path() / "config";
  PtySession first(PtySession::program({"token", "create"}, home.path()));
  PtySession second(PtySession::program({"token", "create"}, home.path()));
  // Both questions must be on screen before either is answered. Each process has then already
  // found no token, so the second can be refused only by looking again after its yes.
  ASSERT_TRUE(first.wait_for(" Type yes to apply: ")) << first.screen();
  ASSERT_TRUE(second.wait_for(" Type yes to apply: ")) << second.screen();
  first.type("yes\n");
  EXPECT_EQ(first.finish(), 0) << first.screen();
  second.type("yes\n");
  EXPECT_EQ(second.finish(), 1) << second.screen();

  const std::string token = token_on(first.screen());
  auto stored = load_serve_http_token(dir);
  ASSERT_TRUE(stored.ok() && stored->has_value()) << first.screen();
  EXPECT_EQ((*stored)->sha256, token_sha256_hex(token));
  // The token is shown only by a create that saved it; the refused one leaves no marker, so
  // token_on returns an empty string.
  EXPECT_EQ(token_on(second.screen()), "") << second.screen();
  EXPECT_NE(second.screen().find("error: A serve --http token (" + (*stored)->id +
                                 ") already exists; use `kibo-mcp token rotate` to replace it."),
            std::string::npos)
      << second.screen();
  EXPECT_EQ(second.screen().find("saved."), std::string::npos) << second.screen();
}

// Rotate and revoke change only the token the owner was asked about: one replaced (or removed)
// while the question waited is left as it is now.
TEST(TokenProgram, ATokenChangedWhileAskedIsLeftAlone) {
  // Builds a loadable record whose id and hash agree, as in a real one. The token text need not
  // have a real token's length, because only its hash is stored.
  const auto record = [](const std::string& token) {
    StoredToken t;
    t.schema = std::string(kServeHttpTokenSchema);
    t.sha256 = token_sha256_hex(token);
    t.id = t.sha256.substr(0, 8);
    t.created_at = "2026-12-16T10:00:00Z";
    return serialize_stored_token(t);
  };
  struct Case {
    const char* action;
    std::optional<std::string> meanwhile;  // none: the file is deleted
  };
  // A rotate must neither overwrite a newer token nor create one where the file has gone, and a
  // revoke must not delete a token its question did not name.
  const std::vector<Case> cases = {
      {"rotate", record("kibo_http_the-token-another-terminal-made")},
      {"rotate", std::nullopt},
      {"revoke", record("kibo_http_the-token-another-terminal-made")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + (c.meanwhile ? " replaced" : " removed"));
    TempDir home;
    const fs::path path = serve_http_token_path(home.path() / "config");
    test::write_file(path, record("kibo_http_the-token-the-owner-was-asked-about"));
    PtySession s(PtySession::program({"token", c.action}, home.path()));
    ASSERT_TRUE(s.wait_for(" Type yes to apply: ")) << s.screen();
    // The change has to fall between the question and the answer; made earlier, the question would
    // already be about the new state.
    if (c.meanwhile) {
      test::write_file(path, *c.meanwhile);
    } else {
      fs::remove(path);
    }
    s.type("yes\n");
    // Unlike a no, which ends with 0, a yes that could not be carried out ends with 1.
    EXPECT_EQ(s.finish(), 1) << s.screen();
    EXPECT_NE(s.screen().find("error: The serve --http token changed while you were asked; "
                              "nothing changed. See it with `kibo-mcp token` and try again."),
              std::string::npos)
        << s.screen();
    EXPECT_EQ(token_on(s.screen()), "") << s.screen();
    if (c.meanwhile) {
      EXPECT_EQ(test::read_file(path), *c.meanwhile);
    } else {
      EXPECT_FALSE(fs::exists(path));
    }
  }
}

// A token file kept elsewhere through a link: after a yes the unreadable content is kept
// aside beside the file the link names, and the link stays, naming the new token's file.
TEST(TokenProgram, AnUnreadableLinkedTokenFileKeepsItsLink) {
  TempDir home;
  const fs::path dir = home.path() / "config";
  const fs::path elsewhere = home.path() / "elsewhere";
  const std::string broken = R"({"schema":"x","sha256":"y"})";
  test::write_file(elsewhere / "token.json", broken);
  fs::create_directories(dir);
  // The directory has to exist before the link can be made in it.
  fs::create_symlink(elsewhere / "token.json", serve_http_token_path(dir));

  PtySession s(PtySession::program({"token", "rotate"}, home.path()));
  ASSERT_TRUE(s.wait_for(" Type yes to apply: ")) << s.screen();
  s.type("yes\n");
  ASSERT_EQ(s.finish(), 0) << s.screen();

  // Must hold before the next line, since read_symlink throws on a path that is not a link.
  ASSERT_TRUE(fs::is_symlink(serve_http_token_path(dir)));
  EXPECT_EQ(fs::read_symlink(serve_http_token_path(dir)), elsewhere / "token.json");
  // Loading goes through the link, so this reads the new record from "elsewhere".
  auto stored = load_serve_http_token(dir);
  ASSERT_TRUE(stored.ok() && stored->has_value()) << s.screen();
  EXPECT_EQ((*stored)->sha256, token_sha256_hex(token_on(s.screen())));
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(elsewhere)) {
    // The copy takes its name from the link's target, token.json, and is looked for in the
    // target's directory rather than in "config".
    if (entry.path().filename().string().starts_with("token.json.corrupt-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(test::read_file(aside[0]), broken);
  EXPECT_NE(s.screen().find("Kept the unreadable token file as " + aside[0].string()),
            std::string::npos)
      << s.screen();
}

}  // namespace
}  // namespace kibo::runner
