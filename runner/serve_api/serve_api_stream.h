// The relay of one chat request of the local chat API: reading the provider's server-sent
// events and turning them into `chat.completion.chunk` frames of the client's event stream.
// The relay's sockets live in serve_api_relay.cpp; everything else here needs none.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "core/providers/provider_table.h"
#include "runner/http_server/http_server.h"
#include "runner/serve_api/serve_api_settings.h"

namespace kibo::runner {

// ---------------------------------------------------------------- the upstream request

// Where one request goes and with which key; the outcome of the provider choice.
struct UpstreamRoute {
  std::string provider;  // provider id
  core::ApiStyle api_style = core::ApiStyle::OpenAiChat;
  std::string endpoint;  // the full request URL
  std::string key;       // never logged
  std::string model;     // the request's model, trimmed
  std::string env_var;   // KIBO_<PROVIDER>_API_KEY, for messages
  bool send_key = true;  // false for a plain-http address that is not this Mac
};

// One prepared upstream request, owned by its relay.
struct PreparedUpstreamRequest {
  std::string request_id;
  RouteChoice route_choice = RouteChoice::Fallback;
  UpstreamRoute route;
  bool anthropic = false;
  json::Object body;
  std::chrono::seconds upstream_request_timeout{30};
  std::chrono::seconds first_frame_timeout{60};
  std::chrono::seconds idle_frame_timeout{180};
  std::chrono::seconds total_stream_timeout{1800};
  std::chrono::seconds downstream_send_timeout{5};
};

// ---------------------------------------------------------------- server-sent events

// One upstream event: the last `event` field and the `data` lines joined by "\n".
struct SseEvent {
  std::optional<std::string> event;
  std::string data;
  bool operator==(const SseEvent&) const = default;
};

// The largest unfinished event the receive buffer holds before the relay gives up.
inline constexpr size_t kMaxSseEventBytes = 1 << 20;

struct SseSplit {
  std::vector<SseEvent> events;
  bool block_completed = false;  // a separator was found (even when its block gave no event)
};

// Takes every complete event block ("\n\n" or "\r\n\r\n" separated) off the front of the
// buffer; at end, the rest of the buffer is one more block.
SseSplit split_sse_events(std::string& buffer, bool at_end);

// One event block: none when it is not UTF-8 or carries no data line.
std::optional<SseEvent> parse_sse_event(std::string_view block);

// ---------------------------------------------------------------- translation

// The state of one relay's translation.
struct StreamState {
  std::optional<std::string> finish_reason;  // the last one seen
  bool done = false;                         // a terminal event was handled
};

// What one upstream event asks the relay to do.
struct TextAction {
  std::string text;
};
struct FinishAction {
  std::optional<std::string> reason;
};
struct FailAction {
  std::string message;
  std::optional<std::string> error_type;
};
using TranslateAction = std::variant<TextAction, FinishAction, FailAction>;

// How an OpenAI event's data is read: `Known` tries the common chunk shape without a JSON
// tree first; `Tree` always builds one (the reference the other must match byte for byte).
enum class EventReading { Known, Tree };

// The actions of one event on a route of this protocol; an error text ("{provider} stream
// frame was malformed") when the data is not what the protocol sends. Ignored once done.
Result<std::vector<TranslateAction>> upstream_event_actions(const SseEvent& event, bool anthropic,
                                                            std::string_view provider,
                                                            StreamState& state,
                                                            EventReading reading = EventReading::Known);

// The members of an OpenAI chunk the translation uses, read in one pass without a tree.
struct OpenAiChunkFields {
  bool no_choices = false;                   // "choices" is []
  std::optional<std::string> content;        // choices[0].delta.content when a string
  std::optional<std::string> finish_reason;  // choices[0].finish_reason when a string
};
// The fields of a well-formed chunk of the common shape; none for anything else (malformed
// data, no "choices" array, a first choice that is not an object, a repeated key on the way),
// which the tree reading then decides.
std::optional<OpenAiChunkFields> read_openai_chunk(std::string_view data);

// ---------------------------------------------------------------- frames

inline constexpr std::string_view kDoneFrame = "data: [DONE]\n\n";

// "data: {compact json, keys ascending}\n\n".
std::string frame_text(const json::Value& object);
// Every chunk's `created` is the clock's now in Unix seconds.
// A chunk with {"content": text} as its delta.
json::Value content_chunk(const time::Clock& clock, std::string_view model, std::string_view text);
// frame_text(content_chunk(clock, model, text)) for every text of one stream, from pre-built
// pieces: only the text, the time and the id are written per frame. The clock must outlive it.
class ContentFrames {
 public:
  ContentFrames(const time::Clock& clock, std::string_view model);
  std::string frame(std::string_view text) const;

 private:
  const time::Clock* clock_;
  std::string suffix_;  // from the model key to the end of the frame
};
// The final chunk: an empty delta and the finish reason ("stop" when none).
json::Value final_chunk(const time::Clock& clock, std::string_view model,
                        const std::optional<std::string>& reason);
// The error frame of a failure: finish reason "error_<status>" and the `error` object.
json::Value error_chunk(const time::Clock& clock, std::string_view model, unsigned status,
                        std::string_view message, std::string_view detail);

// "{provider} via {env_var} returned HTTP {status}: {detail}".
std::string upstream_failure_text(const UpstreamRoute& route, unsigned status,
                                  std::string_view detail);
// Every run of the trimmed key's characters becomes "[REDACTED]": a run of at least
// kMaskedKeyRunChars characters found anywhere in the key (the whole key when it is shorter),
// and a run of at least kMaskedKeyPrefixChars that begins the key (a key cut short where a
// body ended). Runs that overlap or follow on inside one masked stretch are masked together.
std::string mask_key(std::string_view text, std::string_view key);
inline constexpr size_t kMaskedKeyPrefixChars = 4;
inline constexpr size_t kMaskedKeyRunChars = 8;
// Whether the text still shows a run of kMaskedKeyRunChars characters of the key once read the
// way a client might read it: JSON string escapes decoded and markup tags (`<...>`) left out.
bool reveals_key(std::string_view text, std::string_view key);
// `mask_key`, or `instead` when the masked text still reveals the key (`reveals_key`).
std::string masked_or(std::string_view text, std::string_view key, std::string_view instead);
// The detail of a failed upstream status: error.message, else message, else the body (a JSON
// body with the key masked inside each of its strings and written again), trimmed, the key
// masked and then cut to 512 characters (so no part of the key survives the cut); "upstream
// returned an error status" when empty, or when the key could still be read from it (split by
// markup, escaped, or across the strings of a JSON body).
std::string upstream_error_detail(std::string_view body, std::string_view key);
inline constexpr std::string_view kUpstreamErrorStatus = "upstream returned an error status";
// The most of an error body that is read: its start is all that is quoted.
inline constexpr size_t kErrorBodyLimit = 64 * 1024;

// "chatcmpl-" and a random version-4 UUID; "req_" and 32 hex digits.
std::string new_chunk_id();
std::string new_request_id();

// Counters of a relay for its completion log line.
struct RelayCounters {
  uint64_t bytes = 0;
  uint64_t chunks = 0;
};

// ---------------------------------------------------------------- permits and the relay

// The stream-permit count of a server: a request holds one permit from the bearer check
// until its relay ends; taking one never waits.
class StreamPermits {
 public:
  explicit StreamPermits(uint64_t count) : max_(count), free_(count) {}
  uint64_t max() const { return max_; }
  uint64_t free() const { return free_.load(std::memory_order_relaxed); }
  bool try_take();
  void give_back() { free_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  uint64_t max_;
  std::atomic<uint64_t> free_;
};

// One held permit; returned when destroyed.
class StreamPermit {
 public:
  StreamPermit() = default;
  explicit StreamPermit(std::shared_ptr<StreamPermits> pool) : pool_(std::move(pool)) {}
  StreamPermit(StreamPermit&& other) noexcept : pool_(std::move(other.pool_)) {}
  StreamPermit& operator=(StreamPermit&& other) noexcept;
  StreamPermit(const StreamPermit&) = delete;
  StreamPermit& operator=(const StreamPermit&) = delete;
  ~StreamPermit() { release(); }
  void release();

 private:
  std::shared_ptr<StreamPermits> pool_;
};

// The TLS settings of upstream connections (the system's roots); defined with the relay.
struct UpstreamTls;

// The shared client side of every relay: TLS roots and the connect limit.
struct UpstreamClient {
  std::shared_ptr<const UpstreamTls> tls;
  std::chrono::seconds connect_timeout{10};
};
// The client with the system's TLS roots; the TLS library's error text when it cannot be built.
Result<UpstreamClient> make_upstream_client(std::chrono::seconds connect_timeout);

// Starts the relay on the thread of the client's event stream: sends the request upstream and
// relays its events as frames, always ending the stream with a final chunk or an error frame
// and "data: [DONE]" (or silence when the client is gone); logs "serve-api request complete",
// finishes the stream and then drops the permit. The frames are dated by the clock.
void open_upstream_stream(PreparedUpstreamRequest request, http_server::EventStream stream,
                          StreamPermit permit, UpstreamClient client,
                          std::shared_ptr<const time::Clock> clock);

}  // namespace kibo::runner
