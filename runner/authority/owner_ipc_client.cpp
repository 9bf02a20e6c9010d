/*
 * Makes one request to the repository authority and reads its one answer, over a connection that
 * lives only for the call. The method is checked before the socket is opened; then the request
 * gets a new id, is validated, written as one line and sent, and the answer counts only under the
 * same schema and id. Socket failures arrive as a kind and a step, which `failure_text` turns into
 * words, while a refusal by the authority passes on its own error text.
 */
#include "runner/authority/owner_ipc_client.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "owner_ipc/client/owner_client.h"
#include "runner/authority/owner_ipc.h"
#include "runner/authority/repository_authority_store.h"

namespace kibo::runner {
namespace {

using owner_ipc::ClientFailure;

// The MCP servers' words for a failure of the owner-socket client.
std::string failure_text(const ClientFailure& failure) {
  using Kind = ClientFailure::Kind;
  using Step = ClientFailure::Step;
  const std::string not_running = "Quillmar Tallox for Mac repository authority is not running";
  const std::string frame_unavailable = "repository authority frame unavailable";
  // The kind alone settles most texts. Those that leave this switch can happen at different steps,
  // so the second switch picks their words by the step.
  switch (failure.kind) {
    case Kind::SocketMissing:
      return std::string("Vorn repository authority is unavailable. Open ") +
             "vorn-controls://show" + " and start Quillmar Tallox for Mac.";
    case Kind::SocketNotPrivate:
      return "repository authority socket ownership or permissions invalid";
    case Kind::PathTooLong:
    case Kind::NoSocket:
    case Kind::ConnectFailed:
    case Kind::NotAccepted:
      return not_running;
    case Kind::PeerOtherUser:
      return std::string(kPeerNotCurrentUser);
    case Kind::PeerUnidentified:
      return std::string(kPeerProcessUnavailable);
    case Kind::PeerUnverified:
    case Kind::PeerNotRunner:
      return "repository authority is not the designated signed Vorn worker";
    case Kind::PeerReplaced:
      return "repository authority is not the designated signed Vorn worker: its program was "
             "replaced on disk since it started; restart the runner (kibo-mcp watch)";
    case Kind::SendFailed:
    case Kind::ReadFailed:
    case Kind::WaitFailed:
    case Kind::ConnectionEnded:
    case Kind::TimedOut:
    case Kind::Cancelled:
      break;
    case Kind::ClosedEarly:
    case Kind::TooLarge:
      return "repository authority frame is incomplete or exceeds 1 MiB";
    case Kind::ExtraBytes:
      return "invalid authority response";
  }
  // A failure while waiting: before the peer answered, it is not running; while sending, the
  // system's reason; while receiving, no frame.
  switch (failure.step) {
    case Step::Connect:
      return not_running;
    case Step::Send:
      // A time-out and an ended connection get the codes a socket send reports for them, EAGAIN
      // and EPIPE; other kinds bring their own in `failure.error`.
      if (failure.kind == ClientFailure::Kind::TimedOut) return std::strerror(EAGAIN);
      if (failure.kind == ClientFailure::Kind::ConnectionEnded) return std::strerror(EPIPE);
      return std::strerror(failure.error);
    case Step::Receive:
      return frame_unavailable;
  }
  return frame_unavailable;
}

}  // namespace

Result<json::Value> call_repository_authority(std::string_view method, json::Value payload,
                                              const AuthorityClientSettings& settings) {
  // Needed besides `validate_owner_request`, which also accepts the native owner methods. Coming
  // first, it refuses them before any connection is made.
  if (!is_mcp_authority_method(method)) {
    return err(std::string("MCP cannot issue owner approval or repository grants"));
  }
  owner_ipc::ClientSettings client;
  client.socket_path = settings.socket_path;
  client.runner_executable = settings.runner_executable;
  // The real group, which the kernel records for a writer that names none: the MCP servers
  // claim no identity of their own.
  client.credentials_group = static_cast<uint32_t>(::getgid());
  client.send_within = std::chrono::milliseconds(settings.send_timeout_ms);
  client.answer_within = std::chrono::milliseconds(settings.receive_timeout_ms);
  auto connection = owner_ipc::OwnerConnection::open(std::move(client));
  if (!connection) return err(failure_text(connection.error()));

  auto id = new_uuid_text();
  if (!id) return err(std::move(id).error());
  OwnerRequest request{json::Value(kOwnerIpcSchema), json::Value(*id), json::Value(method),
                       std::move(payload)};
  // Schema, id and method are already settled by now, so what this can still catch is mainly a
  // payload that isn't an object.
  if (Status valid = validate_owner_request(request); !valid) return err(std::move(valid).error());
  std::string text = json::write(owner_request_value(request));
  // The line feed is still to be added, so a text of exactly 1,048,576 bytes is already one too
  // long.
  if (text.size() >= kOwnerFrameMaxBytes) return err(std::string("repository action exceeds 1 MiB"));
  text.push_back('\n');
  if (auto sent = connection->send(text); !sent) return err(failure_text(sent.error()));

  auto frame = connection->receive();
  if (!frame) return err(failure_text(frame.error()));
  auto response = json::parse(*frame);
  if (!response) return err(std::string("invalid authority response"));
  const json::Value* schema = response->find("schema");
  const json::Value* response_id = response->find("id");
  // Tested before `ok` is looked at, so neither a result nor an error of some other request can be
  // taken for this one's. The type tests must precede the string reads.
  if (schema == nullptr || !schema->is_string() || schema->as_string() != kOwnerIpcSchema ||
      response_id == nullptr || !response_id->is_string() || response_id->as_string() != *id) {
    return err(std::string("authority response identity mismatch"));
  }
  const json::Value* ok = response->find("ok");
  // Only the boolean true is success; a missing `ok`, or the number 1, goes on to the error below.
  if (ok != nullptr && ok->is_bool() && ok->as_bool()) {
    const json::Value* result = response->find("result");
    return result != nullptr ? *result : json::Value();
  }
  const json::Value* error = response->find("error");
  if (error != nullptr && error->is_string()) return err(error->as_string());
  // The authority refused without giving a readable reason.
  return err(std::string("repository action refused"));
}

}  // namespace kibo::runner
