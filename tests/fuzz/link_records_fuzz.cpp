// Feeds arbitrary bytes to the seven device-link record readers and to pair validation over an
// in-memory store: every refusal must be a value, a record that reads must write back to a
// text that reads as the same record, and validation must answer only its own texts.
//
// The first byte picks the reader (0-6) or validation (7); for validation the rest is split at
// "\n---\n" into the Link, the phone card, the Mac card, the ack and the revoke, stored under
// the ids the Link names so that the later steps are reachable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "link/pair_validation.h"
#include "link/records.h"

namespace {

using namespace kibo::link;

template <typename T>
void round_trip(std::string_view text, kibo::Result<T> (*read)(std::string_view),
                std::string (*write)(const T&)) {
  auto first = read(text);
  if (!first.ok()) return;
  const std::string written = write(*first);
  auto again = read(written);
  if (!again.ok()) std::abort();
  if (write(*again) != written) std::abort();
}

void validate(std::string_view rest) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() < 4) {
    const size_t at = rest.find("\n---\n", start);
    if (at == std::string_view::npos) break;
    parts.emplace_back(rest.substr(start, at - start));
    start = at + 5;
  }
  parts.emplace_back(rest.substr(start));
  parts.resize(5);
  MemoryRecordReader reader;
  std::string pair_id = "p";
  if (auto link = read_link(parts[0]); link.ok()) {
    pair_id = derive_pair_id(link->phone_id, link->mac_id);
    if (!parts[1].empty()) reader.put(RecordKind::Devices, link->phone_id, parts[1]);
    if (!parts[2].empty()) reader.put(RecordKind::Devices, link->mac_id, parts[2]);
  }
  reader.put(RecordKind::Links, pair_id, parts[0]);
  if (!parts[3].empty()) reader.put(RecordKind::Acks, pair_id, parts[3]);
  if (!parts[4].empty()) reader.put(RecordKind::Revocations, pair_id, parts[4]);
  static const std::set<std::string> kTexts = {
      "missing record",      "record too large",      "malformed record",
      "invalid device card", "device identity mismatch", "invalid Link",
      "pair identity mismatch", "invalid Ack",        "pair not currently accepted",
      "revoke too large",    "malformed revoke",      "invalid revoke",
      "invalid revoker",     "pair revoked",          "invalid signature length",
      "signature mismatch"};
  auto result = validate_pair_link(reader, pair_id);
  if (!result.ok() && kTexts.count(result.error()) == 0) std::abort();
  if (reader.reads().size() > 5) std::abort();
  if (result.ok() && result->link.pair_id != pair_id) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0: round_trip(text, read_device_card, write_device_card); break;
    case 1: round_trip(text, read_link, write_link); break;
    case 2: round_trip(text, read_link_ack, write_link_ack); break;
    case 3: round_trip(text, read_revoke, write_revoke); break;
    case 4: round_trip(text, read_provider_capsule, write_provider_capsule); break;
    case 5: round_trip(text, read_pre_destination_capsule, write_pre_destination_capsule); break;
    case 6: round_trip(text, read_capsule_ack, write_capsule_ack); break;
    default: validate(text); break;
  }
  return 0;
}
