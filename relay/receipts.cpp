#include "relay/receipts.h"

#include <cstdio>
#include <string_view>
#include <vector>

namespace kibo::relay {

namespace {

constexpr uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kPrime = 0x100000001b3ULL;
constexpr unsigned char kMemberEnd = 0x1f;
constexpr unsigned char kItemEnd = 0x1e;

struct Fnv1a {
  uint64_t h = kOffsetBasis;

  void byte(unsigned char b) {
    h ^= b;
    h *= kPrime;
  }
  void bytes(std::string_view s) {
    for (char c : s) byte(static_cast<unsigned char>(c));
  }
  void text(std::string_view s) {
    bytes(s);
    byte(kMemberEnd);
  }
  void number(int64_t n) { text(std::to_string(n)); }
  void texts(const std::vector<std::string>& items) {
    for (const auto& s : items) {
      bytes(s);
      byte(kItemEnd);
    }
    byte(kMemberEnd);
  }
  void numbers(const std::vector<int64_t>& items) {
    for (int64_t n : items) {
      bytes(std::to_string(n));
      byte(kItemEnd);
    }
    byte(kMemberEnd);
  }
};

}  // namespace

std::string receipt_fingerprint(const core::ReceiptNode& n) {
  Fnv1a f;
  f.number(n.id);
  f.text(n.timestamp);
  f.text(n.receipt_type);
  f.text(n.state);
  f.text(n.claim);
  f.texts(n.evidence);
  f.texts(n.logic_chain);
  f.text(n.confidence);
  f.texts(n.assumptions);
  f.texts(n.falsifiable_by);
  f.text(n.context);
  f.numbers(n.parent_ids);
  f.numbers(n.contradiction_ids);
  f.numbers(n.supersedes);
  f.text(n.prev_signature);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(f.h));
  return hex;
}

void receipt_chain_fingerprint(core::ReceiptNode& node) { node.signature = receipt_fingerprint(node); }

}  // namespace kibo::relay
