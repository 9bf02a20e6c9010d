// The kernel's table of TCP sockets (/proc/<pid>/net/tcp and tcp6) as tests read it: which
// connections a server has accepted, and which sockets a process still holds.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kibo::test {

struct TcpEntry {
  uint16_t local_port = 0;
  std::string state;  // "01" established, "0A" listening, ... (hex, as the kernel writes it)
  std::string inode;  // "0" while a connection waits in a listening socket's queue
};

// The TCP sockets of the network namespace of `proc` ("/proc/self" or "/proc/<pid>").
inline std::vector<TcpEntry> tcp_entries(const std::string& proc) {
  std::vector<TcpEntry> entries;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string v; fields >> v;) f.push_back(v);
      if (f.size() < 10) continue;
      const size_t colon = f[1].rfind(':');
      if (colon == std::string::npos) continue;
      entries.push_back({static_cast<uint16_t>(std::stoul(f[1].substr(colon + 1), nullptr, 16)), f[3], f[9]});
    }
  }
  return entries;
}

}  // namespace kibo::test
