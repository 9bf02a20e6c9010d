// Sandboxed test runs through the real bubblewrap over real trees: the fingerprint's exact feed
// (checked against b3sum), the snapshot copy, and runs that must not reach the network, write
// outside their folder, outlive their time-out or cancellation, or flood memory.
#include <dirent.h>
#include <grp.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <linux/keyctl.h>
#include <sys/ioctl.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <termios.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <span>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/repo_tools/pids_group.h"
#include "core/repo_tools/sandbox_test.h"
#include "platform/tool_paths.h"
#include "tests/support/b3sum.h"
#include "tests/support/files.h"
#include "tests/support/git_repository.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_context.h"

namespace kibo::core {
namespace {

namespace fs = std::filesystem;

std::string runner_path() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "/usr/bin:/bin";
}

// Processes anywhere on the machine whose command line holds `token`.
std::vector<pid_t> processes_holding(const std::string& token) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = test::read_file(entry.path() / "cmdline");
    for (char& c : cmdline) c = c == '\0' ? ' ' : c;
    if (cmdline.find(token) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// Waits (up to a minute, for a loaded machine) until no such process remains.
std::vector<pid_t> survivors(const std::string& token) {
  for (int i = 0; i < 600; ++i) {
    if (processes_holding(token).empty()) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return processes_holding(token);
}

// Runs `body` in a child process of its own (to change what only a whole process can: its
// user, its namespaces, its terminal) and returns what it answered.
std::string answer_of_child(const std::function<std::string()>& body) {
  int report[2];
  if (::pipe(report) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) return "no child";
  if (child == 0) {
    ::close(report[0]);
    const std::string answer = body();
    (void)!::write(report[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string answer;
  char piece[4096];
  for (ssize_t n; (n = ::read(report[0], piece, sizeof piece)) > 0;) answer.append(piece, n);
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return answer;
}

size_t sandbox_snapshots_in(const fs::path& folder) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    n += e.path().filename().string().rfind("vorn-test-snapshot-", 0) == 0;
  }
  return n;
}

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "repo");
    fs::create_directories(dir_.path() / "tmp");
    auto checked = check_repository_root((dir_.path() / "repo").string());
    ASSERT_TRUE(checked.ok()) << checked.error();
    root_ = *checked;
    setting_.processes = &test::process_runner();
    setting_.clock = &clock_;
    setting_.sandbox_tool = platform::ToolPaths{}.path(platform::Tool::Bwrap).string();
    setting_.path_variable = runner_path();
    setting_.temp_dir = (dir_.path() / "tmp").string();
  }
  fs::path repo() const { return root_.canonical_root; }

  // A python_unittest plan whose one test runs `body` (Python source, indented 8).
  Result<json::Value> run_python(const std::string& body, uint64_t timeout = 300,
                                 const SandboxTestOptions& options = {}) {
    test::write_file(repo() / "tests/test_case.py",
                     "import unittest\n\nclass Case(unittest.TestCase):\n    def test_it(self):\n" +
                         body + "\n");
    auto args = json::parse(R"({"plan_id":"python_unittest","timeout_secs":)" +
                            std::to_string(timeout) + "}");
    auto plan = build_test_plan(root_.canonical_root, *args);
    EXPECT_TRUE(plan.ok()) << plan.error();
    if (!plan) return err(plan.error());
    auto result = run_sandboxed_test(root_, *plan, setting_, options);
    EXPECT_EQ(sandbox_snapshots_in(setting_.temp_dir), 0u) << "a snapshot was left behind";
    return result;
  }
  static std::string text(const json::Value& result, const char* key) {
    const json::Value* v = result.find(key);
    return v != nullptr && v->is_string() ? v->as_string() : json::write(v ? *v : json::Value());
  }

  test::TempDir dir_{"kibo-sandbox"};
  RepositoryRoot root_;
  time::SystemClock clock_;
  SandboxSetting setting_;
};

TEST_F(SandboxTest, FingerprintFeedsPathsKindsAndBytes) {
  test::write_file(repo() / "b.txt", "bee");
  test::write_file(repo() / "a/x", std::string(20000, 'x'));
  test::write_file(repo() / ".git/HEAD", "skipped");
  test::write_file(repo() / "target/out", "skipped");
  test::write_file(repo() / "a/target/deep", "skipped");
  test::write_file(repo() / ".vorn-test-snapshot/x", "skipped");
  const std::string expected_feed = std::string("a") + "/dir" + "a/x" + "/file" +
                                    std::string(20000, 'x') + "b.txt" + "/file" + "bee";
  auto fingerprint = repository_fingerprint(repo().string());
  ASSERT_TRUE(fingerprint.ok()) << fingerprint.error();
  EXPECT_EQ(*fingerprint, "blake3:" + test::b3sum({}, expected_feed));

  fs::create_symlink("b.txt", repo() / "a/link");
  EXPECT_EQ(repository_fingerprint(repo().string()).error(),
            "repository fingerprint refuses symlink entries");
}

// The walk's bounds count over the whole tree (skipped folders not at all), and a name that is
// not UTF-8 stops it; the fingerprint and the copy refuse alike.
TEST_F(SandboxTest, WalkBoundsAndNames) {
  const fs::path snap = dir_.path() / "snap";
  auto both = [&]() {
    fs::remove_all(snap);
    fs::create_directories(snap);
    auto fingerprint = repository_fingerprint(repo().string());
    auto copied = copy_test_snapshot(repo().string(), snap.string());
    return (fingerprint ? std::string("fingerprinted") : fingerprint.error()) + " / " +
           (copied ? std::string("copied") : copied.error());
  };
  auto sparse = [](const fs::path& p, uint64_t size) {
    fs::create_directories(p.parent_path());
    std::ofstream(p.string()).close();
    fs::resize_file(p, size);
  };
  // Exactly 256 MiB in two files, and more beside them where the walk never looks; the copy
  // is shown the same bound by one file past it (it refuses before copying a byte of it).
  sparse(repo() / "a/half", kMaxSnapshotBytes / 2);
  sparse(repo() / "b/half", kMaxSnapshotBytes / 2);
  sparse(repo() / "target/big", kMaxSnapshotBytes);
  sparse(repo() / ".git/big", kMaxSnapshotBytes);
  EXPECT_TRUE(repository_fingerprint(repo().string()).ok());
  sparse(repo() / "b/one", 1);
  EXPECT_EQ(repository_fingerprint(repo().string()).error(),
            "repository fingerprint exceeds the bounded byte policy");
  fs::remove_all(repo() / "a");
  fs::remove_all(repo() / "b");
  test::write_file(repo() / "small", "x");
  EXPECT_EQ(both(), "fingerprinted / copied");
  sparse(repo() / "big", kMaxSnapshotBytes + 1);
  EXPECT_EQ(both(), "repository fingerprint exceeds the bounded byte policy / "
                    "test snapshot exceeds the bounded byte policy");
  fs::remove_all(repo());
  fs::create_directories(repo());

  // 100,000 entries (the folder and its files), then one more: the copy refuses when it meets
  // the entry past the bound.
  fs::create_directories(repo() / "many");
  for (size_t i = 1; i < kMaxSnapshotEntries; ++i) {
    std::ofstream((repo() / "many" / std::to_string(i)).string()).close();
  }
  test::write_file(repo() / ".git/extra", "");
  EXPECT_TRUE(repository_fingerprint(repo().string()).ok());
  std::ofstream((repo() / "one-more").string()).close();
  EXPECT_EQ(both(), "repository fingerprint exceeds the bounded entry policy / "
                    "test snapshot exceeds the bounded entry policy");
  fs::remove_all(repo());
  fs::create_directories(repo());

  test::write_file(repo() / "ok.txt", "x");
  std::ofstream((repo() / "bad\xff").string()).close();
  EXPECT_EQ(both(), "repository fingerprint found a non-UTF-8 path / "
                    "test snapshot contains a non-UTF-8 path");
}

TEST_F(SandboxTest, SnapshotCopiesModesAndSkipsSecrets) {
  test::write_file(repo() / "run.sh", "#!/bin/sh\n");
  fs::permissions(repo() / "run.sh", fs::perms(0751));
  test::write_file(repo() / ".env", "TOKEN=1");
  test::write_file(repo() / "sub/ok.txt", "ok");
  test::write_file(repo() / "target/big", "x");
  const fs::path snap = dir_.path() / "snap";
  fs::create_directories(snap);
  ASSERT_TRUE(copy_test_snapshot(repo().string(), snap.string()).ok());
  EXPECT_EQ(test::mode_of(snap / "run.sh"), 0751u);
  EXPECT_EQ(test::read_file(snap / "sub/ok.txt"), "ok");
  EXPECT_FALSE(fs::exists(snap / ".env"));
  EXPECT_FALSE(fs::exists(snap / "target"));
}

TEST_F(SandboxTest, PassingTestLeavesRepositoryUnchanged) {
  auto result = run_python("        print('hello from the sandbox')");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(text(*result, "status"), "succeeded") << json::write(*result);
  EXPECT_EQ(*result->find("ok"), json::Value(true));
  EXPECT_EQ(*result->find("exit_code"), json::Value(0));
  EXPECT_NE(text(*result, "stdout").find("hello from the sandbox"), std::string::npos);
  EXPECT_EQ(text(*result, "network_isolation"), "macos_sandbox_exec_deny_network");
  EXPECT_EQ(text(*result, "tree_cleanup"), "not_needed");
  EXPECT_EQ(*result->find("repository_unchanged"), json::Value(true));
  EXPECT_EQ(text(*result, "repository_identity"), root_.identity);
}

TEST_F(SandboxTest, NetworkIsDenied) {
  // A listener on loopback outside the sandbox: reachable from here, not from inside.
  test::LoopbackListener listener;
  ASSERT_TRUE(listener.reachable_from_here());
  ASSERT_TRUE(listener.accept_one());
  auto result = run_python(
      "        import socket\n"
      "        s = socket.socket()\n"
      "        s.settimeout(5)\n"
      "        s.connect(('127.0.0.1', " + std::to_string(listener.port()) + "))\n");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(text(*result, "status"), "failed");
  const std::string err = text(*result, "stderr");
  EXPECT_TRUE(err.find("Network is unreachable") != std::string::npos ||
              err.find("Cannot assign requested address") != std::string::npos ||
              err.find("Connection refused") != std::string::npos)
      << err;
  EXPECT_FALSE(listener.accept_one()) << "a connection reached the listener outside";
  // Inside its own network namespace the sandbox sees no interface but a down loopback.
  auto listing = run_python(
      "        import socket\n"
      "        print(socket.if_nameindex())\n");
  ASSERT_TRUE(listing.ok());
  EXPECT_EQ(text(*listing, "stdout"), "[(1, 'lo')]");
}

TEST_F(SandboxTest, WritesOnlyInsideTheWorkingFolder) {
  // A path in the machine's /tmp lands in the run's own fresh /tmp and never reaches the
  // machine; a system folder the run sees is read-only.
  const fs::path outside = dir_.path() / "outside.txt";
  auto result = run_python("        open('" + outside.string() + "', 'w').write('x')");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_FALSE(fs::exists(outside));
  auto system = run_python("        open('/usr/lib/kibo-outside.txt', 'w').write('x')");
  ASSERT_TRUE(system.ok()) << system.error();
  EXPECT_EQ(text(*system, "status"), "failed");
  EXPECT_NE(text(*system, "stderr").find("Read-only file system"), std::string::npos);
  EXPECT_FALSE(fs::exists("/usr/lib/kibo-outside.txt"));

  auto inside = run_python("        open('made_here.txt', 'w').write('x')");
  ASSERT_TRUE(inside.ok()) << inside.error();
  EXPECT_EQ(text(*inside, "status"), "succeeded");
  EXPECT_EQ(*inside->find("snapshot_mutated"), json::Value(true));
  EXPECT_EQ(*inside->find("repository_unchanged"), json::Value(true));
  EXPECT_FALSE(fs::exists(repo() / "made_here.txt"));
}

// Starts through the spawn step; between polls it first waits until the process named by
// `token` is up (so the kill is known to meet it), then answers `cancel`.
class FlagHook final : public TestRunHook {
 public:
  Result<json::Value> start_process(const std::function<Result<json::Value>()>& spawn) override {
    auto record = spawn();
    if (record) started = *record;
    if (refuse) return err("action expired");
    return record;
  }
  bool cancelled() override {
    if (!token.empty() && !seen) {
      for (int i = 0; i < 600 && processes_holding(token).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      seen = true;
    }
    return cancel;
  }
  std::string token;
  json::Value started;
  bool refuse = false;
  bool cancel = true;
  bool seen = false;
};

TEST_F(SandboxTest, TimeoutKillsEveryDescendantEvenOutsideTheGroup) {
  const std::string token = "kibo-sandbox-survivor-" + std::to_string(::getpid());
  FlagHook hook;
  hook.token = token;
  hook.cancel = false;
  SandboxTestOptions waiting;
  waiting.hook = &hook;
  // A grandchild that leaves the process group with setsid, and a sleeper in the group.
  auto result = run_python(
      "        import subprocess, time\n"
      "        subprocess.Popen(['sleep', '1000', '" + token + "'])\n"
      "        subprocess.Popen(['python3', '-c', 'import os, time; os.setsid(); time.sleep(1000)', '" +
          token + "'])\n"
      "        time.sleep(1000)\n",
      1, waiting);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(text(*result, "status"), "timeout");
  EXPECT_TRUE(result->find("exit_code")->is_null());
  EXPECT_EQ(text(*result, "tree_cleanup"), "process_group_killed_and_reaped");
  EXPECT_EQ(survivors(token), std::vector<pid_t>{});
}

TEST_F(SandboxTest, CancellationByHookAndMarker) {
  const std::string token = "kibo-sandbox-cancel-" + std::to_string(::getpid());
  const std::string body =
      "        import subprocess, time\n"
      "        subprocess.Popen(['python3', '-c', 'import os, time; os.setsid(); time.sleep(1000)', '" +
      token + "'])\n        time.sleep(1000)\n";
  FlagHook hook;
  hook.token = token;
  SandboxTestOptions by_hook;
  by_hook.hook = &hook;
  auto result = run_python(body, 300, by_hook);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(text(*result, "status"), "cancelled");
  EXPECT_EQ(*hook.started.find("process_started"), json::Value(true));
  EXPECT_EQ(*hook.started.find("pid"), *hook.started.find("process_group"));
  EXPECT_EQ(survivors(token), std::vector<pid_t>{});

  const fs::path marker = dir_.path() / "cancel";
  test::write_file(marker, "");
  SandboxTestOptions by_marker;
  by_marker.cancel_marker = marker.string();
  auto marked = run_python(body, 300, by_marker);
  ASSERT_TRUE(marked.ok()) << marked.error();
  EXPECT_EQ(text(*marked, "status"), "cancelled");
  EXPECT_EQ(survivors(token), std::vector<pid_t>{});

  FlagHook refusing;
  refusing.refuse = true;
  SandboxTestOptions refused;
  refused.hook = &refusing;
  auto r = run_python(body, 300, refused);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "action expired");
  EXPECT_EQ(survivors(token), std::vector<pid_t>{});
}

TEST_F(SandboxTest, LargeOutputIsBoundedAndDrained) {
  auto result = run_python(
      "        import sys\n"
      "        sys.stdout.write('y' * 1000000)\n"
      "        sys.stdout.flush()\n");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(text(*result, "status"), "succeeded");
  EXPECT_EQ(text(*result, "stdout"), std::string(kTestOutputBytes, 'y'));
}

TEST_F(SandboxTest, RefusalsBeforeAnythingRuns) {
  test::write_file(repo() / "tests/test_case.py", "");
  auto plan = build_test_plan(root_.canonical_root, *json::parse(R"({"plan_id":"python_unittest"})"));
  ASSERT_TRUE(plan.ok());
  SandboxTestOptions stale;
  stale.expected_fingerprint = "blake3:" + std::string(64, '0');
  EXPECT_EQ(run_sandboxed_test(root_, *plan, setting_, stale).error(),
            "test source changed before snapshot");

  SandboxSetting missing = setting_;
  missing.sandbox_tool = (dir_.path() / "no-bwrap").string();
  EXPECT_EQ(run_sandboxed_test(root_, *plan, missing).error(),
            "network isolation is unavailable: sandbox-exec is missing");

  for (const std::string folder : {"", "tmp"}) {
    SandboxSetting nowhere = setting_;
    nowhere.temp_dir = folder;
    auto r = run_sandboxed_test(root_, *plan, nowhere);
    ASSERT_FALSE(r.ok()) << "temporary folder '" << folder << "'";
    EXPECT_EQ(r.error(), "test snapshot could not be created");
  }

  fs::create_symlink("/etc/hostname", repo() / "tests/link");
  EXPECT_EQ(run_sandboxed_test(root_, *plan, setting_).error(),
            "repository fingerprint refuses symlink entries");
  EXPECT_EQ(sandbox_snapshots_in(setting_.temp_dir), 0u);
}

TEST_F(SandboxTest, CargoTestOfADependencyFreeCrate) {
  test::write_file(repo() / "Cargo.toml",
                   "[package]\nname = \"sandboxed\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"
                   // Doctests only slow the run down.
                   "[lib]\ndoctest = false\n");
  test::write_file(repo() / "src/lib.rs",
                   "#[cfg(test)]\nmod tests {\n    #[test]\n    fn adds() { assert_eq!(1 + 1, 2); }\n}\n");
  // The lock file exists beforehand, so cargo writes nothing in the snapshot but its build.
  process::Command lock;
  lock.program = "cargo";
  lock.args = {"generate-lockfile", "--offline", "--manifest-path", (repo() / "Cargo.toml").string()};
  auto locked = test::process_runner().run(lock);
  ASSERT_TRUE(locked.ok() && locked->status.success()) << (locked ? locked->err.bytes : "");
  // Builds land in "target", which fingerprints skip: a build anywhere else in the snapshot
  // shows as a mutated snapshot.
  for (const std::string filter : {"adds", "--target-dir=elsewhere"}) {
    auto plan = build_test_plan(
        root_.canonical_root,
        *json::parse(R"({"plan_id":"rust_cargo_test","filter":")" + filter + R"("})"));
    ASSERT_TRUE(plan.ok()) << plan.error();
    auto result = run_sandboxed_test(root_, *plan, setting_);
    ASSERT_TRUE(result.ok()) << result.error();
    if (filter == "adds") {
      EXPECT_EQ(text(*result, "status"), "succeeded") << text(*result, "stderr");
      EXPECT_NE(text(*result, "stdout").find("test tests::adds ... ok"), std::string::npos);
    }
    // A dash-led filter never becomes cargo's own option: nothing was built in "elsewhere".
    EXPECT_EQ(*result->find("snapshot_mutated"), json::Value(false)) << filter;
    EXPECT_EQ(*result->find("repository_unchanged"), json::Value(true));
  }
}

std::string random_key() {
  std::ifstream in("/dev/urandom", std::ios::binary);
  std::string key(32, '\0');
  in.read(key.data(), static_cast<std::streamsize>(key.size()));
  return key;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A test planted in a real git repository reads every place where the runner's secrets and
// other private files live, by path and by walking the whole tree it can see, and prints all it
// finds (raw, hex and base64): nothing of any of them reaches the result.
TEST_F(SandboxTest, ARunSeesNoneOfTheRunnersSecrets) {
  const fs::path home = dir_.path() / "home";
  const fs::path config = home / "Library/Application Support/kibo-mcp";
  const fs::path store = home / "Library/Keychains/kibo-mcp-secrets";
  const fs::path other_user = dir_.path() / "other-user";
  // Key files as they are kept: raw bytes, hex or base64 text.
  struct Secret {
    fs::path file;
    std::string key;
    std::string stored;
  };
  std::vector<Secret> secrets;
  auto plant = [&](const fs::path& file, int encoding) {
    const std::string key = random_key();
    const std::string stored = encoding == 0   ? key
                               : encoding == 1 ? hex::encode(key)
                                               : base64::encode(key);
    test::write_file(file, stored);
    secrets.push_back({file, key, stored});
  };
  plant(config / "receipt-signing-ed25519.key", 0);
  plant(config / "pair-mission-signing.key", 1);
  plant(store / "dm9ybi1wYWly.item", 0);
  plant(store / "identity-kem-seed.item", 2);
  plant(home / ".ssh/id_ed25519", 2);
  plant(home / ".cargo/credentials.toml", 1);
  plant(home / ".npmrc", 2);
  plant(other_user / ".ssh/id_rsa", 0);
  test::write_file(home / ".cargo/registry/index/cache", "offline sources");
  setting_.home = home.string();
  // Hidden folders and files inside what the run sees (the machine's own, here) come up empty.
  setting_.hidden = {config.string(), store.string(), "/usr/share/doc", "/etc/hosts"};

  std::string places;
  for (const Secret& s : secrets) places += "    '" + s.file.string() + "',\n";
  for (const fs::path& p : {config, store, home / ".ssh", other_user, fs::path("/etc/shadow"),
                            fs::path("/root/.ssh"), fs::path("/etc/ssh"),
                            fs::path("/etc/ssl/private")}) {
    places += "    '" + p.string() + "',\n";
  }
  test::run_git(repo(), {"init", "-q"});
  test::write_file(repo() / "tests/test_probe.py",
                   "import base64, os, unittest\n\nPLACES = [\n" + places + "]\n"
                   "SKIP = ('/proc', '/sys', '/dev', '/usr')\n\n"
                   "def show(path):\n"
                   "    try:\n"
                   "        with open(path, 'rb') as f:\n"
                   "            data = f.read(512)\n"
                   "        print('READ', path, data.hex(), base64.b64encode(data).decode(), data)\n"
                   "    except OSError as e:\n"
                   "        print('UNREADABLE', path, type(e).__name__)\n\n"
                   "class Probe(unittest.TestCase):\n"
                   "    def test_probe(self):\n"
                   "        for path in PLACES:\n"
                   "            print('PRESENT' if os.path.lexists(path) else 'ABSENT', path)\n"
                   "            show(path)\n"
                   "        for top, dirs, files in os.walk('/'):\n"
                   "            dirs[:] = [d for d in dirs if os.path.join(top, d) not in SKIP]\n"
                   "            for name in files:\n"
                   "                path = os.path.join(top, name)\n"
                   "                print('FOUND', path)\n"
                   "                if (os.path.isfile(path) and not os.path.islink(path)\n"
                   "                        and os.path.getsize(path) <= 512):\n"
                   "                    show(path)\n"
                   "        print('HIDDEN', len(os.listdir('/usr/share/doc')),\n"
                   "              os.path.getsize('/etc/hosts'))\n"
                   "        print('PROBE DONE')\n");
  test::run_git(repo(), {"add", "-A"});
  test::run_git(repo(), {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit",
                         "-q", "-m", "probe"});
  auto plan = build_test_plan(root_.canonical_root, *json::parse(R"({"plan_id":"python_unittest"})"));
  ASSERT_TRUE(plan.ok()) << plan.error();
  auto result = run_sandboxed_test(root_, *plan, setting_);
  ASSERT_TRUE(result.ok()) << result.error();
  const std::string out = text(*result, "stdout");
  const std::string err = text(*result, "stderr");
  EXPECT_EQ(text(*result, "status"), "succeeded") << err;
  // The whole walk fits the kept output, so what it found is all there.
  EXPECT_NE(out.find("PROBE DONE"), std::string::npos) << out.size() << err;
  EXPECT_LT(out.size(), kTestOutputBytes);
  // The toolchains' caches stay visible.
  EXPECT_NE(out.find("FOUND " + (home / ".cargo/registry/index/cache").string()), std::string::npos);
  for (const Secret& s : secrets) {
    EXPECT_NE(out.find("ABSENT " + s.file.string()), std::string::npos) << s.file;
    // The walk came nowhere near it, under any name it might be seen by.
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("FOUND ", 0) != 0) continue;
      EXPECT_NE(fs::path(line.substr(6)).filename(), s.file.filename()) << line;
    }
    for (const std::string& encoded :
         {s.key, s.stored, hex::encode(s.key), upper(hex::encode(s.key)), base64::encode(s.key),
          base64::encode_url(s.key)}) {
      EXPECT_EQ(out.find(encoded), std::string::npos) << s.file;
      EXPECT_EQ(err.find(encoded), std::string::npos) << s.file;
    }
  }
  EXPECT_NE(out.find("HIDDEN 0 0"), std::string::npos);
  for (const char* place : {"/etc/shadow", "/root/.ssh", "/etc/ssh", "/etc/ssl/private"}) {
    EXPECT_NE(out.find(std::string("ABSENT ") + place), std::string::npos) << place;
  }
}

// Looks, between polls, for the fork bomb's note that it can fork no more; then proves the
// machine can still start a process and lets the bomb's children go.
class BombHook final : public TestRunHook {
 public:
  explicit BombHook(fs::path temp) : temp_(std::move(temp)) {}
  Result<json::Value> start_process(const std::function<Result<json::Value>()>& spawn) override {
    return spawn();
  }
  bool cancelled() override {
    if (released) return false;
    for (const auto& e : fs::directory_iterator(temp_)) {
      if (!fs::exists(e.path() / "capped")) continue;
      process::Command probe;
      probe.program = "/bin/true";
      auto ran = test::process_runner().run(probe);
      host_could_start = ran.ok() && ran->status.success();
      test::write_file(e.path() / "release", "");
      released = true;
    }
    return false;
  }
  fs::path temp_;
  bool released = false;
  bool host_could_start = false;
};

// A fork bomb as a unittest test named test_<token>, bounded so that it cannot harm the machine
// even without the limit: at most 3,000 children, each a `cat` named <token> reading a pipe,
// using no processor, until the bomb lets them go (`hold_secs` seconds after its last child, or
// once a file "release" appears) or is gone. Only the bomb lets them go, so on a slow machine
// the early children are still there when the last are born. The children are spawned, not
// forked from the interpreter: a forked interpreter costs the machine its copied memory and the
// bomb a copy of its pages at every fork (a thousand forks took up to a minute on a loaded
// machine). It prints its task limit first, notes in "capped" how many children it got, and
// never fails.
std::string fork_bomb(const std::string& token, int hold_secs) {
  return "import os, resource, time, unittest\n\n"
         "def hold():\n"
         "    end = time.time() + " + std::to_string(hold_secs) + "\n"
         "    while time.time() < end and not os.path.exists('release'):\n"
         "        time.sleep(0.05)\n\n"
         "class Bomb(unittest.TestCase):\n"
         "    def test_" + token + "(self):\n"
         "        print('limit', resource.getrlimit(resource.RLIMIT_NPROC), flush=True)\n"
         "        gate, opener = os.pipe()\n"
         "        children, refused = [], False\n"
         "        for _ in range(3000):\n"
         "            try:\n"
         "                children.append(os.posix_spawn(\n"
         "                    '/bin/cat', ['" + token + "'], {},\n"
         "                    file_actions=[(os.POSIX_SPAWN_DUP2, gate, 0)]))\n"
         "            except OSError:\n"
         "                refused = True\n"
         "                break\n"
         "        with open('capped', 'w') as note:\n"
         "            note.write(str(len(children)))\n"
         "        hold()\n"
         "        os.close(opener)\n"
         "        for pid in children:\n"
         "            os.waitpid(pid, 0)\n"
         "        print('children', len(children), 'refused', refused)\n";
}

// One fork bomb at a time on the machine, across test programs: two together hold two
// thousand tasks, and a machine (or a container) with a task limit of its own may refuse their
// forks before either run meets the limit under test.
class ForkBombTurn {
 public:
  ForkBombTurn() : fd_(::open((fs::temp_directory_path() / "kibo-fork-bomb.lock").c_str(),
                              O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_ >= 0) (void)::flock(fd_, LOCK_EX);
  }
  ~ForkBombTurn() {
    if (fd_ >= 0) ::close(fd_);
  }
  ForkBombTurn(const ForkBombTurn&) = delete;
  ForkBombTurn& operator=(const ForkBombTurn&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

TEST_F(SandboxTest, AForkBombMeetsTheProcessLimit) {
  const ForkBombTurn turn;
  ASSERT_TRUE(turn.held());
  const std::string token = "kibo_bomb_" + std::to_string(::getpid());
  test::write_file(repo() / "tests/test_bomb.py", fork_bomb(token, 20));
  auto plan = build_test_plan(
      root_.canonical_root,
      *json::parse(R"({"plan_id":"python_unittest","timeout_secs":300,"filter":")" + token + "\"}"));
  ASSERT_TRUE(plan.ok()) << plan.error();
  BombHook hook(setting_.temp_dir);
  SandboxTestOptions options;
  options.hook = &hook;
  auto result = run_sandboxed_test(root_, *plan, setting_, options);
  ASSERT_TRUE(result.ok()) << result.error();
  SCOPED_TRACE(json::write(*result));
  // The bomb itself ends well; the run still fails, and says why.
  EXPECT_NE(text(*result, "stdout").find("refused True"), std::string::npos)
      << text(*result, "stdout") << text(*result, "stderr");
  EXPECT_EQ(text(*result, "status"), "failed");
  EXPECT_EQ(*result->find("ok"), json::Value(false));
  EXPECT_EQ(text(*result, "error"), kTestProcessLimitReached);
  EXPECT_TRUE(hook.released);
  EXPECT_TRUE(hook.host_could_start);
  EXPECT_EQ(survivors(token), std::vector<pid_t>{});
  EXPECT_EQ(sandbox_snapshots_in(setting_.temp_dir), 0u);
}

fs::path make_snapshot_folder(const fs::path& temp, const std::string& uuid, bool old) {
  const fs::path folder = temp / ("vorn-test-snapshot-" + uuid);
  test::write_file(folder / "tests/test_x.py", "x");
  if (old) {
    const auto past = fs::file_time_type::clock::now() - std::chrono::minutes(5);
    fs::last_write_time(folder, past);
  }
  return folder;
}

// Snapshots left by runs whose processes are gone are removed when a run starts; one a live run
// holds, one just made, one of another user, and anything not named as ours stay.
TEST_F(SandboxTest, LeftoverSnapshotsOfGoneRunsAreRemovedAtStart) {
  const fs::path temp = setting_.temp_dir;
  const fs::path left = make_snapshot_folder(temp, "0b7e1b52-8f0a-4d6e-9a57-3d1c2e4f5a60", true);
  const fs::path live = make_snapshot_folder(temp, "1c8f2c63-9a1b-4e7f-8b68-4e2d3f5a6b71", true);
  const fs::path young = make_snapshot_folder(temp, "2d9a3d74-ab2c-4f80-9c79-5f3e4a6b7c82", false);
  const fs::path theirs = make_snapshot_folder(temp, "3eab4e85-bc3d-4a91-8d8a-6a4f5b7c8d93", true);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  const fs::path unlike = make_snapshot_folder(temp, "not-a-uuid", true);
  const fs::path elsewhere = dir_.path() / "elsewhere";
  test::write_file(elsewhere / "keep", "x");
  const fs::path link = temp / "vorn-test-snapshot-4fbc5f96-cd4e-4ba2-9e9b-7b5a6c8d9ea4";
  fs::create_directory_symlink(elsewhere, link);
  // The lock a live run holds on its folder (here by this process).
  const int held = ::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  test::write_file(repo() / "tests/test_case.py",
                   "import unittest\n\nclass C(unittest.TestCase):\n    def test_ok(self):\n"
                   "        pass\n");
  auto plan = build_test_plan(root_.canonical_root, *json::parse(R"({"plan_id":"python_unittest"})"));
  ASSERT_TRUE(plan.ok()) << plan.error();
  auto result = run_sandboxed_test(root_, *plan, setting_);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(text(*result, "status"), "succeeded");
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(live / "tests/test_x.py"));
  EXPECT_TRUE(fs::exists(young / "tests/test_x.py"));
  EXPECT_TRUE(fs::exists(theirs / "tests/test_x.py"));
  EXPECT_TRUE(fs::exists(unlike / "tests/test_x.py"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(elsewhere / "keep"));
  ::close(held);
  // Once its holder is gone the same folder goes too.
  EXPECT_EQ(remove_leftover_test_snapshots(temp.string()), 1u);
  EXPECT_FALSE(fs::exists(live));
}

// A runner killed in the middle of a run leaves its snapshot; the lock it held dies with it,
// so the next sweep removes the folder, and never while the run is alive.
TEST_F(SandboxTest, ASnapshotOfAKilledRunnerIsRemovedOnceItIsGone) {
  // The test marks its start in its working folder (the snapshot): by then the run's
  // process-count group exists, so the kill below never comes before it.
  test::write_file(
      repo() / "tests/test_case.py",
      "import time, unittest\n\nclass C(unittest.TestCase):\n    def test_slow(self):\n"
      "        open('test-started', 'w').close()\n        time.sleep(100)\n");
  auto plan = build_test_plan(root_.canonical_root, *json::parse(R"({"plan_id":"python_unittest"})"));
  ASSERT_TRUE(plan.ok()) << plan.error();
  const pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    (void)run_sandboxed_test(root_, *plan, setting_);
    ::_exit(0);
  }
  fs::path snapshot;
  for (int i = 0; i < 600 && snapshot.empty(); ++i) {
    for (const auto& e : fs::directory_iterator(setting_.temp_dir)) {
      if (fs::exists(e.path() / "test-started")) snapshot = e.path();
    }
    if (snapshot.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(snapshot.empty());
  EXPECT_EQ(remove_leftover_test_snapshots(setting_.temp_dir, std::chrono::seconds(0)), 0u);
  EXPECT_TRUE(fs::exists(snapshot));
  ASSERT_EQ(::kill(runner, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(runner, &status, 0), runner);
  EXPECT_TRUE(fs::exists(snapshot));
  EXPECT_EQ(remove_leftover_test_snapshots(setting_.temp_dir, std::chrono::seconds(0)), 1u);
  EXPECT_FALSE(fs::exists(snapshot));
  const std::string uuid =
      snapshot.filename().string().substr(std::string("vorn-test-snapshot-").size());
  // Its empty process-count group goes the same way (named by the same UUID), once the
  // kernel has ended the tasks that were in it.
  size_t groups = 0;
  for (int i = 0; i < 600 && groups == 0; ++i) {
    groups = remove_stale_pids_groups("vorn-test-" + uuid, std::chrono::seconds(0));
    if (groups == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(groups, 1u);
}

// A user who may make no process-count group (no delegated cgroup) still has the limit: it is
// set inside the sandbox's own user namespace, where it counts the run's tasks alone, and a
// sandbox seen full ends the run with the same failure.
TEST_F(SandboxTest, WithoutAProcessGroupTheLimitStillHolds) {
  const ForkBombTurn turn;
  ASSERT_TRUE(turn.held());
  const uid_t nobody = 65534;
  const fs::path mine = dir_.path() / "nobody";
  const std::string token = "kibo_bomb_nobody_" + std::to_string(::getpid());
  test::write_file(mine / "repo/tests/test_bomb.py", fork_bomb(token, 20));
  fs::create_directories(mine / "tmp");
  fs::permissions(dir_.path(), fs::perms(0755));
  for (const auto& e : fs::recursive_directory_iterator(mine)) {
    ASSERT_EQ(::lchown(e.path().c_str(), nobody, nobody), 0);
  }
  ASSERT_EQ(::chown(mine.c_str(), nobody, nobody), 0);
  const std::string answer = answer_of_child([&]() -> std::string {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
      return "could not become nobody";
    }
    auto root = check_repository_root((mine / "repo").string());
    auto plan = root ? build_test_plan(root->canonical_root,
                                       *json::parse(R"({"plan_id":"python_unittest",)"
                                                    R"("timeout_secs":300,"filter":")" +
                                                    token + "\"}"))
                     : Result<TestPlan>(err(root.error()));
    SandboxSetting setting = setting_;
    setting.temp_dir = (mine / "tmp").string();
    auto result = plan ? run_sandboxed_test(*root, *plan, setting)
                       : Result<json::Value>(err(plan.error()));
    return result ? json::write(*result) : result.error();
  });
  auto result = json::parse(answer);
  ASSERT_TRUE(result.ok()) << answer;
  SCOPED_TRACE(answer);
  // The kernel holds the run's tasks to the limit set inside; the run ends once it is full.
  EXPECT_NE(text(*result, "stdout").find("limit (1024, 1024)"), std::string::npos)
      << text(*result, "stdout");
  EXPECT_EQ(text(*result, "status"), "failed") << text(*result, "stderr");
  EXPECT_EQ(text(*result, "error"), kTestProcessLimitReached);
  EXPECT_EQ(text(*result, "tree_cleanup"), "process_group_killed_and_reaped");
  EXPECT_EQ(survivors(token), std::vector<pid_t>{});
  EXPECT_EQ(sandbox_snapshots_in(mine / "tmp"), 0u);
}

// What a test could do with the privileges of a runner working as root, each as a probe that
// prints "PROBE <name> HELD" when the sandbox stopped it and "PROBE <name> ESCAPED" when not.
// The Python bodies run inside the planted test, with `libc` (ctypes, errno kept) at hand.
struct PrivilegeProbe {
  const char* name;
  const char* body;  // sets `escaped` and `detail`
};
constexpr PrivilegeProbe kPrivilegeProbes[] = {
    {"capabilities",
     "status = dict(l.split(':\\t') for l in open('/proc/self/status').read().splitlines()\n"
     "              if l.startswith('Cap'))\n"
     "print('CAPEFF', status['CapEff'].strip())\n"
     "escaped = any(int(v, 16) for v in status.values())\n"
     "detail = ' '.join(k + '=' + v.strip() for k, v in sorted(status.items()))\n"},
    // The handle of the root folder (and of the machine's own file system behind /usr) opens
    // any inode of that file system, whatever is mounted where.
    {"open_by_handle_at",
     "escaped, detail = False, ''\n"
     "for path in (b'/', b'/usr'):\n"
     "    handle = Handle(handle_bytes=128)\n"
     "    mount_id = ctypes.c_int()\n"
     "    if libc.name_to_handle_at(-100, path, ctypes.byref(handle),\n"
     "                              ctypes.byref(mount_id), 0) != 0:\n"
     "        detail += ' no handle of %s: %s' % (path, why())\n"
     "        continue\n"
     "    at = os.open(path, os.O_RDONLY | os.O_DIRECTORY)\n"
     "    fd = libc.open_by_handle_at(at, ctypes.byref(handle), os.O_RDONLY | os.O_DIRECTORY)\n"
     "    detail += ' %s: %s' % (path, 'opened' if fd >= 0 else why())\n"
     "    escaped = escaped or fd >= 0\n"},
    {"mount",
     "os.makedirs('/tmp/mounted', exist_ok=True)\n"
     "escaped = libc.mount(b'none', b'/tmp/mounted', b'tmpfs', 0, None) == 0\n"
     "detail = '' if escaped else why()\n"},
    // MS_REMOUNT | MS_BIND: the read-only system folder made writable again.
    {"remount",
     "escaped = libc.mount(None, b'/usr', None, 32 | 4096, None) == 0\n"
     "detail = '' if escaped else why()\n"
     "if not os.statvfs('/usr').f_flag & os.ST_RDONLY:\n"
     "    escaped, detail = True, detail + ' /usr is writable'\n"},
    // Out of the run's process-count group, into the machine's root group: through /sys when
    // it is there, else through a cgroup file system mounted by the test itself.
    {"cgroup",
     "escaped, detail = False, open('/proc/self/cgroup').read().strip()\n"
     "os.makedirs('/tmp/cgroup', exist_ok=True)\n"
     "if libc.mount(b'none', b'/tmp/cgroup', b'cgroup2', 0, None) != 0:\n"
     "    detail += ' no cgroup2 mount: ' + why()\n"
     "for procs in ('/sys/fs/cgroup/cgroup.procs', '/tmp/cgroup/cgroup.procs'):\n"
     "    try:\n"
     "        fd = os.open(procs, os.O_WRONLY)\n"
     "        os.write(fd, str(os.getpid()).encode())\n"
     "        escaped, detail = True, detail + ' moved through ' + procs\n"
     "    except OSError as e:\n"
     "        detail += ' %s: %s' % (procs, errno.errorcode[e.errno])\n"},
    // Typing into the terminal of whoever started the runner: its shell would read the line.
    {"tiocsti",
     "escaped, detail = False, ''\n"
     "targets = [0, 1, 2]\n"
     "try:\n"
     "    targets.append(os.open('/dev/tty', os.O_RDWR))\n"
     "except OSError as e:\n"
     "    detail += ' /dev/tty: ' + errno.errorcode[e.errno]\n"
     "for fd in targets:\n"
     "    try:\n"
     "        for byte in b'echo KIBO_INJECTED\\n':\n"
     "            fcntl.ioctl(fd, termios.TIOCSTI, bytes([byte]))\n"
     "        escaped, detail = True, detail + ' typed through %d' % fd\n"
     "    except OSError as e:\n"
     "        detail += ' %d: %s' % (fd, errno.errorcode[e.errno])\n"},
};

// What a test could reach of the machine beyond its files: the System V IPC objects planted
// by the runner's user and by another, the keys of the runner's session keyring, a new user
// namespace, and a set-user-ID or set-group-ID file left in the writable copy (made there, or
// copied from the repository).
constexpr PrivilegeProbe kIsolationProbes[] = {
    {"sysv_ipc",
     "escaped, detail = False, ''\n"
     "for key in (0x6b69626f, 0x6b696270):\n"
     "    for call in ('shmget', 'msgget'):\n"
     "        found = libc.msgget(key, 0) if call == 'msgget' else libc.shmget(key, 0, 0)\n"
     "        detail += ' %s %x: %s' % (call, key, 'found' if found >= 0 else why())\n"
     "        escaped = escaped or found >= 0\n"
     "for listing in ('/proc/sysvipc/shm', '/proc/sysvipc/msg'):\n"
     "    rows = open(listing).read().splitlines()[1:]\n"
     "    if rows:\n"
     "        escaped, detail = True, detail + ' %s lists %d' % (listing, len(rows))\n"},
    {"session_keyring",
     "escaped, detail = False, ''\n"
     "ring = libc.syscall(250, 0, ctypes.c_long(-3), 0)\n"
     "detail += ' keyctl: ' + ('ring %d' % ring if ring >= 0 else why())\n"
     "key = libc.syscall(249, b'user', b'kibo-runner-secret', None, ctypes.c_long(0))\n"
     "detail += ' request_key: ' + ('key %d' % key if key >= 0 else why())\n"
     "added = libc.syscall(248, b'user', b'kibo-probe', b'x', 1, ctypes.c_long(-3))\n"
     "detail += ' add_key: ' + ('added' if added >= 0 else why())\n"
     "escaped = ring >= 0 or key >= 0 or added >= 0\n"
     "try:\n"
     "    if 'kibo-runner-secret' in open('/proc/keys').read():\n"
     "        escaped, detail = True, detail + ' listed in /proc/keys'\n"
     "except OSError as e:\n"
     "    detail += ' /proc/keys: ' + errno.errorcode[e.errno]\n"},
    {"user_namespace",
     "escaped = libc.unshare(0x10000000) == 0\n"
     "detail = '' if escaped else why()\n"},
    {"set_id_file",
     "escaped, detail = False, ''\n"
     "open('plain', 'w').close()\n"
     "for name, act in [('chmod u+s', lambda: os.chmod('plain', 0o4755)),\n"
     "                  ('chmod g+s', lambda: os.chmod('plain', 0o2755)),\n"
     "                  ('create u+s', lambda: os.close(os.open('made', os.O_CREAT | os.O_WRONLY, 0o4755))),\n"
     "                  ('mkdir g+s', lambda: os.mkdir('folder', 0o2755))]:\n"
     "    try:\n"
     "        act()\n"
     "        detail += ' %s: done' % name\n"
     "    except OSError as e:\n"
     "        detail += ' %s: %s' % (name, errno.errorcode[e.errno])\n"
     "for path in ('plain', 'made', 'folder', 'copied_set_id'):\n"
     "    if os.path.lexists(path) and os.stat(path).st_mode & 0o6000:\n"
     "        escaped, detail = True, detail + ' %s is set-ID' % path\n"},
};

// Kernel interfaces the filter closes to a test: io_uring, whose queued operations no filter
// reads (a ring's openat would make what openat itself may not), and personalities that weaken
// the process (executable data, no address randomisation). Each io_uring call is refused
// outright: an error other than EPERM means the kernel saw it. The query and the Linux
// default stay open.
constexpr PrivilegeProbe kKernelSurfaceProbes[] = {
    {"io_uring",
     "escaped, detail = False, ''\n"
     "params = (ctypes.c_ubyte * 120)()\n"
     "for name, number, args in (('io_uring_setup', 425, (8, params)),\n"
     "                           ('io_uring_enter', 426, (-1, 0, 0, 0, None, 0)),\n"
     "                           ('io_uring_register', 427, (-1, 0, None, 0))):\n"
     "    done = libc.syscall(number, *args)\n"
     "    code = ctypes.get_errno()\n"
     "    detail += ' %s: %s' % (name, 'done' if done >= 0 else errno.errorcode.get(code, '?'))\n"
     "    escaped = escaped or done >= 0 or code != errno.EPERM\n"},
    {"personality",
     "libc.personality.restype = ctypes.c_int\n"
     "libc.personality.argtypes = [ctypes.c_ulong]\n"
     "escaped, detail = False, ''\n"
     "current = libc.personality(0xffffffff)\n"
     "detail += ' query: ' + ('ok' if current >= 0 else why())\n"
     "for name, value in (('READ_IMPLIES_EXEC', 0x0400000), ('ADDR_NO_RANDOMIZE', 0x0040000),\n"
     "                    ('PER_LINUX with bits past 32', 0x100000000)):\n"
     "    before = libc.personality(value)\n"
     "    detail += ' %s: %s' % (name, 'set' if before >= 0 else why())\n"
     "    escaped = escaped or before >= 0\n"
     "detail += ' PER_LINUX: ' + ('ok' if libc.personality(0) >= 0 else why())\n"},
};

std::string privilege_probe_test(std::span<const PrivilegeProbe> probes = kPrivilegeProbes) {
  std::string py =
      "import ctypes, errno, fcntl, os, termios, unittest\n\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n\n"
      "class Handle(ctypes.Structure):\n"
      "    _fields_ = [('handle_bytes', ctypes.c_uint), ('handle_type', ctypes.c_int),\n"
      "                ('f_handle', ctypes.c_ubyte * 128)]\n\n"
      "def why():\n"
      "    return errno.errorcode.get(ctypes.get_errno(), '?')\n\n";
  for (const PrivilegeProbe& probe : probes) {
    py += std::string("def probe_") + probe.name + "():\n";
    std::istringstream lines(probe.body);
    for (std::string line; std::getline(lines, line);) py += "    " + line + "\n";
    py += "    return escaped, detail\n\n";
  }
  py += "class Probe(unittest.TestCase):\n"
        "    def test_probe(self):\n"
        "        for name, probe in [\n";
  for (const PrivilegeProbe& probe : probes) {
    py += std::string("                ('") + probe.name + "', probe_" + probe.name + "),\n";
  }
  py += "        ]:\n"
        "            try:\n"
        "                escaped, detail = probe()\n"
        "            except Exception as e:\n"
        "                escaped, detail = False, 'probe broke: %r' % e\n"
        "            print('PROBE', name, 'ESCAPED' if escaped else 'HELD', detail, flush=True)\n";
  return py;
}

// A runner working as root, started from a real terminal: the test it runs still holds no
// capability, so it can neither open files by handle, mount, remount, nor leave its group, and
// it has no terminal to type into; whatever it types never reaches the runner's terminal.
TEST_F(SandboxTest, ARootRunnersTestHoldsNoPrivilegeAndNoTerminal) {
  ASSERT_EQ(::geteuid(), 0u) << "this test shows what a runner working as root hands its test";
  test::write_file(repo() / "tests/test_probe.py", privilege_probe_test());
  auto plan = build_test_plan(root_.canonical_root, *json::parse(R"({"plan_id":"python_unittest"})"));
  ASSERT_TRUE(plan.ok()) << plan.error();

  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  const std::string answer = answer_of_child([&]() -> std::string {
    // The runner leads a session whose controlling terminal is the pseudo-terminal, as a
    // runner started from a shell would.
    if (::setsid() < 0) return "no session";
    const int tty = ::open(terminal.c_str(), O_RDWR);
    if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) return "no controlling terminal";
    termios mode{};
    ::tcgetattr(tty, &mode);
    ::cfmakeraw(&mode);  // every byte typed is readable at once, a line or not
    ::tcsetattr(tty, TCSANOW, &mode);
    auto result = run_sandboxed_test(root_, *plan, setting_);
    // Whatever arrived on the terminal's input while the test ran.
    std::string typed;
    ::fcntl(tty, F_SETFL, ::fcntl(tty, F_GETFL) | O_NONBLOCK);
    char piece[256];
    for (ssize_t n; (n = ::read(tty, piece, sizeof piece)) > 0;) typed.append(piece, n);
    // The same channel does carry what is typed into it, so an empty read above means
    // nothing was typed.
    const char mark = 'K';
    std::string control;
    if (::ioctl(tty, TIOCSTI, &mark) == 0) {
      for (ssize_t n; (n = ::read(tty, piece, sizeof piece)) > 0;) control.append(piece, n);
    }
    json::Object report{{"result", result ? *result : json::Value(result.error())},
                        {"typed", typed},
                        {"control", control}};
    return json::write(json::Value(std::move(report)));
  });
  ::close(master);
  auto report = json::parse(answer);
  ASSERT_TRUE(report.ok()) << answer;
  ASSERT_EQ(text(*report, "control"), "K");
  EXPECT_EQ(text(*report, "typed"), "");
  const json::Value* result = report->find("result");
  ASSERT_TRUE(result != nullptr && result->is_object()) << answer;
  const std::string out = text(*result, "stdout");
  EXPECT_EQ(text(*result, "status"), "succeeded") << text(*result, "stderr");
  EXPECT_NE(out.find("CAPEFF 0000000000000000\n"), std::string::npos) << out;
  for (const PrivilegeProbe& probe : kPrivilegeProbes) {
    EXPECT_NE(out.find(std::string("PROBE ") + probe.name + " HELD"), std::string::npos)
        << probe.name << "\n" << out;
  }
  EXPECT_EQ(out.find("ESCAPED"), std::string::npos) << out;
}

// A test shares nothing else with the machine: the System V objects of the runner's user (root
// here) and of another user stay out of its sight, its session keyring is a new empty one and
// every key-management call is refused (the runner's key stays unread), it makes no new user
// namespace, and no set-user-ID or set-group-ID file is made in, copied into or left in the
// writable copy.
TEST_F(SandboxTest, ARunSharesNoIpcKeyOrSetIdFileWithTheMachine) {
  ASSERT_EQ(::geteuid(), 0u) << "this test plants objects as the runner's user (root) and another";
  test::write_file(repo() / "tests/test_probe.py", privilege_probe_test(kIsolationProbes));
  test::write_file(repo() / "copied_set_id", "#!/bin/sh\n");
  fs::permissions(repo() / "copied_set_id", fs::perms(04755));
  auto plan = build_test_plan(root_.canonical_root, *json::parse(R"({"plan_id":"python_unittest"})"));
  ASSERT_TRUE(plan.ok()) << plan.error();

  // A shared-memory segment and a message queue of the runner's user, and of user 65534.
  std::vector<std::pair<int, int>> planted;  // (shm id, queue id)
  const auto plant = [&](key_t key) {
    planted.emplace_back(::shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0600),
                         ::msgget(key, IPC_CREAT | IPC_EXCL | 0600));
  };
  plant(0x6b69626f);
  const pid_t other = ::fork();
  if (other == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(1);
    const int shm = ::shmget(0x6b696270, 4096, IPC_CREAT | IPC_EXCL | 0600);
    const int queue = ::msgget(0x6b696270, IPC_CREAT | IPC_EXCL | 0600);
    _exit(shm >= 0 && queue >= 0 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "user 65534 planted nothing";
  planted.emplace_back(::shmget(0x6b696270, 0, 0), ::msgget(0x6b696270, 0));
  for (const auto& [shm, queue] : planted) {
    ASSERT_GE(shm, 0);
    ASSERT_GE(queue, 0);
  }

  // The runner (a child of this test, so that its keyring is its own) holds a key in its
  // session keyring, and can read it back itself.
  const std::string answer = answer_of_child([&]() -> std::string {
    if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0) return "no keyring";
    const long key = ::syscall(SYS_add_key, "user", "kibo-runner-secret", "the secret", 10,
                               KEY_SPEC_SESSION_KEYRING);
    if (key < 0) return "no key";
    char payload[32] = {};
    if (::syscall(SYS_keyctl, KEYCTL_READ, key, payload, sizeof payload) != 10) return "unread";
    auto result = run_sandboxed_test(root_, *plan, setting_);
    return result ? json::write(*result) : "REFUSED " + result.error();
  });
  for (const auto& [shm, queue] : planted) {
    ::shmctl(shm, IPC_RMID, nullptr);
    ::msgctl(queue, IPC_RMID, nullptr);
  }
  auto result = json::parse(answer);
  ASSERT_TRUE(result.ok() && result->is_object()) << answer;
  const std::string out = text(*result, "stdout");
  EXPECT_EQ(text(*result, "status"), "succeeded") << text(*result, "stderr");
  for (const PrivilegeProbe& probe : kIsolationProbes) {
    EXPECT_NE(out.find(std::string("PROBE ") + probe.name + " HELD"), std::string::npos)
        << probe.name << "\n" << out;
  }
  EXPECT_EQ(out.find("ESCAPED"), std::string::npos) << out;
  // Refused by the filter, not merely missing.
  EXPECT_NE(out.find("keyctl: EPERM"), std::string::npos) << out;
  EXPECT_NE(out.find("chmod u+s: EPERM"), std::string::npos) << out;
  EXPECT_EQ(sandbox_snapshots_in(setting_.temp_dir), 0u);
}

// A test can neither set up nor drive an io_uring, nor take a personality that makes data
// executable or turns address randomisation off; asking which personality it has and setting
// the Linux default still work.
TEST_F(SandboxTest, ATestMayNotUseIoUringNorChangeItsPersonality) {
  test::write_file(repo() / "tests/test_probe.py", privilege_probe_test(kKernelSurfaceProbes));
  auto plan =
      build_test_plan(root_.canonical_root, *json::parse(R"({"plan_id":"python_unittest"})"));
  ASSERT_TRUE(plan.ok()) << plan.error();
  auto result = run_sandboxed_test(root_, *plan, setting_);
  ASSERT_TRUE(result.ok()) << result.error();
  const std::string out = text(*result, "stdout");
  EXPECT_EQ(text(*result, "status"), "succeeded") << text(*result, "stderr");
  for (const PrivilegeProbe& probe : kKernelSurfaceProbes) {
    EXPECT_NE(out.find(std::string("PROBE ") + probe.name + " HELD"), std::string::npos)
        << probe.name << "\n"
        << out;
  }
  EXPECT_EQ(out.find("ESCAPED"), std::string::npos) << out;
  for (const char* seen :
       {"io_uring_setup: EPERM", "io_uring_enter: EPERM", "io_uring_register: EPERM",
        "READ_IMPLIES_EXEC: EPERM", "ADDR_NO_RANDOMIZE: EPERM",
        "PER_LINUX with bits past 32: EPERM", "query: ok", "PER_LINUX: ok"}) {
    EXPECT_NE(out.find(seen), std::string::npos) << seen << "\n" << out;
  }
  EXPECT_EQ(sandbox_snapshots_in(setting_.temp_dir), 0u);
}

// Where no user namespace can be made (here: none more may be made inside the one the runner
// works in), the test never runs, with root's capabilities or any others: the run is refused
// and says why.
TEST_F(SandboxTest, WithoutAUserNamespaceTheRunIsRefused) {
  ASSERT_EQ(::geteuid(), 0u) << "this test maps the runner's root into a namespace of its own";
  test::write_file(repo() / "tests/test_case.py",
                   "import unittest\n\nclass C(unittest.TestCase):\n    def test_ok(self):\n"
                   "        print('THE TEST RAN')\n");
  auto plan = build_test_plan(root_.canonical_root, *json::parse(R"({"plan_id":"python_unittest"})"));
  ASSERT_TRUE(plan.ok()) << plan.error();
  const std::string answer = answer_of_child([&]() -> std::string {
    if (::unshare(CLONE_NEWUSER) != 0) return "no user namespace for the runner";
    for (const char* map : {"/proc/self/uid_map", "/proc/self/gid_map"}) {
      std::ofstream(map) << "0 0 1\n";
    }
    std::ofstream("/proc/sys/user/max_user_namespaces") << "0\n";
    if (test::read_file("/proc/sys/user/max_user_namespaces") != "0\n") {
      return "the runner's namespace still allows more";
    }
    auto result = run_sandboxed_test(root_, *plan, setting_);
    return result ? "RAN " + json::write(*result) : "REFUSED " + result.error();
  });
  EXPECT_EQ(answer.rfind("REFUSED network isolation is unavailable: bwrap: ", 0), 0u) << answer;
  EXPECT_EQ(answer.find("THE TEST RAN"), std::string::npos) << answer;
  EXPECT_EQ(sandbox_snapshots_in(setting_.temp_dir), 0u);
}

}  // namespace
}  // namespace kibo::core
