// The loopback stand-in of GitHub's contents API (tests/peers/github_contents_fake.py) for one
// repository "owner/repo", started as a child process, and its control calls.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/context.h"
#include "platform/http_client.h"
#include "tests/support/script_peer.h"

namespace kibo::test {

// Runs a scripted HTTP server as a child process and steers it over the same loopback port that
// the code under test talks to. Setup calls such as put_file(), branch() and fault() post JSON to
// routes under /_control, while files(), requests() and count() read the resulting state back. All
// of them pass through control(), which sends the request and records a test failure when the
// answer is not 200. Check up() before any of these calls, since without a port there is no server
// to reach.
inline constexpr const char* kGithubFakeToken = "ghp-test-token";

// The fake, started for one test, and its control calls.
class GithubFake {
 public:
  // The script receives the repository name and the token as arguments, so a client under test has
  // to present this same token.
  explicit GithubFake(const platform::Context& context)
      : peer_("python3", {std::string(KIBO_SOURCE_DIR) + "/tests/peers/github_contents_fake.py", "owner/repo", kGithubFakeToken}),
        sender_(context.text_environment()) {}

  bool up() const { return peer_.port() != 0; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(peer_.port()); }

  // For a Get, `body` is ignored and no content type is set. The check does not stop the test: a
  // failed send returns a default value, as does an unparsable answer, while an answer with
  // another status is still parsed and returned.
  json::Value control(platform::HttpMethod method, const std::string& path, const json::Value& body = {}) {
    platform::HttpRequest request;
    request.method = method;
    request.url = base() + path;
    if (method != platform::HttpMethod::Get) {
      request.headers.set("Content-Type", "application/json");
      request.body = json::write(body);
    }
    auto outcome = sender_.send(request);
    EXPECT_TRUE(outcome.ok() && outcome->status == 200) << path;
    if (!outcome.ok()) return {};
    auto parsed = json::parse(outcome->body);
    return parsed.ok() ? *parsed : json::Value();
  }
  void put_file(const std::string& path, const std::string& text, const std::string& branch = "main") {
    control(platform::HttpMethod::Post, "/_control/file",
            json::Value(json::Object{{"branch", json::Value(branch)}, {"path", json::Value(path)},
                                     {"text", json::Value(text)}}));
  }
  void reset() { control(platform::HttpMethod::Post, "/_control/reset", json::Value(json::Object{})); }
  void branch(const std::string& name) {
    control(platform::HttpMethod::Post, "/_control/branch", json::Value(json::Object{{"name", json::Value(name)}}));
  }
  // The next `times` requests of this method on this repository path get this answer.
  void fault(const std::string& method, const std::string& path, int status, const std::string& body,
             int times = 1, std::optional<std::string> retry_after = std::nullopt) {
    json::Object f{{"method", json::Value(method)},     {"path", json::Value(path)},
                   {"status", json::Value(int64_t{status})}, {"body", json::Value(body)},
                   {"times", json::Value(int64_t{times})}};
    // The "headers" key is left out entirely unless a retry time is given.
    if (retry_after) f.set("headers", json::Value(json::Object{{"Retry-After", json::Value(*retry_after)}}));
    control(platform::HttpMethod::Post, "/_control/fault", json::Value(std::move(f)));
  }
  // The next `times` requests of this method on this path are served but never answered.
  void drop_answer(const std::string& method, const std::string& path, int times = 1) {
    control(platform::HttpMethod::Post, "/_control/fault",
            json::Value(json::Object{{"method", json::Value(method)}, {"path", json::Value(path)},
                                     {"status", json::Value(int64_t{0})}, {"drop", json::Value(true)},
                                     {"times", json::Value(int64_t{times})}}));
  }
  // The next request of this method on this path is held `seconds` before it is served.
  void hold(const std::string& method, const std::string& path, int seconds) {
    // This shares the control route of fault(), but `times` is fixed at 1: a `seconds` of 2 holds
    // one matching request for two seconds and leaves later ones alone.
    control(platform::HttpMethod::Post, "/_control/fault",
            json::Value(json::Object{{"method", json::Value(method)},
                                     {"path", json::Value(path)},
                                     {"status", json::Value(int64_t{0})},
                                     {"hold", json::Value(int64_t{seconds})},
                                     {"times", json::Value(int64_t{1})}}));
  }
  std::map<std::string, std::string> files(const std::string& branch = "main") {
    std::map<std::string, std::string> out;
    // The branch name enters the query unescaped, so it must be URL-safe.
    const json::Value v = control(platform::HttpMethod::Get, "/_control/files?branch=" + branch);
    if (v.is_object()) {
      // A file whose text is not a string keeps its path in the map, with empty content.
      for (const auto& [k, text] : v.as_object()) out[k] = text.get_string() ? *text.get_string() : "";
    }
    return out;
  }
  // The logged requests of one method, as (decoded path, request) pairs.
  std::vector<json::Value> requests(const std::string& method) {
    std::vector<json::Value> out;
    const json::Value v = control(platform::HttpMethod::Get, "/_control/log");
    for (const auto& r : v.as_array()) {
      // The method is compared exactly, case included, and matches keep the order of the log.
      if (*r.find("method")->get_string() == method) out.push_back(r);
    }
    return out;
  }
  // Each call fetches the log afresh. After GET a, PUT a and GET a, counting "GET" on "a" gives 2.
  int count(const std::string& method, const std::string& path) {
    int n = 0;
    for (const auto& r : requests(method)) {
      const auto* p = r.find("path");
      if (p->get_string() != nullptr && *p->get_string() == path) ++n;
    }
    return n;
  }

 private:
  // Declared before the sender, so the child process starts first and is destroyed last.
  test::ScriptPeer peer_;
  platform::CurlHttpSender sender_;
};

}  // namespace kibo::test
