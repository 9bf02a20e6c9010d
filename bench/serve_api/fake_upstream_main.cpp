// The loopback fake provider as a program for the benchmark: OpenAI chat chunks whose pieces
// carry their send time. Usage: serve_api_fake_upstream <pieces> <pause µs>; prints the port,
// runs until standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "tests/support/sse_fake_upstream.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <pieces> <pause microseconds>\n", argv[0]);
    return 2;
  }
  kibo::test::SseScript script;
  script.pieces.assign(static_cast<size_t>(std::stoul(argv[1])), "t@T@");
  script.pace = std::chrono::microseconds(std::stoul(argv[2]));
  script.usage = false;
  script.stamp = true;
  kibo::test::SseFakeUpstream upstream(script);
  std::printf("%u\n", upstream.port());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  upstream.stop();
  return 0;
}
