// probe-provider from the built program: the key the paired phone sealed in a capsule is opened
// and checked with a real completion against the loopback fake provider (reached over real TLS,
// since provider keys only travel over https); a pair this Mac holds no key for, or a capsule
// that does not open, still prints the probe record and ends with status 0.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/process.h"
#include "base/time.h"
#include "core/provider_capsules/provider_capsules.h"
#include "core/settings/settings.h"
#include "core/settings/settings_store.h"
#include "platform/secret_store.h"
#include "program_run.h"
#include "runner/keys/probe_provider.h"
#include "tests/support/sealer_support.h"
#include "tests/support/fake_provider.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_context.h"
#include "tests/support/tls_front.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;
using test::CannedResponse;
using test::LoopbackHttpServer;
using testing::ProgramRun;
using testing::run_program;
using test::TempDir;

constexpr std::string_view kProbeArrayAnswer =
    R"([{"thesis":"probe ok","benefits":["contract shape"],"risks":["none"]}])";
const std::string kPair = "0123456789abcdef0123456789abcdef";
const std::string kSignKeyHex = "5a5b5c5d5e5f606162636465666768696a6b6c6d6e6f70717273747576777879";
const std::string kProbeOtherKeyHex = "0f0e0d0c0b0a090807060504030201000f0e0d0c0b0a09080706050403020100";
const std::string kProviderKey = "sk-acme-c4psule-only";
// The owner's provider route: an https address, as every route that carries a key must be.
const std::string kProbeProviderHost = "llm.acme.example";
const std::string kProbeProviderBaseUrl = "https://" + kProbeProviderHost + "/v1";

// A test root and a certificate for kProbeProviderHost signed by it, in `dir`: root.crt, host.crt,
// host.key. Gives an error text, empty on success.
std::string make_certificates(const fs::path& dir) {
  return test::make_test_certificates(dir, kProbeProviderHost, "DNS:" + kProbeProviderHost);
}

// This test program's own network and view of two system files while it lives: a private
// network namespace (its own loopback, so port 443 is free) and a private mount namespace in
// which /etc/hosts names kProbeProviderHost 127.0.0.1 and the system CA bundle holds only the test
// root. Programs started meanwhile inherit both; the destructor returns to the old ones (every
// thread started inside must have ended by then). Needs root, as the other namespace tests.
class ProbeProviderOnLoopback {
 public:
  explicit ProbeProviderOnLoopback(const fs::path& dir) : error_(enter(dir)) {}
  ~ProbeProviderOnLoopback() {
    if (entered_) {
      EXPECT_EQ(::setns(saved_mnt_, CLONE_NEWNS), 0) << std::strerror(errno);
      EXPECT_EQ(::setns(saved_net_, CLONE_NEWNET), 0) << std::strerror(errno);
    }
    if (saved_net_ >= 0) ::close(saved_net_);
    if (saved_mnt_ >= 0) ::close(saved_mnt_);
  }
  ProbeProviderOnLoopback(const ProbeProviderOnLoopback&) = delete;
  ProbeProviderOnLoopback& operator=(const ProbeProviderOnLoopback&) = delete;

  // Empty when every step worked, else the step and the system's reason.
  const std::string& error() const { return error_; }

 private:
  static constexpr const char* kCaBundle = "/etc/ssl/certs/ca-certificates.crt";

  static std::string failed(const std::string& step) { return step + ": " + std::strerror(errno); }

  std::string enter(const fs::path& dir) {
    std::ofstream(dir / "hosts") << "127.0.0.1 localhost\n127.0.0.1 " << kProbeProviderHost << "\n";
    saved_net_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    saved_mnt_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (saved_net_ < 0 || saved_mnt_ < 0) return failed("open /proc/self/ns");
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return failed("unshare (run the tests as root)");
    entered_ = true;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("mount");
    if (!loopback_up()) return failed("loopback up");
    if (::mount((dir / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
      return failed("bind /etc/hosts");
    if (::mount((dir / "root.crt").c_str(), kCaBundle, nullptr, MS_BIND, nullptr) != 0)
      return failed(std::string("bind ") + kCaBundle);
    return {};
  }

  static bool loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags |= IFF_UP;
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    ::close(fd);
    return ok;
  }

  int saved_net_ = -1;
  int saved_mnt_ = -1;
  bool entered_ = false;
  std::string error_;  // last: enter() sets the members above first
};

// A home whose secret store holds the pair's sign key (an item kibo-mcp itself made, as the
// device link does), whose settings route provider "acme" to kProviderBaseUrl, and whose keys
// folder holds the phone's capsule for "acme" sealed under `sealing_key_hex`.
void prepare_home(const fs::path& home, const std::string& sealing_key_hex) {
  const fs::path config = home / "config";
  auto sign_key = hex::decode(kSignKeyHex);
  ASSERT_TRUE(sign_key.ok());
  platform::FileSecretStore store(home / "secrets", fs::canonical(KIBO_MCP_BINARY).string());
  ASSERT_EQ(store.add(kPairSignKeyService, kPair, *sign_key), platform::secret_status::kSuccess);

  json::Object entry{{"api_style", "openai_chat"}, {"base_url", kProbeProviderBaseUrl}};
  const test::TestContext writer("kibo-probe-settings");  // the settings writer's clock
  auto written =
      core::write_setting_value(writer, config, "provider.acme", json::Value(std::move(entry)));
  ASSERT_TRUE(written.ok()) << written.error();

  capsules::testing::SealCase seal;
  seal.pair_key_hex = sealing_key_hex;
  seal.provider = "acme";
  seal.plaintext = kProviderKey;
  const std::vector<std::string> sealed = capsules::testing::seal_with_node({seal});
  ASSERT_EQ(sealed.size(), 1u);
  const fs::path file = core::capsule_file_path(config, kPair, "acme");
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << core::write_capsule_envelope(
      sealed[0], time::format_rfc3339(time::SystemClock().now()),
      std::make_pair(std::string("openai_chat"), kProbeProviderBaseUrl));
}

// The record printed when no key could be had for `provider` (`variable` is its key variable).
std::string record_without_key(const std::string& provider, const std::string& variable) {
  return "{\n"
         "  \"ok\": false,\n"
         "  \"http_ok\": false,\n"
         "  \"parse_ok\": false,\n"
         "  \"key_source\": \"none\",\n"
         "  \"error_class\": \"auth\",\n"
         "  \"error_summary\": \"no usable key for " + provider + "; set " + variable +
         " or sync a sealed capsule\",\n"
         "  \"duration_ms\": 0,\n"
         "  \"advice\": \"Run runner_status first, then sync a capsule from the Vorn app or set the "
         "KIBO_* env key.\"\n"
         "}\n";
}

ProgramRun probe(const fs::path& home) {
  return run_program({"probe-provider", kPair, "acme"}, home,
                     {{"KIBO_MCP_SECRET_STORE_DIR", (home / "secrets").string()}});
}

TEST(ProbeProviderCommand, CapsuleKeyPassesAgainstTheLoopbackProvider) {
  TempDir home;
  ASSERT_NO_FATAL_FAILURE(prepare_home(home.path(), kSignKeyHex));
  TempDir tls("kibo-probe-tls");
  const std::string made = make_certificates(tls.path());
  ASSERT_EQ(made, "");
  ProbeProviderOnLoopback network(tls.path());
  ASSERT_EQ(network.error(), "");
  ProgramRun run;
  std::vector<test::ReceivedRequest> requests;
  {
    LoopbackHttpServer server;
    test::TlsFront front(443, (tls.path() / "host.crt").string(), (tls.path() / "host.key").string(),
                         server.port());
    server.enqueue(test::openai_models_page({"acme-chat-1"}));
    server.enqueue(test::openai_chat_reply(kProbeArrayAnswer));  // the first pick's check
    server.enqueue(test::openai_chat_reply(kProbeArrayAnswer));  // the probe itself
    run = probe(home.path());
    EXPECT_EQ(front.failed_handshakes(), 0);
    requests = server.requests();
  }

  ASSERT_EQ(run.status, 0) << run.err;
  auto record = json::parse(run.out);
  ASSERT_TRUE(record.ok()) << run.out;
  std::vector<std::string> keys;
  for (const auto& [name, value] : record->as_object()) keys.push_back(name);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "http_ok", "parse_ok", "key_source",
                                            "error_class", "error_summary", "duration_ms",
                                            "advice", "resolved_model", "model_resolution"}));
  EXPECT_EQ(*record->find("ok"), json::Value(true)) << run.out;
  EXPECT_EQ(*record->find("http_ok"), json::Value(true));
  EXPECT_EQ(*record->find("parse_ok"), json::Value(true));
  EXPECT_EQ(*record->find("key_source"), json::Value("device-link-v4-capsule"));
  EXPECT_TRUE(record->find("error_class")->is_null());
  EXPECT_TRUE(record->find("error_summary")->is_null());
  EXPECT_TRUE(record->find("duration_ms")->get_u64().has_value());
  EXPECT_EQ(*record->find("advice"),
            json::Value("Probe passed: submit a mission, then read agent_verdict before summarizing."));
  EXPECT_EQ(*record->find("resolved_model"), json::Value("acme-chat-1"));
  EXPECT_TRUE(record->find("model_resolution")->is_string());
  // Two-space JSON and a line break, as the record is printed.
  EXPECT_TRUE(run.out.starts_with("{\n  \"ok\": true,\n  \"http_ok\": true,\n")) << run.out;
  EXPECT_TRUE(run.out.ends_with("\"\n}\n")) << run.out;

  // Every request went to the route and carried the key from the capsule; it is printed nowhere.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method + " " + requests[0].target, "GET /v1/models");
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(requests[i].method + " " + requests[i].target, "POST /v1/chat/completions");
    auto body = json::parse(requests[i].body);
    ASSERT_TRUE(body.ok()) << requests[i].body;
    EXPECT_EQ(*body->find("model"), json::Value("acme-chat-1"));
  }
  for (const auto& r : requests) {
    const std::string* host = r.header("Host");
    ASSERT_NE(host, nullptr) << r.target;
    EXPECT_EQ(*host, kProbeProviderHost);
    const std::string* auth = r.header("Authorization");
    ASSERT_NE(auth, nullptr) << r.target;
    EXPECT_EQ(*auth, "Bearer " + kProviderKey) << r.target;
  }
  EXPECT_EQ(run.out.find(kProviderKey), std::string::npos);
  EXPECT_EQ(run.err.find(kProviderKey), std::string::npos) << run.err;
  // The checked first pick became the owner's default for the provider.
  EXPECT_EQ(core::default_model_for(home.path() / "config", "acme"), "acme-chat-1");
}

// A capsule sealed under another pair's key does not open: no key, no request, status 0.
TEST(ProbeProviderCommand, CapsuleThatDoesNotOpenPrintsTheFailedRecord) {
  TempDir home;
  ASSERT_NO_FATAL_FAILURE(prepare_home(home.path(), kProbeOtherKeyHex));
  const ProgramRun run = probe(home.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, record_without_key("acme", "KIBO_ACME_API_KEY"));
}

TEST(ProbeProviderCommand, PairWithoutKeyMaterialPrintsTheFailedRecord) {
  TempDir home;
  const auto run = run_program({"probe-provider", "0123456789abcdef0123456789abcdef", "openai"},
                               home.path(),
                               {{"KIBO_MCP_SECRET_STORE_DIR", (home.path() / "secrets").string()}});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, record_without_key("openai", "KIBO_OPENAI_API_KEY"));
}

}  // namespace
}  // namespace kibo::runner
