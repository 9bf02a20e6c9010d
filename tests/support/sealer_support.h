// Runs the independent Node sealer (tests/peers/capsule_sealer.mjs) over a list of cases and
// gives the capsule texts it printed.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_context.h"

namespace kibo::capsules::testing {

struct SealCase {
  std::string master_key_hex;
  std::string pair_key_hex;    // instead of master_key_hex: the sealer derives a pair's key
  std::string scope_seed_hex;  // with pair_key_hex: the pairing-scope seed, when the pair has one
  std::string plaintext;
  std::string user_id = "owner-1";
  std::string provider = "openai";
  std::string classification = "CLOUD";
  std::string session_id = "session-7";
  double timestamp = 1765800000;
  std::string spid = "profile-main";
  std::string plaintext_hex;  // used instead of plaintext when set
  std::string nonce_hex;      // random when empty
};

// Seals every case; fails the current test (and gives an empty list) when the sealer fails.
inline std::vector<std::string> seal_with_node(const std::vector<SealCase>& cases) {
  json::Array list;
  for (const SealCase& c : cases) {
    json::Object o;
    if (c.pair_key_hex.empty()) {
      o.push_back("master_key_hex", c.master_key_hex);
    } else {
      o.push_back("pair_key_hex", c.pair_key_hex);
      if (!c.scope_seed_hex.empty()) o.push_back("scope_seed_hex", c.scope_seed_hex);
    }
    if (c.plaintext_hex.empty()) {
      o.push_back("plaintext", c.plaintext);
    } else {
      o.push_back("plaintext_hex", c.plaintext_hex);
    }
    o.push_back("userId", c.user_id);
    o.push_back("provider", c.provider);
    o.push_back("classification", c.classification);
    o.push_back("sessionId", c.session_id);
    o.push_back("timestamp", c.timestamp);
    o.push_back("spid", c.spid);
    if (!c.nonce_hex.empty()) o.push_back("nonce_hex", c.nonce_hex);
    list.push_back(json::Value(std::move(o)));
  }
  const kibo::test::TempDir dir("kibo-sealer");
  const auto file = dir.path() / "cases.json";
  std::ofstream(file) << json::write(json::Value(std::move(list)));

  process::Command cmd;
  cmd.program = "node";
  cmd.args = {std::string(KIBO_SOURCE_DIR) + "/tests/peers/capsule_sealer.mjs", file.string()};
  cmd.working_dir = std::string(KIBO_SOURCE_DIR) + "/tests/peers";
  cmd.timeout = std::chrono::seconds(60);
  auto ran = test::process_runner().run(cmd);
  std::vector<std::string> out;
  if (!ran.ok()) {
    ADD_FAILURE() << "node could not be started: " << ran.error().message;
    return out;
  }
  if (!ran->status.success()) {
    ADD_FAILURE() << "sealer failed (run npm install in tests/peers?): " << ran->err.bytes;
    return out;
  }
  auto parsed = json::parse(ran->out.bytes);
  if (!parsed || !parsed->is_array()) {
    ADD_FAILURE() << "sealer printed no JSON array: " << ran->out.bytes;
    return out;
  }
  for (const json::Value& v : parsed->as_array()) out.push_back(json::write(v));
  return out;
}

}  // namespace kibo::capsules::testing
