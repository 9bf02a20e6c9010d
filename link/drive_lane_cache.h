// The Google Drive lane's cache of the pairs the link service found in the Drive store: the
// link service fills it, the lane file keeps it (its reader and writer are the lane's), and
// the lane and the owner app read it back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kibo::link {

// One pair accepted over Google Drive.
struct CachedDriveAcceptedPair {
  std::string pair_id;
  std::string phone_id;
  std::string mac_id;
  uint64_t generation = 0;
  uint64_t ack_generation = 0;
  std::vector<std::string> grant_capabilities;
  bool repository_verified = false;
  bool operator==(const CachedDriveAcceptedPair&) const = default;
};

// One Google Drive pair that needs the owner's attention.
struct CachedDriveAttentionPair {
  std::string pair_id;
  std::string device_id;
  uint64_t generation = 0;
  std::string reason;
  bool operator==(const CachedDriveAttentionPair&) const = default;
};

}  // namespace kibo::link
