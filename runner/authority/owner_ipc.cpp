/*
 * Turns socket bytes into a checked owner request and an outcome back into socket bytes, with one
 * JSON text and its line feed as the frame. Incoming data is meant to pass `read_owner_frame`,
 * `parse_owner_request` and `validate_owner_request` in this order, each settling size, shape or
 * content before the next. Outgoing data goes from `owner_response` through `owner_response_frame`
 * to `write_all`. Nothing is kept between calls, and no function here closes the descriptor it is
 * given.
 */
#include "runner/authority/owner_ipc.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/utf8.h"

namespace kibo::runner {
namespace {

constexpr std::string_view kFrameUnavailable = "repository authority frame unavailable";
constexpr std::string_view kFrameIncomplete =
    "repository authority frame is incomplete or exceeds 1 MiB";
constexpr std::string_view kInvalidJson = "invalid repository authority JSON";

}  // namespace

Result<std::string> read_owner_frame(int fd, std::optional<platform::PeerCredentials>* writer) {
  // One byte past the limit, so that an oversized frame can be told from a full one: 1,048,577
  // bytes ending in a line feed are read and then refused by size.
  constexpr size_t kMaxRead = kOwnerFrameMaxBytes + 1;
  std::string frame;
  std::array<char, owner_ipc::kReadChunkBytes> buffer{};
  bool first = true;
  if (writer != nullptr) writer->reset();
  while (frame.size() < kMaxRead) {
    // Keeps the total within bounds: after 128 full chunks of 8,192 bytes, 1,048,576 are held and
    // just 1 more is asked for.
    const size_t want = std::min(buffer.size(), kMaxRead - frame.size());
    platform::PeerCredentials from;
    const ssize_t n = writer != nullptr ? platform::receive_from_writer(fd, buffer.data(), want, from)
                                        : ::read(fd, buffer.data(), want);
    if (n < 0) {
      // A signal interrupted the read before data came, so it is tried again; other errors, a
      // time-out's EAGAIN among them, end the frame.
      if (errno == EINTR) continue;
      return err(std::string(kFrameUnavailable));
    }
    if (n == 0) break;
    if (writer != nullptr) {
      // One writer for the whole frame, or none at all.
      const bool same =
          from.pid > 0 && (first || (writer->has_value() && (*writer)->pid == from.pid &&
                                     (*writer)->uid == from.uid && (*writer)->gid == from.gid));
      if (same) *writer = from;
      else writer->reset();
      // Cleared after the first chunk whatever its credentials were, so a writer once reset can't
      // return: chunks from processes 40, 41 and 40 leave none.
      first = false;
    }
    const size_t before = frame.size();
    frame.append(buffer.data(), static_cast<size_t>(n));
    // Earlier chunks held no line feed, so the search starts at the new bytes.
    const size_t feed = frame.find('\n', before);
    if (feed != std::string::npos) {
      // Bytes behind the line feed in the same chunk are dropped, so a second frame that arrives
      // with the first isn't kept for a later call.
      frame.resize(feed + 1);
      if (frame.size() > kOwnerFrameMaxBytes) return err(std::string(kFrameIncomplete));
      return frame;
    }
  }
  return err(std::string(kFrameIncomplete));
}

Result<OwnerRequest> parse_owner_request(std::string_view frame) {
  if (!frame.empty() && frame.back() == '\n') frame.remove_suffix(1);
  json::ParseOptions options;
  options.max_depth = kOwnerRequestMaxDepth;
  // With duplicates refused, four members are four different names, so the count and the four
  // lookups below together rule out unknown ones.
  options.duplicate_keys = json::DuplicateKeys::Refuse;
  auto parsed = json::parse(frame, options);
  if (!parsed) return err(std::string(kInvalidJson));
  OwnerRequest request;
  if (const json::Array* values = parsed->get_array()) {
    if (values->size() != 4) return err(std::string(kInvalidJson));
    request.schema = (*values)[0];
    request.id = (*values)[1];
    request.method = (*values)[2];
    request.payload = (*values)[3];
    return request;
  }
  const json::Object* members = parsed->get_object();
  if (members == nullptr || members->size() != 4) return err(std::string(kInvalidJson));
  const json::Value* schema = members->find("schema");
  const json::Value* id = members->find("id");
  const json::Value* method = members->find("method");
  const json::Value* payload = members->find("payload");
  // Tests presence only: a member that is JSON null passes here and is judged by its type in
  // `validate_owner_request`.
  if (!schema || !id || !method || !payload) return err(std::string(kInvalidJson));
  request.schema = *schema;
  request.id = *id;
  request.method = *method;
  request.payload = *payload;
  return request;
}

json::Value owner_request_value(const OwnerRequest& request) {
  return json::Value(json::Object{{"schema", request.schema},
                                  {"id", request.id},
                                  {"method", request.method},
                                  {"payload", request.payload}});
}

Status validate_owner_request(const OwnerRequest& request) {
  const std::string* schema = request.schema.get_string();
  const std::string* id = request.id.get_string();
  if (schema == nullptr || *schema != kOwnerIpcSchema || id == nullptr ||
      !is_owner_request_uuid(*id)) {
    return err(std::string("invalid repository authority request identity"));
  }
  if (!request.payload.is_object()) {
    return err(std::string("repository authority payload must be an object"));
  }
  const std::string* method = request.method.get_string();
  // Accepts the methods of both groups, so a caller limited to one must narrow it first, as
  // `call_repository_authority` does.
  if (method == nullptr || (!is_native_owner_method(*method) && !is_mcp_authority_method(*method))) {
    return err(std::string("unknown repository authority method"));
  }
  return {};
}

json::Value owner_response(std::string_view id, const Result<json::Value>& outcome) {
  json::Object response;
  response.push_back("error", outcome.ok() ? json::Value()
                                           : json::Value(utf8::truncate_scalars(
                                                 outcome.error(), kOwnerErrorMaxChars)));
  response.push_back("id", json::Value(id));
  response.push_back("ok", json::Value(outcome.ok()));
  response.push_back("result", outcome.ok() ? *outcome : json::Value());
  response.push_back("schema", json::Value(kOwnerIpcSchema));
  return json::Value(std::move(response));
}

std::string owner_response_frame(const json::Value& response) {
  json::WriteOptions sorted;
  sorted.sort_keys = true;
  std::string text = json::write(response, sorted);
  // Leaves room for the line feed: 1,048,575 bytes of text make a frame of 1,048,576, the largest
  // that `read_owner_frame` accepts.
  if (text.size() >= kOwnerFrameMaxBytes) {
    const json::Value* id = response.find("id");
    const std::string kept = id != nullptr && id->is_string() ? id->as_string() : std::string();
    text = json::write(owner_response(kept, err(std::string(
                                                "repository authority response exceeds 1 MiB"))),
                       sorted);
  }
  text.push_back('\n');
  return text;
}

Result<platform::PeerCredentials> check_peer_user(int fd) {
  auto peer = platform::socket_peer_credentials(fd);
  if (!peer || peer->uid != static_cast<uint32_t>(geteuid())) {
    return err(std::string(kPeerNotCurrentUser));
  }
  if (peer->pid <= 0) return err(std::string(kPeerProcessUnavailable));
  return *peer;
}

void set_socket_timeouts(int fd, uint64_t receive_ms, uint64_t send_ms) {
  const auto as_timeval = [](uint64_t ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    // The rest below a second, in microseconds: 1,500 ms gives 1 s and 500,000 µs. Zero
    // milliseconds gives a zero timeval, which for sockets means no time-out.
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return tv;
  };
  const timeval receive = as_timeval(receive_ms);
  const timeval send = as_timeval(send_ms);
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
}

Status write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // May take only part of the bytes, hence the loop. After an error some may already be sent, so
    // the same frame can't be started again on this connection.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(std::string(std::strerror(errno)));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace kibo::runner
