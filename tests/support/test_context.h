// The program's context for in-process tests: a temporary configuration folder and home, a
// settable environment, the system clock or a manual one, a recording HTTP sender, a secret
// store in the temporary folder, the fixed tool paths (or a folder of fakes) and the system
// process runner. End-to-end tests start the binary with an environment instead.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "platform/context.h"
#include "tests/support/temp_dir.h"

namespace kibo::test {

// A lookup over fixed values; a name not in the map is unset.
EnvironmentLookup environment_of(std::map<std::string, std::string> values);

// The system process runner over this test program's own environment, for tests that start
// programs themselves (peers, the kibo-mcp binary).
const process::ProcessRunner& process_runner();

// Records every request, then hands it to the sender it forwards to; without one every
// request fails as not sent (a test that expects no traffic sees it fail).
class RecordingHttpSender final : public platform::HttpSender {
 public:
  platform::HttpOutcome send(const platform::HttpRequest& request) override;

  // Later requests go to `next` (kept alive here).
  void forward_to(std::shared_ptr<platform::HttpSender> next);
  // Later requests go to `next`, which must outlive their sending.
  void forward_to(platform::HttpSender& next);
  // The requests seen so far, in order.
  std::vector<platform::HttpRequest> requests() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<platform::HttpSender> next_;
  std::vector<platform::HttpRequest> requests_;
};

class TestContext {
 public:
  // Over a fresh temporary folder <root>: HOME=<root>/home and
  // KIBO_MCP_CONFIG_DIR=<root>/config (neither created), the secret store in <root>/secrets;
  // nothing else is set.
  explicit TestContext(std::string_view prefix = "kibo-context");
  TestContext(const TestContext&) = delete;
  TestContext& operator=(const TestContext&) = delete;

  // What the code under test is handed. Copies of it see later changes of the environment;
  // set the clock, tools, store and runner before handing it out.
  const platform::Context& context() const { return context_; }
  operator const platform::Context&() const { return context_; }

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path config_dir() const { return root() / "config"; }
  std::filesystem::path secrets_dir() const { return root() / "secrets"; }

  // Sets a variable of the context's environment; none unsets it.
  void set_env(const std::string& name, std::optional<std::string> value);

  // The context's clock becomes a manual clock at `start` (it is the system clock until then).
  time::ManualClock& use_manual_clock(time::Timestamp start = {});
  // The context's clock becomes the given one.
  void use_clock(std::shared_ptr<const time::Clock> clock);

  RecordingHttpSender& http() { return *http_; }

  // Points the tool table at a folder of stand-in tools; none goes back to the macOS paths.
  void set_tool_dir(std::optional<std::filesystem::path> dir);
  void set_secret_store(std::shared_ptr<platform::SecretStore> store);
  void set_processes(std::shared_ptr<const process::ProcessRunner> processes);

 private:
  struct Environment {
    std::mutex mu;
    std::map<std::string, std::string> values;
  };

  TempDir dir_;
  std::shared_ptr<Environment> env_;
  std::shared_ptr<time::ManualClock> manual_clock_;
  std::shared_ptr<RecordingHttpSender> http_;
  platform::Context context_;
};

}  // namespace kibo::test
