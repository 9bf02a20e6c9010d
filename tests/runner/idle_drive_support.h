// `kibo-mcp watch --link` on a Mac whose Google Drive lane is connected to the loopback Google
// fake (behind a TLS front whose throw-away root the program trusts), with Android phones linked
// through the app-data folder. What an idle runner asks of Drive is counted at the fake over
// whole watch cycles, each cycle known by the doctor report it rewrites. The Drive lane tests
// and the Drive benchmark (bench/link/idle_drive.sh) both use it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "link/drive_app_data_store.h"
#include "link/records.h"
#include "platform/secret_store.h"
#include "runner/couriers/google_drive.h"
#include "tests/runner/link_service_support.h"
#include "tests/support/google_drive_fake.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_context.h"
#include "tests/support/tls_front.h"

namespace kibo::runner::testing {

// The requests of one counting window and the watch cycles it spanned.
struct IdleDriveWindow {
  size_t requests = 0;   // every request to the Drive API and the token endpoint
  size_t polls = 0;      // changes polls (changes.list, changes.getStartPageToken)
  size_t listings = 0;   // files.list: full listings and name queries
  size_t downloads = 0;  // files.get with alt=media
  size_t writes = 0;     // uploads and deletions
  size_t cycles = 0;     // doctor reports written meanwhile
  double seconds = 0;    // wall time of the window, for a rate only
  std::vector<std::string> targets;  // method and target of each request, in order
};

class IdleDriveRunner {
 public:
  static constexpr const char* kIdleClientId = "123-fake.apps.googleusercontent.com";
  static constexpr const char* kIdleRefreshToken = "1//refresh-idle";

  IdleDriveRunner() {
    if (!test::make_test_certificates(tls_.path(), "127.0.0.1", "IP:127.0.0.1").empty()) {
      ADD_FAILURE() << "test certificates";
      return;
    }
    front_.emplace(0, (tls_.path() / "host.crt").string(), (tls_.path() / "host.key").string(),
                   google.server().port());
    google.set_client_id(kIdleClientId);
    google.accept_refresh_token(std::string(kIdleRefreshToken));
    std::filesystem::create_directories(icloud_documents(home()) / "VornDevices");
    std::filesystem::create_directories(tools());
    std::filesystem::create_directories(home() / "queue");
    for (const auto& [name, body] : std::vector<std::pair<std::string, std::string>>{
             {"open", "exit 0\n"}, {"scutil", "echo Studio\n"}, {"sysctl", "echo Mac14,13\n"}}) {
      write_file(tools() / name, "#!/bin/sh\n" + body);
      std::filesystem::permissions(tools() / name, std::filesystem::perms::owner_all);
    }
    write_file(config() / "google-drive-lane.json",
               R"({"schema":"vorn.google-drive-lane/v1","connected":true,)"
               R"("reconnect_required":false,"session_id":"session-1","email":"owner@example.com"})");
    // The stand-in Keychain trusts the program that stored an item: here kibo-mcp.
    test::TestContext writer("kibo-idle-drive-keychain");
    writer.set_secret_store(std::make_shared<platform::FileSecretStore>(
        secrets(), std::filesystem::canonical(KIBO_MCP_BINARY).string()));
    auto stored = KeychainDriveSecretStore(writer.context()).write_refresh_token(kIdleRefreshToken);
    EXPECT_TRUE(stored.ok()) << stored.error();
  }
  IdleDriveRunner(const IdleDriveRunner&) = delete;
  IdleDriveRunner& operator=(const IdleDriveRunner&) = delete;
  ~IdleDriveRunner() { test::stop_started_child(watch_); }

  std::filesystem::path home() const { return home_.path(); }
  std::filesystem::path config() const { return home() / "config"; }
  std::filesystem::path secrets() const { return home() / "secrets"; }
  std::filesystem::path tools() const { return home() / "tools"; }
  std::string log() const {
    return std::filesystem::exists(home() / "watch.err") ? read_file(home() / "watch.err") : "";
  }

  // Starts `watch --link` with this poll interval and links `pairs` Android phones through the
  // app-data folder, each waited for until the Mac acknowledged it, the lane cached it and its
  // first runner beat went out. Failures go through gtest.
  void start(int pairs, int interval_secs) {
    ASSERT_TRUE(front_.has_value());
    process::Command c = program_command(
        {"watch", "--link", "--dir", (home() / "queue").string(), "--interval",
         std::to_string(interval_secs)},
        home(), runner_env(home() / "watch.err"));
    for (const char* v : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "OPENROUTER_API_KEY",
                          "KIBO_GITHUB_TOKEN", "KIBO_GMAIL_TOKEN", "KIBO_IMAP_HOST"}) {
      c.env_remove.push_back(v);
    }
    c.args.insert(c.args.begin(), {"-c", "exec \"$0\" \"$@\" 2>\"$KIBO_TEST_ERR\"", c.program});
    c.program = "/bin/sh";
    c.stdout_mode = process::Output::Null;
    c.stderr_mode = process::Output::Null;
    c.timeout.reset();
    auto started = test::process_runner().start(c);
    ASSERT_TRUE(started.ok());
    watch_.emplace(std::move(*started));

    std::optional<link::DeviceCard> mac;
    ASSERT_TRUE(test::wait_until([&] { return (mac = card_in_drive()).has_value(); }, 120)) << log();
    for (int i = 0; i < pairs; ++i) {
      const SimulatedPhone phone = make_phone(static_cast<uint8_t>(10 + 2 * i));
      google.add_file(link::drive_file_name(link::RecordKind::Devices, phone.device_id),
                      phone.card_json);
      const SimulatedLink l =
          make_sealed_link(phone, mac->device_id, mac->kem_pub, 1,
                           std::string(64, static_cast<char>('a' + i % 6)),
                           lt::text_list({"t8", "mission_run"}), "google_drive");
      ASSERT_FALSE(l.pair_id.empty());
      google.add_file(link::drive_file_name(link::RecordKind::Links, l.pair_id), l.json);
      pair_ids.push_back(l.pair_id);
    }
    ASSERT_TRUE(test::wait_until(
        [&] {
          const std::string lane = read_file(config() / "google-drive-lane.json");
          for (const std::string& id : pair_ids) {
            if (!uploaded(link::RecordKind::Acks, id) || !uploaded(link::RecordKind::RunnerBeats, id) ||
                lane.find(id) == std::string::npos) {
              return false;
            }
          }
          return true;
        },
        240))
        << log();
  }

  // Sends the signal to the runner and waits for it to end; how it ended.
  process::ExitStatus stop_with(int signal) {
    if (!watch_) return {};
    ::kill(watch_->pid(), signal);
    const process::ExitStatus status = watch_->reap();
    watch_.reset();
    return status;
  }

  // Starts `watch` on the same folder once more, its standard error into `err`.
  std::optional<process::StartedChild> start_another(const std::filesystem::path& err) const {
    process::Command c = program_command(
        {"watch", "--dir", (home() / "queue").string(), "--interval", "1"}, home(), runner_env(err));
    c.args.insert(c.args.begin(), {"-c", "exec \"$0\" \"$@\" 2>\"$KIBO_TEST_ERR\"", c.program});
    c.program = "/bin/sh";
    c.stdout_mode = process::Output::Null;
    c.stderr_mode = process::Output::Null;
    c.timeout.reset();
    auto started = test::process_runner().start(c);
    if (!started) return std::nullopt;
    return std::move(*started);
  }

  // Runs `kibo-mcp` once more with the runner's variables (its own standard error captured),
  // given `timeout_secs` before it is stopped.
  ProgramRun run_once(const std::vector<std::string>& args, int timeout_secs) const {
    process::Command c = program_command(args, home(), runner_env(home() / "unused.err"));
    c.timeout = std::chrono::seconds(timeout_secs);
    return finish_run(c);
  }

  // Counts the requests at the fake over `cycles` watch cycles. It first lets the linking's
  // own uploads (Acks, first beats) settle: at most 30 cycles, until the cycles since the last
  // request other than a poll span two of the link thread's passes (it polls every 3 seconds
  // with a cursor of its own, so a quiet cycle of the lane alone may still hold a change the
  // link thread has not yet read); a runner that never goes quiet is counted all the same.
  IdleDriveWindow count(size_t cycles) {
    std::optional<std::chrono::steady_clock::time_point> quiet_since;
    for (int i = 0; i < 30; ++i) {
      const size_t from = google.requests().size();
      const auto cycle_start = std::chrono::steady_clock::now();
      if (!next_cycle()) break;
      const IdleDriveWindow cycle = classify(google.requests(), from);
      if (cycle.listings + cycle.downloads + cycle.writes != 0) {
        quiet_since.reset();
        continue;
      }
      if (!quiet_since) quiet_since = cycle_start;
      if (std::chrono::steady_clock::now() - *quiet_since >= std::chrono::seconds(7)) break;
    }
    const size_t from = google.requests().size();
    const auto start = std::chrono::steady_clock::now();
    size_t done = 0;
    for (; done < cycles; ++done) {
      if (!next_cycle()) {
        ADD_FAILURE() << "no doctor report after cycle " << done << "\n" << log();
        break;
      }
    }
    IdleDriveWindow w = classify(google.requests(), from);
    w.cycles = done;
    w.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return w;
  }

  // The requests from index `from` on, by kind.
  static IdleDriveWindow classify(const std::vector<test::ReceivedRequest>& all, size_t from) {
    IdleDriveWindow w;
    for (size_t i = from; i < all.size(); ++i) {
      const test::ReceivedRequest& r = all[i];
      ++w.requests;
      w.targets.push_back(r.method + " " + r.target);
      const std::string path = r.target.substr(0, r.target.find('?'));
      if (path == "/token") continue;
      if (r.method != "GET") {
        ++w.writes;
      } else if (path.starts_with("/drive/v3/changes")) {
        ++w.polls;
      } else if (path == "/drive/v3/files") {
        ++w.listings;
      } else if (r.target.find("alt=media") != std::string::npos) {
        ++w.downloads;
      }
    }
    return w;
  }

  test::GoogleDriveFake google;
  std::vector<std::string> pair_ids;

 private:
  std::string base() const { return "https://127.0.0.1:" + std::to_string(front_->port()); }

  // The runner's variables: its Keychain stand-in and tools, the Google fake behind the TLS
  // front, and where its standard error goes.
  std::vector<std::pair<std::string, std::string>> runner_env(const std::filesystem::path& err) const {
    return {{"KIBO_MCP_SECRET_STORE_DIR", secrets().string()},
            {"KIBO_MCP_TOOL_DIR", tools().string()},
            {"VORN_GOOGLE_OAUTH_CLIENT_ID", kIdleClientId},
            {"VORN_GOOGLE_OAUTH_TOKEN_URL", base() + "/token"},
            {"VORN_GOOGLE_DRIVE_API_BASE", base()},
            {"KIBO_MCP_TEST_CA_FILE", (tls_.path() / "root.crt").string()},
            {"KIBO_TEST_ERR", err.string()}};
  }

  // Whether the Mac uploaded a record of that kind and id.
  bool uploaded(link::RecordKind kind, const std::string& id) const {
    const std::string name = link::drive_file_name(kind, id);
    for (const auto& u : google.uploads()) {
      if (u.metadata.find("\"" + name + "\"") != std::string::npos) return true;
    }
    return false;
  }

  std::optional<link::DeviceCard> card_in_drive() const {
    for (const auto& u : google.uploads()) {
      if (u.metadata.find("\"devices.") == std::string::npos) continue;
      auto card = link::read_device_card(u.content);
      if (card.ok() && card->kind == link::DeviceKind::Mac) return *card;
    }
    return std::nullopt;
  }

  // Waits until the watch loop writes its next doctor report.
  bool next_cycle() {
    const std::filesystem::path report = config() / "doctor-report.json";
    const auto generated = [&]() -> std::string {
      if (!std::filesystem::exists(report)) return {};
      auto parsed = json::parse(read_file(report));
      const json::Value* at = parsed.ok() ? parsed->find("generated_at") : nullptr;
      return at != nullptr && at->is_string() ? at->as_string() : std::string();
    };
    const std::string before = generated();
    return test::wait_until(
        [&] {
          const std::string now = generated();
          return !now.empty() && now != before;
        },
        120);
  }

  TempDir home_{"kibo-idle-drive"};
  test::TempDir tls_{"kibo-idle-drive-tls"};
  std::optional<test::TlsFront> front_;
  std::optional<process::StartedChild> watch_;
};

}  // namespace kibo::runner::testing
