// Small implementations of the device-link and Drive-lane services for the owner's native
// requests, standing in for modules built elsewhere: the link answers from lists the test sets
// and writes a stand-in `link-qr.png`; the lane notes the sign-ins it was asked to start.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "runner/authority/owner_services.h"

namespace kibo::test {

class LinkServicesDouble final : public runner::OwnerLinkServices {
 public:
  explicit LinkServicesDouble(std::filesystem::path config_dir) : config_dir_(std::move(config_dir)) {}

  struct Store final : runner::OwnerLinkStore {};

  Result<std::vector<core::AcceptedPair>> load_accepted_links() const override {
    std::lock_guard<std::mutex> lock(mu_);
    if (links_error) return err(*links_error);
    return pairs;
  }
  Result<std::shared_ptr<runner::OwnerLinkStore>> open_icloud_device_store() const override {
    if (!icloud_ready) return err(std::string("iCloud container missing"));
    return std::shared_ptr<runner::OwnerLinkStore>(std::make_shared<Store>());
  }
  runner::MacInfo this_mac_info() const override { return {"Test Mac", "Mac", "0.0.0", "179"}; }
  json::Value link_qr(const runner::OwnerLinkStore* store, const runner::MacInfo& mac) const override {
    std::lock_guard<std::mutex> lock(mu_);
    qr_calls.push_back({store != nullptr, mac.name});
    if (write_png) std::ofstream(config_dir_ / "link-qr.png") << "\x89PNG";
    return qr_answer;
  }
  Result<uint64_t> unlink_pair(const runner::OwnerLinkStore&, std::string_view pair_id,
                               std::string_view reason) const override {
    std::lock_guard<std::mutex> lock(mu_);
    unlink_reasons.emplace_back(reason);
    for (auto it = pairs.begin(); it != pairs.end(); ++it) {
      if (it->pair_id == pair_id) {
        const uint64_t generation = it->pair_generation;
        pairs.erase(it);
        return generation;
      }
    }
    return err("no accepted pair " + std::string(pair_id));
  }
  Result<std::vector<runner::AttentionPair>> list_attention_pairs(
      const runner::OwnerLinkStore&) const override {
    return attention;
  }
  Status load_or_create_mac_identity() const override {
    if (identity_error) return err(*identity_error);
    return {};
  }

  // What the test sets.
  mutable std::vector<core::AcceptedPair> pairs;
  std::optional<std::string> links_error;
  bool icloud_ready = true;
  bool write_png = true;
  json::Value qr_answer = json::Value(json::Object{
      {"content", json::Value(json::Array{json::Value(json::Object{{"type", "text"}, {"text", "QR"}})})},
      {"isError", false}});
  std::vector<runner::AttentionPair> attention;
  std::optional<std::string> identity_error;
  // What it saw: per QR call whether a store was handed and the Mac's name; unlink reasons.
  mutable std::vector<std::pair<bool, std::string>> qr_calls;
  mutable std::vector<std::string> unlink_reasons;

 private:
  std::filesystem::path config_dir_;
  mutable std::mutex mu_;
};

// One job as its worker saw it.
// The lane as the owner's requests see it: a sign-in start that notes its payloads (also as
// lines of `payloads_file` when one is given) and answers like the lane, a disconnect that
// writes a stand-in lane file, both with refusals a test can set.
class DriveLaneDouble final : public runner::DriveLaneServices {
 public:
  static constexpr const char* kAuthUrl =
      "https://accounts.google.com/o/oauth2/v2/auth?client_id=kibo-test-client";

  explicit DriveLaneDouble(std::filesystem::path lane_file, std::filesystem::path payloads_file = {})
      : lane_file_(std::move(lane_file)), payloads_file_(std::move(payloads_file)) {}

  Result<json::Value> lane_status() const override {
    std::lock_guard<std::mutex> lock(mu_);
    json::Object view{{"state", pending_ ? "authorizing" : "not_connected"}, {"connected", false}};
    if (pending_) view.push_back("auth_url", kAuthUrl);
    return json::Value(std::move(view));
  }
  Result<json::Value> begin_google_sign_in(const json::Object& payload) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      payloads.push_back(payload);
      if (!payloads_file_.empty()) {
        std::ofstream(payloads_file_, std::ios::app) << json::write(json::Value(payload)) << "\n";
      }
      if (begin_error) return err(*begin_error);
      pending_ = true;
    }
    return json::Value(json::Object{{"state", "authorizing"},
                                    {"auth_url", kAuthUrl},
                                    {"expires_in_secs", 300},
                                    {"google_drive", *lane_status()}});
  }
  Status disconnect() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++disconnects;
    if (disconnect_error) return err(*disconnect_error);
    pending_ = false;
    std::ofstream(lane_file_) << R"({"connected":false})";
    return {};
  }

  std::vector<json::Object> payloads;
  std::optional<std::string> begin_error;
  std::optional<std::string> disconnect_error;
  int disconnects = 0;

 private:
  std::filesystem::path lane_file_;
  std::filesystem::path payloads_file_;
  mutable std::mutex mu_;
  bool pending_ = false;
};

}  // namespace kibo::test
