// Feeds arbitrary bytes to the owner socket's server side: the frame reader over a real socket
// pair, the request reader and its validation, and the response writer. Every refusal must be
// one of the protocol's texts; a request that validates must read back the same from its own
// compact text, and every response frame must stay within the frame limit.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runner/authority/owner_ipc.h"

namespace {

using namespace kibo;
using namespace kibo::runner;

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  // Inputs stay below the socket buffer, so one write delivers them whole.
  require(write(pair[0], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  close(pair[0]);
  auto frame = read_owner_frame(pair[1]);
  close(pair[1]);
  if (!frame) {
    require(frame.error() == "repository authority frame is incomplete or exceeds 1 MiB");
    require(bytes.find('\n') == std::string_view::npos);
    return 0;
  }
  require(!frame->empty() && frame->back() == '\n' && bytes.substr(0, frame->size()) == *frame);
  require(frame->find('\n') == frame->size() - 1);

  auto request = parse_owner_request(*frame);
  std::string id;
  Result<json::Value> outcome = err(std::string());
  if (!request) {
    require(request.error() == "invalid repository authority JSON");
    outcome = err(request.error());
  } else if (Status valid = validate_owner_request(*request); !valid) {
    require(valid.error() == "invalid repository authority request identity" ||
            valid.error() == "repository authority payload must be an object" ||
            valid.error() == "unknown repository authority method");
    outcome = err(valid.error());
  } else {
    id = request->id.as_string();
    require(is_owner_request_uuid(id));
    const std::string text = json::write(owner_request_value(*request)) + "\n";
    auto again = parse_owner_request(text);
    require(again.ok() && owner_request_value(*again) == owner_request_value(*request));
    outcome = request->payload;
  }
  const std::string response = owner_response_frame(owner_response(id, outcome));
  require(response.size() <= kOwnerFrameMaxBytes && response.back() == '\n');
  require(parse_owner_request(response).ok() == false);  // five members: never a request
  return 0;
}
