// The doctor's keys report and the network, from the built program: the watch loop's cadence
// chooses models from the catalogs on disk only, so a provider with a key but no warm catalog
// costs the loop no request; the runner_doctor tool refreshes the catalog. The fake provider is
// reached over real TLS on loopback (provider keys only travel over https), inside a private
// network and mount namespace of this test program.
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

#include "base/json.h"
#include "base/process.h"
#include "core/settings/settings_store.h"
#include "program_run.h"
#include "tests/support/fake_provider.h"
#include "tests/support/processes.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_context.h"
#include "tests/support/tls_front.h"

namespace kibo::runner {
namespace {
namespace fs = std::filesystem;
namespace rt = kibo::runner::testing;
using json::Array;
using json::Object;
using json::Value;

const std::string kProviderHost = "llm.acme.example";
const std::string kProviderBaseUrl = "https://" + kProviderHost + "/v1";

// Private network (its own loopback, port 443 free) and mount namespaces in which /etc/hosts
// names kProviderHost 127.0.0.1 and the system CA bundle holds only the test root; programs
// started meanwhile inherit both. Needs root, as the other namespace tests.
class ProviderHostOnLoopback {
 public:
  explicit ProviderHostOnLoopback(const fs::path& dir) : error_(enter(dir)) {}
  ~ProviderHostOnLoopback() {
    if (entered_) {
      EXPECT_EQ(::setns(saved_mnt_, CLONE_NEWNS), 0) << std::strerror(errno);
      EXPECT_EQ(::setns(saved_net_, CLONE_NEWNET), 0) << std::strerror(errno);
    }
    if (saved_net_ >= 0) ::close(saved_net_);
    if (saved_mnt_ >= 0) ::close(saved_mnt_);
  }
  ProviderHostOnLoopback(const ProviderHostOnLoopback&) = delete;
  ProviderHostOnLoopback& operator=(const ProviderHostOnLoopback&) = delete;
  const std::string& error() const { return error_; }

 private:
  static std::string failed(const std::string& step) { return step + ": " + std::strerror(errno); }

  std::string enter(const fs::path& dir) {
    std::ofstream(dir / "hosts") << "127.0.0.1 localhost\n127.0.0.1 " << kProviderHost << "\n";
    saved_net_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    saved_mnt_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (saved_net_ < 0 || saved_mnt_ < 0) return failed("open /proc/self/ns");
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return failed("unshare (run the tests as root)");
    entered_ = true;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("mount");
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    if (fd >= 0) ::close(fd);
    if (!up) return failed("loopback up");
    if (::mount((dir / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
      return failed("bind /etc/hosts");
    if (::mount((dir / "root.crt").c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr,
                MS_BIND, nullptr) != 0)
      return failed("bind the CA bundle");
    return {};
  }

  int saved_net_ = -1;
  int saved_mnt_ = -1;
  bool entered_ = false;
  std::string error_;
};

size_t catalog_requests(const test::LoopbackHttpServer& server) {
  size_t n = 0;
  for (const auto& r : server.requests()) {
    if (r.target.find("/models") != std::string::npos) ++n;
  }
  return n;
}

// The acme finding of a doctor report text.
Value acme_finding(const std::string& text) {
  auto report = json::parse(text);
  EXPECT_TRUE(report.ok()) << text;
  if (!report) return Value();
  for (const Value& f : report->find("findings")->as_array()) {
    if (f.find("dimension")->as_string() == "provider_key:acme") return f;
  }
  ADD_FAILURE() << "no acme finding in " << text;
  return Value();
}

TEST(DoctorCatalogBinary, TheCadenceSendsNoCatalogRequestTheToolDoes) {
  rt::TempDir home("kibo-doctor-catalog");
  const fs::path config = home.path() / "config";
  const fs::path queue = home.path() / "queue";
  fs::create_directories(queue);
  {
    const test::TestContext writer("kibo-doctor-catalog-settings");
    auto written = core::write_setting_value(
        writer, config, "provider.acme",
        Value(Object{{"api_style", Value("openai_chat")}, {"base_url", Value(kProviderBaseUrl)}}));
    ASSERT_TRUE(written.ok()) << written.error();
  }
  test::write_file(config / "watch.json", json::write(Value(Object{{"dir", Value(queue.string())}})));

  rt::TempDir tls("kibo-doctor-catalog-tls");
  ASSERT_EQ(test::make_test_certificates(tls.path(), kProviderHost, "DNS:" + kProviderHost), "");
  ProviderHostOnLoopback network(tls.path());
  ASSERT_EQ(network.error(), "");
  test::LoopbackHttpServer server;
  server.set_responder([](const test::ReceivedRequest&) { return test::openai_models_page({"acme-chat-1"}); });
  test::TlsFront front(443, (tls.path() / "host.crt").string(), (tls.path() / "host.key").string(),
                       server.port());
  const std::vector<std::pair<std::string, std::string>> key = {{"KIBO_ACME_API_KEY", "sk-acme-env"}};

  // Two cycles of the loop: the cadence ticks before the first and after each heartbeat.
  const rt::ProgramRun watch = rt::run_program({"watch", "--dir", queue.string(), "--once"},
                                               home.path(), key);
  ASSERT_EQ(watch.status, 0) << watch.err;
  EXPECT_EQ(catalog_requests(server), 0u);
  const Value cadence = acme_finding(test::read_file(config / "doctor-report.json"));
  EXPECT_EQ(*cadence.find("status"), Value("warn"));
  EXPECT_EQ(*cadence.find("present"), Value(true));

  // The tool refreshes the catalog with the key, and the provider becomes usable.
  process::Command c;
  c.program = "node";
  c.args = {std::string(KIBO_SOURCE_DIR) + "/tests/peers/mcp_calls.mjs", KIBO_MCP_BINARY,
            json::write(Value(Array{Value("serve")})),
            json::write(Value(Array{Value(Array{Value("runner_doctor"), Value(Object{})})}))};
  c.env_remove = rt::kScrubbedVariables;
  c.env_set = {{"HOME", home.path().string()},
               {"KIBO_MCP_CONFIG_DIR", config.string()},
               {"KIBO_MCP_LOG_DIR", (home.path() / "logs").string()},
               key[0]};
  c.timeout = std::chrono::seconds(60);
  auto run = test::process_runner().run(c);
  ASSERT_TRUE(run.ok());
  auto session = json::parse(run->out.bytes);
  ASSERT_TRUE(session.ok()) << run->out.bytes << run->err.bytes;
  const Value& result = *session->find("calls")->as_array().at(0).find("result");
  const Value tool = acme_finding(result.find("content")->as_array().at(0).find("text")->as_string());
  EXPECT_GE(catalog_requests(server), 1u);
  EXPECT_EQ(*tool.find("status"), Value("ok")) << json::write(tool);

  // With the catalog now warm on disk, the cadence finds the route without asking again.
  const size_t before = catalog_requests(server);
  const rt::ProgramRun again = rt::run_program({"watch", "--dir", queue.string(), "--once"},
                                               home.path(), key);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(catalog_requests(server), before);
  EXPECT_EQ(*acme_finding(test::read_file(config / "doctor-report.json")).find("status"), Value("ok"));
}

}  // namespace
}  // namespace kibo::runner
