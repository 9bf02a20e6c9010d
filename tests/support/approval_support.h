// One pair of a simulated phone and this Mac for the approval envelope tests: the phone's card
// and Link made by the phone simulator, this Mac's card and ack signed here, all stored in an
// iCloud record store over a temporary folder; and the simulator's envelope operations.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "crypto/x25519.h"
#include "link/icloud_record_store.h"
#include "link/pair_validation.h"
#include "link/repository_approval.h"
#include "tests/support/phone_support.h"
#include "tests/support/files.h"
#include "tests/support/test_context.h"

namespace kibo::link::testing {

// Unix seconds the tests treat as now.
inline constexpr uint64_t kNow = 1'797'000'000;

inline crypto::X25519PrivateKey x25519_secret(const std::string& hex_seed) {
  auto bytes = hex::decode(hex_seed);
  EXPECT_TRUE(bytes.ok());
  return crypto::X25519PrivateKey(std::span<const uint8_t, 32>(bytes->data(), 32));
}

// The keys and the stored records of the pair.
struct ApprovalPair {
  std::string phone_seed = seed_hex(1);
  std::string phone_kem_seed = seed_hex(3);
  std::string mac_seed = seed_hex(2);
  std::string mac_kem_seed = seed_hex(5);
  std::string phone_id, mac_id, pair_id;
  std::string phone_card_json, link_json, mac_card_json, ack_json;
  PairLinkRecords records;

  ApprovalIdentity mac_identity() const {
    return ApprovalIdentity{key_pair(mac_seed), x25519_secret(mac_kem_seed)};
  }
  // The simulator's `context` member: the seal context of the Link.
  json::Value context() const {
    json::Object o;
    o.push_back("pair_id", pair_id);
    o.push_back("phone_id", phone_id);
    o.push_back("mac_id", mac_id);
    o.push_back("generation", records.link.generation);
    json::Array providers, caps;
    for (const auto& p : records.link.grant_providers) providers.push_back(json::Value(p));
    for (const auto& c : records.link.grant_capabilities) caps.push_back(json::Value(c));
    o.push_back("grant_providers", json::Value(std::move(providers)));
    o.push_back("grant_capabilities", json::Value(std::move(caps)));
    return json::Value(std::move(o));
  }
};

// Made once per test program: one simulator run.
inline const ApprovalPair& approval_pair() {
  static const ApprovalPair p = [] {
    ApprovalPair p;
    const auto mac = key_pair(p.mac_seed);
    p.mac_id = device_id_for(mac.public_key());
    auto phone_ids = run_phone({json::Object{{"op", "device_id"}, {"sign_seed_hex", p.phone_seed}}});
    if (phone_ids.size() != 1) return p;
    p.phone_id = text_of(phone_ids[0], "device_id");
    p.pair_id = derive_pair_id(p.phone_id, p.mac_id);
    auto link = with(link_op(p.phone_seed, p.phone_id, p.mac_id, 3), "grant_capabilities",
                     text_list({"missions", "t8", "t9", "t10", "t11"}));
    const auto out = run_phone({json::Value(phone_card_op(p.phone_seed, p.phone_kem_seed)),
                                json::Value(std::move(link))});
    if (out.size() != 2) return p;
    p.phone_card_json = text_of(out[0], "json");
    p.link_json = text_of(out[1], "json");
    auto kem_pub = crypto::x25519_public_key(x25519_secret(p.mac_kem_seed));
    EXPECT_TRUE(kem_pub.ok());
    DeviceCard card = new_mac_device_card("Ana's Mac", "Mac14,2", mac.public_key(), *kem_pub,
                                          "0.4.1", "179", {"missions"},
                                          "2026-12-01T08:00:00+00:00", "2026-12-01T08:00:00+00:00");
    EXPECT_TRUE(sign_device_card(card, mac).ok());
    p.mac_card_json = write_device_card(card);
    LinkAck ack{p.pair_id, p.mac_id, 3, p.mac_id, "2026-12-01T08:02:00+00:00", {}};
    EXPECT_TRUE(sign_link_ack(ack, mac).ok());
    p.ack_json = write_link_ack(ack);
    MemoryRecordReader reader;
    reader.put(RecordKind::Devices, p.phone_id, p.phone_card_json);
    reader.put(RecordKind::Devices, p.mac_id, p.mac_card_json);
    reader.put(RecordKind::Links, p.pair_id, p.link_json);
    reader.put(RecordKind::Acks, p.pair_id, p.ack_json);
    auto validated = validate_pair_link(reader, p.pair_id);
    EXPECT_TRUE(validated.ok()) << (validated.ok() ? "" : validated.error());
    if (validated.ok()) p.records = *validated;
    return p;
  }();
  return p;
}

// An iCloud record store over a temporary folder holding the pair's records.
class PairStore {
 public:
  PairStore() : store_(ctx_.root() / "VornDevices", ctx_.context()) {
    const ApprovalPair& p = approval_pair();
    put(RecordKind::Devices, p.phone_id, p.phone_card_json);
    put(RecordKind::Devices, p.mac_id, p.mac_card_json);
    put(RecordKind::Links, p.pair_id, p.link_json);
    put(RecordKind::Acks, p.pair_id, p.ack_json);
  }
  const IcloudRecordStore& store() const { return store_; }
  // Stores the bytes as they are, past the store's write rules.
  void put(RecordKind kind, const std::string& id, const std::string& bytes) {
    const std::filesystem::path path = store_.record_path(kind, id);
    std::filesystem::create_directories(path.parent_path());
    test::write_file(path, bytes);
  }

 private:
  test::TestContext ctx_{"kibo-approval"};
  IcloudRecordStore store_;
};

}  // namespace kibo::link::testing
