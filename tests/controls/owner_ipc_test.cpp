// The owner-socket client against a scripted owner service on a real unix socket: answers at
// and over the size limit, framing, the runner's refusals and results, the socket file and
// path checks, request sizes, silence, cancellation and the peer program check.
#include "controls/core/owner_ipc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "tests/controls/owner_socket_script.h"
#include "tests/support/temp_dir.h"

namespace kibo::controls {
namespace owner_ipc_tests {
namespace {

namespace fs = std::filesystem;
using namespace owner_text;

// Folds a result into one text so that tests can compare strings. The "ok " prefix keeps a result
// apart from an error of the same wording: the result "x" reads `ok "x"`. Message and Lost give
// their bare text, so a test that cares which of them it got must look at the error itself.
std::string outcome(const ControlsResult<JSONValue>& r) {
  if (r.ok()) return "ok " + json::write(*r);
  switch (r.error().kind) {
    case IPCError::Kind::Cancelled: return "cancelled";
    case IPCError::Kind::Json: return "json " + r.error().message;
    case IPCError::Kind::Message: return r.error().message;
    case IPCError::Kind::Lost:
      return r.error().message;
  }
  return "?";
}

// The "*" entry answers whatever method is called. `extra` is put directly before "answers", so it
// has to bring its own trailing comma, as in `"mode": 432, `.
std::string script_with(const std::string& step, const std::string& extra = "") {
  return "{" + extra + "\"answers\": {\"*\": [" + step + "]}}";
}

class OwnerIPCTest : public ::testing::Test {
 protected:
  fs::path socket() const { return dir_.path() / "repository-owner.sock"; }
  void serve(const std::string& script) {
    server_ = std::make_unique<test::OwnerSocketScript>(socket(), script);
    ASSERT_TRUE(server_->ready());
  }
  // Each call uses a new client. An empty path means the fixture's socket, and the expected
  // program is the scripted server's own, so the peer check passes unless a test builds its client
  // by hand.
  ControlsResult<JSONValue> call(const std::string& method = "state", json::Object payload = {},
                                 fs::path path = {}) {
    OwnerIPC ipc(path.empty() ? socket() : path, server_->program());
    return ipc.call(method, std::move(payload));
  }

  test::TempDir dir_{"kibo-owner-ipc"};
  std::unique_ptr<test::OwnerSocketScript> server_;
};

TEST_F(OwnerIPCTest, AnswersOfTheScriptedServiceGiveTheirResultOrTheirText) {
  // The limit is inclusive: an answer padded to exactly this size gives its result, and one byte
  // more is refused.
  const std::string mib = std::to_string(kLargestResponse);
  const std::string mib_plus = std::to_string(kLargestResponse + 1);
  struct Case {
    std::string step;
    std::string expected;
  };
  // "$id" is filled in with the request's id, so the two "response" rows each have one thing
  // wrong, the id or the schema. In an error, a null counts as no text, and a message that is no
  // string shows the whole error object. As a result only null counts as missing; false and {} are
  // valid.
  const std::vector<Case> cases = {
      {R"({"result": "x", "pad_to": )" + mib + "}", R"(ok "x")"},
      {R"({"result": "x", "pad_to": )" + mib_plus + "}", std::string(kResponseTooLarge)},
      {R"({"result": 1, "after": "{\"second\":1}\n"})", std::string(kTwoFrames)},
      {R"({"result": 1, "after": "x"})", std::string(kTwoFrames)},
      {R"({"result": {"split": true}, "pieces": 4, "pause_ms": 60})", R"(ok {"split":true})"},
      {R"({"response": {"schema": "vorn.owner_ipc/1", "id": "", "ok": true, "result": 1}})",
       std::string(kOtherRequest)},
      {R"({"response": {"schema": "vorn.owner_ipc/2", "id": "$id", "ok": true, "result": 1}})",
       std::string(kOtherRequest)},
      {R"({"error": {"message": "grant epoch exhausted", "code": 3}})", "grant epoch exhausted"},
      {R"({"error": "modes required"})", "modes required"},
      {R"({"error": null})", std::string(kDeclined)},
      {R"({"ok": false})", std::string(kDeclined)},
      {R"({"error": 5})", "5"},
      {R"({"error": {"message": 42}})", "{\n  \"message\" : 42\n}"},
      {R"({"result": null})", std::string(kNoResult)},
      {R"({"result": false})", "ok false"},
      {R"({"result": {}})", "ok {}"},
      {R"({"close": true})", std::string(kClosedEarly)},
  };
  serve(script_with(R"({"result": 0})"));
  for (const Case& c : cases) {
    // The service keeps running and only its script changes, so a connection ended by one row must
    // not spoil the next.
    server_->set_script(script_with(c.step));
    EXPECT_EQ(outcome(call()), c.expected) << c.step;
  }
}

TEST_F(OwnerIPCTest, AnAnswerWithoutItsRequiredMembersIsAReadingFailure) {
  // Schema and id are right and only "ok" is missing, so the failure cannot come from the check
  // for another request's answer.
  serve(script_with(R"({"response": {"schema": "vorn.owner_ipc/1", "id": "$id", "result": 1}})"));
  auto r = call();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, IPCError::Kind::Json);
}

TEST_F(OwnerIPCTest, TheRequestCarriesAFreshUpperCaseIdAndTheMethodAndPayload) {
  serve(script_with(R"({"result": true})"));
  ASSERT_TRUE(call("grant_repository", json::Object{{"root", "/r"}}).ok());
  ASSERT_TRUE(call("state").ok());
  const auto log = server_->log();
  ASSERT_EQ(log.size(), 2u);
  const json::Value& first = *log[0].find("request");
  EXPECT_EQ(first.find("schema")->as_string(), "vorn.owner_ipc/1");
  EXPECT_EQ(first.find("method")->as_string(), "grant_repository");
  EXPECT_EQ(json::write(*first.find("payload")), R"({"root":"/r"})");
  const std::string id = first.find("id")->as_string();
  // 32 hexadecimal digits and four hyphens, the text form of a UUID.
  ASSERT_EQ(id.size(), 36u);
  for (char c : id) EXPECT_TRUE(c == '-' || std::isdigit(c) || (c >= 'A' && c <= 'F')) << id;
  EXPECT_NE(id, log[1].find("request")->find("id")->as_string());
}

TEST_F(OwnerIPCTest, OnlyAPrivateSocketOfThisUserIsUsed) {
  // JSON has no octal numbers, so the mode is written in decimal: 6 * 64 + 6 * 8 = 432.
  serve(script_with(R"({"result": 1})", R"("mode": 432, )"));  // 0660
  EXPECT_EQ(outcome(call()), kServiceUnavailable);

  serve(script_with(R"({"result": 1})"));
  const fs::path link = dir_.path() / "link.sock";
  // The link leads to the socket that is accepted at the end of this test, so being a link is the
  // only reason to refuse it.
  fs::create_symlink(socket(), link);
  EXPECT_EQ(outcome(call("state", {}, link)), kServiceUnavailable);
  const fs::path file = dir_.path() / "file.sock";
  std::ofstream(file) << "x";
  // With the mode 0600 the file's permissions are in order, which leaves its not being a socket as
  // the reason.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  EXPECT_EQ(outcome(call("state", {}, file)), kServiceUnavailable);
  EXPECT_EQ(outcome(call("state", {}, dir_.path() / "missing.sock")), kServiceUnavailable);
  // None of the refused calls got as far as the service.
  EXPECT_TRUE(server_->log().empty());
  EXPECT_EQ(outcome(call()), "ok 1");
}

TEST_F(OwnerIPCTest, ASocketPathOf103BytesIsUsedAndOneOf104IsRefusedBeforeConnecting) {
  // On Linux a socket address has room for 108 bytes of path, so the service can listen at both
  // lengths and the refusal of the longer one is the client's own.
  for (size_t length : {size_t{103}, size_t{104}}) {
    const std::string base = (dir_.path() / "").string();
    // ".sock" takes 5 bytes and the folder's path, with its final slash, the rest. For a 30-byte
    // folder and a length of 103, 68 letters are added: 30 + 68 + 5 = 103.
    const fs::path path = base + std::string(length - base.size() - 5, 'p') + ".sock";
    ASSERT_EQ(path.string().size(), length);
    server_ = std::make_unique<test::OwnerSocketScript>(path, script_with(R"({"result": 1})"));
    ASSERT_TRUE(server_->ready());
    EXPECT_EQ(outcome(call("state", {}, path)), length == 103 ? "ok 1" : std::string(kPathTooLong));
    EXPECT_EQ(server_->log().size(), length == 103 ? 1u : 0u);
    server_.reset();
  }
}

TEST_F(OwnerIPCTest, ARequestUnder1MiBIsSentAndOneOf1MiBNeverConnects) {
  serve(script_with(R"({"result": 1})"));
  // The text's length with an empty filler, the id being 36 characters whatever it is.
  json::Object probe{{"schema", "vorn.owner_ipc/1"}, {"id", std::string(36, 'A')},
                     {"method", "state"}, {"payload", json::Object{{"p", ""}}}};
  const size_t bare = json::write(json::Value(probe)).size();
  for (size_t text : {kLargestRequestText, kLargestRequestText + 1}) {
    // Each 'x' needs no escaping in JSON and adds exactly one byte, so the filler brings the
    // request text to the wanted size.
    json::Object payload{{"p", std::string(text - bare, 'x')}};
    EXPECT_EQ(outcome(call("state", payload)), text == kLargestRequestText ? "ok 1"
                                                                           : std::string(kRequestTooLarge));
  }
  const auto log = server_->log();
  ASSERT_EQ(log.size(), 1u);
  // One byte more than the text arrives, the newline that closes the frame. The single log entry
  // shows that the larger request never reached the service.
  EXPECT_EQ(log[0].find("bytes")->get_u64(), kLargestRequestText + 1);
}

TEST_F(OwnerIPCTest, ASilentServiceEndsTheCallAtTheDeadline) {
  serve(script_with(R"({"hold": true})"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(call()), kTimedOut);
  // Only the lower bound is checked: the call must not give up early, while a busy machine may
  // make it end later.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kCallDeadline);
}

TEST_F(OwnerIPCTest, CancellingTheCallerEndsAWaitingCall) {
  serve(script_with(R"({"hold": true})"));
  OwnerIPC ipc(socket(), server_->program());
  Cancellation cancel;
  std::promise<ControlsResult<JSONValue>> done;
  // `submit` returns at once and reports through the callback, which leaves this thread free to
  // cancel; the fixture's `call()` would block until the deadline.
  ipc.submit("state", {}, cancel, [&](ControlsResult<JSONValue> r) { done.set_value(std::move(r)); });
  // Waiting for the request to show up in the service's log makes sure that the cancellation meets
  // a call already waiting for its answer.
  ASSERT_TRUE(test::eventually([&] { return server_->log().size() == 1; }));
  cancel.cancel();
  auto future = done.get_future();
  // Well inside the 10 s deadline: the call noticed the cancellation, not the time-out.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(outcome(future.get()), "cancelled");
}

TEST_F(OwnerIPCTest, AServiceRunningAnotherProgramIsNotTheRunner) {
  serve(script_with(R"({"result": 1})"));
  OwnerIPC foreign(socket(), "/bin/sh");
  EXPECT_EQ(outcome(foreign.call("state", {})), kNotSigned);
  // Without a second argument the client expects its default program, which the scripted service
  // is not either.
  OwnerIPC installed(socket());
  EXPECT_EQ(outcome(installed.call("state", {})), kNotSigned);
  // The service saw two connections and not a byte of either.
  ASSERT_TRUE(test::eventually([&] { return server_->log().size() == 2; }));
  const auto log = server_->log();
  for (const auto& entry : log) EXPECT_EQ(entry.find("bytes")->get_u64(), 0u);
}

// A runner whose program was replaced on disk since it started: the text says to restart it,
// and the connection counts as lost.
TEST_F(OwnerIPCTest, AServiceWhoseProgramFileWasRemovedCannotBeVerified) {
  // A copy is run so that the test can delete it. The path is made canonical first because python3
  // is commonly a symbolic link.
  const fs::path copy = dir_.path() / "python-copy";
  fs::copy_file(fs::canonical("/usr/bin/python3"), copy);
  server_ = std::make_unique<test::OwnerSocketScript>(socket(), script_with(R"({"result": 1})"),
                                                      std::vector<std::string>{copy.string()});
  ASSERT_TRUE(server_->ready());
  // On Linux a running process outlives the removal of its file, so the service still accepts
  // connections but its program can no longer be matched with one on disk.
  fs::remove(copy);
  OwnerIPC ipc(socket(), "/usr/bin/python3");
  const auto answer = ipc.call("state", {});
  EXPECT_EQ(outcome(answer), std::string(kUnverified) + " " + std::string(kRestartRunner));
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(answer.error().connection_lost());
}

TEST_F(OwnerIPCTest, AServiceOfAnotherUserIsRefusedEvenBehindThisUsersSocketFile) {
  // The service runs as nobody; its socket file is then handed to this user, so that only the
  // peer's credentials tell the two apart.
  const fs::path shared = dir_.path() / "shared";
  fs::create_directory(shared);
  // Execute permission on the outer folder lets the other user pass through it without listing it;
  // the inner one is open for writing so that the service can create its socket there.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec,
                  fs::perm_options::replace);
  fs::permissions(shared, fs::perms::all, fs::perm_options::replace);
  const fs::path path = shared / "repository-owner.sock";
  server_ = std::make_unique<test::OwnerSocketScript>(
      path, script_with(R"({"result": 1})"),
      std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3"});
  ASSERT_TRUE(server_->ready());
  // Giving the file to this user, like the change of ids by setpriv above, takes root's
  // privileges.
  ASSERT_EQ(::chown(path.c_str(), getuid(), getgid()), 0);
  OwnerIPC ipc(path, server_->program());
  EXPECT_EQ(outcome(ipc.call("state", {})), kOtherUser);
}

TEST(RunnerProcessCheck, PidsWithoutAProcessOrProgramAreRefusedWithTheirTexts) {
  auto zero = check_runner_process(0, "/bin/sh");
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message, kUnidentified);
  // Linux process ids stay below 4194304, so this one cannot belong to a running process.
  auto gone = check_runner_process(999'999'999, "/bin/sh");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message, kUnverified);
  auto self = check_runner_process(getpid(), fs::read_symlink("/proc/self/exe"));
  EXPECT_TRUE(self.ok());
}

TEST(DefaultSocketPath, TheConfigurationVariableWinsWhenNotEmpty) {
  auto env = [](std::map<std::string, std::string> vars) {
    // The map is captured by value, because the returned function is used after the parameter is
    // gone.
    return [vars](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_EQ(default_socket_path(env({{"KIBO_MCP_CONFIG_DIR", "/tmp/x"}, {"HOME", "/h"}})),
            fs::path("/tmp/x/repository-owner.sock"));
  // A variable that is set but empty counts as not set, so the path falls back to HOME.
  EXPECT_EQ(default_socket_path(env({{"KIBO_MCP_CONFIG_DIR", ""}, {"HOME", "/h"}})),
            fs::path("/h/Library/Application Support/kibo-mcp/repository-owner.sock"));
}

}  // namespace
}  // namespace owner_ipc_tests
}  // namespace kibo::controls
