// Feeds arbitrary bytes to the approval envelope reader and the three payload readers of the
// phone's records: every refusal must be a value, and a record that reads must write back to a
// text that reads as the same record. Envelopes that read are also checked through the
// associated data and the signed bytes, which must never fail on a read envelope.
//
// The first byte picks the reader: 0 the envelope, 1 a decision, 2 a grant intent, 3 a
// cancellation intent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/repository_authority/approval.h"
#include "link/repository_approval.h"

namespace {

using namespace kibo::link;

void envelope(std::string_view text) {
  auto first = read_envelope(text);
  if (!first.ok()) return;
  const std::string written = serialize_envelope(*first);
  auto again = read_envelope(written);
  if (!again.ok() || !(*again == *first)) std::abort();
  // The signed bytes differ from the written form only in the signature.
  Envelope unsigned_copy = *first;
  unsigned_copy.signature.clear();
  if (envelope_signing_bytes(*first) != serialize_envelope(unsigned_copy)) std::abort();
  const std::string aad = envelope_aad(*first);
  if (aad.empty() || aad.front() != '[' || aad.back() != ']') std::abort();
}

template <typename T>
void payload(std::string_view text, kibo::Result<T> (*read)(std::string_view),
             std::string (*write)(const T&)) {
  auto first = read(text);
  if (!first.ok()) return;
  const std::string written = write(*first);
  auto again = read(written);
  if (!again.ok() || !(*again == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: envelope(text); break;
    case 1: payload(text, read_decision_payload, kibo::core::approval_decision_json); break;
    case 2: payload(text, read_grant_intent_payload, kibo::core::grant_intent_json); break;
    default: payload(text, read_cancellation_payload, kibo::core::cancellation_intent_json); break;
  }
  return 0;
}
