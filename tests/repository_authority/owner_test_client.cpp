// A small owner socket client that the tests install as the Controls executable (set-group-ID,
// as Vorn Controls is installed): it keeps its group for its credentials only, as Controls does,
// connects to the socket (argument 1), writes one request line (argument 2) with credentials
// naming its program group and prints the response. With --idle it only waits for its standard
// input to end: the program a peer execs into after connecting. With --groups it prints its
// real, effective and saved groups, then those of a program it starts.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/peer_process.h"

int main(int argc, char** argv) {
  if (!kibo::platform::keep_program_group_for_credentials()) return 1;
  if (argc == 2 && std::strcmp(argv[1], "--idle") == 0) {
    char ignored[256];
    while (::read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
    }
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--groups") == 0) {
    gid_t real = 0, effective = 0, saved = 0;
    ::getresgid(&real, &effective, &saved);
    std::printf("self %u %u %u\n", real, effective, saved);
    std::fflush(stdout);
    ::execl("/bin/sh", "sh", "-c", "grep '^Gid:' /proc/self/status", nullptr);
    return 127;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: owner_test_client <socket> <request>\n");
    return 2;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof address.sun_path) return 2;
  std::strcpy(address.sun_path, argv[1]);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    return 1;
  }
  const std::string line = std::string(argv[2]) + "\n";
  const uint32_t group = kibo::platform::program_group();
  for (size_t done = 0; done < line.size();) {
    const ssize_t n =
        kibo::platform::send_naming_group(fd, line.data() + done, line.size() - done, group);
    if (n <= 0) {
      std::perror("send");
      return 1;
    }
    done += static_cast<size_t>(n);
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    std::fwrite(buffer, 1, static_cast<size_t>(n), stdout);
  }
  ::close(fd);
  return 0;
}
