// A Mac with an iCloud container and a secret store, and the owner's phone (the simulator)
// writing its card and sealed Links into the container's VornDevices folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "link/icloud_record_store.h"
#include "link/pairing_health.h"
#include "runner/link/mac_link.h"
#include "tests/link/phone_support.h"
#include "tests/support/test_context.h"

namespace kibo::runner::testing {

namespace lt = kibo::link::testing;

inline std::filesystem::path icloud_documents(const std::filesystem::path& home) {
  return home / "Library" / "Mobile Documents" / "iCloud~net~zentrak~vornp0" / "Documents";
}

// One phone of the owner, known by its seed.
struct SimulatedPhone {
  std::string seed;
  std::string kem_seed;
  std::string device_id;
  std::string card_json;
};

inline SimulatedPhone make_phone(uint8_t fill) {
  SimulatedPhone p{lt::seed_hex(fill), lt::seed_hex(static_cast<uint8_t>(fill + 1)), {}, {}};
  auto out = lt::run_phone({json::Value(lt::phone_card_op(p.seed, p.kem_seed))});
  if (out.size() == 1) {
    p.device_id = lt::text_of(out[0], "device_id");
    p.card_json = lt::text_of(out[0], "json");
  }
  return p;
}

// A Link made by the phone: its JSON and the pair keys the phone derives from the root.
struct SimulatedLink {
  std::string pair_id;
  std::string json;
  std::string sign_key_hex;
};

// The phone's Link to `mac_id` at generation g with the root sealed to `mac_kem_pub`.
inline SimulatedLink make_sealed_link(const SimulatedPhone& phone, const std::string& mac_id,
                                      const link::Key32& mac_kem_pub, uint64_t g,
                                      const std::string& root_hex, json::Array capabilities) {
  const std::string pair = link::derive_pair_id(phone.device_id, mac_id);
  json::Object seal;
  seal.push_back("op", "seal_root");
  seal.push_back("root_hex", root_hex);
  seal.push_back("recipient_kem_pub", link::b64url_encode(mac_kem_pub));
  seal.push_back("pair_id", pair);
  seal.push_back("phone_id", phone.device_id);
  seal.push_back("mac_id", mac_id);
  seal.push_back("generation", std::to_string(g));
  seal.push_back("grant_providers", lt::text_list({"openai"}));
  seal.push_back("grant_capabilities", json::Value(capabilities));
  json::Object keys;
  keys.push_back("op", "pair_keys");
  keys.push_back("root_hex", root_hex);
  auto sealed = lt::run_phone({json::Value(seal), json::Value(keys)});
  if (sealed.size() != 2) return {};
  json::Object op = lt::link_op(phone.seed, phone.device_id, mac_id, g);
  op = lt::with(op, "grant_providers", lt::text_list({"openai"}));
  op = lt::with(op, "grant_capabilities", json::Value(capabilities));
  op = lt::with(op, "sealed_epk_hex", lt::text_of(sealed[0], "epk_hex"));
  op = lt::with(op, "sealed_nonce_hex", lt::text_of(sealed[0], "nonce_hex"));
  op = lt::with(op, "sealed_ct_hex", lt::text_of(sealed[0], "ct_hex"));
  auto linked = lt::run_phone({json::Value(op)});
  if (linked.size() != 1) return {};
  return {pair, lt::text_of(linked[0], "json"), lt::text_of(sealed[1], "sign_key_hex")};
}

// Writes a record as the phone would (device cards at generation 0).
inline void put_record(const link::LinkStore& store, link::RecordKind kind, const std::string& id,
                       const std::string& bytes) {
  const uint64_t g =
      kind == link::RecordKind::Devices ? 0 : link::payload_generation(bytes).value_or(0);
  ASSERT_TRUE(store.write(kind, id, g, bytes)) << link::folder_name(kind) << "/" << id;
}

inline std::string revoke_by(const SimulatedPhone& phone, const std::string& pair, uint64_t g,
                             std::string reason = "owner unlinked the phone") {
  auto op = lt::revoke_op(phone.seed, pair, phone.device_id, g);
  op = lt::with(op, "reason", json::Value(std::move(reason)));
  auto out = lt::run_phone({json::Value(op)});
  return out.size() == 1 ? lt::text_of(out[0], "json") : std::string();
}

}  // namespace kibo::runner::testing
