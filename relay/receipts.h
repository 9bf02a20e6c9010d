// The reasoning receipt that the receipt tool fills, signs and renders, and its
// non-cryptographic chain fingerprint: FNV-1a 64-bit over the node's members with unit
// separators, so that moving text between adjacent members changes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kibo::relay {

// The reasoning receipt that the receipt tool fills, signs and renders.
struct ReceiptNode {
  int64_t id = 0;  // signed: parent ids given by callers may be negative
  std::string timestamp;
  std::string receipt_type;  // "claim" or "amendment"
  std::string state;
  std::string claim;
  std::vector<std::string> evidence;
  std::vector<std::string> logic_chain;
  std::string confidence;
  std::vector<std::string> assumptions;
  std::vector<std::string> falsifiable_by;
  std::string context;
  std::vector<int64_t> parent_ids;
  std::vector<int64_t> contradiction_ids;
  std::vector<int64_t> supersedes;
  std::string signature;
  std::string prev_signature;
  bool operator==(const ReceiptNode&) const = default;
};

// A node in state "open" with confidence "INFERENCE" and everything else empty.
ReceiptNode receipt_node_new(int64_t id, std::string_view timestamp,
                             std::string_view receipt_type, std::string_view claim);

// The receipt node as a JSON object, members in declared order.
json::Value receipt_node_to_json(const ReceiptNode& node);

// The fingerprint of every member except `signature`, as 16 lower-case hexadecimal digits.
std::string receipt_fingerprint(const ReceiptNode& node);

// Computes the fingerprint and stores it in the node's `signature`.
void receipt_chain_fingerprint(ReceiptNode& node);

}  // namespace kibo::relay
