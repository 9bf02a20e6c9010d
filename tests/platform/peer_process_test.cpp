// The writer of each message on a unix socket, the socket at the other end and who holds it
// close-on-exec, over real socket pairs and real child processes.
#include "platform/peer_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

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

uint64_t inode_of(int fd) {
  struct stat meta {};
  return ::fstat(fd, &meta) == 0 ? meta.st_ino : 0;
}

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

TEST(PeerProcess, ThePeerSocketAndWhoHoldsItCloseOnExec) {
  Pair pair;
  ASSERT_GE(pair.ours, 0);
  const auto peer = unix_peer_socket_inode(pair.ours);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(*peer, inode_of(pair.theirs));
  EXPECT_TRUE(process_holds_socket_close_on_exec(::getpid(), *peer));

  // A copy without the mark (what an exec leaves of an inherited descriptor) spoils it.
  const int unmarked = ::fcntl(pair.theirs, F_DUPFD, 0);
  ASSERT_GE(unmarked, 0);
  EXPECT_FALSE(process_holds_socket_close_on_exec(::getpid(), *peer));
  ::close(unmarked);
  EXPECT_TRUE(process_holds_socket_close_on_exec(::getpid(), *peer));

  // A process that does not hold it at all.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pair.theirs);
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  bool dropped = false;
  for (int i = 0; i < 2000 && !dropped; ++i) {
    dropped = !process_holds_socket_close_on_exec(child, *peer);
    if (!dropped) ::usleep(5000);
  }
  EXPECT_TRUE(dropped);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(PeerProcess, StartTimeStaysAcrossAnExecAndDiffersForAnotherProcess) {
  const auto own = process_start_time(::getpid());
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(process_start_time(::getpid()), own);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::sleep(1);  // so that its start differs from this process's by whole ticks
    ::dup2(ready[1], STDOUT_FILENO);
    ::execl("/bin/sh", "sh", "-c", "echo ready; exec sleep 600", nullptr);
    ::_exit(127);
  }
  ::close(ready[1]);
  const auto before_exec = process_start_time(child);
  char line[16];
  ASSERT_GT(::read(ready[0], line, sizeof line), 0);
  ::close(ready[0]);
  EXPECT_EQ(process_start_time(child), before_exec);
  EXPECT_NE(process_start_time(child), own);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(process_start_time(child).has_value());
  EXPECT_FALSE(process_start_time(0).has_value());
}

}  // namespace peer_process_tests
