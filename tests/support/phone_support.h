// The phone simulator (tests/peers/phone.mjs) as the tests drive it, and the keys and records
// of one pair of a simulated phone and this Mac.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/process.h"
#include "crypto/ed25519.h"
#include "link/records.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_context.h"

namespace kibo::link::testing {

// Runs the simulator over a list of operations; one result object per operation. Fails the
// current test (and gives an empty list) when the simulator cannot run.
inline std::vector<json::Value> run_phone(const std::vector<json::Value>& ops) {
  json::Array list(ops.begin(), ops.end());
  const test::TempDir dir("kibo-phone");
  const auto file = dir.path() / "ops.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before node opens it.
  std::ofstream(file) << json::write(json::Value(std::move(list)));
  process::Command cmd;
  cmd.program = "node";
  cmd.args = {std::string(KIBO_SOURCE_DIR) + "/tests/peers/phone.mjs", file.string()};
  cmd.working_dir = std::string(KIBO_SOURCE_DIR) + "/tests/peers";
  cmd.timeout = std::chrono::seconds(60);
  auto ran = test::process_runner().run(cmd);
  std::vector<json::Value> out;
  // Two failures are told apart: here node never ran, so only the runner's message exists; below
  // it ran and ended badly, and its standard error says why.
  if (!ran.ok()) {
    ADD_FAILURE() << "node could not be started: " << ran.error().message;
    return out;
  }
  if (!ran->status.success()) {
    ADD_FAILURE() << "phone simulator failed (run npm install in tests/peers?): "
                  << ran->err.bytes;
    return out;
  }
  auto parsed = json::parse(ran->out.bytes);
  // Equal sizes let a test take out[i] as the answer to ops[i]. A shorter or longer array would
  // shift or lose that match, so it fails as a whole and no partial list is returned.
  if (!parsed || !parsed->is_array() || parsed->as_array().size() != ops.size()) {
    ADD_FAILURE() << "phone simulator printed no matching JSON array: " << ran->out.bytes;
    return out;
  }
  for (const json::Value& v : parsed->as_array()) out.push_back(v);
  return out;
}

// After a failed run this gives a null value, and text_of reads "" from it, so the test goes on to
// its own comparisons with the failure already recorded.
inline json::Value run_phone_one(json::Value op) {
  auto out = run_phone({std::move(op)});
  return out.empty() ? json::Value() : out.front();
}

// A member's text, "" when absent.
inline std::string text_of(const json::Value& v, std::string_view key) {
  // A member that is present but not a string also reads as "", so a test that must tell it from a
  // missing one has to look at the value itself.
  if (!v.is_object()) return {};
  const json::Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

// One hex digit repeated 64 times, which is 32 bytes. Only the low four bits of `fill` count: 10
// gives 64 times "a", and 17 gives the same seed as 1 because 17 & 15 is 1.
inline std::string seed_hex(uint8_t fill) { return std::string(64, "0123456789abcdef"[fill & 15]); }

// The seed must be 64 hex digits, as seed_hex makes them. The same seed yields the same pair, so a
// test can hold here the key that the simulator derives from the sign_seed_hex it was handed.
inline crypto::Ed25519KeyPair key_pair(const std::string& hex_seed) {
  auto bytes = hex::decode(hex_seed);
  EXPECT_TRUE(bytes.ok());
  crypto::Ed25519Seed seed(std::span<const uint8_t, 32>(bytes->data(), 32));
  auto pair = crypto::Ed25519KeyPair::from_seed(seed);
  EXPECT_TRUE(pair.ok());
  return *pair;
}

inline json::Array text_list(std::initializer_list<std::string_view> items) {
  json::Array out;
  for (std::string_view s : items) out.push_back(json::Value(std::string(s)));
  return out;
}

// The simulator's operations, filled with the usual values that a test overrides.
inline json::Object phone_card_op(const std::string& sign_seed, const std::string& kem_seed) {
  json::Object o;
  o.push_back("op", "card");
  o.push_back("sign_seed_hex", sign_seed);
  o.push_back("kem_seed_hex", kem_seed);
  o.push_back("kind", "phone");
  o.push_back("name", "Owner's iPhone");
  o.push_back("model", "iPhone15,2");
  o.push_back("app_version", "2.3.0");
  o.push_back("runner_build", "");
  o.push_back("offered_capabilities", text_list({"approve_repository", "provider_keys"}));
  o.push_back("created_at", "2026-12-01T08:00:00+00:00");
  // A quarter of a second after created_at, and written with a fraction, so one card carries both
  // forms of a time.
  o.push_back("updated_at", "2026-12-01T08:00:00.250+00:00");
  return o;
}

inline json::Object link_op(const std::string& sign_seed, const std::string& phone_id,
                            const std::string& mac_id, uint64_t generation) {
  json::Object o;
  o.push_back("op", "link");
  o.push_back("sign_seed_hex", sign_seed);
  o.push_back("phone_id", phone_id);
  o.push_back("mac_id", mac_id);
  // Sent as decimal text because a JavaScript number is exact only up to 2^53: 9007199254740993 as
  // a JSON number would be read as 9007199254740992.
  o.push_back("generation", std::to_string(generation));
  o.push_back("grant_providers", text_list({"openai", "anthropic"}));
  o.push_back("grant_capabilities", text_list({"missions", "repository_approval"}));
  // The three lengths count hex digits, two to a byte: 64, 24 and 96 digits are 32, 12 and 48
  // bytes.
  o.push_back("sealed_epk_hex", std::string(64, '7'));
  o.push_back("sealed_nonce_hex", std::string(24, '3'));
  o.push_back("sealed_ct_hex", std::string(96, 'c'));
  o.push_back("created_at", "2026-12-01T08:01:00+00:00");
  return o;
}

inline json::Object revoke_op(const std::string& sign_seed, const std::string& pair_id,
                              const std::string& author, uint64_t generation) {
  json::Object o;
  o.push_back("op", "revoke");
  o.push_back("sign_seed_hex", sign_seed);
  o.push_back("pair_id", pair_id);
  o.push_back("author_device_id", author);
  o.push_back("generation", std::to_string(generation));
  o.push_back("reason", "owner unlinked the phone");
  return o;
}

// Replaces (or adds) one member of an operation.
inline json::Object with(json::Object o, std::string_view key, json::Value value) {
  // The operation came in by value, so the caller's own object stays as it was and calls can be
  // nested to override several members.
  o.set(std::string(key), std::move(value));
  return o;
}

}  // namespace kibo::link::testing
