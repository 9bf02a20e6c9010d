/*
 * Sends real requests to loopback servers that play queued canned responses, then checks both
 * ends: the outcome the caller gets and the requests the server recorded. An outcome holds either
 * a response or a failure with a kind, a message and a send state, which tells whether the request
 * may have gone out. Responses are queued before the send, because send_http_request returns only
 * once it has an outcome. Two further tests check the helpers that turn outcomes and error bodies
 * into short text, with no network involved.
 */
#include "platform/http_client.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "tests/support/loopback_http_server.h"

namespace kibo::platform {
namespace {

using test::CannedResponse;
using test::LoopbackHttpServer;

// The ten-second limit keeps a stuck exchange from hanging the run. Tests about time limits
// overwrite it after this call.
HttpRequest request_to(std::string url, HttpMethod method = HttpMethod::Get) {
  HttpRequest r;
  r.method = method;
  r.url = std::move(url);
  r.timeout = std::chrono::seconds(10);
  return r;
}

struct MethodCase {
  HttpMethod method;
  std::string body;
  std::string content_type;  // empty: none set by the caller
};

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheResponse) {
  // The pairs cover a body without a content type, a content type with a body, and POST and DELETE
  // with nothing to send, since each combination can lead a client to add or drop headers.
  const std::vector<MethodCase> cases = {
      {HttpMethod::Get, "", ""},
      {HttpMethod::Post, R"({"prompt":"hi"})", "application/json"},
      {HttpMethod::Post, "", ""},
      {HttpMethod::Put, "new file text", ""},
      {HttpMethod::Delete, "", ""},
      {HttpMethod::Delete, R"({"sha":"abc"})", "application/json"},
  };
  for (const MethodCase& c : cases) {
    SCOPED_TRACE(std::string(http_method_name(c.method)) + " body=" + c.body);
    LoopbackHttpServer server;
    server.enqueue(CannedResponse::with_status(201, "answer body").header("X-Request-Id", "r-1"));
    HttpRequest req = request_to(server.url("/v1/things?page=2"), c.method);
    req.body = c.body;
    req.headers.add("Authorization", "Bearer sk-test");
    // Left out entirely when the case has none, so that a Content-Type seen by the server could
    // only have been added by the client.
    if (!c.content_type.empty()) req.headers.add("Content-Type", c.content_type);

    const HttpOutcome outcome = send_http_request(req);
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    EXPECT_EQ(outcome->status, 201);
    EXPECT_EQ(outcome->body, "answer body");
    EXPECT_FALSE(outcome->body_cut);
    ASSERT_NE(outcome->headers.find("x-request-id"), nullptr);
    EXPECT_EQ(*outcome->headers.find("x-request-id"), "r-1");

    // Read after the call has returned, so the exchange is complete. Exactly one entry also shows
    // that the request was not repeated.
    const auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, http_method_name(c.method));
    EXPECT_EQ(got[0].target, "/v1/things?page=2");
    EXPECT_EQ(got[0].body, c.body);
    ASSERT_NE(got[0].header("authorization"), nullptr);
    EXPECT_EQ(*got[0].header("authorization"), "Bearer sk-test");
    // With Expect: 100-continue a client holds its body back until the server sends an interim
    // answer or a wait runs out, so the header must not appear by itself.
    EXPECT_EQ(got[0].header("Expect"), nullptr);
    if (c.content_type.empty()) {
      EXPECT_EQ(got[0].header("Content-Type"), nullptr);  // never a made-up form type
    } else {
      ASSERT_NE(got[0].header("Content-Type"), nullptr);
      EXPECT_EQ(*got[0].header("Content-Type"), c.content_type);
    }
  }
}

TEST(HttpClient, ResponseHeadersAreFoundWhateverTheirCase) {
  LoopbackHttpServer server;
  // The names are sent in mixed case and looked up in other spellings. The two Set-Cookie fields
  // differ in case as well, so they count as repeats of one name and the lookup gives a=1.
  server.enqueue(CannedResponse::with_status(429)
                     .header("retry-after", "5")
                     .header("X-RateLimit-Remaining", "0")
                     .header("Set-Cookie", "a=1")
                     .header("set-cookie", "b=2"));
  const HttpOutcome outcome = send_http_request(request_to(server.url()));
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(outcome->status, 429);
  ASSERT_NE(outcome->headers.find("Retry-After"), nullptr);
  EXPECT_EQ(*outcome->headers.find("RETRY-AFTER"), "5");
  EXPECT_EQ(*outcome->headers.find("x-ratelimit-remaining"), "0");
  EXPECT_EQ(*outcome->headers.find("Set-Cookie"), "a=1");  // the first of repeated fields
  // Names must match in full: Retry is a prefix of Retry-After and still finds nothing.
  EXPECT_EQ(outcome->headers.find("Retry"), nullptr);
}

TEST(HttpClient, ResponseBodyIsBounded) {
  // Twice the 1000-byte limit set below, so every combination overruns it.
  const std::string big(2000, 'x');
  struct Case {
    // With a declared length the excess can be known from the headers; without one it shows only
    // as the bytes are counted. Both ways must end in the same result.
    bool declared_length;
    OversizedBody mode;
  };
  for (const Case c : {Case{true, OversizedBody::Refuse}, Case{false, OversizedBody::Refuse},
                       Case{true, OversizedBody::Cut}, Case{false, OversizedBody::Cut}}) {
    SCOPED_TRACE(testing::Message() << "declared=" << c.declared_length
                                    << " cut=" << (c.mode == OversizedBody::Cut));
    LoopbackHttpServer server;
    CannedResponse response = CannedResponse::with_status(200, big);
    response.send_content_length = c.declared_length;
    server.enqueue(response);
    HttpRequest req = request_to(server.url());
    req.max_response_bytes = 1000;
    req.oversized_body = c.mode;

    const HttpOutcome outcome = send_http_request(req);
    if (c.mode == OversizedBody::Refuse) {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().kind, HttpFailureKind::BodyTooLarge);
      // The server had already answered when the limit was hit, so the request cannot be reported
      // as unsent, and a caller must not assume that repeating it is harmless.
      EXPECT_EQ(outcome.error().send_state, SendState::MaybeSent);
      EXPECT_EQ(outcome.error().message,
                "response body too large: more than 1000 bytes (HTTP status 200)");
    } else {
      ASSERT_TRUE(outcome.ok()) << outcome.error().message;
      // In Cut mode an overrun is still a success: the first 1000 of the 2000 bytes are kept, and
      // body_cut is the one sign that more followed.
      EXPECT_EQ(outcome->body, big.substr(0, 1000));
      EXPECT_TRUE(outcome->body_cut);
    }
  }
}

// The limit is inclusive: 1000 bytes against a limit of 1000 is neither refused nor marked as cut.
// A check that fired on reaching the limit instead of passing it would fail here.
TEST(HttpClient, BodyExactlyAtTheLimitIsWhole) {
  LoopbackHttpServer server;
  CannedResponse response = CannedResponse::with_status(200, std::string(1000, 'y'));
  // With no announced size to compare, the client has to reach the end of the body before it can
  // tell that nothing more follows.
  response.send_content_length = false;
  server.enqueue(response);
  HttpRequest req = request_to(server.url());
  req.max_response_bytes = 1000;
  const HttpOutcome outcome = send_http_request(req);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(outcome->body.size(), 1000u);
  EXPECT_FALSE(outcome->body_cut);
}

TEST(HttpClient, RedirectsAreAnswersUnlessAskedToFollow) {
  for (const bool follow : {false, true}) {
    SCOPED_TRACE(follow ? "followed" : "not followed");
    LoopbackHttpServer server;
    // Both answers are queued in either mode. Without following, the second stays unused and the
    // server sees one request; with following, the relative Location is resolved against the same
    // server and takes the second.
    server.enqueue(CannedResponse::with_status(302).header("Location", "/elsewhere"));
    server.enqueue(CannedResponse::with_status(200, "moved here"));
    HttpRequest req = request_to(server.url("/start"));
    req.follow_redirects = follow;

    const HttpOutcome outcome = send_http_request(req);
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    const auto got = server.requests();
    if (!follow) {
      EXPECT_EQ(outcome->status, 302);
      EXPECT_EQ(*outcome->headers.find("location"), "/elsewhere");
      EXPECT_EQ(got.size(), 1u);
    } else {
      EXPECT_EQ(outcome->status, 200);
      EXPECT_EQ(outcome->body, "moved here");
      EXPECT_EQ(outcome->headers.find("Location"), nullptr);  // only the final response's fields
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[1].target, "/elsewhere");
    }
  }
}

TEST(HttpClient, NoResponseSaysWhetherTheRequestWentOut) {
  {
    // The refused connection comes before any byte of the request, which is why this failure can
    // be reported as NotSent even for a POST with a body.
    test::RefusingLoopbackPort closed;
    HttpRequest req = request_to(closed.url(), HttpMethod::Post);
    req.body = "{}";
    const HttpOutcome outcome = send_http_request(req);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind, HttpFailureKind::Connect);
    EXPECT_EQ(outcome.error().send_state, SendState::NotSent);
    EXPECT_TRUE(outcome.error().message.starts_with("connection failed: ")) << outcome.error().message;
  }
  {
    LoopbackHttpServer server;
    server.enqueue(CannedResponse::hang());
    HttpRequest req = request_to(server.url(), HttpMethod::Post);
    req.body = "{}";
    // Short enough to keep the test quick. The server accepts the request and stays silent, so the
    // caller cannot know whether it was acted on, hence MaybeSent.
    req.timeout = std::chrono::milliseconds(300);
    const HttpOutcome outcome = send_http_request(req);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind, HttpFailureKind::TimedOut);
    EXPECT_EQ(outcome.error().send_state, SendState::MaybeSent);
    EXPECT_TRUE(outcome.error().message.starts_with("timed out: ")) << outcome.error().message;
  }
  {
    // A server that is not speaking TLS fails the handshake: nothing was sent.
    LoopbackHttpServer server;
    server.enqueue(CannedResponse::raw_at_once("HTTP/1.1 400 Bad Request\r\n\r\n"));
    std::string url = server.url("/v1/models");
    // Replaces the four letters of http and leaves the rest, so the same port is now addressed as
    // https while the server still answers in plain text.
    url.replace(0, 4, "https");
    const HttpOutcome outcome = send_http_request(request_to(url, HttpMethod::Post));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind, HttpFailureKind::Tls) << outcome.error().message;
    EXPECT_EQ(outcome.error().send_state, SendState::NotSent);
  }
  {
    LoopbackHttpServer server;
    // The connection was made before it dropped, unlike the refused port above, so the request may
    // have gone out and the state is MaybeSent.
    server.enqueue(CannedResponse::close_at_once());
    const HttpOutcome outcome = send_http_request(request_to(server.url()));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind, HttpFailureKind::ConnectionLost);
    EXPECT_EQ(outcome.error().send_state, SendState::MaybeSent);
  }
}

// A name that cannot be resolved, asked in a network namespace of its own (no interface, no
// resolver reachable, nothing leaves this machine): the reason is said once.
TEST(HttpClient, AnUnresolvedHostIsSaidOnce) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // A namespace change lasts for the life of the process that makes it, so it is done in a child
  // and the other tests keep their network. The child reports through the pipe because a failed
  // expectation there would not reach this process's results.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string text;
    // A network namespace alone needs privileges. The second try adds a user namespace, in which
    // an ordinary user gains them. Where both are denied, the text sent back makes the final
    // comparison fail instead of passing the test unrun.
    if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      text = "no network namespace";
    } else {
      // The .invalid top-level domain is reserved and never resolves, so the name cannot start to
      // work by chance.
      const HttpOutcome outcome = send_http_request(request_to("http://kibo-no-such-host.invalid/"));
      // The kind goes over as its number, then a space and the message, so one string comparison
      // in the parent covers both.
      text = outcome.ok() ? "answered"
                          : std::to_string(static_cast<int>(outcome.error().kind)) + " " +
                                outcome.error().message;
    }
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buf[512];
  // Read returns 0 only when every write end is closed, so the parent must close its own copy
  // first or this loop would never end. Draining the pipe before waiting also means a child with
  // much to write cannot block on a full pipe while the parent waits for it.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(text, std::to_string(static_cast<int>(HttpFailureKind::Resolve)) +
                      " could not resolve host: kibo-no-such-host.invalid");
}

// Each request is turned down before any connection is tried. Nothing needs to listen on the
// addresses used, and a refused connection would show up as Connect instead of InvalidRequest.
TEST(HttpClient, RefusesBadRequestsWithoutQuotingHeaderValues) {
  const std::string secret = "sk-live-0123456789abcdef";
  struct Case {
    std::string name;
    HttpRequest request;
  };
  std::vector<Case> cases;
  {
    HttpRequest r = request_to("http://127.0.0.1:9/");
    // Sent as it stands, the line break would end this header and turn the rest of the value into
    // a header of its own.
    r.headers.add("Authorization", "Bearer " + secret + "\r\nX-Injected: 1");
    cases.push_back({"line break in a header value", r});
  }
  {
    HttpRequest r = request_to("http://127.0.0.1:9/");
    r.headers.add("Bad Name", secret);
    cases.push_back({"space in a header name", r});
  }
  {
    HttpRequest r = request_to("http://127.0.0.1:9/");
    r.body = secret;
    cases.push_back({"GET with a body", r});
  }
  // Here the secret is part of the URL, so the message for an unsupported scheme must not repeat
  // the whole URL either.
  cases.push_back({"not http", request_to("ftp://127.0.0.1/" + secret)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpOutcome outcome = send_http_request(c.request);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind, HttpFailureKind::InvalidRequest);
    EXPECT_EQ(outcome.error().send_state, SendState::NotSent);
    // The secret sits in a different place in each case (header value, value under a bad name,
    // body, URL), so this one check covers the error text for all of them.
    EXPECT_EQ(outcome.error().message.find(secret), std::string::npos) << outcome.error().message;
  }
}

TEST(HttpClient, ReachesAnIpv6LoopbackServer) {
  // Held by pointer so that construction can fail inside the try block while the server outlives
  // it. FAIL returns from the test, so the pointer is set whenever the lines below run.
  std::unique_ptr<LoopbackHttpServer> server;
  try {
    server = std::make_unique<LoopbackHttpServer>(LoopbackHttpServer::Family::V6);
  } catch (const std::exception& e) {
    FAIL() << "cannot listen on [::1]: " << e.what();
  }
  server->enqueue(CannedResponse::with_status(200, "six"));
  const HttpOutcome outcome = send_http_request(request_to(server->url("/health")));
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(outcome->body, "six");
}

TEST(HttpClient, OutcomeTextNamesTheStatusOrTheFailure) {
  // A response yields only its status, and the body "busy" is not quoted. A failure yields its own
  // message unchanged.
  EXPECT_EQ(http_outcome_text(HttpOutcome(HttpResponse{503, {}, "busy", false})), "HTTP status 503");
  EXPECT_EQ(http_outcome_text(HttpOutcome(err(HttpFailure{HttpFailureKind::TimedOut,
                                                          SendState::MaybeSent, "timed out: x"}))),
            "timed out: x");
}

TEST(ErrorBodyExcerpt, TrimsCutsAtCharacterBoundariesAndRedacts) {
  // 299 ASCII bytes and then a two-byte character: the character would end at byte 301.
  const std::string long_body = "  \n" + std::string(299, 'a') + "\xC3\xA9" + "tail";
  const std::string cut = error_body_excerpt(long_body);
  EXPECT_EQ(cut, std::string(299, 'a'));

  EXPECT_EQ(error_body_excerpt("\t{\"error\":\"bad\"}\n"), "{\"error\":\"bad\"}");
  EXPECT_EQ(error_body_excerpt("   "), "");
  // Only validity is checked, so what the bad byte turns into is left open.
  EXPECT_TRUE(utf8::is_valid(error_body_excerpt("bad \xFF byte")));

  // The empty entry must be skipped. An empty text matches at every position, so replacing it
  // would scatter redaction marks through the excerpt.
  const std::string_view secrets[] = {"sk-abc123", ""};
  EXPECT_EQ(error_body_excerpt("Incorrect API key provided: sk-abc123. Try sk-abc123", 300, secrets),
            "Incorrect API key provided: [redacted]. Try [redacted]");
  // A secret that straddles the cut is still never partly shown.
  const std::string straddling = std::string(295, 'b') + "sk-abc123";
  EXPECT_EQ(error_body_excerpt(straddling, 300, secrets), std::string(295, 'b') + "[reda");
}

}  // namespace
}  // namespace kibo::platform

namespace kibo::platform {
namespace {

TEST(HttpClient, StallLimitWithoutWholeCallLimit) {
  {
    // Nothing comes back: the stall limit ends the call although no whole-call limit is set.
    LoopbackHttpServer server;
    server.enqueue(CannedResponse::hang());
    HttpRequest req = request_to(server.url());
    // Zero means no whole-call limit, not an immediate timeout. It also replaces the ten seconds
    // from request_to, which could otherwise be what ends the call.
    req.timeout = std::chrono::milliseconds(0);
    req.stall_timeout = std::chrono::seconds(1);
    const HttpOutcome outcome = send_http_request(req);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind, HttpFailureKind::TimedOut) << outcome.error().message;
  }
  {
    // An answer that comes within the stall limit is read, with no whole-call limit in the way.
    LoopbackHttpServer server;
    CannedResponse late = CannedResponse::with_status(200, "late");
    // Well below the five-second stall limit set next, so a slow machine does not turn this into a
    // timeout. It also shows that a zero whole-call limit lets a delayed answer through.
    late.delay = std::chrono::milliseconds(200);
    server.enqueue(late);
    HttpRequest req = request_to(server.url());
    req.timeout = std::chrono::milliseconds(0);
    req.stall_timeout = std::chrono::seconds(5);
    const HttpOutcome outcome = send_http_request(req);
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    EXPECT_EQ(outcome->body, "late");
  }
}

}  // namespace
}  // namespace kibo::platform
