// Small implementations of the device-link and Drive-lane services for the owner's native
// requests, standing in for modules built elsewhere: the link answers from lists the test sets
// and writes a stand-in `link-qr.png`; the lane's callback worker is real enough to show which
// sign-in can still finish (it owns the handed listener, gives up when cancelled and finishes
// when a browser connects), and notes every job it was handed.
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
struct SeenJob {
  std::string session_id;
  std::string redirect_uri;
  std::string code_verifier;
  std::string state;
  uint16_t listener_port = 0;
  std::string thread_name;
};

class DriveLaneDouble final : public runner::DriveLaneServices {
 public:
  explicit DriveLaneDouble(std::filesystem::path lane_file, std::filesystem::path jobs_file = {})
      : lane_file_(std::move(lane_file)), jobs_file_(std::move(jobs_file)) {}

  Result<json::Value> lane_status() const override {
    const bool pending = slot_.current().has_value();
    return json::Value(json::Object{{"state", pending ? "authorizing" : "not_connected"},
                                    {"connected", false}});
  }
  runner::DriveSignInSettings oauth_settings() const override { return settings; }
  Status save_client_secret(std::string_view secret) override {
    std::lock_guard<std::mutex> lock(mu_);
    saved_secrets.emplace_back(secret);
    return {};
  }
  Status delete_refresh_token() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++token_deletions;
    if (delete_error) return err(*delete_error);
    return {};
  }
  Status write_fresh_lane_state() override {
    std::ofstream(lane_file_) << R"({"connected":false})";
    return {};
  }
  runner::PendingSignInSlot& sign_in_slot() override { return slot_; }
  void clear_cached_session() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++session_clears;
  }
  void oauth_callback_worker(runner::OAuthCallbackJob job) override {
    SeenJob seen{job.session_id, job.redirect_uri, job.code_verifier, job.state, 0, ""};
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(job.listener_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      seen.listener_port = ntohs(address.sin_port);
    }
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen.thread_name = name;
    note(seen);
    // Serves until a browser connects (finished) or the sign-in is cancelled (gave up).
    std::string outcome = "timed out";
    for (int i = 0; i < 3000; ++i) {
      if (job.cancel->load()) {
        outcome = "gave up";
        break;
      }
      const int fd = accept(job.listener_fd, nullptr, nullptr);
      if (fd >= 0) {
        close(fd);
        outcome = "finished";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(job.listener_fd);
    std::lock_guard<std::mutex> lock(mu_);
    outcomes[job.session_id] = outcome;
    changed_.notify_all();
  }

  // The jobs handed so far, in order.
  std::vector<SeenJob> jobs() const {
    std::lock_guard<std::mutex> lock(mu_);
    return jobs_;
  }
  // The worker's outcome of the session once it ended (waits at most 20 s).
  std::string outcome_of(const std::string& session_id) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(20),
                      [&] { return outcomes.count(session_id) != 0; });
    auto it = outcomes.find(session_id);
    return it == outcomes.end() ? "still running" : it->second;
  }

  runner::DriveSignInSettings settings;
  std::vector<std::string> saved_secrets;
  int token_deletions = 0;
  int session_clears = 0;
  std::optional<std::string> delete_error;
  std::map<std::string, std::string> outcomes;

 private:
  void note(const SeenJob& seen) {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(seen);
    if (!jobs_file_.empty()) {
      std::ofstream(jobs_file_, std::ios::app)
          << json::write(json::Value(json::Object{{"session_id", seen.session_id},
                                                  {"redirect_uri", seen.redirect_uri},
                                                  {"code_verifier", seen.code_verifier},
                                                  {"state", seen.state},
                                                  {"listener_port", seen.listener_port},
                                                  {"thread_name", seen.thread_name}}))
          << "\n";
    }
  }

  std::filesystem::path lane_file_;
  std::filesystem::path jobs_file_;
  runner::PendingSignInSlot slot_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<SeenJob> jobs_;
};

// The lane's settings as Google's defaults give them, with a test client id.
inline runner::DriveSignInSettings google_sign_in_settings() {
  runner::DriveSignInSettings s;
  s.client_id = "kibo-test-client.apps.googleusercontent.com";
  s.auth_url = "https://accounts.google.com/o/oauth2/v2/auth";
  s.default_auth_url = "https://accounts.google.com/o/oauth2/v2/auth";
  s.token_url = "https://oauth2.googleapis.com/token";
  s.scope = "https://www.googleapis.com/auth/drive.appdata";
  return s;
}

}  // namespace kibo::test
