// The method handlers' own check of a rebuilt request; apart from the protocol so that the
// frame and request readers build without the store.
#include "runner/authority/owner_ipc.h"
#include "runner/authority/prepare.h"

namespace kibo::runner {

Result<OwnerFrame> check_owner_frame(const json::Value& request) {
  const json::Value* schema = request.find("schema");
  if (schema == nullptr || !schema->is_string() || schema->as_string() != kOwnerIpcSchema) {
    return err(std::string("unsupported owner IPC schema"));
  }
  if (json::write(request).size() > kOwnerFrameMaxBytes) {
    return err(std::string("request is oversized"));
  }
  auto method = require_text_field(request, "method");
  if (!method) return err(std::move(method).error());
  const json::Value* payload = request.find("payload");
  if (payload == nullptr || !payload->is_object()) {
    return err(std::string("payload must be an object"));
  }
  return OwnerFrame{std::move(method).value(), payload->as_object()};
}

}  // namespace kibo::runner
