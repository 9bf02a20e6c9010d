// Atomic writes against real files: modes, failures that must leave the target alone,
// concurrent writers, a writer killed mid-write, and staging of iCloud Drive targets.
#include "base/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/paths.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_context.h"

namespace fs = std::filesystem;

namespace files_tests {

using namespace kibo;

namespace {

using kibo::test::mode_of;
using kibo::test::read_file;

// Targets outside iCloud Drive never use a staging folder.
constexpr std::nullopt_t kNoStage = std::nullopt;

void write_plain(const fs::path& p, const std::string& bytes, mode_t mode) {
  std::ofstream(p, std::ios::binary) << bytes;
  ::chmod(p.c_str(), mode);
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
  }
  kibo::test::TempDir temp_{"kibo-files-test"};
  const fs::path root_ = temp_.path();
  mode_t old_umask_ = 0;
};

// The names created in (IN_CREATE) and moved into (IN_MOVED_TO) a folder while `action` runs.
struct FolderEvents {
  std::vector<std::string> created;
  std::vector<std::string> moved_in;
};

template <typename F>
FolderEvents watch_folder(const fs::path& dir, F action) {
  FolderEvents events;
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_GE(::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  action();
  alignas(inotify_event) char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (char* p = buffer; p < buffer + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      std::string name = e->len ? std::string(e->name) : std::string();
      if (e->mask & IN_CREATE) events.created.push_back(name);
      if (e->mask & IN_MOVED_TO) events.moved_in.push_back(name);
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(fd);
  return events;
}

// While one lives, getrandom in this program fills every buffer with 0xab, so that the random
// part of a temporary file's name is known in advance; otherwise it asks the kernel.
std::atomic<bool> g_fixed_random{false};

class FixedRandomPart {
 public:
  FixedRandomPart() { g_fixed_random = true; }
  ~FixedRandomPart() { g_fixed_random = false; }
  FixedRandomPart(const FixedRandomPart&) = delete;
  FixedRandomPart& operator=(const FixedRandomPart&) = delete;
  std::string hex() const { return "abababab"; }
};


// Stands in for the C library's getrandom for every caller in this program: fixed bytes while
// a FixedRandomPart lives, else the kernel's.
extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  if (g_fixed_random) {
    std::memset(buffer, 0xab, length);
    return static_cast<ssize_t>(length);
  }
  return ::syscall(SYS_getrandom, buffer, length, flags);
}

TEST_F(FilesTest, WritesExactBytesAndLeavesNoTemporaryFile) {
  fs::path target = root_ / "settings.json";
  std::string bytes("{\n  \"a\": 1\n}\0tail", 17);
  ASSERT_TRUE(files::atomic_write(target, bytes, kNoStage).ok());
  EXPECT_EQ(read_file(target), bytes);
  ASSERT_TRUE(files::atomic_write(target, "", kNoStage).ok());
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(names_in(root_), std::set<std::string>{"settings.json"});
}

TEST_F(FilesTest, ModeTable) {
  struct Case {
    const char* what;
    std::optional<mode_t> existing;  // none: the target is new
    bool private_write;
    mode_t expected;
  };
  const Case cases[] = {
      {"new file", std::nullopt, false, 0644},  // 0666 minus the 022 mask
      {"existing 0600 stays private", 0600, false, 0600},
      {"existing 0644", 0644, false, 0644},
      {"existing 0640", 0640, false, 0640},
      {"private over new", std::nullopt, true, 0600},
      {"private over 0644", 0644, true, 0600},
      {"private over 0400", 0400, true, 0600},
  };
  int n = 0;
  for (const Case& c : cases) {
    fs::path target = root_ / ("target-" + std::to_string(n++));
    if (c.existing) write_plain(target, "old", *c.existing);
    auto written = c.private_write ? files::atomic_write_private(target, "new", kNoStage)
                                   : files::atomic_write(target, "new", kNoStage);
    ASSERT_TRUE(written.ok()) << c.what << ": " << written.error();
    EXPECT_EQ(read_file(target), "new") << c.what;
    EXPECT_EQ(mode_of(target), c.expected) << c.what;
  }
}

TEST_F(FilesTest, GivenModeReplacesTheTargetsOwn) {
  struct Case {
    std::optional<mode_t> existing;
    mode_t given;
  };
  const Case cases[] = {{std::nullopt, 0600}, {0644, 0600}, {0600, 0640}, {0400, 0600}};
  int n = 0;
  for (const Case& c : cases) {
    fs::path target = root_ / ("copy-" + std::to_string(n++));
    if (c.existing) write_plain(target, "old", *c.existing);
    ASSERT_TRUE(files::atomic_write_with_mode(target, "new", c.given).ok());
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(mode_of(target), c.given);
  }
}

TEST_F(FilesTest, ReadWholeFileBoundedOrNone) {
  write_plain(root_ / "ten", "0123456789", 0644);
  auto whole = files::read_whole_file(root_ / "ten", 10);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->value_or("?"), "0123456789");
  auto big = files::read_whole_file(root_ / "ten", 9);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "larger than 9 bytes");
  auto missing = files::read_whole_file(root_ / "absent", 10);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  auto folder = files::read_whole_file(root_, 10);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
}

// A fifo or a device in place of a file must not block the reader or feed it forever (a
// prior result in a shared missions folder is outside input).
TEST_F(FilesTest, ReadWholeFileRefusesWhatIsNotARegularFile) {
  const fs::path fifo = root_ / "prior.result.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& path : {fifo, fs::path("/dev/zero")}) {
    auto read = files::read_whole_file(path, 1 << 20);
    ASSERT_FALSE(read.ok()) << path;
    EXPECT_EQ(read.error(), "not a regular file") << path;
  }
}

TEST_F(FilesTest, NoFileNameIsRefusedBeforeTouchingAnything) {
  fs::path sub = root_ / "sub";
  fs::create_directory(sub);
  const std::string cases[] = {"/", (sub / "..").string(), (root_ / "bad\xff\xfe.json").string()};
  for (const std::string& path : cases) {
    auto written = files::atomic_write(path, "x", kNoStage);
    ASSERT_FALSE(written.ok()) << path;
    EXPECT_EQ(written.error(), "atomic_write: path has no file name: " + path);
    auto written_private = files::atomic_write_private(path, "x", kNoStage);
    ASSERT_FALSE(written_private.ok());
    EXPECT_EQ(written_private.error(), "atomic_write: path has no file name: " + path);
  }
  EXPECT_EQ(names_in(root_), std::set<std::string>{"sub"});
  EXPECT_TRUE(fs::is_empty(sub));
}

TEST_F(FilesTest, MissingFolderFailsAndCreatesNothing) {
  fs::path target = root_ / "missing" / "deeper" / "x.json";
  auto written = files::atomic_write(target, "x", kNoStage);
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().find("No such file or directory"), std::string::npos) << written.error();
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

TEST_F(FilesTest, FailedRenameRemovesTemporaryAndKeepsTarget) {
  fs::path target = root_ / "occupied";
  fs::create_directory(target);
  write_plain(target / "inside", "keep", 0644);
  for (bool private_write : {false, true}) {
    auto written = private_write ? files::atomic_write_private(target, "x", kNoStage)
                                 : files::atomic_write(target, "x", kNoStage);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(names_in(root_), std::set<std::string>{"occupied"});
    EXPECT_EQ(read_file(target / "inside"), "keep");
  }
}

TEST_F(FilesTest, LeftoverOfAnotherProcessStays) {
  fs::path target = root_ / "watch.json";
  const std::string leftover = ".watch.json.kibo-mcp.tmp.999999.0.0badf00d";
  write_plain(root_ / leftover, "half", 0644);
  ASSERT_TRUE(files::atomic_write(target, "whole", kNoStage).ok());
  EXPECT_EQ(read_file(target), "whole");
  EXPECT_EQ(read_file(root_ / leftover), "half");
}

// A link planted at the very name a write picks for its temporary file (the name is foreseen:
// this program fixes the random part, see getrandom above, and learns the counter from a first
// write) is never followed: the write moves on to another name and only the target changes.
TEST_F(FilesTest, PlantedLinkAtTheTemporaryNameIsNeverFollowed) {
  const fs::path target = root_ / "t";
  const fs::path outside = root_ / "outside";
  write_plain(outside, "untouched", 0644);
  const fs::path through_dangling = root_ / "made-through-a-dangling-link";
  FixedRandomPart fixed;

  // A first write shows the name pattern and where the per-process counter stands.
  const std::string prefix = ".t.kibo-mcp.tmp." + std::to_string(::getpid()) + ".";
  const std::string suffix = "." + fixed.hex();
  auto first = watch_folder(
      root_, [&] { ASSERT_TRUE(files::atomic_write(target, "first", kNoStage).ok()); });
  ASSERT_EQ(first.created.size(), 1u);
  const std::string& seen = first.created[0];
  ASSERT_TRUE(seen.starts_with(prefix) && seen.ends_with(suffix)) << seen;
  uint64_t next = std::stoull(seen.substr(prefix.size(), seen.size() - prefix.size() - suffix.size())) + 1;

  for (bool private_write : {true, false}) {
    SCOPED_TRACE(private_write ? "private write" : "ordinary write");
    // The next write's first three names link to a file, its fourth to a missing one.
    std::vector<fs::path> planted;
    for (uint64_t n = next; n < next + 4; ++n) {
      planted.push_back(root_ / (prefix + std::to_string(n) + suffix));
      fs::create_symlink(n < next + 3 ? outside : through_dangling, planted.back());
    }
    auto events = watch_folder(root_, [&] {
      ASSERT_TRUE((private_write ? files::atomic_write_private(target, "secret", kNoStage)
                                 : files::atomic_write(target, "secret", kNoStage))
                      .ok());
    });
    EXPECT_EQ(read_file(outside), "untouched");
    EXPECT_FALSE(fs::exists(through_dangling));
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read_file(target), "secret");
    // The write went past every planted name to the first free one.
    EXPECT_EQ(events.created, std::vector<std::string>{prefix + std::to_string(next + 4) + suffix});
    next += 5;
    for (const fs::path& link : planted) {
      EXPECT_TRUE(fs::is_symlink(link)) << link;
      fs::remove(link);
    }
  }

}

TEST_F(FilesTest, EightThreadsWritingOneTarget) {
  fs::path target = root_ / "journal.json";
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::vector<std::string> contents;
  for (int t = 0; t < kThreads; ++t) contents.push_back(std::string(64 * 1024 + t, static_cast<char>('a' + t)));
  std::atomic<int> failures{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        auto written = (i % 2) ? files::atomic_write(target, contents[t], kNoStage)
                               : files::atomic_write_private(target, contents[t], kNoStage);
        if (!written.ok()) {
          ADD_FAILURE() << written.error();
          ++failures;
        }
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  std::string final_bytes = read_file(target);
  EXPECT_NE(std::find(contents.begin(), contents.end(), final_bytes), contents.end())
      << "the target mixes writers (" << final_bytes.size() << " bytes)";
  EXPECT_EQ(names_in(root_), std::set<std::string>{"journal.json"});
}

TEST_F(FilesTest, WriterKilledAtAnyMomentLeavesOldOrNewFile) {
  fs::path target = root_ / "runner-liveness.json";
  const std::string a(512 * 1024, 'A');
  std::string b(700 * 1024, 'B');
  b.back() = '\n';
  ASSERT_TRUE(files::atomic_write(target, a, kNoStage).ok());

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 15000);
  const auto stop_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  int rounds = 0;
  while (rounds < 200 && std::chrono::steady_clock::now() < stop_at) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (unsigned i = 0;; ++i) {
        if (!files::atomic_write(target, (i % 2) ? a : b, kNoStage).ok()) ::_exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own: status " << status;
    std::string now = read_file(target);
    ASSERT_TRUE(now == a || now == b) << "round " << rounds << ": " << now.size() << " bytes";
    ++rounds;
  }
  EXPECT_GT(rounds, 0);
}

TEST_F(FilesTest, LogsWrittenPath) {
  fs::path target = root_ / "settings.json";
  fs::path log_file = root_ / "log.txt";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    // No filter variable: the default level applies.
    log::init({.default_level = log::Level::Info,
               .json_lines = false,
               .clock = nullptr,
               .environment = test::environment_of({})});
    const bool written = files::atomic_write(target, "{}", kNoStage).ok() &&
                         files::atomic_write_secret(root_ / "item-secret", "k").ok();
    ::_exit(written ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string log_text = read_file(log_file);
  EXPECT_NE(log_text.find("wrote config: " + target.string()), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("INFO"), std::string::npos) << log_text;
  // A secret item is written the same way, private, and never named in the log.
  EXPECT_EQ(read_file(root_ / "item-secret"), "k");
  EXPECT_EQ(mode_of(root_ / "item-secret"), 0600u);
  EXPECT_EQ(log_text.find("item-secret"), std::string::npos) << log_text;
}

TEST(WriteAll, EveryByteThroughShortWritesAndTheSystemsError) {
  // More than a pipe holds: the writer sees short writes while the reader drains.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string bytes = [] {
    std::string s(1 << 20, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7 + i / 251);
    return s;
  }();
  std::string got;
  std::thread reader([&] {
    char buf[3000];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<size_t>(n));
    }
  });
  auto written = files::write_all(fds[1], bytes);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(got, bytes);

  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  auto refused = files::write_all(full, "x");
  ::close(full);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().value(), ENOSPC);
  EXPECT_EQ(refused.error().message(), "No space left on device");
}

TEST(ICloudTarget, ByParentComponent) {
  struct Case {
    const char* path;
    bool icloud;
  };
  const Case cases[] = {
      {"/Users/a/Library/Mobile Documents/iCloud~x/Documents/m.json", true},
      {"/Users/a/Library/Mobile Documents/m.json", true},
      {"Mobile Documents/m.json", true},
      {"/Users/a/Library/mobile documents/m.json", false},
      {"/Users/a/Library/Mobile Documents2/m.json", false},
      {"/Users/a/Library/Mobile Documents", false},  // the name itself is not a parent
      {"/Users/a/m.json", false},
  };
  for (const Case& c : cases) EXPECT_EQ(files::is_icloud_target(c.path), c.icloud) << c.path;
}

TEST_F(FilesTest, ICloudTargetIsStagedOutsideTheICloudFolder) {
  fs::path home = root_ / "home";
  fs::path docs = home / "Library/Mobile Documents/iCloud~net~zentrak~vornp0/Documents/VornDevices";
  fs::create_directories(docs);
  // The staging folder the program's context gives for this HOME.
  const auto stage = paths::atomic_stage_dir(test::environment_of({{"HOME", home.string()}}));
  ASSERT_TRUE(stage);

  auto events = watch_folder(docs, [&] {
    ASSERT_TRUE(files::atomic_write(docs / "link.json", "{\"a\":1}", stage).ok());
    ASSERT_TRUE(files::atomic_write_private(docs / "link.json", "{\"a\":2}", stage).ok());
  });
  EXPECT_TRUE(events.created.empty()) << "a temporary file appeared in the iCloud folder: "
                                      << events.created.front();
  // (inotify merges the two identical rename events when they are not yet read)
  ASSERT_FALSE(events.moved_in.empty());
  for (const auto& name : events.moved_in) EXPECT_EQ(name, "link.json");
  EXPECT_EQ(read_file(docs / "link.json"), "{\"a\":2}");
  EXPECT_EQ(mode_of(docs / "link.json"), 0600u);

  // The staging folders made on the way are private and hold no leftovers.
  for (const char* made : {"Library/Caches", "Library/Caches/net.zentrak.vornp0",
                           "Library/Caches/net.zentrak.vornp0/atomic-stage"}) {
    EXPECT_EQ(mode_of(home / made), 0700u) << made;
  }
  EXPECT_TRUE(fs::is_empty(home / "Library/Caches/net.zentrak.vornp0/atomic-stage"));
}

TEST_F(FilesTest, ICloudTargetWithoutHomeUsesTheSiblingName) {
  fs::path docs = root_ / "Mobile Documents" / "Docs";
  fs::create_directories(docs);
  // Without HOME the context gives no staging folder.
  ASSERT_FALSE(paths::atomic_stage_dir(test::environment_of({})));
  auto events = watch_folder(
      docs, [&] { ASSERT_TRUE(files::atomic_write(docs / "m.json", "x", kNoStage).ok()); });
  ASSERT_EQ(events.created.size(), 1u);
  EXPECT_EQ(events.created[0].rfind(".m.json.kibo-mcp.tmp." + std::to_string(::getpid()) + ".", 0), 0u)
      << events.created[0];
  EXPECT_EQ(read_file(docs / "m.json"), "x");
  EXPECT_EQ(names_in(docs), std::set<std::string>{"m.json"});
}

// The owner keeps a configuration in their dotfiles and links it into place: a rewrite goes
// to the file the link names, from a temporary file in that file's folder, and keeps its mode.
TEST_F(FilesTest, WritesThroughALinkToTheFileItNames) {
  struct Case {
    const char* what;
    bool private_write;
    bool relative;
    bool chained;  // a link to a link to the file
    bool missing;  // the named file does not exist yet
  };
  const Case cases[] = {
      {"absolute link", false, false, false, false},
      {"relative link", false, true, false, false},
      {"link to a link", false, true, true, false},
      {"link to a missing file", false, false, false, true},
      {"private write", true, false, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path home = root_ / ("home-" + std::to_string(n));
    const fs::path dotfiles = root_ / ("dotfiles-" + std::to_string(n++));
    fs::create_directories(home / ".cursor");
    fs::create_directories(dotfiles);
    const fs::path file = dotfiles / "cursor-mcp.json";
    if (!c.missing) write_plain(file, "old", 0640);
    fs::path named = c.relative ? fs::relative(file, home / ".cursor") : file;
    if (c.chained) {
      fs::create_symlink(c.relative ? fs::path("cursor-mcp.json") : file, dotfiles / "current");
      named = c.relative ? fs::relative(dotfiles / "current", home / ".cursor") : dotfiles / "current";
    }
    const fs::path link = home / ".cursor/mcp.json";
    fs::create_symlink(named, link);

    FolderEvents in_link_folder;
    const FolderEvents in_file_folder = watch_folder(dotfiles, [&] {
      in_link_folder = watch_folder(home / ".cursor", [&] {
        ASSERT_TRUE((c.private_write ? files::atomic_write_private(link, "new", kNoStage)
                                     : files::atomic_write(link, "new", kNoStage))
                        .ok());
      });
    });
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), named);
    EXPECT_EQ(read_file(file), "new");
    EXPECT_EQ(mode_of(file), c.private_write ? 0600u : c.missing ? 0644u : 0640u);
    EXPECT_TRUE(in_link_folder.created.empty());
    EXPECT_EQ(in_file_folder.moved_in, std::vector<std::string>{"cursor-mcp.json"});
    if (c.chained) {
      EXPECT_TRUE(fs::is_symlink(dotfiles / "current"));
    }
  }
}

TEST_F(FilesTest, LinksInACircleFailAndChangeNothing) {
  fs::create_symlink("b", root_ / "a");
  fs::create_symlink("a", root_ / "b");
  auto written = files::atomic_write(root_ / "a", "new", kNoStage);
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().find("os error " + std::to_string(ELOOP)), std::string::npos)
      << written.error();
  EXPECT_EQ(names_in(root_), (std::set<std::string>{"a", "b"}));
}

// A secret store item is never written through a link: the link itself is replaced.
TEST_F(FilesTest, SecretItemReplacesALinkInItsPlace) {
  write_plain(root_ / "elsewhere", "untouched", 0644);
  fs::create_symlink(root_ / "elsewhere", root_ / "item");
  ASSERT_TRUE(files::atomic_write_secret(root_ / "item", "secret").ok());
  EXPECT_FALSE(fs::is_symlink(root_ / "item"));
  EXPECT_EQ(read_file(root_ / "item"), "secret");
  EXPECT_EQ(read_file(root_ / "elsewhere"), "untouched");
}

TEST_F(FilesTest, TemporariesOfWritersThatAreGoneAreRemoved) {
  // A process that has ended: its id is free (and not reused in the moment this test takes).
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string gone = std::to_string(child);
  const std::string mine = std::to_string(::getpid());
  const std::vector<std::string> removed = {
      ".settings.json.kibo-mcp.tmp." + gone + ".0.0badf00d",
      ".abcd1234.json.kibo-mcp.tmp." + gone + ".12.12345678",
      ".watch.json.kibo-mcp.tmp." + gone,
  };
  const std::vector<std::string> kept = {
      "settings.json",
      ".settings.json.kibo-mcp.tmp." + mine + ".3.0badf00d",  // this process may still rename it
      ".settings.json.kibo-mcp.tmp.1.0.0badf00d",             // a live process
      "settings.json.kibo-mcp.tmp." + gone + ".0.0badf00d",   // not a temporary name
      ".settings.json.kibo-mcp.tmp.x" + gone,
  };
  for (const auto& name : removed) write_plain(root_ / name, "half", 0600);
  for (const auto& name : kept) write_plain(root_ / name, "half", 0600);
  fs::create_directories(root_ / (".dir.kibo-mcp.tmp." + gone));  // not a file: left alone

  EXPECT_EQ(files::remove_abandoned_temporaries(root_), removed.size());
  std::set<std::string> expected(kept.begin(), kept.end());
  expected.insert(".dir.kibo-mcp.tmp." + gone);
  EXPECT_EQ(names_in(root_), expected);
  EXPECT_EQ(files::remove_abandoned_temporaries(root_ / "missing"), 0u);
}

}  // namespace

}  // namespace files_tests
