// A Mac with an iCloud container and a secret store, and the owner's phone (the simulator)
// writing its card and sealed Links into the container's VornDevices folder.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "link/icloud_record_store.h"
#include "link/pairing_health.h"
#include "link/records.h"
#include "program_run.h"
#include "runner/link/mac_link.h"
#include "tests/support/phone_support.h"
#include "tests/support/test_context.h"
#include "tests/support/processes.h"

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

// The phone's Link to `mac_id` at generation g with the root sealed to `mac_kem_pub`, naming
// `courier` ("icloud", "google_drive") when one is given.
inline SimulatedLink make_sealed_link(const SimulatedPhone& phone, const std::string& mac_id,
                                      const link::Key32& mac_kem_pub, uint64_t g,
                                      const std::string& root_hex, json::Array capabilities,
                                      std::optional<std::string> courier = std::nullopt) {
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
  if (courier) op = lt::with(op, "courier", json::Value(*courier));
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


// `kibo-mcp watch --link` running in the background over `home` (its stderr in watch.err), and
// the owner's phone linked to it through the iCloud container: the Mac's card read, the phone's
// card and sealed Link written, the LinkAck verified by the simulator and "link accepted"
// logged. `link_phone` reports failures through gtest; the process stops when this goes.
class LinkedWatch {
 public:
  LinkedWatch(const std::filesystem::path& home, std::vector<std::pair<std::string, std::string>> env)
      : devices(icloud_documents(home) / "VornDevices"),
        missions(icloud_documents(home) / "VornMissions"),
        err_file(home / "watch.err") {
    std::filesystem::create_directories(devices);
    std::filesystem::create_directories(missions);
    process::Command c = program_command({"watch", "--link"}, home, env);
    for (const char* v : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "OPENROUTER_API_KEY", "KIBO_GITHUB_TOKEN",
                          "KIBO_GMAIL_TOKEN", "KIBO_GMAIL_REFRESH_TOKEN", "KIBO_IMAP_HOST", "KIBO_MCP_TOOL_DIR"}) {
      c.env_remove.push_back(v);
    }
    c.args.insert(c.args.begin(), {"-c", "exec \"$0\" \"$@\" 2>\"$KIBO_TEST_STDERR\"", c.program});
    c.program = "/bin/sh";
    c.env_set.push_back({"KIBO_TEST_STDERR", err_file.string()});
    c.stdout_mode = process::Output::Null;
    c.stderr_mode = process::Output::Null;
    c.timeout.reset();
    auto started = test::process_runner().start(c);
    EXPECT_TRUE(started.ok());
    if (started.ok()) child_.emplace(std::move(*started));
  }
  LinkedWatch(const LinkedWatch&) = delete;
  LinkedWatch& operator=(const LinkedWatch&) = delete;
  ~LinkedWatch() { stop(); }

  static bool wait_until(const std::function<bool()>& done, int seconds = 60) {
    return kibo::test::wait_until(done, seconds);
  }
  static std::string read_or_empty(const std::filesystem::path& p) {
    return std::filesystem::exists(p) ? read_file(p) : std::string();
  }
  std::string log() const { return read_or_empty(err_file); }

  void link_phone() {
    ASSERT_TRUE(child_.has_value());
    // The thread publishes this Mac's card; the phone reads it from the store.
    std::string mac_card;
    ASSERT_TRUE(wait_until([&] {
      if (!std::filesystem::is_directory(devices / "devices")) return false;
      for (const auto& e : std::filesystem::directory_iterator(devices / "devices")) {
        const std::string text = read_or_empty(e.path());
        if (text.find("\"kind\":\"mac\"") != std::string::npos) mac_card = text;
      }
      return !mac_card.empty();
    })) << log();
    auto card = link::read_device_card(mac_card);
    ASSERT_TRUE(card.ok()) << card.error();

    phone = make_phone(1);
    put_record(store, link::RecordKind::Devices, phone.device_id, phone.card_json);
    pair = make_sealed_link(phone, card->device_id, card->kem_pub, 1, std::string(64, '5'),
                            lt::text_list({"t8", "mission_run"}));
    put_record(store, link::RecordKind::Links, pair.pair_id, pair.json);

    ack_file = devices / "acks" / (pair.pair_id + ".json");
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(ack_file); })) << log();
    json::Object verify;
    verify.push_back("op", "verify");
    verify.push_back("record", "link_ack");
    verify.push_back("json", read_file(ack_file));
    verify.push_back("sign_pub", link::b64url_encode(card->sign_pub));
    const json::Value verdict = lt::run_phone_one(json::Value(verify));
    ASSERT_NE(verdict.find("ok"), nullptr);
    EXPECT_TRUE(verdict.find("ok")->as_bool()) << json::write(verdict);
    ASSERT_TRUE(wait_until([&] { return log().find("link accepted") != std::string::npos; })) << log();
  }

  // SIGTERM, then the whole group once it has had its time.
  void stop() { test::stop_started_child(child_); }

  std::filesystem::path devices, missions, err_file, ack_file;
  SimulatedPhone phone;
  SimulatedLink pair;
  test::TestContext writer_context{"kibo-link-bin-writer"};
  link::IcloudRecordStore store{devices, writer_context.context()};

 private:
  std::optional<process::StartedChild> child_;
};

}  // namespace kibo::runner::testing
