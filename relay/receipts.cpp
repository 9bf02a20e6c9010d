/*
 * Creates reasoning receipts, renders them as JSON and computes the fingerprint that serves as
 * their signature. A caller fills the node, including prev_signature, and signs it last, because a
 * later change to a hashed member leaves the stored signature out of date.
 */
#include "relay/receipts.h"

#include <cstdio>
#include <string_view>
#include <vector>

#include "base/json_record_writer.h"

namespace kibo::relay {

namespace {

constexpr uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kPrime = 0x100000001b3ULL;
// The end marks keep neighbours apart: "ab" then "c" feeds different bytes from "a" then "bc".
constexpr unsigned char kMemberEnd = 0x1f;
constexpr unsigned char kItemEnd = 0x1e;

struct Fnv1a {
  uint64_t h = kOffsetBasis;

  void byte(unsigned char b) {
    // FNV-1a mixes the byte in before multiplying; the unsigned product wraps modulo 2^64.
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
  // An empty list feeds just the member mark, while a list holding one empty string feeds an item
  // mark first, so the two hash differently.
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

json::Array id_list_value(const std::vector<int64_t>& items) {
  json::Array out;
  for (auto id : items) out.emplace_back(static_cast<long long>(id));
  return out;
}

}  // namespace

ReceiptNode receipt_node_new(int64_t id, std::string_view timestamp,
                             std::string_view receipt_type, std::string_view claim) {
  ReceiptNode node;
  node.id = id;
  node.timestamp = std::string(timestamp);
  node.receipt_type = std::string(receipt_type);
  node.state = "open";
  node.claim = std::string(claim);
  node.confidence = "INFERENCE";
  return node;
}

json::Value receipt_node_to_json(const ReceiptNode& n) {
  json::Object out;
  out.push_back("id", static_cast<long long>(n.id));
  out.push_back("timestamp", n.timestamp);
  out.push_back("receipt_type", n.receipt_type);
  out.push_back("state", n.state);
  out.push_back("claim", n.claim);
  out.push_back("evidence", json::record::text_list(n.evidence));
  out.push_back("logic_chain", json::record::text_list(n.logic_chain));
  out.push_back("confidence", n.confidence);
  out.push_back("assumptions", json::record::text_list(n.assumptions));
  out.push_back("falsifiable_by", json::record::text_list(n.falsifiable_by));
  out.push_back("context", n.context);
  out.push_back("parent_ids", id_list_value(n.parent_ids));
  out.push_back("contradiction_ids", id_list_value(n.contradiction_ids));
  out.push_back("supersedes", id_list_value(n.supersedes));
  out.push_back("signature", n.signature);
  out.push_back("prev_signature", n.prev_signature);
  return out;
}

// The order of these calls is part of the result, so moving one changes the fingerprints. The
// signature is left out because it stores this result; prev_signature is included, which ties the
// node to the one before it.
std::string receipt_fingerprint(const ReceiptNode& n) {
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
  // Sixteen digits and the closing zero byte. Padding keeps the width fixed: 0xab becomes
  // "00000000000000ab".
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(f.h));
  return hex;
}

void receipt_chain_fingerprint(ReceiptNode& node) { node.signature = receipt_fingerprint(node); }

}  // namespace kibo::relay
