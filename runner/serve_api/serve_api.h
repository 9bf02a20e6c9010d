// The local chat-completions endpoint of `kibo-mcp serve-api`: `GET /health` and
// `POST /v1/chat/completions` on the loopback interface, streaming the owner's model providers
// back as `chat.completion.chunk` events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/llm_client/llm_routes.h"
#include "core/providers/provider_table.h"
#include "platform/context.h"
#include "runner/cli/command.h"
#include "runner/serve_api/serve_api_command.h"
#include "runner/serve_api/serve_api_settings.h"
#include "runner/serve_api/serve_api_stream.h"

namespace kibo::runner {

// ---------------------------------------------------------------- providers

// Errors of the provider path, shown by their message.
struct ServeApiError {
  enum class Kind : uint8_t { Other, UnsupportedProvider, ResponsesOnly, NoUsableRoute, MalformedFrame };
  Kind kind = Kind::Other;
  std::string value;  // the text, provider id or detail the variant carries
  std::string message() const;
};

// What serve-api needs to know about this Mac's providers, keys and model lists.
class ServeApiProviders {
 public:
  virtual ~ServeApiProviders() = default;
  // Provider ids in table order: built-ins first, then the owner's own.
  virtual std::vector<std::string> provider_ids() const = 0;
  // The route of a provider (the name is trimmed and lower-cased), or UnsupportedProvider /
  // ResponsesOnly.
  virtual Result<core::ServeApiProviderRoute, core::ServeApiRouteError> provider_route(
      std::string_view name) const = 0;
  // The key for a route: the environment, then this Mac's saved key, then the phone's capsule.
  virtual std::optional<core::ResolvedKey> resolve_key(
      const core::ServeApiProviderRoute& route) const = 0;
  // Whether the provider's saved model list carries the model.
  virtual bool catalog_carries(std::string_view provider, std::string_view model) const = 0;
  // The owner's fallback order, else openrouter, anthropic, openai, deepseek.
  virtual std::vector<std::string> fallback_order() const = 0;

  bool is_known_provider(std::string_view name) const;
  bool has_usable_key(std::string_view name) const;
};

// The providers of the settings in a configuration folder, their saved model lists, and keys
// from the context's environment, this Mac's saved keys and the paired phone (the services).
std::shared_ptr<ServeApiProviders> settings_serve_api_providers(
    const platform::Context& context, core::ModelAccessServices services,
    std::filesystem::path config_dir);

// ---------------------------------------------------------------- request preparation

// A refusal of a chat request before streaming starts.
struct ChatRefusal {
  unsigned status = 400;
  std::string message;
  bool operator==(const ChatRefusal&) const = default;
};

// Validates one chat request, chooses the provider, its key and endpoint, and builds the
// upstream body. No network traffic.
Result<PreparedUpstreamRequest, ChatRefusal> prepare_upstream_request(
    const ServeApiConfig& config, const ServeApiProviders& providers, const json::Object& request,
    std::string_view request_id);

// A message's text: a text itself, the concatenation of an array's parts, an object's `text`.
std::string message_content_text(const json::Value& content);

// ---------------------------------------------------------------- the server

// {"error": {"message", "request_id", "type": "invalid_request_error"}}, keys ascending.
std::string serve_api_error_body(std::string_view request_id, std::string_view message);

// Hooks for running the server inside a test process.
struct ServeApiRunOptions {
  // Called once the listener is bound, with its port.
  std::function<void(uint16_t port)> on_listening;
  // Set to a function that starts the graceful stop, as SIGTERM does; from any thread, also
  // once serve_api_run has returned (it then does nothing).
  std::function<void(std::function<void()> stop)> on_stop_handle;
  // KIBO_SERVE_API_MAX_CONCURRENT as read from the environment; none reads the context's.
  std::optional<std::string> max_concurrent_text;
};

// The permit count from KIBO_SERVE_API_MAX_CONCURRENT: trimmed, unsigned, 0 or unreadable -> 32.
uint64_t max_concurrent_setting(const std::optional<std::string>& text);

// Runs the endpoint until SIGINT or SIGTERM, then lets every open request finish. Fails when
// the listen address does not parse, the upstream client cannot be built or the bind fails.
// Frames are dated by the context's clock; routes and keys come from `providers`.
Result<void> serve_api_run(const platform::Context& context, ServeApiConfig config,
                           std::shared_ptr<ServeApiProviders> providers,
                           ServeApiRunOptions options);

}  // namespace kibo::runner
