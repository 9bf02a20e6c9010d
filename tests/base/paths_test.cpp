// The configuration folder rule and the fixed folders under HOME, against environment values
// handed in, the real password database and real folders (ownership checks run as root).
#include "base/paths.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_context.h"

namespace fs = std::filesystem;

namespace paths_tests {

using namespace kibo;

namespace {

constexpr uid_t kUnknownUid = 54321;   // an account the password database does not know
// Owner of the planted folder; it has to differ from kUnknownUid, the account that the child runs
// as.
constexpr uid_t kNobodyUid = 65534;

// The environment of the given variables; a null value leaves the variable unset.
EnvironmentLookup env_with(std::initializer_list<std::pair<const char*, const char*>> vars) {
  std::map<std::string, std::string> values;
  for (const auto& [name, value] : vars) {
    // A null value is skipped but "" is stored, so the cases can tell an unset variable from an
    // empty one.
    if (value != nullptr) values[name] = value;
  }
  return test::environment_of(std::move(values));
}

using kibo::test::read_file;

// A temporary folder that the test's other account may create in.
class TempRoot : public kibo::test::TempDir {
 public:
  // Mode 01777, as on /tmp: any account may create entries, and the sticky bit stops it from
  // removing those of others. An explicit chmod is not cut by the umask.
  TempRoot() : kibo::test::TempDir("kibo-paths-test") { ::chmod(path().c_str(), 01777); }
};

struct ChildResult {
  // The raw waitpid status, to be read with WIFEXITED and WEXITSTATUS.
  int status = -1;
  std::string out;  // what the child wrote to the result file
  std::string err;  // its standard error (the log)
};

// Runs `body` in a child process under `uid` (when given) with standard error captured; the
// text it returns comes back in `out`.
ChildResult run_child(const fs::path& scratch, std::optional<uid_t> uid,
                      const std::function<std::string()>& body) {
  // Results travel through files in the scratch folder, so an account given as `uid` must be able
  // to create files there.
  fs::path out_file = scratch / "child.out";
  fs::path err_file = scratch / "child.err";
  pid_t pid = ::fork();
  if (pid == 0) {
    // Opened before the account changes, and truncated so that the log of an earlier run does not
    // show up in this one.
    int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ::dup2(err_fd, 2);
    if (uid) {
      // Groups go first and the user id last, because after setuid the process no longer has the
      // right to change its groups. A failed switch ends with status 90, before the body runs
      // under the wrong account.
      if (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0) ::_exit(90);
    }
    std::string text = body();
    // The temporary stream is flushed and closed at the end of this statement. That matters
    // because _exit runs no destructors, which also keeps the child from removing the parent's
    // temporary folder.
    std::ofstream(out_file) << text;
    ::_exit(0);
  }
  ChildResult r;
  ::waitpid(pid, &r.status, 0);
  r.out = read_file(out_file);
  r.err = read_file(err_file);
  return r;
}

// Flattens a result into text that can cross from the child to the parent, with a prefix that
// keeps folder and error apart.
std::string describe(const Result<fs::path>& r) {
  return r ? "ok:" + r->string() : "error:" + r.error();
}

bool running_as_root() { return ::geteuid() == 0; }


TEST(ConfigDir, RuleTable) {
  auto pw_home = paths::password_database_home();
  ASSERT_TRUE(pw_home) << "the test account needs a home folder in the password database";
  const std::string support = "/Library/Application Support/kibo-mcp";
  struct Case {
    const char* config;  // nullptr: unset
    const char* home;    // nullptr: unset
    std::string expected;
  };
  // KIBO_MCP_CONFIG_DIR wins if it is non-empty valid UTF-8, and is taken as it stands. Otherwise
  // the support folder is appended to HOME, or to the password-database home when HOME is unset or
  // empty.
  const Case cases[] = {
      {"/tmp/kibo-does-not-exist/x", "/Users/a", "/tmp/kibo-does-not-exist/x"},
      {"relative/dir", nullptr, "relative/dir"},  // taken unchanged
      {"", "/Users/a", "/Users/a" + support},
      {nullptr, "/Users/a", "/Users/a" + support},
      {"\xff\xfe", "/Users/a", "/Users/a" + support},  // not UTF-8: counts as not set
      {"", "", pw_home->string() + support},
      {nullptr, nullptr, pw_home->string() + support},
  };
  for (const Case& c : cases) {
    const EnvironmentLookup env = env_with({{"KIBO_MCP_CONFIG_DIR", c.config}, {"HOME", c.home}});
    // The password-database home is the real one: judge only what the call itself creates.
    const bool existed = fs::exists(c.expected);
    auto dir = paths::config_dir(env);
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(dir->string(), c.expected) << "config=" << (c.config ? c.config : "(unset)")
                                         << " home=" << (c.home ? c.home : "(unset)");
    EXPECT_EQ(fs::exists(*dir), existed) << "the rule must create nothing: " << *dir;
  }
}

TEST(HomeFolder, HomeThenPasswordDatabase) {
  EXPECT_EQ(paths::home_folder(env_with({{"HOME", "/Users/someone"}})).value(),
            fs::path("/Users/someone"));
  // An empty HOME counts as unset, so it gives the same folder as no HOME at all.
  EXPECT_EQ(paths::home_folder(env_with({{"HOME", ""}})).value(),
            paths::password_database_home().value());
  EXPECT_EQ(paths::home_folder(env_with({})).value(), paths::password_database_home().value());
}

TEST(HomeFolder, NoneForAnAccountWithoutEntry) {
  ASSERT_TRUE(running_as_root()) << "run the tests as root: this case becomes an unknown account";
  // If this uid had an entry, the lookup in the child would find a home and the case would test
  // nothing.
  ASSERT_EQ(::getpwuid(kUnknownUid), nullptr);
  TempRoot root;
  auto r = run_child(root.path(), kUnknownUid, [] {
    auto home = paths::home_folder(env_with({}));
    return home ? "ok:" + home->string() : "error:" + home.error();
  });
  // Checked before the text, so that a failed account switch shows up as such and not as a wrong
  // message.
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
  EXPECT_EQ(r.out, "error:could not find your home folder (HOME unset?)");
}

// The last step of the rule: no usable variable, no HOME, no password-database entry.
class LastResortConfigDir : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the cases below can count on being
  // root.
  void SetUp() override {
    ASSERT_TRUE(running_as_root())
        << "run the tests as root: these cases become an account without a home";
    ASSERT_EQ(::getpwuid(kUnknownUid), nullptr);
    expected_ = root_.path() / "kibo-mcp-config";
  }

  // Resolves the folder in a child without HOME and without a password entry, which leaves only
  // the temporary folder to build on. A null argument leaves the variable unset and "" sets it
  // empty; the warning depends on that difference.
  ChildResult resolve(const char* config_value) {
    return run_child(root_.path(), kUnknownUid, [&] {
      // Named so that the pointer in the list below stays valid while env_with copies the values.
      const std::string tmpdir = root_.path().string();
      return describe(paths::config_dir(
          env_with({{"TMPDIR", tmpdir.c_str()}, {"KIBO_MCP_CONFIG_DIR", config_value}})));
    });
  }

  TempRoot root_;
  fs::path expected_;
};

TEST_F(LastResortConfigDir, CreatedPrivateAndWarnedWhenVariableUnset) {
  auto r = resolve(nullptr);
  EXPECT_EQ(r.out, "ok:" + expected_.string());
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a folder would fail the next check.
  ASSERT_EQ(::lstat(expected_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask 07777 also covers the set-id and sticky bits, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, kUnknownUid);
  EXPECT_NE(r.err.find("could not determine a config directory (no HOME/XDG in this environment); using " +
                       expected_.string() + " — set KIBO_MCP_CONFIG_DIR to pin a real location"),
            std::string::npos)
      << r.err;
}

TEST_F(LastResortConfigDir, NoWarningWhenVariableSetButEmpty) {
  // The folder is the same as for an unset variable; only the warning is left out.
  auto r = resolve("");
  EXPECT_EQ(r.out, "ok:" + expected_.string());
  EXPECT_EQ(r.err.find("could not determine a config directory"), std::string::npos) << r.err;
}

TEST_F(LastResortConfigDir, ExistingOwnFolderIsMadePrivate) {
  ASSERT_EQ(::mkdir(expected_.c_str(), 0755), 0);
  // Handed to the child's account, so the folder counts as its own and is tightened, not refused.
  ASSERT_EQ(::chown(expected_.c_str(), kUnknownUid, kUnknownUid), 0);
  // mkdir's mode is cut by the umask; chmod makes sure the folder really starts at 0755.
  ASSERT_EQ(::chmod(expected_.c_str(), 0755), 0);
  auto r = resolve(nullptr);
  EXPECT_EQ(r.out, "ok:" + expected_.string());
  struct stat st {};
  ASSERT_EQ(::lstat(expected_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(LastResortConfigDir, RefusesWhatAnotherAccountPlanted) {
  fs::path elsewhere = root_.path() / "elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0777), 0);
  // The link's target belongs to the child's own account, so in that case the refusal can only
  // come from the link and not from the owner.
  ASSERT_EQ(::chown(elsewhere.c_str(), kUnknownUid, kUnknownUid), 0);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0777), 0);
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"folder of another user",
       [&] {
         ASSERT_EQ(::mkdir(expected_.c_str(), 0777), 0);
         // The folder is open to everyone, so its owner alone is the ground for refusal.
         ASSERT_EQ(::chown(expected_.c_str(), kNobodyUid, kNobodyUid), 0);
       }},
      {"symbolic link to an own folder",
       [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), expected_.c_str()), 0); }},
      {"regular file",
       [&] {
         std::ofstream(expected_) << "x";
         // The right owner but the wrong kind: this one must be refused for not being a folder.
         ASSERT_EQ(::chown(expected_.c_str(), kUnknownUid, kUnknownUid), 0);
       }},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    // Clears what the previous case planted. remove_all deletes a symbolic link itself and not its
    // target, so elsewhere survives. On the first pass nothing is there, which is no error.
    fs::remove_all(expected_, ec);
    c.plant();
    auto r = resolve(nullptr);
    // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
    // stated reason open.
    EXPECT_EQ(r.out.rfind("error:refusing the configuration folder " + expected_.string(), 0), 0u)
        << c.what << ": " << r.out;
    EXPECT_NE(r.out.find("set KIBO_MCP_CONFIG_DIR"), std::string::npos) << c.what;
  }
  // The planted folder was left as it was.
  struct stat st {};
  ASSERT_EQ(::lstat(elsewhere.c_str(), &st), 0);
  // Had the link been followed, the folder would have been made private, as an existing own folder
  // is, and would now show 0700.
  EXPECT_EQ(st.st_mode & 07777, 0777u);
}

TEST(AtomicStageDir, UsesHomeAlone) {
  EXPECT_EQ(paths::atomic_stage_dir(env_with({{"HOME", "/Users/a"}})).value(),
            fs::path("/Users/a/Library/Caches/net.zentrak.vornp0/atomic-stage"));
  // Without HOME there is none, even though the password database has a home.
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    // Both an unset and an empty HOME must end in an error here, where home_folder would turn to
    // the password database.
    EXPECT_FALSE(paths::atomic_stage_dir(env_with({{"HOME", home}})));
  }
}

TEST(PerUserTempDir, TmpdirThenTmp) {
  EXPECT_EQ(paths::per_user_temp_dir(env_with({{"TMPDIR", "/var/kibo-tmp"}})),
            fs::path("/var/kibo-tmp"));
#ifndef __APPLE__
  // Checked only off Apple platforms: without TMPDIR the result there is /tmp.
  EXPECT_EQ(paths::per_user_temp_dir(env_with({})), fs::path("/tmp"));
#endif
}

}  // namespace

}  // namespace paths_tests
