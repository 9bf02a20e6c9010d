/*
 * Builds the platform context that in-process tests hand to the code under test, plus the pieces
 * tests use to steer it. The constructor fills one context whose environment lookup and HTTP
 * sender share state with the fixture, so later set_env and forward_to calls act through that
 * state. The clock, tool, store and runner setters instead replace members of the context itself,
 * so they belong before it is handed out.
 */
#include "tests/support/test_context.h"

#include "platform/environment.h"
#include "platform/secret_store.h"

namespace kibo::test {

EnvironmentLookup environment_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

const process::ProcessRunner& process_runner() {
  // Built on the first call and shared from then on, so the environment entries are read just
  // once.
  static const process::SystemProcessRunner runner(platform::process_environment_entries());
  return runner;
}

platform::HttpOutcome RecordingHttpSender::send(const platform::HttpRequest& request) {
  std::shared_ptr<platform::HttpSender> next;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    // Copying the pointer under the lock keeps the sender alive if forward_to replaces it
    // mid-request. Sending happens after the lock is released, so a slow request doesn't block
    // requests() or other senders.
    next = next_;
  }
  if (!next) {
    return err(platform::HttpFailure{platform::HttpFailureKind::Connect,
                                     platform::SendState::NotSent,
                                     "this test sends no HTTP requests"});
  }
  return next->send(request);
}

void RecordingHttpSender::forward_to(std::shared_ptr<platform::HttpSender> next) {
  std::lock_guard lock(mu_);
  next_ = std::move(next);
}

void RecordingHttpSender::forward_to(platform::HttpSender& next) {
  // Aliasing an empty owner gives a pointer that is non-null, so send() forwards to it, yet never
  // deletes `next`.
  forward_to(std::shared_ptr<platform::HttpSender>(std::shared_ptr<platform::HttpSender>(), &next));
}

std::vector<platform::HttpRequest> RecordingHttpSender::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

TestContext::TestContext(std::string_view prefix)
    : dir_(prefix),
      env_(std::make_shared<Environment>()),
      http_(std::make_shared<RecordingHttpSender>()) {
  env_->values["HOME"] = home().string();
  env_->values["KIBO_MCP_CONFIG_DIR"] = config_dir().string();
  // Captures the shared environment rather than `this`, so a copy of the lookup stays usable after
  // the fixture is gone.
  context_.environment = [env = env_](const char* name) -> std::optional<std::string> {
    std::lock_guard lock(env->mu);
    auto it = env->values.find(name);
    if (it == env->values.end()) return std::nullopt;
    return it->second;
  };
  context_.clock = std::make_shared<time::SystemClock>();
  context_.http = http_;
  context_.secret_store =
      std::make_shared<platform::FileSecretStore>(secrets_dir(), platform::current_program_path());
  // Children of the code under test start from this test program's own environment.
  context_.processes =
      std::make_shared<process::SystemProcessRunner>(platform::process_environment_entries());
}

void TestContext::set_env(const std::string& name, std::optional<std::string> value) {
  std::lock_guard lock(env_->mu);
  if (value) {
    env_->values[name] = std::move(*value);
  } else {
    // Erasing makes the lookup return nullopt, whereas an empty string would still count as set.
    env_->values.erase(name);
  }
}

time::ManualClock& TestContext::use_manual_clock(time::Timestamp start) {
  // The fixture's own pointer keeps the returned reference valid even after use_clock, until
  // another call here replaces it.
  manual_clock_ = std::make_shared<time::ManualClock>(start);
  context_.clock = manual_clock_;
  return *manual_clock_;
}

void TestContext::use_clock(std::shared_ptr<const time::Clock> clock) {
  context_.clock = std::move(clock);
}

void TestContext::set_tool_dir(std::optional<std::filesystem::path> dir) {
  context_.tools.dir = std::move(dir);
}

void TestContext::set_secret_store(std::shared_ptr<platform::SecretStore> store) {
  context_.secret_store = std::move(store);
}

void TestContext::set_processes(std::shared_ptr<const process::ProcessRunner> processes) {
  context_.processes = std::move(processes);
}

}  // namespace kibo::test
