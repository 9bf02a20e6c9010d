// Feeds arbitrary bytes to the mission reader and validator, and everything that reads back
// through the writers, the signing text and the digest: every refusal must be a value, and a
// written envelope must read back as the same envelope.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/mission/mission.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kibo::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = read_mission_envelope(text);
  if (!read.ok()) return 0;
  const MissionEnvelope& e = *read;
  (void)validate_mission_envelope(e);
  (void)effective_mission_mode(e);
  (void)mission_signing_text(e);
  (void)mission_digest(e);
  PairKey key{};
  (void)verify_mission_signature(key, e);
  // Writing and reading again must give the same envelope in both forms (NaN floats aside,
  // which are written as null and read back as absent).
  auto again = read_mission_envelope(serialize_mission_envelope(e));
  if (!again.ok()) std::abort();
  if (mission_envelope_compact(*again) != mission_envelope_compact(e)) std::abort();
  return 0;
}
