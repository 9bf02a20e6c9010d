/*
 * Checks when an HTTP request is repeated, how long the wait before each repeat is, and what gets
 * logged. Most tests pass `send_with_retry` a callback that makes one real attempt against a
 * loopback port, with the waits recorded instead of slept and the warnings taken from captured
 * stderr. Canned responses must be queued before the send, and a capture must be read while it is
 * still in scope. The last tests call the decision, back-off and duration functions directly,
 * without a network.
 */
#include "platform/retry.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/time.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/stderr_capture.h"

namespace kibo::platform {
namespace {

using std::chrono::milliseconds;
using test::CannedResponse;
using test::LoopbackHttpServer;

using test::StderrCapture;

// The messages of the WARN lines of target "retry" that `capture` holds, in order.
std::vector<std::string> retry_warnings(StderrCapture& capture) {
  // Lines without the marker are skipped, so other log output cannot disturb the comparison. What
  // stands before the marker is cut off as well, which leaves texts such as "github GET: giving up
  // after 3 attempt(s): HTTP status 503".
  std::istringstream in(capture.text());
  std::vector<std::string> messages;
  std::string line;
  const std::string marker = " WARN retry: ";
  while (std::getline(in, line)) {
    const size_t at = line.find(marker);
    if (at != std::string::npos) messages.push_back(line.substr(at + marker.size()));
  }
  return messages;
}

// Records the waits instead of sleeping.
struct RecordedWaits {
  std::vector<milliseconds> waits;
  RetrySleeper sleeper() {
    // The callback holds a pointer to this object, so the object must outlive the send and stay
    // where it is. It returns at once, which lets a test ask for a 30 s wait without taking 30 s.
    return [this](milliseconds d) { waits.push_back(d); };
  }
};

class RetryTest : public testing::Test {
 protected:
  // Saturday 2026-01-31 08:15:02 UTC: the dates in Retry-After headers are relative to it.
  time::ManualClock clock_{time::Timestamp::from_unix_seconds(1769847302)};
};

// One attempt and no retry of its own: repeats come only from `send_with_retry` calling it again.
// Methods other than GET carry a small body.
HttpOutcome get_once(const std::string& url, HttpMethod method = HttpMethod::Get,
                     milliseconds timeout = std::chrono::seconds(10)) {
  HttpRequest r;
  r.method = method;
  r.url = url;
  if (method != HttpMethod::Get) r.body = R"({"raw":"message"})";
  // A recognisable token, so that a test can search the warnings for it and prove that credentials
  // stay out of the log.
  r.headers.add("Authorization", "Bearer sk-never-logged");
  r.timeout = timeout;
  return send_http_request(r);
}

// Both ends are inclusive. Back-off is random and needs a range; a wait the server asked for is
// exact and is written with equal ends, such as {5000, 5000}.
struct WaitRange {
  int64_t min_ms;
  int64_t max_ms;
};

// One scripted exchange. The responses are served in order, and there is one wait fewer than
// attempts, because nothing is waited for after the last one.
struct StatusCase {
  std::string name;
  std::vector<CannedResponse> responses;
  size_t attempts;
  std::vector<WaitRange> waits;
  int final_status;
  // Expected WARN messages; "{delay}" stands for the recorded wait of that retry.
  std::vector<std::string> warnings;
};

CannedResponse status_with_retry_after(int status, std::string value,
                                       std::string header_name = "Retry-After") {
  return CannedResponse::with_status(status).header(std::move(header_name), std::move(value));
}

TEST_F(RetryTest, StatusOutcomesFollowThePolicy) {
  const std::string L = "github GET";
  const std::string transient1 = L + ": transient failure (attempt 1/3): ";
  const std::string transient2 = L + ": transient failure (attempt 2/3): ";
  const CannedResponse ok = CannedResponse::with_status(200, "{}");
  const std::string future_date = "Sat, 31 Jan 2026 08:15:09 GMT";  // 7 s after the clock
  const std::string past_date = "Sat, 31 Jan 2026 08:00:00 GMT";

  // A hint replaces the back-off but is capped: 120 s becomes 30 s. A date counts from the
  // fixture's clock, so 08:15:09 minus 08:15:02 gives 7 s, and a past date counts as no hint. For
  // 503 that means ordinary back-off, but a 403 is repeated only with a usable hint. A 400 stops
  // even with one, and 501 stops although it is a 5xx status.
  const std::vector<StatusCase> cases = {
      {"503 then 200", {CannedResponse::with_status(503), ok}, 2, {{250, 500}}, 200,
       {transient1 + "HTTP status 503; retrying in {delay}"}},
      {"three 503s",
       {CannedResponse::with_status(503), CannedResponse::with_status(503),
        CannedResponse::with_status(503)},
       3, {{250, 500}, {500, 1000}}, 503,
       {transient1 + "HTTP status 503; retrying in {delay}",
        transient2 + "HTTP status 503; retrying in {delay}",
        L + ": giving up after 3 attempt(s): HTTP status 503"}},
      {"429 asking 120 s waits the cap", {status_with_retry_after(429, "120"), ok}, 2,
       {{30000, 30000}}, 200, {transient1 + "HTTP status 429; retrying in 30s"}},
      {"429 asking 5 s waits exactly 5 s", {status_with_retry_after(429, "5"), ok}, 2,
       {{5000, 5000}}, 200, {transient1 + "HTTP status 429; retrying in 5s"}},
      {"502 hint read case-insensitively and trimmed",
       {status_with_retry_after(502, " 1 ", "retry-after"), ok}, 2, {{1000, 1000}}, 200,
       {transient1 + "HTTP status 502; retrying in 1s"}},
      {"503 with a future date waits until then", {status_with_retry_after(503, future_date), ok},
       2, {{7000, 7000}}, 200, {transient1 + "HTTP status 503; retrying in 7s"}},
      {"503 with a past date falls back to back-off", {status_with_retry_after(503, past_date), ok},
       2, {{250, 500}}, 200, {transient1 + "HTTP status 503; retrying in {delay}"}},
      {"500 then 504 then 200", {CannedResponse::with_status(500), CannedResponse::with_status(504), ok},
       3, {{250, 500}, {500, 1000}}, 200,
       {transient1 + "HTTP status 500; retrying in {delay}",
        transient2 + "HTTP status 504; retrying in {delay}"}},
      {"403 without a hint", {CannedResponse::with_status(403)}, 1, {}, 403, {}},
      {"403 with an unparsable hint", {status_with_retry_after(403, "soon")}, 1, {}, 403, {}},
      {"403 with a past date", {status_with_retry_after(403, past_date)}, 1, {}, 403, {}},
      {"403 asking 2 s", {status_with_retry_after(403, "2"), ok}, 2, {{2000, 2000}}, 200,
       {transient1 + "HTTP status 403; retrying in 2s"}},
      {"404", {CannedResponse::with_status(404)}, 1, {}, 404, {}},
      {"401", {CannedResponse::with_status(401)}, 1, {}, 401, {}},
      {"501", {CannedResponse::with_status(501)}, 1, {}, 501, {}},
      {"400 with a hint", {status_with_retry_after(400, "1")}, 1, {}, 400, {}},
      {"200", {ok}, 1, {}, 200, {}},
      {"204", {CannedResponse::with_status(204)}, 1, {}, 204, {}},
  };

  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case, so the request count starts at zero and no unused response
    // leaks into the next case.
    LoopbackHttpServer server;
    for (const CannedResponse& r : c.responses) server.enqueue(r);
    RecordedWaits recorded;
    std::vector<std::string> warnings;
    // Starts as a failure only because the variable must exist before the inner block; the send
    // replaces it.
    HttpOutcome outcome = err(HttpFailure{});
    {
      StderrCapture capture;
      outcome = send_with_retry(
          clock_, L, RetryPolicy{}, Idempotency::Idempotent,
          [&] { return get_once(server.url("/repos/o/r/contents/x")); }, recorded.sleeper());
      warnings = retry_warnings(capture);
    }
    // A final 503 is still an `ok` outcome: any answer from the server counts as a response, and
    // the error side is kept for requests that got none.
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    EXPECT_EQ(outcome->status, c.final_status);
    EXPECT_EQ(server.request_count(), c.attempts);
    // Must stop the test on a mismatch, since the loop below indexes both lists by the same
    // number.
    ASSERT_EQ(recorded.waits.size(), c.waits.size());
    for (size_t i = 0; i < c.waits.size(); ++i) {
      EXPECT_GE(recorded.waits[i].count(), c.waits[i].min_ms) << "wait " << i;
      EXPECT_LE(recorded.waits[i].count(), c.waits[i].max_ms) << "wait " << i;
    }
    std::vector<std::string> expected;
    size_t wait_index = 0;
    // Each line is copied, so the table keeps its "{delay}" marks; 7 is the length of that mark.
    // For three 503s the first line takes wait 0 and the second wait 1, while the line about
    // giving up has no wait.
    for (std::string w : c.warnings) {
      if (const size_t at = w.find("{delay}"); at != std::string::npos) {
        w.replace(at, 7, short_duration_text(recorded.waits.at(wait_index)));
      }
      // Advances for retries with a fixed delay text too, so that a later "{delay}" would still
      // find its own wait.
      if (w.find("retrying in") != std::string::npos) ++wait_index;
      expected.push_back(w);
    }
    EXPECT_EQ(warnings, expected);
  }
}

TEST_F(RetryTest, StatusRetriesDoNotDependOnIdempotency) {
  // The server answered, so it saw the request and said it did nothing with it.
  LoopbackHttpServer server;
  server.enqueue(CannedResponse::with_status(503));
  server.enqueue(CannedResponse::with_status(200));
  RecordedWaits recorded;
  // Only keeps the expected warning out of the test output; its text is not checked here.
  StderrCapture quiet;
  const HttpOutcome outcome = send_with_retry(
      clock_, "gmail POST", RetryPolicy{}, Idempotency::NonIdempotent,
      [&] { return get_once(server.url("/send"), HttpMethod::Post); }, recorded.sleeper());
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->status, 200);
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(RetryTest, RefusedConnectionIsRetriedForEveryMethod) {
  for (const auto& [method, idempotency, label] :
       {std::tuple{HttpMethod::Get, Idempotency::Idempotent, "github GET"},
        std::tuple{HttpMethod::Post, Idempotency::NonIdempotent, "gmail POST"},
        std::tuple{HttpMethod::Put, Idempotency::NonIdempotent, "github PUT"}}) {
    SCOPED_TRACE(label);
    // Nothing listens on this port, so the request is never sent and repeating it cannot do the
    // work twice, not even for a POST.
    test::RefusingLoopbackPort closed;
    RecordedWaits recorded;
    std::vector<std::string> warnings;
    int attempts = 0;
    HttpOutcome outcome = err(HttpFailure{});
    {
      StderrCapture capture;
      outcome = send_with_retry(
          clock_, label, RetryPolicy{}, idempotency,
          [&] {
            // Counted in the callback because there is no server here to count requests.
            ++attempts;
            return get_once(closed.url(), method);
          },
          recorded.sleeper());
      warnings = retry_warnings(capture);
    }
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind, HttpFailureKind::Connect);
    EXPECT_EQ(attempts, 3);
    // Three attempts give two waits but three warnings: two for the retries and a last one for
    // giving up.
    EXPECT_EQ(recorded.waits.size(), 2u);
    ASSERT_EQ(warnings.size(), 3u);
    // Only the start is compared, as the rest of the text describes the particular connection
    // error.
    EXPECT_TRUE(warnings[0].starts_with(std::string(label) +
                                        ": transient failure (attempt 1/3): connection failed: "))
        << warnings[0];
    EXPECT_TRUE(warnings[2].starts_with(std::string(label) +
                                        ": giving up after 3 attempt(s): connection failed: "))
        << warnings[2];
    for (const std::string& w : warnings) EXPECT_EQ(w.find("sk-never-logged"), std::string::npos);
  }
}

TEST_F(RetryTest, TimeOutAfterSendingIsRetriedOnlyWhenIdempotent) {
  for (const auto& [method, idempotency, expected_attempts] :
       {std::tuple{HttpMethod::Get, Idempotency::Idempotent, 3u},
        std::tuple{HttpMethod::Post, Idempotency::NonIdempotent, 1u},
        std::tuple{HttpMethod::Put, Idempotency::NonIdempotent, 1u}}) {
    SCOPED_TRACE(std::string(http_method_name(method)));
    LoopbackHttpServer server;
    // Three hanging responses are queued for each method, so a wrong repeat of a POST or PUT would
    // be served and show up in the count.
    for (int i = 0; i < 3; ++i) server.enqueue(CannedResponse::hang());
    RecordedWaits recorded;
    std::vector<std::string> warnings;
    HttpOutcome outcome = err(HttpFailure{});
    {
      StderrCapture capture;
      outcome = send_with_retry(
          clock_, "mail send", RetryPolicy{}, idempotency,
          [&] { return get_once(server.url("/x"), method, milliseconds(300)); },
          recorded.sleeper());
      warnings = retry_warnings(capture);
    }
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind, HttpFailureKind::TimedOut);
    // The server may have acted on the request before the time ran out. Sending a mail again could
    // deliver it twice, which is why only an idempotent request is repeated.
    EXPECT_EQ(outcome.error().send_state, SendState::MaybeSent);
    EXPECT_EQ(server.request_count(), expected_attempts);
    EXPECT_EQ(recorded.waits.size(), expected_attempts - 1);
    // A failure that is not retried logs nothing, not even that it gave up; the caller learns of
    // it from the outcome alone.
    EXPECT_EQ(warnings.size(), expected_attempts == 1 ? 0u : 3u);
  }
}

TEST_F(RetryTest, ClientRefusalsAreNeverRepeated) {
  LoopbackHttpServer server;
  // 5000 bytes against the limit of 100 set below: the client itself rejects the answer, and a
  // repeat would only fetch the same body again.
  server.enqueue(CannedResponse::with_status(200, std::string(5000, 'z')));
  RecordedWaits recorded;
  const HttpOutcome outcome = send_with_retry(
      clock_, "github GET", RetryPolicy{}, Idempotency::Idempotent,
      [&] {
        HttpRequest r;
        r.url = server.url();
        r.max_response_bytes = 100;
        return send_http_request(r);
      },
      recorded.sleeper());
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().kind, HttpFailureKind::BodyTooLarge);
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(recorded.waits.empty());
}

TEST(RetryAfterHint, NoResponseDependsOnWhetherTheRequestWentOut) {
  const auto failure = [](HttpFailureKind kind, SendState sent) {
    return HttpOutcome(err(HttpFailure{kind, sent, "x"}));
  };
  using K = HttpFailureKind;
  struct Case {
    HttpFailureKind kind;
    SendState sent;
    Idempotency idempotency;
    RetryDecision expected;
  };
  // The kind is judged first: an invalid request stops although it was never sent, and a body too
  // large stops although it is idempotent. For the other kinds, an unsent request is repeated
  // whatever the method, and one that may have gone out only when idempotent.
  const Case cases[] = {
      {K::Connect, SendState::NotSent, Idempotency::NonIdempotent, RetryDecision::retry()},
      {K::Resolve, SendState::NotSent, Idempotency::NonIdempotent, RetryDecision::retry()},
      {K::Tls, SendState::NotSent, Idempotency::NonIdempotent, RetryDecision::retry()},
      {K::TimedOut, SendState::NotSent, Idempotency::NonIdempotent, RetryDecision::retry()},
      {K::TimedOut, SendState::MaybeSent, Idempotency::NonIdempotent, RetryDecision::stop()},
      {K::ConnectionLost, SendState::MaybeSent, Idempotency::NonIdempotent, RetryDecision::stop()},
      {K::TimedOut, SendState::MaybeSent, Idempotency::Idempotent, RetryDecision::retry()},
      {K::ConnectionLost, SendState::MaybeSent, Idempotency::Idempotent, RetryDecision::retry()},
      {K::InvalidRequest, SendState::NotSent, Idempotency::Idempotent, RetryDecision::stop()},
      {K::BodyTooLarge, SendState::MaybeSent, Idempotency::Idempotent, RetryDecision::stop()},
  };
  for (const Case& c : cases) {
    // The real clock will do, because without a response there is no date to compare it with.
    EXPECT_EQ(retry_after_hint(time::SystemClock(), failure(c.kind, c.sent), c.idempotency),
              c.expected)
        << static_cast<int>(c.kind) << " sent=" << static_cast<int>(c.sent);
  }
}

TEST(BackoffDelay, StaysInItsRangeAndUnderTheCap) {
  const RetryPolicy policy;
  // The delay is random, so one call proves little; many draws make a value outside the range
  // likely to show.
  for (int i = 0; i < 2000; ++i) {
    const int64_t first = backoff_delay(policy, 1).count();
    EXPECT_GE(first, 250);
    EXPECT_LE(first, 500);
    const int64_t second = backoff_delay(policy, 2).count();
    EXPECT_GE(second, 500);
    EXPECT_LE(second, 1000);
  }
  // The upper end doubles from 500 ms: by the seventh retry it would be 500 * 64 = 32000, above
  // the cap of 30000, so the range becomes 15000 to 30000. The larger numbers check that the
  // doubling neither overflows nor wraps round to a short wait, up to the largest count the type
  // can hold.
  for (uint32_t n : {7u, 17u, 18u, 64u, 1000u, std::numeric_limits<uint32_t>::max()}) {
    for (int i = 0; i < 200; ++i) {
      const int64_t d = backoff_delay(policy, n).count();
      EXPECT_GE(d, 15000) << n;
      EXPECT_LE(d, 30000) << n;
    }
  }
  // A base so large that doubling overflows saturates instead.
  const RetryPolicy huge{milliseconds(std::numeric_limits<int64_t>::max() / 2),
                         milliseconds(std::numeric_limits<int64_t>::max()), 3};
  // Retry 2 doubles the base to just under the largest value and retry 3 would pass it. A wrapped
  // result would be negative or zero, which the second check catches.
  for (uint32_t n : {1u, 2u, 3u, 40u}) {
    EXPECT_LE(backoff_delay(huge, n), huge.cap);
    EXPECT_GT(backoff_delay(huge, n).count(), 0);
  }
}

TEST(ShortDurationText, ReadsLikeTheLogLines) {
  using namespace std::chrono;
  // The largest unit that gives at least 1 is chosen, and zeros at the end of the fraction are
  // dropped: 2500 ms reads "2.5s", not "2.500s". Zero fits no unit and falls to the smallest,
  // "0ns". The retry warnings print their delays in this form.
  EXPECT_EQ(short_duration_text(milliseconds(731)), "731ms");
  EXPECT_EQ(short_duration_text(milliseconds(2500)), "2.5s");
  EXPECT_EQ(short_duration_text(seconds(30)), "30s");
  EXPECT_EQ(short_duration_text(milliseconds(1001)), "1.001s");
  EXPECT_EQ(short_duration_text(microseconds(1500)), "1.5ms");
  EXPECT_EQ(short_duration_text(milliseconds(0)), "0ns");
}

}  // namespace
}  // namespace kibo::platform
