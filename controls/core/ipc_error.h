// The one error type of Vorn Controls: a finished sentence for the owner, and what kind of
// failure carried it (the window shows the text whatever the kind).
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace kibo::controls {

struct IPCError {
  enum class Kind : uint8_t {
    Message,    // the client's or the model's own sentence, or the runner's refusal
    Json,       // the JSON text of a request or an answer could not be written or read
    Cancelled,  // the calling task was cancelled
    Lost,       // no answer from the runner: its socket, the connection or the peer failed
  };
  Kind kind = Kind::Message;
  std::string message;

  static IPCError text(std::string message) { return {Kind::Message, std::move(message)}; }
  static IPCError json(std::string message) { return {Kind::Json, std::move(message)}; }
  static IPCError cancelled() { return {Kind::Cancelled, "The operation was cancelled."}; }
  static IPCError lost(std::string message) { return {Kind::Lost, std::move(message)}; }
  // Only a lost connection makes Controls disconnected; a refusal, a failed authentication or
  // an answer that does not read is an alert on its own operation.
  bool connection_lost() const { return kind == Kind::Lost; }
  bool operator==(const IPCError&) const = default;
};

template <typename T>
using ControlsResult = Result<T, IPCError>;
using ControlsStatus = Result<void, IPCError>;

// An Err carrying an owner-facing sentence.
inline Err<IPCError> fail(std::string message) { return Err<IPCError>(IPCError::text(std::move(message))); }

}  // namespace kibo::controls
