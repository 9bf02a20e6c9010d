// The writer of each message on a unix socket with the group it names, and the identity of an
// installed program, over real socket pairs, real child processes and real files.
#include "platform/peer_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/processes.h"

namespace peer_process_tests {

using namespace kibo::platform;

struct Pair {
  int ours = -1;
  int theirs = -1;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      ours = fds[0];
      theirs = fds[1];
    }
  }
  ~Pair() {
    if (ours >= 0) ::close(ours);
    if (theirs >= 0) ::close(theirs);
  }
};

// A child that writes `text` to the socket and then waits for its end to close.
pid_t write_from_child(int fd, const std::string& text) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    (void)!::write(fd, text.data(), text.size());
    char ignored;
    (void)!::read(fd, &ignored, 1);
    ::_exit(0);
  }
  return pid;
}

TEST(PeerProcess, EachReceiveNamesItsOneWriter) {
  Pair pair;
  ASSERT_GE(pair.ours, 0);
  ASSERT_TRUE(receive_writer_credentials(pair.ours).ok());
  ASSERT_EQ(::write(pair.theirs, "mine", 4), 4);
  const pid_t child = write_from_child(pair.theirs, "child");
  ASSERT_GT(child, 0);

  // The two writes never come back from one receive, even with room for both.
  char buffer[64];
  PeerCredentials writer;
  ASSERT_EQ(receive_from_writer(pair.ours, buffer, sizeof buffer, writer), 4);
  EXPECT_EQ(std::string(buffer, 4), "mine");
  EXPECT_EQ(writer.pid, ::getpid());
  EXPECT_EQ(writer.uid, ::geteuid());
  EXPECT_EQ(writer.gid, ::getgid());
  ASSERT_EQ(receive_from_writer(pair.ours, buffer, sizeof buffer, writer), 5);
  EXPECT_EQ(std::string(buffer, 5), "child");
  EXPECT_EQ(writer.pid, child);
  ::shutdown(pair.ours, SHUT_RDWR);
  ::waitpid(child, nullptr, 0);
}

TEST(PeerProcess, WithoutTheOptionNoWriterIsNamed) {
  Pair pair;
  ASSERT_GE(pair.ours, 0);
  ASSERT_EQ(::write(pair.theirs, "x", 1), 1);
  char buffer[8];
  PeerCredentials writer{1, 1};
  ASSERT_EQ(receive_from_writer(pair.ours, buffer, sizeof buffer, writer), 1);
  EXPECT_EQ(writer.pid, 0);
}

// Runs `body` in a forked child with the given real, effective and saved groups and user
// 65534 (no capability left); the child's exit code, or -1.
int in_child_with_groups(gid_t real, gid_t effective, gid_t saved,
                         const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(real, effective, saved) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(100);
    }
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The credentials a writer names travel with its bytes; the kernel lets an unprivileged writer
// name only a group it holds as its real, effective or saved group, whichever.
TEST(PeerProcess, AWriterNamesOnlyAGroupItHolds) {
  constexpr gid_t kUser = 65534, kProgram = 4242, kOther = 4343;
  Pair pair;
  ASSERT_GE(pair.ours, 0);
  ASSERT_TRUE(receive_writer_credentials(pair.ours).ok());
  const int theirs = pair.theirs;
  struct Row {
    const char* name;
    gid_t real, effective, saved, named;
    bool sent;
  };
  const Row rows[] = {
      {"its real group", kUser, kUser, kUser, kUser, true},
      {"its saved group", kUser, kUser, kProgram, kProgram, true},
      {"its effective group", kUser, kProgram, kUser, kProgram, true},
      {"a group it does not hold", kUser, kUser, kProgram, kOther, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int code = in_child_with_groups(row.real, row.effective, row.saved, [&] {
      const ssize_t n = send_naming_group(theirs, "x", 1, row.named);
      return n == 1 ? 0 : (errno == EPERM ? 1 : 2);
    });
    ASSERT_EQ(code, row.sent ? 0 : 1);
    if (!row.sent) continue;
    char byte;
    PeerCredentials writer;
    ASSERT_EQ(receive_from_writer(pair.ours, &byte, 1, writer), 1);
    EXPECT_EQ(writer.uid, 65534u);
    EXPECT_EQ(writer.gid, row.named);
  }
  // A write that names nothing carries the real group, never the saved one.
  ASSERT_EQ(in_child_with_groups(kUser, kUser, kProgram,
                                 [&] { return ::write(theirs, "y", 1) == 1 ? 0 : 1; }),
            0);
  char byte;
  PeerCredentials writer;
  ASSERT_EQ(receive_from_writer(pair.ours, &byte, 1, writer), 1);
  EXPECT_EQ(writer.gid, kUser);
}

// Set aside, a set-group-ID program's group stays only in the saved set, which is what it names.
TEST(PeerProcess, TheProgramGroupIsKeptOnlyForCredentials) {
  const int code = in_child_with_groups(65534, 4242, 4242, [] {
    if (!keep_program_group_for_credentials()) return 1;
    gid_t real = 0, effective = 0, saved = 0;
    ::getresgid(&real, &effective, &saved);
    if (real != 65534 || effective != 65534 || saved != 4242) return 2;
    return program_group() == 4242 ? 0 : 3;
  });
  EXPECT_EQ(code, 0);
}

// Only a root-owned, set-group-ID file that nobody else can write or replace, reached through
// folders only root may write (sticky or not) and no link, has an identity.
TEST(PeerProcess, AnInstalledProgramGroupNeedsRootsFileInRootsFolders) {
  const kibo::test::TestInstall install;
  const std::string top = install.folder().string();
  ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
  const std::string folder = top + "/bin";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const std::string program = folder + "/program";
  {
    const int fd = ::open(program.c_str(), O_CREAT | O_WRONLY, 0755);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  struct Row {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    mode_t folder_mode;
    const char* refusal;  // empty: the group is the identity
  };
  const Row rows[] = {
      {"installed", 0, 4242, 02755, 0755, ""},
      {"in a sticky folder anyone may add to", 0, 4242, 02755, 01777, "is writable by group or others"},
      {"in a folder its group may add to", 0, 4242, 02755, 0775, "is writable by group or others"},
      {"not set-group-ID", 0, 4242, 0755, 0755, "is not set-group-ID"},
      {"owned by a user", 65534, 4242, 02755, 0755, "is not owned by root"},
      {"writable by its group", 0, 4242, 02775, 0755, "is writable by its group or others"},
      {"set-group-ID to root's group", 0, 0, 02755, 0755, "root's group"},
      {"in a folder others may replace it in", 0, 4242, 02755, 0777, "is writable by group or others"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(::chown(program.c_str(), row.owner, row.group), 0);
    ASSERT_EQ(::chmod(program.c_str(), row.mode), 0);
    ASSERT_EQ(::chmod(folder.c_str(), row.folder_mode), 0);
    const auto group = installed_program_group(program);
    if (*row.refusal == '\0') {
      ASSERT_TRUE(group.ok()) << group.error();
      EXPECT_EQ(*group, 4242u);
    } else {
      ASSERT_FALSE(group.ok());
      EXPECT_NE(group.error().find(row.refusal), std::string::npos) << group.error();
    }
  }
  ASSERT_EQ(::chown(folder.c_str(), 65534, 0), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chown(program.c_str(), 0, 4242), 0);
  ASSERT_EQ(::chmod(program.c_str(), 02755), 0);
  const auto in_users_folder = installed_program_group(program);
  ASSERT_FALSE(in_users_folder.ok());
  EXPECT_EQ(in_users_folder.error(), folder + " is not owned by root");
  ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
  EXPECT_FALSE(installed_program_group(top + "/missing").ok());

  // A link is never the program, even to one installed for its identity; a link to the folder
  // is judged with the folder that holds it.
  const std::string link = top + "/link";
  ASSERT_EQ(::symlink(program.c_str(), link.c_str()), 0);
  const auto through_link = installed_program_group(link);
  ASSERT_FALSE(through_link.ok());
  EXPECT_EQ(through_link.error(), link + " is a symbolic link");
  const std::string open_folder = top + "/open";
  ASSERT_EQ(::mkdir(open_folder.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(open_folder.c_str(), 01777), 0);
  const std::string folder_link = open_folder + "/bin";
  ASSERT_EQ(::symlink(folder.c_str(), folder_link.c_str()), 0);
  const auto through_folder_link = installed_program_group(folder_link + "/program");
  ASSERT_FALSE(through_folder_link.ok());
  EXPECT_EQ(through_folder_link.error(), open_folder + " is writable by group or others");
  const std::string closed_link = top + "/bin-link";
  ASSERT_EQ(::symlink("bin", closed_link.c_str()), 0);
  const auto through_closed_link = installed_program_group(closed_link + "/program");
  ASSERT_TRUE(through_closed_link.ok()) << through_closed_link.error();

  // On a file system mounted nosuid (in a mount namespace of a child) the bit gives nothing.
  const std::string volume = top + "/volume";
  ASSERT_EQ(::mkdir(volume.c_str(), 0755), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", volume.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0) {
      ::_exit(10);
    }
    const std::string inside = volume + "/program";
    const int fd = ::open(inside.c_str(), O_CREAT | O_WRONLY, 0755);
    if (fd < 0 || ::fchown(fd, 0, 4242) != 0 || ::fchmod(fd, 02755) != 0) ::_exit(11);
    ::close(fd);
    const auto group = installed_program_group(inside);
    ::_exit(!group.ok() && group.error() == inside + " lies on a file system mounted nosuid" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace peer_process_tests
