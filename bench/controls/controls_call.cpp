// `bench_controls_call <socket> <runner program> <calls>`: makes the calls one after another
// through the Controls owner-socket client and prints the median and slowest call in ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "controls/core/owner_ipc.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_controls_call <socket> <runner program> <calls>\n");
    return 2;
  }
  kibo::controls::OwnerIPC ipc(argv[1], argv[2]);
  const int calls = std::atoi(argv[3]);
  std::vector<double> ms;
  for (int i = 0; i < calls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto result = ipc.call("state", {});
    const auto end = std::chrono::steady_clock::now();
    if (!result) {
      std::fprintf(stderr, "call failed: %s\n", result.error().message.c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) std::printf("calls %d median %.2f ms max %.2f ms\n", calls, ms[ms.size() / 2], ms.back());
  return 0;
}
