// Chunked request bodies and trailers a server cannot take, for the tests of every server on
// the shared HTTP plumbing (serve-api, serve --http): each is answered with its status before
// the connection closes, as a malformed head is.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/raw_http.h"

namespace kibo::test {

struct MalformedChunked {
  std::string name;
  std::string body;  // what follows the head
  int status;
};

// The bodies after a head of `Transfer-Encoding: chunked`; the trailer's bound is the
// server's header limit (16 KiB by default).
inline std::vector<MalformedChunked> malformed_chunked_bodies() {
  return {
      {"a size that is not hex", "zz\r\nabc\r\n0\r\n\r\n", 400},
      {"a size past 64 bits", std::string(21, 'f') + "\r\nabc\r\n0\r\n\r\n", 400},
      {"more data than the size", "3\r\nabcdef\r\n0\r\n\r\n", 400},
      {"LF-only lines", "3\nabc\n0\n\n", 400},
      {"an LF-only line after the data", "3\r\nabc\n0\r\n\r\n", 400},
      {"an LF-only trailer line", "3\r\nabc\r\n0\r\nX-Note: a\n\r\n", 400},
      {"a size line that never ends", "3;" + std::string(200 * 1024, 'x'), 400},
      {"a trailer naming Content-Length", "3\r\nabc\r\n0\r\nContent-Length: 3\r\n\r\n", 400},
      {"a trailer naming Transfer-Encoding", "3\r\nabc\r\n0\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"a trailer naming Authorization", "3\r\nabc\r\n0\r\nAuthorization: Bearer x\r\n\r\n", 400},
      {"a trailer naming Content-Type", "3\r\nabc\r\n0\r\nContent-Type: text/plain\r\n\r\n", 400},
      {"a 200 KB trailer", "3\r\nabc\r\n0\r\nX-Pad: " + std::string(200 * 1024, 'p') + "\r\n\r\n",
       431},
  };
}

// Sends each body after `head` (which ends with its blank line) on its own connection and
// checks the status, read before the server's close.
inline void expect_malformed_chunked_refused(uint16_t port, const std::string& head) {
  for (const MalformedChunked& c : malformed_chunked_bodies()) {
    SCOPED_TRACE(c.name);
    const RawReply reply = raw_exchange(port, head + c.body, 10);
    EXPECT_EQ(reply.status, c.status) << reply.raw.substr(0, 300);
    EXPECT_NE(reply.raw.find("connection: close\r\n"), std::string::npos)
        << reply.raw.substr(0, 300);
    EXPECT_TRUE(reply.closed_by_server);
  }
}

}  // namespace kibo::test
