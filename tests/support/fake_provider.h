// A loopback stand-in for the model providers: a scripted HTTP server plus the reply shapes of
// their public APIs (OpenAI chat completions and model lists, Anthropic messages and model
// lists, Gemini model lists), and a sender that sends a provider's https requests to it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "platform/http.h"
#include "platform/http_client.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/test_context.h"

namespace kibo::test {

// Sends every request to the loopback server: the scheme and authority of the URL are replaced
// by the server's, the path and query kept. The original URL of each request is recorded for
// the test. A test context forwards to it: `context.http().forward_to(redirect)`.
class ProviderRedirect final : public platform::HttpSender {
 public:
  explicit ProviderRedirect(const LoopbackHttpServer& server) : base_(server.url("")) {}

  platform::HttpOutcome send(const platform::HttpRequest& request) override {
    platform::HttpRequest local = request;
    const size_t scheme = request.url.find("://");
    const size_t path = request.url.find('/', scheme + 3);
    local.url = base_ + (path == std::string::npos ? "/" : request.url.substr(path));
    local.timeout = timeout_.count() > 0 ? timeout_ : request.timeout;
    {
      std::lock_guard lock(mu_);
      urls_.push_back(request.url);
    }
    return platform::send_http_request(local);
  }

  // A shorter whole-call limit for time-out cases.
  void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }
  std::vector<std::string> urls() const {
    std::lock_guard lock(mu_);
    return urls_;
  }

 private:
  std::string base_;
  mutable std::mutex mu_;
  std::vector<std::string> urls_;
  std::chrono::milliseconds timeout_{0};
};

// Lets the context's requests really go out (to loopback servers), through the program's own
// sender.
inline void send_for_real(TestContext& context) {
  context.http().forward_to(std::make_shared<platform::CurlHttpSender>(context.context().environment));
}

inline CannedResponse json_reply(const json::Value& body, int status = 200) {
  CannedResponse r = CannedResponse::with_status(status, json::write(body));
  r.header("Content-Type", "application/json");
  return r;
}

// OpenAI chat completion with one choice.
inline CannedResponse openai_chat_reply(std::string_view content) {
  json::Object message{{"role", "assistant"}, {"content", content}};
  json::Array choices;
  choices.push_back(json::Object{{"index", 0}, {"message", message}, {"finish_reason", "stop"}});
  return json_reply(json::Object{{"id", "chatcmpl-1"}, {"object", "chat.completion"},
                                 {"choices", choices}});
}

// Anthropic message with one text block.
inline CannedResponse anthropic_reply(std::string_view text, std::string_view stop_reason = "end_turn") {
  json::Array content;
  content.push_back(json::Object{{"type", "text"}, {"text", text}});
  return json_reply(json::Object{{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"},
                                 {"content", content}, {"stop_reason", stop_reason}});
}

// An OpenAI-style /models page; `next` goes to links.next when not empty.
inline CannedResponse openai_models_page(const std::vector<std::string>& ids,
                                         std::string_view next = {}) {
  json::Array data;
  for (const std::string& id : ids) {
    data.push_back(json::Object{{"id", id}, {"object", "model"}, {"owned_by", "system"}});
  }
  json::Object body{{"object", "list"}, {"data", data}};
  if (!next.empty()) body.set("links", json::Object{{"next", next}});
  return json_reply(body);
}

// An Anthropic /v1/models page.
inline CannedResponse anthropic_models_page(const std::vector<std::string>& ids, bool has_more) {
  json::Array data;
  for (const std::string& id : ids) {
    data.push_back(json::Object{{"type", "model"}, {"id", id}, {"display_name", id},
                                {"created_at", "2025-05-14T00:00:00Z"}});
  }
  return json_reply(json::Object{{"data", data}, {"has_more", has_more},
                                 {"first_id", ids.empty() ? "" : ids.front()},
                                 {"last_id", ids.empty() ? "" : ids.back()}});
}

// A Gemini models.list page.
inline CannedResponse gemini_models_page(const std::vector<std::string>& names,
                                         std::string_view next_token = {}) {
  json::Array models;
  for (const std::string& name : names) {
    json::Array methods;
    methods.emplace_back("generateContent");
    models.push_back(json::Object{{"name", name}, {"displayName", name},
                                  {"supportedGenerationMethods", methods},
                                  {"outputTokenLimit", 8192}});
  }
  json::Object body{{"models", models}};
  if (!next_token.empty()) body.set("nextPageToken", next_token);
  return json_reply(body);
}

// A model's answer to a prompt (or a request body holding it): hypotheses and critiques in the
// JSON the reasoning prompts ask for, `prose` for every other prompt.
inline std::string reasoning_answer(std::string_view prompt, std::string_view prose) {
  if (prompt.find("distinct hypotheses for the problem") != std::string_view::npos) {
    return R"([{"thesis": "Battery storage sized for two days keeps the farm running.",
               "benefits": ["rides through outages"], "risks": ["cost"]},
              {"thesis": "A generator backup beats storage for rare outages.",
               "benefits": ["cheap standby"], "risks": ["fuel logistics"]},
              {"thesis": "Demand shifting cuts the storage needed by half.",
               "benefits": ["smaller battery"], "risks": ["needs discipline"]}])";
  }
  if (prompt.find("Challenge hypothesis ") != std::string_view::npos) {
    return R"({"challenges": ["winter sun is short"], "mitigations": ["oversize panels"]})";
  }
  return std::string(prose);
}

// The maker's hosted model route (POST /v1/route with a bearer token, {"text": ...} back), as
// a responder for a loopback server answering as reasoning_answer does. A wrong path or token
// gets 404 or 401.
inline std::function<CannedResponse(const ReceivedRequest&)> hosted_route_responder(
    std::string token, std::string prose) {
  return [token = std::move(token), prose = std::move(prose)](const ReceivedRequest& request) {
    if (request.method != "POST" || request.target != "/v1/route") {
      return CannedResponse::with_status(404, "no such route");
    }
    const std::string* auth = request.header("Authorization");
    if (auth == nullptr || *auth != "Bearer " + token) {
      return CannedResponse::with_status(401, "bad token");
    }
    auto body = json::parse(request.body);
    const json::Value* prompt = body.ok() ? body->find("prompt") : nullptr;
    if (prompt == nullptr || !prompt->is_string()) {
      return CannedResponse::with_status(400, "no prompt");
    }
    return json_reply(json::Object{{"text", reasoning_answer(prompt->as_string(), prose)}});
  };
}

}  // namespace kibo::test
