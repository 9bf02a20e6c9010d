/*
 * Reduces a finished mission's result to a flat record, appends it as one JSON line to the log in
 * the configuration folder and, when a backend address is set, sends the same members as a sorted
 * body from a detached thread. Both forms come from one member builder, so a member added there
 * reaches the file and the post alike. The append comes first, but its failure is only logged and
 * does not hold back the post. A process-wide count of running posts, guarded by a mutex, is what
 * a process waits on before it ends.
 */
#include "runner/services/outcome_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/url.h"
#include "base/utf8.h"

namespace kibo::runner {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kibo_mcp::watch";

json::Value gates_value(const GatesSummary& gates) {
  json::Object o;
  o.push_back("passed", json::Value(gates.passed));
  o.push_back("total", json::Value(gates.total));
  return json::Value(std::move(o));
}

// Members in declared order, absent ones left out.
json::Object record_object(const OutcomeLine& r) {
  json::Object o;
  // Nine is the count with every optional member present, so the object need not grow while it is
  // filled.
  o.reserve(9);
  o.push_back("trace_id", json::Value(r.trace_id));
  o.push_back("app_id", json::Value(r.app_id));
  o.push_back("use_case", json::Value(r.use_case));
  if (r.provider) o.push_back("provider", json::Value(*r.provider));
  if (r.model) o.push_back("model", json::Value(*r.model));
  o.push_back("verdict", json::Value(r.verdict));
  if (!r.recovery_events.empty()) {
    json::Array events;
    for (const auto& e : r.recovery_events) {
      json::Object event;
      event.push_back("kind", json::Value(e.kind));
      event.push_back("detail", json::Value(e.detail));
      events.emplace_back(std::move(event));
    }
    o.push_back("recovery_events", json::Value(std::move(events)));
  }
  o.push_back("latency_ms", json::Value(r.latency_ms));
  if (r.coding_gates) o.push_back("coding_gates", gates_value(*r.coding_gates));
  return o;
}

// An unset variable and one holding only blanks give the same nullopt, so a blank setting counts
// as switched off and never becomes an empty address or token. The result is a copy because the
// trimmed view points into the local value.
std::optional<std::string> trimmed_setting(const platform::Context& context, const char* name) {
  auto value = context.text_variable(name);
  if (!value) return std::nullopt;
  const std::string_view t = utf8::trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// One whole line with one write: lines of several processes never interleave.
Status append_line(const fs::path& file, const std::string& line) {
  // O_APPEND places each write at the end the file has at that moment, so no seek is needed and a
  // line another process has just added is not overwritten. The mode 0666 is narrowed by the umask
  // and matters only when this call creates the file.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return err(file.string() + ": " + std::strerror(errno));
  // The result is kept until after the close, so that a failed write does not leak the descriptor.
  auto written = files::write_all(fd, line);
  ::close(fd);
  if (!written) return err(file.string() + ": " + written.error().message());
  return {};
}

}  // namespace

// A result without an execution keeps the record's defaults: no provider or model, no recovery
// events and a latency of 0. The app_id is not taken from the result at all.
OutcomeLine build_outcome_line(const core::ResultEnvelope& result, std::string_view use_case) {
  OutcomeLine r;
  r.trace_id = result.mission_id;
  r.use_case = std::string(use_case);
  r.verdict = std::string(core::to_text(result.agent_verdict));
  if (const auto& ex = result.runner.execution) {
    r.provider = ex->requested_provider;
    // A resolved model id wins over the requested one: "a" requested and resolved to "b" is
    // recorded as "b". Without a resolution the request stands, and it may be absent.
    r.model = ex->model_resolution ? std::optional<std::string>(ex->model_resolution->resolved_id)
                                   : ex->requested_model;
    for (const auto& e : ex->recovery_events) {
      r.recovery_events.push_back({std::string(core::to_text(e.kind)), e.detail});
    }
    r.latency_ms = ex->duration_ms;
  }
  if (result.coding_gates) {
    // Coding gates without any receipt still give a summary of 0 out of 0; the member is left out
    // only when the result has no coding gates. Three receipts of which two passed give passed 2
    // and total 3.
    GatesSummary g;
    for (const auto& receipt : result.coding_gates->gate_receipts) {
      g.total += 1;
      if (receipt.passed) g.passed += 1;
    }
    r.coding_gates = g;
  }
  return r;
}

std::string outcome_line_text(const OutcomeLine& record) {
  std::string out;
  out.reserve(128);
  json::write_to(out, json::Value(record_object(record)));
  return out;
}

json::Value outcome_line_value(const OutcomeLine& record) {
  json::Object o = record_object(record);
  // The sort reaches nested objects, so a recovery event that has kind before detail in the file
  // line has detail first in the body.
  o.sort_keys_recursive();
  return json::Value(std::move(o));
}

std::optional<std::string> outcome_backend_url(const platform::Context& context) {
  return trimmed_setting(context, kOutcomeBackendVariable);
}

// Every trailing slash goes, not just one: "base//" gives "base/v1/outcomes".
std::string outcome_endpoint(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/v1/outcomes";
}

std::string endpoint_for_log(std::string_view endpoint) {
  const size_t scheme = endpoint.find("://");
  if (scheme == std::string_view::npos) return std::string(endpoint);
  const size_t start = scheme + 3;
  // The authority ends at the first of these characters, so an '@' later in the path or query is
  // not mistaken for the end of a user part.
  size_t end = endpoint.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = endpoint.size();
  const std::string_view authority = endpoint.substr(start, end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(endpoint);
  return std::string(endpoint.substr(0, start)) + std::string(authority.substr(at + 1)) +
         std::string(endpoint.substr(end));
}

void post_outcome_line(const platform::Context& context, OutcomeLine record,
                         std::chrono::milliseconds limit) {
  post_outcome_body(context, outcome_line_value(record), limit);
}

// Blocks its caller for the whole exchange and reports failure only through the log, which is why
// start_outcome_post runs it on a thread. The address is read from the context again here, and
// without one nothing is sent or logged.
void post_outcome_body(const platform::Context& context, const json::Value& body,
                       std::chrono::milliseconds limit) {
  const auto base = outcome_backend_url(context);
  if (!base) return;
  const std::string endpoint = outcome_endpoint(*base);
  const std::string shown = endpoint_for_log(endpoint);
  auto fail = [&shown](std::string_view error) {
    log::warn(kTarget, "outcome POST to " + shown +
                           " failed (non-fatal, mission result unaffected): " + std::string(error));
  };
  // The bearer token never travels in clear or to an address with credentials in it.
  auto parsed = url::parse(endpoint);
  if (!parsed) {
    fail("the endpoint is not a usable address");
    return;
  }
  if (!url::is_https_or_loopback_http(*parsed)) {
    fail("the endpoint must be https, or http on a loopback address");
    return;
  }
  platform::HttpRequest request;
  request.method = platform::HttpMethod::Post;
  request.url = endpoint;
  request.headers.set("Content-Type", "application/json");
  // The token is optional: without one the post goes out with no Authorization header.
  if (auto token = trimmed_setting(context, kOutcomeTokenVariable)) {
    request.headers.set("Authorization", "Bearer " + *token);
  }
  request.body = json::write(body);
  request.timeout = limit;
  // The connect limit can only be lowered here. A default longer than `limit` is cut down to it,
  // while a shorter one stays.
  request.connect_timeout = std::min(request.connect_timeout, limit);
  request.follow_redirects = false;
  // Only the reply's status is looked at, never its body, so a small bound is enough.
  request.max_response_bytes = 64 * 1024;
  request.oversized_body = platform::OversizedBody::Cut;
  auto sent = context.http->send(request);
  if (!sent) {
    fail(sent.error().message);
    return;
  }
  // A redirect is not followed: the token would go wherever it points.
  if (sent->status >= 300) fail("HTTP status " + std::to_string(sent->status));
}

namespace {

// Appends the record's line; whether it is to be posted as well.
bool append_outcome_line(const platform::Context& context, const OutcomeLine& record) {
  append_outcome_text(context, outcome_line_text(record));
  // The answer rests on the setting alone, not on the append: a record that could not be written
  // to the file is still posted.
  return outcome_backend_url(context).has_value();
}

}  // namespace

void append_outcome_line(const platform::Context& context, const core::ResultEnvelope& result,
                         std::string_view use_case) {
  const OutcomeLine record = build_outcome_line(result, use_case);
  if (!append_outcome_line(context, record)) return;
  start_outcome_post(context, outcome_line_value(record));
}

namespace {

// A settled run's steps are few lines apart in the log; more than this after the mark is not
// read.
constexpr uint64_t kLineSearchLimit = uint64_t{64} << 20;

// Passes on the reason when there is no configuration folder. The callers treat it differently:
// the size query returns it, the append logs it, and the search counts the line as written.
Result<std::filesystem::path> outcomes_file(const platform::Context& context) {
  auto dir = context.config_dir();
  if (!dir) return err(dir.error());
  return *dir / kOutcomesFileName;
}

}  // namespace

Result<uint64_t> outcomes_file_size(const platform::Context& context) {
  auto file = outcomes_file(context);
  if (!file) return err(file.error());
  struct stat st {};
  if (::stat(file->c_str(), &st) != 0) {
    // A missing file counts as empty, so a mark taken before the first append is 0 and a later
    // search starts at the first byte.
    if (errno == ENOENT) return uint64_t{0};
    return err(file->string() + ": " + std::strerror(errno));
  }
  return static_cast<uint64_t>(st.st_size);
}

void append_outcome_text(const platform::Context& context, std::string_view line) {
  Status appended = {};
  auto file = outcomes_file(context);
  if (!file) {
    appended = err(file.error());
  } else {
    std::error_code ec;
    // The first append may come before the folder exists. A folder that is already there is no
    // error.
    fs::create_directories(file->parent_path(), ec);
    appended = ec ? err(file->parent_path().string() + ": " + ec.message())
                  : append_line(*file, std::string(line) + "\n");
  }
  if (!appended) {
    log::warn(kTarget, "outcome record append failed (non-fatal): " + appended.error());
  }
}

// Loads the file from the mark onwards, then compares it line by line. It answers false only when
// there is no file or when the end was reached without a match; every failure falls through to the
// warning and answers true.
bool outcome_text_since(const platform::Context& context, std::string_view line, uint64_t from) {
  auto file = outcomes_file(context);
  std::string error;
  if (file) {
    const int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return false;
    if (fd < 0) {
      error = file->string() + ": " + std::strerror(errno);
    } else {
      std::string text;
      char buf[65536];
      auto at = static_cast<off_t>(from);
      // Tells the end of the file from a stop at the limit. Without it, a line missing from a text
      // cut short would pass for a line never written.
      bool whole = false;
      while (text.size() < kLineSearchLimit) {
        // The offset is passed explicitly and moves by what was really read, so a short read just
        // leads to another round, and an interrupted one is repeated at the same place.
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          error = file->string() + ": " + std::strerror(errno);
          break;
        }
        if (n == 0) {
          whole = true;
          break;
        }
        text.append(buf, static_cast<size_t>(n));
        at += n;
      }
      ::close(fd);
      if (error.empty()) {
        // Lines are whole: the mark was taken at a line's end, and each line is one write.
        const std::string wanted = std::string(line) + "\n";
        // Compares at line starts only. With "aa\nbb\n" and "bb" wanted, position 0 fails, the
        // line feed at 2 moves the search to 3, and the match is found there.
        for (size_t pos = 0; pos < text.size();) {
          if (text.compare(pos, wanted.size(), wanted) == 0) return true;
          const size_t next = text.find('\n', pos);
          if (next == std::string::npos) break;
          pos = next + 1;
        }
        // A match counts even when the limit stopped the reading, but its absence is certain only
        // if the end was reached.
        if (whole) return false;
        error = "more than " + std::to_string(kLineSearchLimit) + " bytes follow the mark";
      }
    }
  } else {
    error = file.error();
  }
  log::warn(kTarget, "cannot tell whether an outcome line was written (" + error +
                         "); it is not written again");
  return true;
}

namespace {

// Every post this process started, so that whoever ends the process lets them finish. Never
// destroyed: a post may still end while the process exits.
struct PostsInFlight {
  std::mutex mu;
  std::condition_variable ended;
  size_t running = 0;
};

PostsInFlight& posts_in_flight() {
  static PostsInFlight* posts = new PostsInFlight();
  return *posts;
}

}  // namespace

void start_outcome_post(const platform::Context& context, json::Value body) {
  if (!outcome_backend_url(context)) return;
  PostsInFlight& posts = posts_in_flight();
  {
    std::lock_guard lock(posts.mu);
    // Counted before the thread exists. If the thread did this itself, a wait right after this
    // call could see 0 and return too early.
    ++posts.running;
  }
  // Must run once for each count taken, at the end of the thread or in the catch below; a missed
  // call would leave wait_for_outcome_posts waiting forever.
  auto finished = [&posts] {
    std::lock_guard lock(posts.mu);
    --posts.running;
    posts.ended.notify_all();
  };
  try {
    // The detached thread can outlive this call and its arguments, so it holds its own copies of
    // the context and the body.
    std::thread([context_copy = context, body, finished] {
      post_outcome_body(context_copy, body);
      finished();
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread this record is not posted; its outcome line is its trace.
    finished();
  }
}

void wait_for_outcome_posts() {
  PostsInFlight& posts = posts_in_flight();
  std::unique_lock lock(posts.mu);
  // The predicate is tested before sleeping, so a count already at 0 returns at once although no
  // notification will come. A post started during the wait prolongs it.
  posts.ended.wait(lock, [&posts] { return posts.running == 0; });
}

OutcomeLog::OutcomeLog(platform::Context context) : context_(std::move(context)) {}

void OutcomeLog::append(const core::ResultEnvelope& result, std::string_view use_case) const {
  const OutcomeLine record = build_outcome_line(result, use_case);
  if (!append_outcome_line(context_, record)) return;
  start_outcome_post(context_, outcome_line_value(record));
}

void OutcomeLog::wait_for_posts() const { wait_for_outcome_posts(); }

// The closure shares ownership of the log and can outlive its other owners. The pointer must not
// be null, as each call goes through it unchecked.
OutcomeLineSink OutcomeLog::sink(std::shared_ptr<const OutcomeLog> log) {
  return [log = std::move(log)](const core::ResultEnvelope& result, std::string_view use_case) {
    log->append(result, use_case);
  };
}

}  // namespace kibo::runner
