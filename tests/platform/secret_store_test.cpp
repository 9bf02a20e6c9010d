/*
 * Drives a folder-backed secret store through real files, forked children and a second executable,
 * and checks both the statuses it answers and what it leaves on disk. The fixture names one store
 * folder per test, and its store() builds a new object over that folder at each call, so an item
 * passes from one object to the next through the disk. The program path given to a store is its
 * identity, and tests act as another program by passing another path. Item files are known by the
 * prefix "item-", which lets tests cut short or rename them directly.
 */
#include "platform/secret_store.h"
#include "tests/support/temp_dir.h"
#include "tests/support/files.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/process.h"
#include "tests/support/test_context.h"

namespace kibo::platform {
namespace {

namespace fs = std::filesystem;
namespace st = secret_status;

// Copies by length and adds no terminator: "v1" gives two bytes and an empty view gives an empty
// vector.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

using kibo::test::mode_of;

class SecretStoreTest : public ::testing::Test {
 protected:
  // Two calls in one test share the folder but not the object, so a value read through the second
  // call was really stored by the first.
  FileSecretStore store() { return FileSecretStore(dir_, current_program_path()); }

  // Declaration order matters: members are initialised from top to bottom, and root_ and dir_ are
  // built from the one above. The fixture only names dir_, so creating it is left to the store.
  kibo::test::TempDir temp_{"kibo-secret-store"};
  const fs::path root_ = temp_.path();
  const fs::path dir_ = root_ / "store";
};

TEST_F(SecretStoreTest, PrivateFilesInPrivateFolder) {
  ::umask(0022);
  // Under this mask an ordinary folder would come out as 0755 and an ordinary file as 0644, so the
  // 0700 and 0600 below have to come from the store itself.
  auto s = store();
  ASSERT_EQ(s.add("svc", "acct", bytes("v1")), st::kSuccess);
  EXPECT_EQ(mode_of(dir_), 0700u);
  size_t items = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
    // rfind from position 0 can match only at the start, which makes this a prefix test. Other
    // files of the folder have their mode checked but are not counted.
    if (entry.path().filename().string().rfind("item-", 0) == 0) ++items;
  }
  EXPECT_EQ(items, 1u);
  // A folder left with wider permissions is narrowed again.
  ::chmod(dir_.c_str(), 0755);
  // This lookup is the only store call between the chmod and the mode check, so a read alone has
  // to bring 0755 back to 0700.
  EXPECT_EQ(s.copy_matching("svc", "acct").status, st::kSuccess);
  EXPECT_EQ(mode_of(dir_), 0700u);
}

TEST_F(SecretStoreTest, ItemLifecycleStatuses) {
  auto s = store();
  // Nothing has been added, so the folder does not exist yet; that counts as a missing item and
  // not as an I/O failure.
  EXPECT_EQ(s.copy_matching("svc", "a").status, st::kItemNotFound);
  EXPECT_EQ(s.add("svc", "a", bytes("one")), st::kSuccess);
  EXPECT_EQ(s.add("svc", "a", bytes("two")), st::kDuplicateItem);
  // Still the first value: an add that answers kDuplicateItem must not overwrite.
  EXPECT_EQ(s.copy_matching("svc", "a").value, bytes("one"));
  EXPECT_EQ(s.update("svc", "a", bytes("three")), st::kSuccess);
  EXPECT_EQ(s.copy_matching("svc", "a").value, bytes("three"));
  // Names are kept apart exactly: ("svc","ab") is not ("sv","cab").
  EXPECT_EQ(s.copy_matching("sv", "ca").status, st::kItemNotFound);
  // An empty value is a stored item like another. Callers have to tell it from a missing one by
  // the status, as the value is empty in both cases.
  EXPECT_EQ(s.add("svc", "empty", {}), st::kSuccess);
  auto empty = s.copy_matching("svc", "empty");
  EXPECT_EQ(empty.status, st::kSuccess);
  EXPECT_TRUE(empty.value.empty());
  EXPECT_EQ(s.remove("svc", "a"), st::kSuccess);
  EXPECT_EQ(s.remove("svc", "a"), st::kItemNotFound);
  // Update never creates: after the removal it answers kItemNotFound, and the lookup after it
  // confirms that "x" was not stored.
  EXPECT_EQ(s.update("svc", "a", bytes("x")), st::kItemNotFound);
  EXPECT_EQ(s.copy_matching("svc", "a").status, st::kItemNotFound);
}

// Why an operation failed comes back with that operation: a later call, on this store or
// another, neither clears it nor lends it its own.
TEST_F(SecretStoreTest, AnIoFailureCarriesItsOwnReason) {
  // A regular file in the place of a parent folder makes creating a folder below it fail whatever
  // the user's rights, whereas a permission bit would not stop root.
  kibo::test::write_file(root_ / "blocker", "a file where a folder should be");
  FileSecretStore first(root_ / "blocker" / "one", current_program_path());
  FileSecretStore second(root_ / "blocker" / "two", current_program_path());
  // Both failures are kept in variables and examined only after the two calls below on a working
  // store, which would expose a reason held in shared state.
  const SecretStatus failed = first.add("svc", "a", bytes("v"));
  const SecretLookup read = second.copy_matching("svc", "a");
  ASSERT_EQ(store().add("svc", "a", bytes("v")), st::kSuccess);
  // A duplicate is a refusal and not an I/O failure, so its reason stays empty even after the
  // failures above.
  EXPECT_EQ(store().add("svc", "a", bytes("v")).io_failure, "");

  ASSERT_EQ(failed, st::kIO);
  // Only the start of the text is compared, since the part after the colon depends on the system.
  EXPECT_EQ(failed.io_failure.rfind("could not create the folder " +
                                    (root_ / "blocker" / "one").string() + ": ", 0), 0u)
      << failed.io_failure;
  ASSERT_EQ(read.status, st::kIO);
  EXPECT_NE(read.io_failure.find((root_ / "blocker" / "two").string()), std::string::npos)
      << read.io_failure;
}

TEST_F(SecretStoreTest, AnotherProgramIsRefusedByStatus) {
  ASSERT_EQ(store().add("svc", "a", bytes("secret")), st::kSuccess);
  // Same folder, different program path: that path is all that sets this store apart from store().
  FileSecretStore other(dir_, "/opt/other/program");
  set_user_interaction_allowed(false);
  EXPECT_EQ(other.copy_matching("svc", "a").status, st::kInteractionNotAllowed);
  EXPECT_EQ(other.update("svc", "a", bytes("x")), st::kInteractionNotAllowed);
  EXPECT_EQ(other.remove("svc", "a"), st::kInteractionNotAllowed);
  // Add looks for an existing item before it asks whose it is, so another program gets
  // kDuplicateItem here and not a refusal.
  EXPECT_EQ(other.add("svc", "a", bytes("x")), st::kDuplicateItem);
  // The switch is a free function and belongs to no store, so it is put back for the tests that
  // follow; the snapshot test counts on kAuthFailed. The checks above are EXPECT, so a failed one
  // still reaches this line.
  set_user_interaction_allowed(true);
  EXPECT_EQ(other.copy_matching("svc", "a").status, st::kAuthFailed);
  // The owner reads the old value, so the refused update, remove and add changed nothing.
  EXPECT_EQ(store().copy_matching("svc", "a").value, bytes("secret"));
}

// Another program on this Mac (its own executable, tests/platform/secret_store_reader.cpp) is
// refused the item, with -25308 since it turned interaction off.
TEST_F(SecretStoreTest, AnotherExecutableIsRefused) {
  ASSERT_EQ(store().add("svc", "parent", bytes("secret")), st::kSuccess);
  process::Command reader;
  reader.program = KIBO_SECRET_STORE_READER;
  reader.args = {dir_.string()};
  reader.timeout = std::chrono::seconds(30);
  auto ran = kibo::test::process_runner().run(reader);
  ASSERT_TRUE(ran.ok()) << ran.error().message;
  // The reader exits with 0 whatever status the store answered, so success here means only that it
  // ran to its end. The status itself is read from its output.
  ASSERT_TRUE(ran->status.success()) << ran->err.bytes;
  EXPECT_EQ(ran->out.bytes, std::to_string(st::kInteractionNotAllowed) + "\n")
      << "the other program got status " << ran->out.bytes;
  // The same reader finds the item of a store it made itself: the refusal is about the program.
  FileSecretStore readers_own(root_ / "own", fs::canonical(KIBO_SECRET_STORE_READER).string());
  // This process writes the item but under the reader's resolved path. Ownership therefore follows
  // the path given to the store, not the process that did the writing.
  ASSERT_EQ(readers_own.add("svc", "parent", bytes("x")), st::kSuccess);
  reader.args = {(root_ / "own").string()};
  auto own = kibo::test::process_runner().run(reader);
  ASSERT_TRUE(own.ok()) << own.error().message;
  EXPECT_EQ(own->out.bytes, std::to_string(st::kSuccess) + "\n");
}

// Two processes adding, updating and deleting at once: every operation sees whole items, and
// an add-if-absent race creates exactly one item.
TEST_F(SecretStoreTest, ConcurrentWritersFromTwoProcesses) {
  // Made before the fork so that both children's updates find it. Each child updates it before its
  // first read, so the one-byte value is never what a child reads.
  ASSERT_EQ(store().add("svc", "warmup", bytes("x")), st::kSuccess);
  constexpr int kRounds = 40;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child counts its failures instead of using test assertions, because only its exit code
      // reaches the parent.
      auto s = store();
      int failures = 0;
      std::string mine = "child" + std::to_string(c);
      int created = 0;
      for (int i = 0; i < kRounds; ++i) {
        // Child 0 writes 64 times 'a' and child 1 writes 64 times 'b', so a mixed or cut value can
        // be recognised.
        std::string shared_value(64, static_cast<char>('a' + c));
        OSStatus add = s.add("svc", "race-" + std::to_string(i), bytes(shared_value)).status;
        if (add == st::kSuccess) ++created;
        else if (add != st::kDuplicateItem) ++failures;
        if (s.add("svc", mine + "-" + std::to_string(i), bytes(mine)) != st::kSuccess) ++failures;
        if (s.update("svc", "warmup", bytes(shared_value)) != st::kSuccess) ++failures;
        auto read = s.copy_matching("svc", "warmup");
        if (read.status != st::kSuccess || read.value.size() != 64) ++failures;
        // Rounds 0, 3, up to 39 remove their item again: 14 of the 40 go and 26 stay, for each
        // child.
        if (i % 3 == 0 && s.remove("svc", mine + "-" + std::to_string(i)) != st::kSuccess) ++failures;
      }
      // Ends the child without running destructors or exit handlers. An ordinary return would let
      // it delete the temporary folder still in use and carry on with the remaining tests.
      std::_Exit(failures == 0 ? 0 : 1);
    }
    children[c] = pid;
  }
  // Both children have to be finished before the parent reads, or the counts below would depend on
  // timing.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto s = store();
  for (int i = 0; i < kRounds; ++i) {
    auto race = s.copy_matching("svc", "race-" + std::to_string(i));
    ASSERT_EQ(race.status, st::kSuccess);
    ASSERT_EQ(race.value.size(), 64u);
    // Either child may have won the round, but the value has to be entirely one child's.
    EXPECT_TRUE(race.value == bytes(std::string(64, 'a')) || race.value == bytes(std::string(64, 'b')));
    for (int c = 0; c < 2; ++c) {
      auto own = s.copy_matching("svc", "child" + std::to_string(c) + "-" + std::to_string(i));
      EXPECT_EQ(own.status, i % 3 == 0 ? st::kItemNotFound : st::kSuccess);
    }
  }
  // Nothing but the lock file and the items: no temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == ".lock" || name.rfind("item-", 0) == 0) << name << " left behind";
  }
}

TEST_F(SecretStoreTest, FolderComesFromTheVariableThenHome) {
  using kibo::test::environment_of;
  EXPECT_EQ(secret_store_dir(environment_of(
                {{kSecretStoreDirVariable, dir_.string()}, {"HOME", root_.string()}})),
            dir_);
  // An empty variable counts as unset and falls back to the home folder; an empty HOME, further
  // down, gives no folder at all.
  EXPECT_EQ(
      secret_store_dir(environment_of({{kSecretStoreDirVariable, ""}, {"HOME", root_.string()}})),
      root_ / "Library/Keychains/kibo-mcp-secrets");
  EXPECT_EQ(secret_store_dir(environment_of({{"HOME", root_.string()}})),
            root_ / "Library/Keychains/kibo-mcp-secrets");
  EXPECT_FALSE(secret_store_dir(environment_of({{"HOME", ""}})));
  EXPECT_FALSE(secret_store_dir(environment_of({})));
}

// The store the environment names is a file store there; without a folder every call is an
// I/O error and nothing is written anywhere.
TEST_F(SecretStoreTest, OpenedStoreFollowsTheEnvironment) {
  using kibo::test::environment_of;
  auto named = open_secret_store(environment_of({{kSecretStoreDirVariable, dir_.string()}}));
  ASSERT_EQ(named->add("svc", "a", bytes("v")), st::kSuccess);
  // Read back through the fixture's store, which shows that the opened one uses the same folder
  // and the same program identity.
  EXPECT_EQ(store().copy_matching("svc", "a").value, bytes("v"));
  auto none = open_secret_store(environment_of({}));
  EXPECT_EQ(none->copy_matching("svc", "a").status, st::kIO);
  EXPECT_EQ(none->add("svc", "a", bytes("v")), st::kIO);
  EXPECT_EQ(none->update("svc", "a", bytes("v")), st::kIO);
  EXPECT_EQ(none->remove("svc", "a"), st::kIO);
}

TEST_F(SecretStoreTest, UnreadableItemFileIsDecodeError) {
  auto s = store();
  ASSERT_EQ(s.add("svc", "a", bytes("v")), st::kSuccess);
  for (const auto& entry : fs::directory_iterator(dir_)) {
    // Cuts only the item and leaves the lock file alone. The file still exists, so the lookup has
    // to report its contents, not a missing item.
    if (entry.path().filename().string().rfind("item-", 0) == 0) fs::resize_file(entry.path(), 10);
  }
  EXPECT_EQ(s.copy_matching("svc", "a").status, st::kDecode);
}

// One locked read of the folder answers every lookup of its services as copy_matching did at
// that moment: chained names, items of another program, unreadable files, missing items.
TEST_F(SecretStoreTest, SnapshotAnswersAsCopyMatchingDidWhenItWasTaken) {
  auto s = store();
  const auto item_files = [&] {
    std::set<std::string> names;
    // directory_iterator throws on a missing folder, and the first call comes before the first
    // add.
    if (!fs::exists(dir_)) return names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("item-", 0) == 0) names.insert(name);
    }
    return names;
  };
  // Finds the file an add created by comparing the names before and after it. The add must create
  // exactly one, as the first new name is returned; with none the result is empty.
  const auto added = [&](auto&& add) {
    const std::set<std::string> before = item_files();
    add();
    for (const std::string& name : item_files()) {
      if (!before.count(name)) return name;
    }
    return std::string();
  };
  // (svc, b) is moved onto the name (svc, a) hashes to, as a colliding identity would sit
  // there; (svc, a) then takes the next name of the chain.
  const std::string a_name = added([&] { ASSERT_EQ(s.add("svc", "a", bytes("A")), st::kSuccess); });
  // The first add served only to learn the file name of (svc, a). Removing the item frees that
  // name for the rename.
  ASSERT_EQ(s.remove("svc", "a"), st::kSuccess);
  const std::string b_name = added([&] { ASSERT_EQ(s.add("svc", "b", bytes("B")), st::kSuccess); });
  fs::rename(dir_ / b_name, dir_ / a_name);
  ASSERT_EQ(s.add("svc", "a", bytes("A2")), st::kSuccess);
  // The suffix shows that the add read the identity inside the occupied file, saw that it was not
  // its own, and moved on instead of answering kDuplicateItem.
  ASSERT_TRUE(fs::exists(dir_ / (a_name + "-1")));
  FileSecretStore other(dir_, "/opt/other/program");
  ASSERT_EQ(other.add("svc", "theirs", bytes("T")), st::kSuccess);
  const std::string broken =
      added([&] { ASSERT_EQ(s.add("svc", "broken", bytes("X")), st::kSuccess); });
  fs::resize_file(dir_ / broken, 10);
  ASSERT_EQ(s.add("elsewhere", "a", bytes("E")), st::kSuccess);

  // "more" holds no items; a service that was read but is empty answers kItemNotFound, unlike one
  // that was not read.
  const std::string_view services[] = {"svc", "more"};
  auto snapshot = s.snapshot(services);
  ASSERT_TRUE(snapshot.has_value());
  const std::pair<const char*, const char*> lookups[] = {
      {"svc", "a"}, {"svc", "b"}, {"svc", "theirs"}, {"svc", "broken"}, {"svc", "none"}, {"more", "a"}};
  for (const auto& [service, account] : lookups) {
    SCOPED_TRACE(std::string(service) + "/" + account);
    const SecretLookup live = s.copy_matching(service, account);
    const SecretLookup read = snapshot->copy_matching(service, account);
    EXPECT_EQ(read.status, live.status);
    EXPECT_EQ(read.value, live.value);
  }
  // Fixed expectations beside the comparison, which alone would also pass if both readings were
  // wrong in the same way.
  EXPECT_EQ(snapshot->copy_matching("svc", "a").value, bytes("A2"));
  EXPECT_EQ(snapshot->copy_matching("svc", "theirs").status, st::kAuthFailed);
  EXPECT_EQ(snapshot->copy_matching("svc", "broken").status, st::kDecode);
  // Only the services read are answered.
  EXPECT_EQ(snapshot->copy_matching("elsewhere", "a").status, st::kParam);

  // Later writes leave the read as it was.
  ASSERT_EQ(s.update("svc", "a", bytes("A3")), st::kSuccess);
  ASSERT_EQ(s.add("svc", "none", bytes("N")), st::kSuccess);
  EXPECT_EQ(s.copy_matching("svc", "a").value, bytes("A3"));
  EXPECT_EQ(snapshot->copy_matching("svc", "a").value, bytes("A2"));
  EXPECT_EQ(snapshot->copy_matching("svc", "none").status, st::kItemNotFound);
}

}  // namespace
}  // namespace kibo::platform
