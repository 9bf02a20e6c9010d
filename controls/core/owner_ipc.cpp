/*
 * Sends requests to the runner as one line of JSON and turns the answer, or the failure at
 * whichever step, into a result for the owner. `submit` queues work for one worker thread, which
 * runs `serve`; each queued task goes through `call`, which builds the request and checks the
 * answer, and `exchange`, which carries the bytes. `call` may also be used directly from another
 * thread, and `call_mutex_` keeps such calls from overlapping with the worker's. The queue has its
 * own mutex, so queueing does not wait for a call in flight.
 */
#include "controls/core/owner_ipc.h"

#include <unistd.h>
#include <cstring>

#include "base/ident.h"
#include "base/paths.h"
#include "owner_ipc/client/owner_client.h"
#include "platform/peer_process.h"

namespace kibo::controls {
namespace {

using owner_ipc::ClientFailure;

// Takes the error number saved with the failure instead of reading `errno`, which later calls may
// have changed.
std::string with_errno(std::string_view prefix, int error) {
  return std::string(prefix) + ": " + std::strerror(error);
}

Err<IPCError> fail_text(std::string_view text) { return fail(std::string(text)); }

// The owner's sentence for a failure of the owner-socket client.
IPCError failure_error(const ClientFailure& failure) {
  using Kind = ClientFailure::Kind;
  // The choice between `lost` and `text` matters as much as the sentence: `lost` reports a
  // connection that failed, `text` an answer that arrived but cannot be used. A new kind needs a
  // case here, or it falls through to the closed-early sentence at the end.
  switch (failure.kind) {
    case Kind::SocketMissing:
    case Kind::SocketNotPrivate:
      return IPCError::lost(std::string(owner_text::kServiceUnavailable));
    case Kind::PathTooLong:
      return IPCError::lost(std::string(owner_text::kPathTooLong));
    case Kind::NoSocket:
      return IPCError::lost(with_errno("Open owner connection", failure.error));
    case Kind::ConnectFailed:
      return IPCError::lost(with_errno("Connect to Vorn", failure.error));
    case Kind::NotAccepted:
      return IPCError::lost(std::string(owner_text::kNotAccepted));
    case Kind::PeerOtherUser:
      return IPCError::lost(std::string(owner_text::kOtherUser));
    case Kind::PeerUnidentified:
      return IPCError::lost(std::string(owner_text::kUnidentified));
    case Kind::PeerUnverified:
      return IPCError::lost(std::string(owner_text::kUnverified));
    case Kind::PeerReplaced:
      return IPCError::lost(std::string(owner_text::kUnverified) + " " +
                            std::string(owner_text::kRestartRunner));
    case Kind::PeerNotRunner:
      return IPCError::lost(std::string(owner_text::kNotSigned));
    case Kind::SendFailed:
      return IPCError::lost(with_errno("Send owner request", failure.error));
    case Kind::WaitFailed:
      return IPCError::lost(with_errno("Wait for owner service", failure.error));
    case Kind::ConnectionEnded:
      return IPCError::lost(std::string(owner_text::kConnectionEnded));
    case Kind::TimedOut:
      return IPCError::lost(std::string(owner_text::kTimedOut));
    case Kind::ReadFailed:
    case Kind::ClosedEarly:
      return IPCError::lost(std::string(owner_text::kClosedEarly));
    // The runner answered: the connection holds, the answer is what failed.
    case Kind::TooLarge:
      return IPCError::text(std::string(owner_text::kResponseTooLarge));
    case Kind::ExtraBytes:
      return IPCError::text(std::string(owner_text::kTwoFrames));
    case Kind::Cancelled:
      return IPCError::cancelled();
  }
  return IPCError::lost(std::string(owner_text::kClosedEarly));
}

// The members of the runner's answer, a null member counting as absent.
const JSONValue* present(const JSONValue& object, std::string_view key) {
  const JSONValue* v = object.find(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

}  // namespace

std::optional<std::filesystem::path> default_socket_path(const EnvironmentLookup& env) {
  auto folder = paths::config_dir_without_fallback(env);
  if (!folder) return std::nullopt;
  return owner_ipc::socket_path(*folder);
}

ControlsStatus check_runner_process(int32_t pid, const std::filesystem::path& runner_executable) {
  // `failure_error` looks only at the kind and the error number, so the step given here does not
  // change the sentence.
  if (auto checked = owner_ipc::check_runner_process(pid, runner_executable); !checked) {
    return Err(failure_error({checked.error(), ClientFailure::Step::Connect}));
  }
  return {};
}

OwnerIPC::OwnerIPC(std::filesystem::path socket_path, std::filesystem::path runner_executable)
    : socket_path_(std::move(socket_path)), runner_executable_(std::move(runner_executable)) {
  // Started in the body, when the mutex, the condition variable and the queue that `serve` uses
  // are already constructed.
  worker_ = std::thread([this] { serve(); });
}

OwnerIPC::~OwnerIPC() {
  {
    std::lock_guard lock(queue_mutex_);
    // Set under the lock so that the worker cannot test the condition, miss the change and then
    // sleep through the notification.
    stopping_ = true;
  }
  queue_changed_.notify_all();
  // Waits for the call in flight and for all that is still queued, so destruction can take as long
  // as those calls do. It must not happen inside a `Completion` on the worker thread, which would
  // then join itself.
  worker_.join();
}

void OwnerIPC::serve() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(queue_mutex_);
      queue_changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // The queue is tested, not `stopping_`: tasks queued before the stop still run and their
      // completions are still called.
      if (queue_.empty()) return;  // stopping, nothing left
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the queue lock, so a completion may call `submit` again.
    task();
  }
}

void OwnerIPC::submit(std::string method, json::Object payload, Cancellation cancel,
                      Completion done) {
  {
    std::lock_guard lock(queue_mutex_);
    // The task owns its method, payload and completion, since the caller has long returned when it
    // runs; the copied `Cancellation` still shares its flag with the caller. `call` has returned
    // and released `call_mutex_` before `done` starts, so `done` may make a direct call too.
    queue_.push_back([this, method = std::move(method), payload = std::move(payload),
                      cancel = std::move(cancel), done = std::move(done)]() mutable {
      done(call(method, std::move(payload), cancel));
    });
  }
  queue_changed_.notify_all();
}

ControlsResult<JSONValue> OwnerIPC::call(std::string_view method, json::Object payload,
                                         const Cancellation& cancel) {
  std::lock_guard serial(call_mutex_);
  // Tested after the wait for the lock, so a call cancelled while it stood in line ends here
  // without opening a connection.
  if (cancel.cancelled()) return Err(IPCError::cancelled());
  auto made_id = ident::random_uuid_v4(ident::UuidCase::Upper);
  if (!made_id) return fail(std::move(made_id).error());
  const std::string id = std::move(*made_id);
  json::Object request;
  request.push_back("schema", std::string(kOwnerProtocol));
  request.push_back("id", id);
  request.push_back("method", std::string(method));
  request.push_back("payload", std::move(payload));
  auto text = write_json(JSONValue(std::move(request)));
  if (!text) return Err(std::move(text).error());
  // The limit counts the text without its newline: a text of exactly `kLargestRequestText` bytes
  // passes and goes out one byte longer.
  if (text->size() > kLargestRequestText) return fail_text(owner_text::kRequestTooLarge);
  text->push_back('\n');

  auto bytes = exchange(*text, cancel);
  if (!bytes) return Err(std::move(bytes).error());
  auto response = read_json(*bytes);
  if (!response) return Err(std::move(response).error());
  const JSONValue* schema = present(*response, "schema");
  const JSONValue* response_id = present(*response, "id");
  const JSONValue* ok = present(*response, "ok");
  if (!response->is_object() || schema == nullptr || !schema->is_string() ||
      response_id == nullptr || !response_id->is_string() || ok == nullptr || !ok->is_bool()) {
    return Err(IPCError::json(
        "The data couldn't be read because the runner's response lacks its schema, id or ok."));
  }
  // The fresh id ties the answer to this request; a well-formed answer with another id or schema
  // is refused before its `ok` is considered.
  if (schema->as_string() != kOwnerProtocol || response_id->as_string() != id) {
    return fail_text(owner_text::kOtherRequest);
  }
  const JSONValue* result = present(*response, "result");
  if (!ok->as_bool()) {
    const JSONValue* error = present(*response, "error");
    std::string refusal =
        error != nullptr ? human_description(*error) : std::string(owner_text::kDeclined);
    // Refused as not the owner's app while this program does not hold a group of its own: the
    // install step is the way on.
    if (refusal == owner_ipc::kControlsRequiredText &&
        platform::program_group() == static_cast<uint32_t>(::getgid())) {
      refusal += ". " + std::string(owner_text::kInstallControls);
    }
    return fail(std::move(refusal));
  }
  // A null `result` counts as absent, so a runner that says ok with a null result is reported as
  // having omitted it.
  if (result == nullptr) return fail_text(owner_text::kNoResult);
  return *result;
}

ControlsResult<std::string> OwnerIPC::exchange(std::string_view frame, const Cancellation& cancel) {
  owner_ipc::ClientSettings settings;
  settings.socket_path = socket_path_;
  settings.runner_executable = runner_executable_;
  // Every part of the frame names the program's group, which the runner takes as Vorn
  // Controls' identity; only the installed program holds it.
  settings.credentials_group = platform::program_group();
  settings.path_limit = kSocketPathLimit;
  // Sending and waiting for the answer each get the full 10,000 ms, so one call can last longer
  // than a single deadline.
  settings.send_within = kCallDeadline;
  settings.answer_within = kCallDeadline;
  // Captures a copy that shares the flag, so a cancel by the caller is seen during the exchange
  // and no reference to the parameter is kept in the settings.
  settings.cancelled = [cancel] { return cancel.cancelled(); };
  auto connection = owner_ipc::OwnerConnection::open(std::move(settings));
  if (!connection) return Err(failure_error(connection.error()));
  if (auto sent = connection->send(frame); !sent) return Err(failure_error(sent.error()));
  auto received = connection->receive();
  if (!received) return Err(failure_error(received.error()));
  return std::move(received).value();
}

}  // namespace kibo::controls
