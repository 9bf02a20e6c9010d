// The update check and the `update` command against a loopback HTTPS site (Python's
// http.server with a throw-away CA) and fake pkgutil, spctl and open.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <tuple>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "crypto/hash.h"
#include "program_run.h"
#include "pty_session.h"
#include "runner/health/mac_update.h"
#include "runner/health/update_command.h"
#include "tests/support/fake_provider.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/script_peer.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::run_program;
using testing::TempDir;

// The accepted signer's team, passed to the two output checks directly and to install_update
// through answering(). The tool outputs and the refusal texts below spell the same ten characters
// out, so a change here must be made in those strings too.
constexpr std::string_view kTeam = "Q7M2TX4V8L";
// Relative to the site's root on disk and to its origin in a request, so one constant serves for
// publishing the manifest and for the address that the check fetches.
const std::string kManifestFile = "apps/vorn-p0/kibo-mcp.json";

std::string sha_of(std::string_view bytes) { return crypto::digest_hex(crypto::sha256(bytes)); }

// The maker's site on 127.0.0.1 over TLS, serving the files of `root()`.
class MakerSite {
 public:
  MakerSite() {
    const std::string made = test::make_test_certificates(tls_.path(), "127.0.0.1", "IP:127.0.0.1");
    EXPECT_EQ(made, "");
    site_.emplace("python3", std::vector<std::string>{
                                 std::string(KIBO_SOURCE_DIR) + "/tests/runner/update_site.py",
                                 root_.path().string(), (tls_.path() / "host.crt").string(),
                                 (tls_.path() / "host.key").string()});
    // EXPECT lets the constructor run on with port 0, so when the site fails to start, the later
    // failures in that test are a consequence of this one.
    EXPECT_NE(site_->port(), 0) << "the site did not come up";
    port_ = std::to_string(site_->port());
  }

  std::string origin() const { return "https://127.0.0.1:" + port_; }
  std::string ca_file() const { return (tls_.path() / "root.crt").string(); }
  const fs::path& root() const { return root_.path(); }

  // Removes a status left by answer(), so a path that was made to fail can serve a body again.
  // ManifestTable and EarlyStops reuse the same site across cases and rely on this.
  void serve(const std::string& path, std::string_view body) {
    fs::create_directories((root() / path).parent_path());
    fs::remove(root() / (path + ".status"));
    test::write_file(root() / path, std::string(body));
  }
  // Leaves a body stored earlier in place; the status file decides the answer until serve()
  // removes it. An empty location writes no location file.
  void answer(const std::string& path, int status, const std::string& location = "") {
    fs::create_directories((root() / path).parent_path());
    test::write_file(root() / (path + ".status"), std::to_string(status));
    if (!location.empty()) test::write_file(root() / (path + ".location"), location);
  }

 private:
  // Members are destroyed in reverse order, so site_ goes before the two folders whose paths were
  // handed to its process.
  TempDir tls_{"kibo-update-tls"};
  TempDir root_{"kibo-update-site"};
  std::optional<test::ScriptPeer> site_;
  std::string port_;
};

std::string manifest_json(const std::string& version, const std::string& build,
                          const std::string& url, const std::string& sha) {
  // Nothing is quoted or escaped here. The build goes in bare, so "180" gives a number and
  // "\"180\"" gives a JSON string, and text such as a backslash must arrive already escaped for
  // JSON.
  return "{\"version\":\"" + version + "\",\"build\":" + build + ",\"url\":\"" + url +
         "\",\"sha256\":\"" + sha + "\"}";
}

// A context whose requests go out for real, trusting the site's CA.
struct UpdateRun {
  test::TestContext context{"kibo-update"};
  UpdateSource source;
  explicit UpdateRun(const MakerSite& site) {
    test::send_for_real(context);
    context.set_env("KIBO_MCP_TEST_CA_FILE", site.ca_file());
    source.origin = site.origin();
    // Version and build are fixed here so that the expected texts do not depend on the program's
    // own version. Build 179 makes a published 180 newer and a published 179 current.
    source.current_version = "0.4.1";
    source.current_build = "179";
  }
  fs::path config() const { return context.config_dir(); }
};

// What Python's json reads back from update-check.json: keys in order, newer, error, latest.
std::string python_view(const fs::path& file) {
  process::Command c;
  c.program = "python3";
  // Python dicts keep insertion order, so list(d) gives the keys in the order in which they stand
  // in the file. Indexing d['error'] and d['latest'] also makes the script fail if either key is
  // left out.
  c.args = {"-c",
            "import json,sys\n"
            "d=json.load(open(sys.argv[1]))\n"
            "print(json.dumps([list(d), d['newer'], d['error'], d['latest']]))",
            file.string()};
  auto ran = test::process_runner().run(c);
  // The failure comes back as text that cannot match the expected "[[" prefix, so the caller's own
  // check fails and prints it.
  if (!ran || !ran->status.success()) return "python failed";
  return ran->out.bytes;
}

TEST(UpdateCheck, ManifestTable) {
  MakerSite site;
  UpdateRun run(site);
  const std::string sha(64, 'a');
  const std::string pkg = site.origin() + "/apps/vorn-p0/Quillmar-0.5.0.pkg";
  const std::string address = site.origin() + "/apps/vorn-p0/kibo-mcp.json";
  // The refusal repeats the manifest's URL after JSON decoding. In the backslash row, the four
  // backslashes of the C++ literal are two in the JSON and one in the decoded URL, and so one in
  // the expected text.
  const std::string refused_url =
      "update manifest refused: the package must be an " + site.origin() + "/….pkg URL, not ";
  struct Row {
    std::string name;
    std::string body;         // served as the manifest unless `status` is set
    int status = 0;
    std::string error;        // exact, or a prefix when it ends with "*"
    bool accepted = false;
    bool newer = false;
  };
  // Acceptance and newness are separate. The "same build" row has version 9.9.9 but build 179,
  // equal to the running build, so it is accepted and not newer: the build decides, not the
  // version. The version limit is tested on both sides, with 32 bytes accepted and 33 refused. The
  // "fifth key" row drops the closing brace of a good manifest with substr and appends another
  // member, so that nothing but the extra key is wrong.
  const std::vector<Row> rows = {
      {"accepted and newer", manifest_json("0.5.0", "180", pkg, sha), 0, "", true, true},
      {"same build", manifest_json("9.9.9", "179", pkg, sha), 0, "", true, false},
      {"version of 32 bytes", manifest_json(std::string(32, 'v'), "180", pkg, sha), 0, "", true,
       true},
      {"origin and slash alone", manifest_json("1", "180", site.origin() + "/", sha), 0,
       refused_url + site.origin() + "/"},
      {"capital PKG", manifest_json("1", "180", site.origin() + "/a.PKG", sha), 0,
       refused_url + site.origin() + "/a.PKG"},
      {"dot dot", manifest_json("1", "180", site.origin() + "/../a.pkg", sha), 0,
       refused_url + site.origin() + "/../a.pkg"},
      {"blank", manifest_json("1", "180", site.origin() + "/a b.pkg", sha), 0,
       refused_url + site.origin() + "/a b.pkg"},
      {"hash", manifest_json("1", "180", site.origin() + "/a#.pkg", sha), 0,
       refused_url + site.origin() + "/a#.pkg"},
      {"question", manifest_json("1", "180", site.origin() + "/a?.pkg", sha), 0,
       refused_url + site.origin() + "/a?.pkg"},
      {"at", manifest_json("1", "180", site.origin() + "/a@.pkg", sha), 0,
       refused_url + site.origin() + "/a@.pkg"},
      {"backslash", manifest_json("1", "180", site.origin() + "/a\\\\.pkg", sha), 0,
       refused_url + site.origin() + "/a\\.pkg"},
      {"other site", manifest_json("1", "180", "https://elsewhere.example/a.pkg", sha), 0,
       refused_url + "https://elsewhere.example/a.pkg"},
      {"upper-case digit", manifest_json("1", "180", pkg, "A" + sha.substr(1)), 0,
       "update manifest refused: sha256 must be 64 lowercase hex digits"},
      {"63 digits", manifest_json("1", "180", pkg, sha.substr(1)), 0,
       "update manifest refused: sha256 must be 64 lowercase hex digits"},
      {"65 digits", manifest_json("1", "180", pkg, sha + "a"), 0,
       "update manifest refused: sha256 must be 64 lowercase hex digits"},
      {"version of 33 bytes", manifest_json(std::string(33, 'v'), "180", pkg, sha), 0,
       "update manifest refused: bad version"},
      {"empty version", manifest_json("", "180", pkg, sha), 0,
       "update manifest refused: bad version"},
      {"build as text", manifest_json("1", "\"180\"", pkg, sha), 0,
       "update manifest refused: invalid type: string \"180\", expected u64*"},
      {"fifth key",
       manifest_json("1", "180", pkg, sha).substr(0, manifest_json("1", "180", pkg, sha).size() - 1) +
           ",\"notes\":\"x\"}",
       0, "update manifest refused: unknown field `notes`*"},
      {"repeated key", "{\"version\":\"1\",\"version\":\"2\",\"build\":180,\"url\":\"" + pkg +
                           "\",\"sha256\":\"" + sha + "\"}",
       0, "update manifest refused: duplicate field `version`*"},
      {"trailing text", manifest_json("1", "180", pkg, sha) + " x", 0,
       "update manifest refused: *"},
      {"status 500", "", 500, "could not reach " + address + ": HTTP status 500"},
      {"a redirect", "", 302, "could not reach " + address + ": HTTP status 302"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.status != 0) {
      // The redirect points at an address on the same site, and the row still expects "HTTP status
      // 302", so the manifest request must not follow even a redirect that stays on the origin.
      site.answer(kManifestFile, row.status, row.status == 302 ? pkg : "");
    } else {
      site.serve(kManifestFile, row.body);
    }
    // The call both returns the check and stores it in the configuration folder, replacing the
    // previous row's file. The assertions below compare the two.
    const Check check = check_for_update(run.context, run.config(), run.source);
    if (row.error.empty()) {
      // GoogleTest evaluates the streamed part when the expectation fails, which here means that
      // error holds a value, so the dereference is valid.
      EXPECT_FALSE(check.error.has_value()) << *check.error;
    } else if (row.error.ends_with('*')) {
      // ASSERT leaves the whole test, not just this row, which keeps the dereference below from
      // reaching an empty optional.
      ASSERT_TRUE(check.error.has_value());
      EXPECT_TRUE(check.error->starts_with(row.error.substr(0, row.error.size() - 1)))
          << *check.error;
    } else {
      EXPECT_EQ(check.error, row.error);
    }
    EXPECT_EQ(check.latest.has_value(), row.accepted);
    EXPECT_EQ(check.newer, row.newer);
    EXPECT_EQ(check.current_version, "0.4.1");
    EXPECT_EQ(check.current_build, "179");
    EXPECT_TRUE(check.checked_at.ends_with("Z")) << check.checked_at;
    // A UTC time in whole seconds, such as 2026-12-16T10:00:00Z, has 10 characters of date, the T,
    // 8 of time and the Z, which makes 20. Fractions or a numeric offset would change the length.
    EXPECT_EQ(check.checked_at.size(), 20u) << check.checked_at;
    // The file holds this very check, read back by an independent reader in member order.
    EXPECT_EQ(read_update_check(run.config()), check);
    const std::string view = python_view(update_check_path(run.config()));
    // All six keys are expected in refused rows too, so an absent latest or error must be written
    // as a null member rather than left out.
    EXPECT_TRUE(view.starts_with("[[\"checked_at\", \"current_version\", \"current_build\", "
                                 "\"latest\", \"newer\", \"error\"], " +
                                 std::string(row.newer ? "true" : "false")))
        << view;
  }

  // A document of 70,000 bytes is cut at 65,536 and then fails to parse.
  site.serve(kManifestFile, "{\"version\":\"" + std::string(69'900, 'v') +
                                "\",\"build\":180,\"url\":\"" + pkg + "\",\"sha256\":\"" + sha +
                                "\"}");
  // The 69,900 v's begin near the start of the document, so the cut at 65,536 falls inside the
  // version string. The parser meets the end of its input there, before the version's length could
  // be judged, hence a parse error and not "bad version".
  Check cut = check_for_update(run.context, run.config(), run.source);
  ASSERT_TRUE(cut.error.has_value());
  EXPECT_TRUE(cut.error->starts_with("update manifest refused: EOF while parsing")) << *cut.error;

  // A closed port.
  UpdateSource closed = run.source;
  // Port 1 is expected to have no listener, so the connection fails before any HTTP status exists.
  // The cause after the address is the transport's own wording, so the assertion stops at the
  // prefix.
  closed.origin = "https://127.0.0.1:1";
  Check unreachable = check_for_update(run.context, run.config(), closed);
  ASSERT_TRUE(unreachable.error.has_value());
  EXPECT_TRUE(unreachable.error->starts_with("could not reach https://127.0.0.1:1/apps/vorn-p0/"
                                             "kibo-mcp.json: "))
      << *unreachable.error;
  EXPECT_EQ(update_status_line(unreachable),
            "update check failed (" + unreachable.checked_at + "): " + *unreachable.error);
}

TEST(UpdateCheck, StatusLines) {
  // Has neither latest nor error; each variant below copies it and changes just what its status
  // line depends on.
  Check base;
  base.checked_at = "2026-12-16T10:00:00Z";
  base.current_version = "0.4.1";
  base.current_build = "179";
  Manifest m{"0.5.0", 180, "https://zentrak.net/a.pkg", std::string(64, 'a')};

  Check failed = base;
  failed.error = "could not reach x: y";
  Check none = base;
  Check newer = base;
  newer.latest = m;
  newer.newer = true;
  Check same = base;
  // This check holds build 180 against a current build of 179 but leaves newer false, and its
  // expected line is "up to date". The status line must therefore follow the stored flag and not
  // compare the builds again.
  same.latest = m;
  // Copies the check that reads as up to date, so the current build "dev" alone must turn the line
  // into the development one.
  Check dev = same;
  dev.current_build = "dev";
  const std::vector<std::pair<Check, std::string>> cases = {
      {failed, "update check failed (2026-12-16T10:00:00Z): could not reach x: y"},
      {none, "up to date (checked 2026-12-16T10:00:00Z)"},
      {newer, "update available: Quillmar Tallox for Mac 0.5.0 (build 180); run `kibo-mcp update`"},
      {same, "up to date (checked 2026-12-16T10:00:00Z)"},
      {dev, "development build; the latest release is 0.5.0 (build 180)"},
  };
  for (const auto& [check, line] : cases) EXPECT_EQ(update_status_line(check), line);
}

TEST(UpdateCheck, StoredCheckReading) {
  // The URL here belongs to no configured site. parse_check gets the text alone and has no origin
  // to hold it against, unlike the check of a freshly fetched manifest.
  const std::string good_latest =
      "{\"version\":\"1\",\"build\":2,\"url\":\"https://a/b.pkg\",\"sha256\":\"" +
      std::string(64, 'a') + "\"}";
  const std::string head =
      "{\"checked_at\":\"2026-12-16T10:00:00Z\",\"current_version\":\"0.4.1\","
      "\"current_build\":\"179\",";
  // The two levels differ in strictness: an unknown key beside newer is tolerated, while one
  // inside latest makes the whole file unreadable. A null error counts the same as an absent one,
  // but a number there, or a text for newer, is refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {head + "\"newer\":false}", true},  // latest and error absent
      {head + "\"latest\":" + good_latest + ",\"newer\":true,\"error\":null,\"extra\":[1]}", true},
      {head + "\"latest\":" + good_latest.substr(0, good_latest.size() - 1) +
           ",\"more\":1},\"newer\":true}",
       false},
      {head + "\"newer\":\"yes\"}", false},
      {head + "\"error\":5,\"newer\":false}", false},
      {"{\"checked_at\":\"x\"}", false},
      {"not json", false},
      {head + "\"newer\":false} trailing", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(parse_check(text).has_value(), ok) << text;
  TempDir dir;
  // A folder without a stored check gives an empty optional and not an error.
  EXPECT_FALSE(read_update_check(dir.path()).has_value());
}

// ---------------------------------------------------------------- install

const std::string kPkgutilGood =
    "Package \"Quillmar.pkg\":\n"
    "   Status: signed by a developer certificate issued by Apple for distribution\n"
    "   Notarization: trusted by the Apple notary service\n"
    "   Certificate Chain:\n"
    "    1. Developer ID Installer: Zentrak Ltd (Q7M2TX4V8L)\n"
    "       Expires: 2031-01-01 00:00:00 +0000\n"
    "    2. Developer ID Certification Authority\n";

TEST(UpdateInstall, PkgutilAndSpctlRules) {
  // Takes the text by value, so the shared good output stays intact. If the line is not found, the
  // text comes back whole, and the row then fails because good output gives no refusal reason.
  const auto without = [](std::string text, const std::string& line) {
    const size_t at = text.find(line);
    return at == std::string::npos ? text : text.erase(at, line.size());
  };
  const std::string not_ours =
      "the package is not signed by Vorn's Developer ID Installer (Q7M2TX4V8L)";
  // Each failing row breaks one condition of an output that otherwise passes, so the expected
  // reason shows which rule refused it. In "exit 1" the output is perfect and the exit status
  // alone must refuse. An empty reason means that the package passes.
  const std::vector<std::tuple<std::string, bool, std::string, std::optional<std::string>>> pkg = {
      {"passes", true, kPkgutilGood, std::nullopt},
      {"exit 1", false, kPkgutilGood, "the package is not signed"},
      {"no distribution line", true,
       without(kPkgutilGood,
               "   Status: signed by a developer certificate issued by Apple for distribution\n"),
       "the package is not signed with an Apple distribution certificate"},
      {"no notarization line", true,
       without(kPkgutilGood, "   Notarization: trusted by the Apple notary service\n"),
       "the package is not notarized"},
      {"another team", true,
       [&] {
         std::string t = kPkgutilGood;
         // The 12 replaced characters are the ten of the team and its two parentheses. The
         // replacement has the same length, so nothing else in the line moves.
         t.replace(t.find("(Q7M2TX4V8L)"), 12, "(AAAAAAAAAA)");
         return t;
       }(),
       not_ours},
      {"no 1. line", true, without(kPkgutilGood, "    1. Developer ID Installer: Zentrak Ltd (Q7M2TX4V8L)\n"),
       not_ours},
      {"application certificate", true,
       [&] {
         std::string t = kPkgutilGood;
         // Replaces the 22 characters of "Developer ID Installer" on the first certificate line.
         // The team still matches there, so the kind of certificate must be what causes the
         // refusal.
         t.replace(t.find("Developer ID Installer"), 22, "Developer ID Application");
         return t;
       }(),
       not_ours},
  };
  for (const auto& [name, success, output, reason] : pkg) {
    EXPECT_EQ(pkgutil_refusal(CapturedRun{success, output}, kTeam), reason) << name;
  }

  // The blanks after "accepted" and around the origin line must not prevent acceptance; matching
  // these lines character for character would fail the first row.
  const std::string spctl_good =
      "/x/Quillmar.pkg: accepted  \nsource=Notarized Developer ID\n"
      "  origin=Developer ID Installer: Zentrak Ltd (Q7M2TX4V8L)  \n";
  // The exit status, the verdict and the origin's team are each needed. The "rejected" row has a
  // good exit status and the right team, and "no origin" has a good status and verdict, yet both
  // must fail.
  const std::vector<std::tuple<std::string, bool, std::string, bool>> gate = {
      {"accepted", true, spctl_good, true},
      {"exit 3", false, spctl_good, false},
      {"another team", true,
       "/x: accepted\norigin=Developer ID Installer: Other (AAAAAAAAAA)\n", false},
      {"rejected", true, "/x: rejected\norigin=Developer ID Installer: Z (Q7M2TX4V8L)\n", false},
      {"no origin", true, "/x: accepted\n", false},
  };
  for (const auto& [name, success, output, ok] : gate) {
    EXPECT_EQ(spctl_accepts(CapturedRun{success, output}, kTeam), ok) << name;
  }
}

// Fake pkgutil, spctl and open: each appends its arguments to <tool>.args and prints
// <tool>.out, then exits with <tool>.status (0 when missing).
struct FakeTools {
  TempDir dir{"kibo-update-tools"};
  FakeTools() { reset(); }
  // The three scripts and their passing outputs.
  void reset() {
    // Rewrites the scripts as well as their outputs, so a tool that a test deleted comes back. The
    // .args files are not cleared here, and the scripts append to them, so recorded calls pile up
    // across resets until a test removes the file.
    for (const char* tool : {"pkgutil", "spctl", "open"}) {
      const fs::path script = dir.path() / tool;
      // printf repeats its format for each argument, so the record holds one argument per line. A
      // script finds its files through the folder of $0, which ties it to this FakeTools and not
      // to the working directory.
      test::write_file(script, std::string("#!/bin/sh\nd=$(dirname \"$0\")\n") +
                             "printf '%s\\n' \"$@\" >> \"$d/" + tool + ".args\"\n" +
                             "cat \"$d/" + tool + ".out\" 2>/dev/null\n" +
                             "exit $(cat \"$d/" + tool + ".status\" 2>/dev/null || echo 0)\n");
      fs::permissions(script, fs::perms::owner_all);
    }
    set("pkgutil", kPkgutilGood);
    set("spctl", "/x: accepted\norigin=Developer ID Installer: Zentrak Ltd (Q7M2TX4V8L)\n");
    set("open", "");
  }
  // Writes the status each time, so leaving it out also clears a failure set earlier.
  void set(const std::string& tool, const std::string& output, int status = 0) {
    test::write_file(dir.path() / (tool + ".out"), output);
    test::write_file(dir.path() / (tool + ".status"), std::to_string(status));
  }
  std::string args(const std::string& tool) const {
    const fs::path f = dir.path() / (tool + ".args");
    // An empty text stands for a tool that has not run, which
    // OversizedPackageIsCutRefusedAndRemoved uses to show that no check was started.
    return fs::exists(f) ? test::read_file(f) : "";
  }
};

struct Release {
  std::string body;
  std::string url;
};

// Serves a package and a manifest for build 180 naming it.
Release publish(MakerSite& site, std::string body, const std::string& sha = "") {
  Release r{std::move(body), site.origin() + "/apps/vorn-p0/Quillmar-Tallox-0.5.0.pkg"};
  site.serve("apps/vorn-p0/Quillmar-Tallox-0.5.0.pkg", r.body);
  // Without a given digest the manifest gets the true one of the body. Passing another is how a
  // test publishes a package that downloads well but does not match.
  site.serve(kManifestFile, manifest_json("0.5.0", "180", r.url, sha.empty() ? sha_of(r.body) : sha));
  return r;
}

UpdateInstall answering(const UpdateSource& source, bool yes) {
  UpdateInstall install;
  install.source = source;
  install.team_id = std::string(kTeam);
  // Answers without looking at the question. The wording of the prompt and the typed reply are
  // covered by the end-to-end test on a terminal.
  install.confirm = [yes](std::string_view) -> Result<bool> { return yes; };
  return install;
}

TEST(UpdateInstall, RefusalsRemoveThePackage) {
  MakerSite site;
  UpdateRun run(site);
  FakeTools tools;
  run.context.set_tool_dir(tools.dir.path());
  const Release release = publish(site, "package bytes\n");
  // Built from the configuration folder and the manifest's version, not from the file name in the
  // URL, so it stays the same for all the rows.
  const fs::path package = package_path(run.config(), "0.5.0");
  const std::string not_ours =
      "Not installed: the package is not signed by Vorn's Developer ID Installer (Q7M2TX4V8L).";

  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::string error;
    // True where the package itself was not refused: when open fails after the checks, or when
    // pkgutil cannot be started at all. A failed digest, signature or Gatekeeper check must delete
    // the download.
    bool package_stays;
  };
  // In "open fails" the tool prints blanks around its text and the expected error has none, so the
  // output is trimmed before it is shown. A missing pkgutil is reported under the tool's full
  // path, followed by the system's wording, hence the prefix match.
  const std::vector<Row> rows = {
      {"digest mismatch", [&] { publish(site, "package bytes\n", std::string(64, 'b')); },
       "Not installed: the download does not match the published SHA-256.", false},
      {"pkgutil exit 1", [&] { tools.set("pkgutil", kPkgutilGood, 1); },
       "Not installed: the package is not signed.", false},
      {"pkgutil another team",
       [&] {
         std::string t = kPkgutilGood;
         t.replace(t.find("(Q7M2TX4V8L)"), 12, "(AAAAAAAAAA)");
         tools.set("pkgutil", t);
       },
       not_ours, false},
      {"spctl another team",
       [&] { tools.set("spctl", "/x: accepted\norigin=Developer ID Installer: O (AAAAAAAAAA)\n"); },
       "Not installed: Gatekeeper did not accept the package.", false},
      {"open fails", [&] { tools.set("open", " no application \n", 1); },
       "open failed: no application", true},
      {"pkgutil missing", [&] { fs::remove(tools.dir.path() / "pkgutil"); },
       (tools.dir.path() / "pkgutil").string() + ": *", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The order matters. The reset undoes the previous row's tool changes, publish puts back a
    // manifest with the right digest, and arrange comes last so that its one fault is not
    // overwritten.
    tools.reset();
    publish(site, "package bytes\n");
    row.arrange();
    auto result = install_update(run.context, run.config(), answering(run.source, true));
    ASSERT_FALSE(result.ok()) << *result;
    if (row.error.ends_with('*')) {
      EXPECT_TRUE(result.error().starts_with(row.error.substr(0, row.error.size() - 1)))
          << result.error();
    } else {
      EXPECT_EQ(result.error(), row.error);
    }
    EXPECT_EQ(fs::exists(package), row.package_stays);
  }

  // Passing every check opens the package.
  tools.reset();
  // The "open fails" row has already recorded a call, and reset keeps the records. Without this
  // removal the exact comparison below would see two paths.
  fs::remove(tools.dir.path() / "open.args");
  publish(site, "package bytes\n");
  auto opened = install_update(run.context, run.config(), answering(run.source, true));
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(*opened,
            "Opened Quillmar Tallox for Mac 0.5.0 (build 180) in Installer; finish there. The "
            "installer replaces /usr/local/bin/kibo-mcp and restarts the runner.");
  EXPECT_EQ(tools.args("open"), package.string() + "\n");
  EXPECT_EQ(test::read_file(package), "package bytes\n");
  // This record still holds the calls of earlier rows, so the arguments are searched for as a run
  // of lines instead of compared with the whole file.
  EXPECT_NE(tools.args("spctl").find("-a\n-vv\n-t\ninstall\n" + package.string()),
            std::string::npos);
}

TEST(UpdateInstall, EarlyStops) {
  // No fake tools are set up, because each case here must end before the first signature check.
  MakerSite site;
  UpdateRun run(site);
  publish(site, "bytes");

  // "no" leaves no updates folder.
  auto declined = install_update(run.context, run.config(), answering(run.source, false));
  ASSERT_TRUE(declined.ok()) << declined.error();
  EXPECT_EQ(*declined, "Nothing installed.");
  EXPECT_FALSE(fs::exists(run.config() / "updates"));

  // A development build installs nothing itself.
  UpdateSource dev = run.source;
  // The confirmation would answer yes, so the refusal must come from the build being "dev" and not
  // from the user.
  dev.current_build = "dev";
  auto development = install_update(run.context, run.config(), answering(dev, true));
  ASSERT_FALSE(development.ok());
  EXPECT_EQ(development.error(),
            "This is a development build; install Quillmar Tallox for Mac 0.5.0 (build 180) from " +
                site.origin() + "/apps/vorn-p0/Quillmar-Tallox-0.5.0.pkg yourself.");

  // Up to date.
  site.serve(kManifestFile, manifest_json("0.5.0", "179", site.origin() + "/a.pkg", sha_of("x")));
  auto current = install_update(run.context, run.config(), answering(run.source, true));
  ASSERT_TRUE(current.ok()) << current.error();
  // The text names the running version 0.4.1, although the manifest with the equal build says
  // 0.5.0. Having nothing to install is a success, not an error.
  EXPECT_EQ(*current, "Quillmar Tallox for Mac 0.4.1 (build 179) is up to date.");

  // A refused manifest fails the command with its text.
  site.serve(kManifestFile, "{}");
  auto refused = install_update(run.context, run.config(), answering(run.source, true));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("update manifest refused: missing field")) << refused.error();

  // A package that is not there fails the download with the status.
  site.serve(kManifestFile,
             manifest_json("0.5.0", "180", site.origin() + "/apps/none.pkg", sha_of("x")));
  // The digest of "x" is a well-formed filler: the download fails on the 404, so it is never
  // compared.
  auto missing = install_update(run.context, run.config(), answering(run.source, true));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "download failed: HTTP status 404");
  EXPECT_FALSE(fs::exists(package_path(run.config(), "0.5.0")));

  // A redirect to plain http is never followed, even to a live server.
  test::LoopbackHttpServer plain;
  // The plain server would answer with "x", whose digest is the one in the manifest below. If the
  // redirect were followed, the digest check would not catch it; the empty request list is the
  // proof that it was not.
  plain.enqueue(test::CannedResponse::with_status(200, "x"));
  site.answer("apps/moved.pkg", 302, plain.url("/x.pkg"));
  site.serve(kManifestFile,
             manifest_json("0.5.0", "180", site.origin() + "/apps/moved.pkg", sha_of("x")));
  auto insecure = install_update(run.context, run.config(), answering(run.source, true));
  ASSERT_FALSE(insecure.ok());
  EXPECT_TRUE(insecure.error().starts_with("download failed: ")) << insecure.error();
  // The error must come from the transport refusing the http target. Were the 302 itself reported,
  // as it is for the manifest, the text would contain "HTTP status".
  EXPECT_EQ(insecure.error().find("HTTP status"), std::string::npos) << insecure.error();
  EXPECT_TRUE(plain.requests().empty());
}

TEST(UpdateInstall, OversizedPackageIsCutRefusedAndRemoved) {
  MakerSite site;
  UpdateRun run(site);
  FakeTools tools;
  run.context.set_tool_dir(tools.dir.path());
  // 512 MiB and one byte, sparse on disk; the manifest names the whole file's digest.
  const fs::path big = site.root() / "apps/vorn-p0/big.pkg";
  fs::create_directories(big.parent_path());
  { std::ofstream(big) << ""; }
  // Growing the empty file gives it a length of one byte over the limit, filled with zeros,
  // without writing the data.
  fs::resize_file(big, kPackageDownloadLimit + 1);
  process::Command sum;
  sum.program = "sha256sum";
  sum.args = {big.string()};
  auto summed = test::process_runner().run(sum);
  ASSERT_TRUE(summed.ok() && summed->status.success());
  // sha256sum prints 64 hex digits before the file name. As this digest fits the whole file, a
  // complete download would pass the comparison and go on to pkgutil; the mismatch expected below
  // can come just from the cut.
  site.serve(kManifestFile, manifest_json("0.5.0", "180", site.origin() + "/apps/vorn-p0/big.pkg",
                                          summed->out.bytes.substr(0, 64)));
  auto result = install_update(run.context, run.config(), answering(run.source, true));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Not installed: the download does not match the published SHA-256.");
  EXPECT_FALSE(fs::exists(package_path(run.config(), "0.5.0")));
  EXPECT_EQ(tools.args("pkgutil"), "");  // refused before any tool ran
}

TEST(UpdateCheck, ReadersNeverSeeATornFile) {
  MakerSite site;
  UpdateRun run(site);
  site.serve(kManifestFile, manifest_json(std::string(32, 'v'), "180",
                                          site.origin() + "/a.pkg", std::string(64, 'c')));
  // The file must exist before the reader starts, since a failed open counts as bad in the script.
  ASSERT_FALSE(check_for_update(run.context, run.config(), run.source).error.has_value());
  process::Command reader;
  reader.program = "python3";
  // The script counts good reads and failures for 3 seconds while the test below rewrites the file
  // for 2.5. A file caught half written would fail to parse, and one without the latest build
  // would fail the assert; both add to bad.
  reader.args = {"-c",
                 "import json,sys,time\n"
                 "end=time.time()+3; n=0; bad=0\n"
                 "while time.time()<end:\n"
                 "  try:\n"
                 "    d=json.load(open(sys.argv[1])); n+=1\n"
                 "    assert d['latest']['build']==180\n"
                 "  except Exception as e: bad+=1\n"
                 "print(n, bad)",
                 update_check_path(run.config()).string()};
  auto started = test::process_runner().start(reader);
  ASSERT_TRUE(started.ok());
  const int out = started->take_stdout();
  const auto stop = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  int checks = 0;
  while (std::chrono::steady_clock::now() < stop) {
    check_for_update(run.context, run.config(), run.source);
    ++checks;
  }
  std::string line;
  // The loop below reads until python closes its output, so it also waits for the reader to finish
  // its 3 seconds before the child is reaped.
  char ch = 0;
  while (::read(out, &ch, 1) == 1) line += ch;
  ::close(out);
  started->reap();
  int reads = 0;
  int bad = -1;
  ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &reads, &bad), 2) << line;
  // These two minimums keep the test from passing on too little overlap: zero bad reads mean
  // something when the file was both replaced and read many times.
  EXPECT_GT(checks, 5);
  EXPECT_GT(reads, 100);
  EXPECT_EQ(bad, 0) << line;
}

// ---------------------------------------------------------------- the program

TEST(UpdateProgram, CheckAndInstallEndToEnd) {
  MakerSite site;
  FakeTools tools;
  TempDir home;
  // Holds no version, so the "0.4.1 (build 179)" expected in the prompt below comes from the
  // program itself. A new program version needs that text changed, and its build must stay under
  // 180 for the update to be offered.
  const std::vector<std::pair<std::string, std::string>> env = {
      {"KIBO_MCP_MAKER_ORIGIN", site.origin()},
      {"KIBO_MCP_TEST_CA_FILE", site.ca_file()},
      {"KIBO_MCP_TOOL_DIR", tools.dir.path().string()}};
  const Release release = publish(site, "the installer\n");

  const ProgramRun check = run_program({"update", "--check"}, home.path(), env);
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out,
            "update available: Quillmar Tallox for Mac 0.5.0 (build 180); run `kibo-mcp update`\n");
  EXPECT_TRUE(fs::exists(home.path() / "config" / "update-check.json"));

  {
    // The question needs a terminal, hence the pseudo-terminal. Waiting for the prompt before
    // typing ties the reply to the question and gives a clear failure if it never comes.
    testing::PtySession declined(testing::PtySession::program({"update"}, home.path(), env));
    ASSERT_TRUE(declined.wait_for("Type yes to apply: ")) << declined.screen();
    declined.type("no\n");
    EXPECT_EQ(declined.finish(), 0) << declined.screen();
    EXPECT_NE(declined.screen().find("Nothing installed."), std::string::npos) << declined.screen();
    EXPECT_FALSE(fs::exists(home.path() / "config" / "updates"));
  }
  {
    testing::PtySession accepted(testing::PtySession::program({"update"}, home.path(), env));
    ASSERT_TRUE(accepted.wait_for("Type yes to apply: ")) << accepted.screen();
    EXPECT_NE(accepted.screen().find("Install Quillmar Tallox for Mac 0.5.0 (build 180), replacing "
                                     "0.4.1 (build 179)?"),
              std::string::npos)
        << accepted.screen();
    accepted.type("yes\n");
    EXPECT_EQ(accepted.finish(), 0) << accepted.screen();
    EXPECT_NE(accepted.screen().find("Opened Quillmar Tallox for Mac 0.5.0 (build 180) in Installer"),
              std::string::npos)
        << accepted.screen();
  }
  // Spelled out instead of taken from package_path, so this also pins the stored name. It contains
  // "for-Mac", which the file name in the published URL lacks.
  const fs::path package =
      home.path() / "config" / "updates" / "Quillmar-Tallox-for-Mac-0.5.0.pkg";
  EXPECT_EQ(test::read_file(package), "the installer\n");
  // The same tools served both sessions and records are appended, so a single path shows that the
  // declined run opened nothing.
  EXPECT_EQ(tools.args("open"), package.string() + "\n");

  // No network: the failed-check line and status 0.
  const ProgramRun offline =
      run_program({"update", "--check"}, home.path(),
                  {{"KIBO_MCP_MAKER_ORIGIN", "https://127.0.0.1:1"},
                   {"KIBO_MCP_TEST_CA_FILE", site.ca_file()}});
  // A failed check is a result to print, not a failure of the command, so the line goes to
  // standard output and the status stays 0.
  EXPECT_EQ(offline.status, 0);
  EXPECT_TRUE(offline.out.starts_with("update check failed (")) << offline.out;
}

// A manifest is outside text: a control character in it reaches the terminal escaped.
TEST(UpdateProgram, ControlCharactersOfTheManifestAreEscaped) {
  MakerSite site;
  TempDir home;
  // The escapes are JSON ones, so parsing yields a real ESC and a real CR. The version is then 12
  // bytes long, within the limit of 32, and the manifest is accepted.
  site.serve(kManifestFile, manifest_json("0.5\\u001b[31mRED\\r", "180",
                                          site.origin() + "/x.pkg", std::string(64, 'a')));
  const ProgramRun check =
      run_program({"update", "--check"}, home.path(),
                  {{"KIBO_MCP_MAKER_ORIGIN", site.origin()}, {"KIBO_MCP_TEST_CA_FILE", site.ca_file()}});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out,
            "update available: Quillmar Tallox for Mac 0.5\\u{1b}[31mRED\\u{d} (build 180); run "
            "`kibo-mcp update`\n");
}

}  // namespace
}  // namespace kibo::runner
