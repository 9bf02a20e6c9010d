// The PAM owner check against Debian's pam_wrapper with its pam_matrix module (a password file
// of its own for the "vorn-controls" service) and nss_wrapper for a process whose user is not
// in the user database: the right password, a wrong one, a cancelled prompt, no user.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/json.h"
#include "tests/controls/owner_socket_script.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class PamAuthenticatorTest : public ::testing::Test {
 protected:
  PamAuthenticatorTest() {
    const passwd* me = getpwuid(getuid());
    user_ = me != nullptr ? me->pw_name : "";
    fs::create_directories(services());
    std::ofstream(dir_.path() / "passdb") << user_ << ":right horse battery:vorn-controls\n";
    const std::string module = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so passdb=" +
                               (dir_.path() / "passdb").string();
    std::ofstream(services() / "vorn-controls") << "auth required " << module << "\n"
                                                << "account required " << module << "\n";
    // A user database without this process's user.
    std::ofstream(dir_.path() / "passwd") << "someone:x:4242:4242::/nonexistent:/bin/false\n";
    std::ofstream(dir_.path() / "group") << "someone:x:4242:\n";
  }
  fs::path services() const { return dir_.path() / "pam.d"; }

  // The environment and preload of the wrappers; `without_user` hides this process's user.
  std::string wrapped(bool without_user = false) {
    std::string env = "PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR='" + services().string() + "' ";
    std::string preload = "libpam_wrapper.so";
    if (without_user) {
      preload += " libnss_wrapper.so";
      env += "NSS_WRAPPER_PASSWD='" + (dir_.path() / "passwd").string() + "' NSS_WRAPPER_GROUP='" +
             (dir_.path() / "group").string() + "' ";
    }
    return "env " + env + "LD_PRELOAD='" + preload + "' ";
  }

  // The PAM driver's output under the wrappers.
  std::string drive(const std::string& argument, bool without_user = false) {
    return kibo::test::command_output(wrapped(without_user) + "'" + KIBO_PAM_DRIVER + "' '" +
                                      argument + "' 2>/dev/null");
  }

  kibo::test::TempDir dir_{"kibo-pam"};
  std::string user_;
};

const std::string kAsked = "asked: Approve the exact repository action shown in Vorn Controls.\n";

TEST_F(PamAuthenticatorTest, TheRightPasswordPasses) {
  ASSERT_FALSE(user_.empty());
  EXPECT_EQ(drive("right horse battery"), kAsked + "ok\n");
}

TEST_F(PamAuthenticatorTest, AWrongPasswordGivesPamsOwnText) {
  EXPECT_EQ(drive("wrong horse"), kAsked + "Authentication failure\n");
}

TEST_F(PamAuthenticatorTest, ACancelledPromptIsCancelled) {
  EXPECT_EQ(drive("--cancel"), kAsked + "Owner authentication was cancelled.\n");
}

TEST_F(PamAuthenticatorTest, WithoutAUserNothingIsAsked) {
  EXPECT_EQ(drive("right horse battery", true), "Mac owner authentication is unavailable.\n");
}

TEST_F(PamAuthenticatorTest, ABrokenServiceRefusesWithPamsText) {
  // The service file names a module that does not exist: the check never passes.
  std::ofstream(services() / "vorn-controls") << "auth required /nonexistent/pam_nothing.so\n";
  EXPECT_EQ(drive("right horse battery"), "Module is unknown\n");
}

TEST_F(PamAuthenticatorTest, TheAccountMustBeUsableAsWell) {
  // The right password, but the service's account step refuses every account.
  std::ofstream(services() / "vorn-controls")
      << "auth required /usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so passdb="
      << (dir_.path() / "passdb").string() << "\n"
      << "account required /usr/lib/x86_64-linux-gnu/security/pam_deny.so\n";
  // pam_deny answers the account step with PAM_AUTH_ERR.
  EXPECT_EQ(drive("right horse battery"), kAsked + "Authentication failure\n");
}

// The headless Controls over the model: an approval needs the owner's password, each failed
// check is an alert that leaves the model connected, and only the approval after the right
// password is sent.
TEST_F(PamAuthenticatorTest, TheModelsApprovalWaitsForTheRightPassword) {
  const fs::path socket = dir_.path() / "repository-owner.sock";
  kibo::test::OwnerSocketScript server(
      socket, R"({"answers": {"state": [{"result": {"repositories": [], "capabilities": [],
          "actions": [{"action_id": "a1", "tool": "t10", "state": "pending", "repository_root": "/r"}]}}],
          "*": [{"result": {}}]}})");
  ASSERT_TRUE(server.ready());
  const std::string commands =
      "password wrong\nrefresh\napprove a1\nrefresh\npassword --cancel\napprove a1\n"
      "refresh\npassword right-horse\napprove a1\ndecline a1\n";
  std::ofstream(dir_.path() / "passdb") << user_ << ":right-horse:vorn-controls\n";
  const std::string out = kibo::test::command_output(
      "printf '" + commands + "' | " + wrapped() + "'" + KIBO_CONTROLS_DRIVER + "' '" +
      socket.string() + "' '" + server.program().string() + "' 2>/dev/null");
  std::vector<std::string> seen;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    auto v = kibo::json::parse(line);
    ASSERT_TRUE(v.ok()) << line;
    const auto* error = v->find("error");
    const auto* notice = v->find("notice");
    seen.push_back(v->find("command")->as_string() + " " +
                   (v->find("connected")->as_bool() ? "connected" : "disconnected") + " " +
                   (error->is_string() ? error->as_string() : notice->is_string() ? notice->as_string() : "-"));
  }
  const std::string accepted = "Request accepted by Vorn. The state and receipts below show what happened.";
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "refresh connected -",
                      "approve connected Authentication failure",
                      "refresh connected -",
                      "approve connected Owner authentication was cancelled.",
                      "refresh connected -",
                      "approve connected " + accepted,
                      "decline connected " + accepted,
                  }));
  std::vector<std::string> decisions;
  for (const auto& entry : server.log()) {
    const auto* request = entry.find("request");
    if (request->find("method")->as_string() == "decide_action") {
      decisions.push_back(request->find("payload")->find("decision")->as_string());
    }
  }
  EXPECT_EQ(decisions, (std::vector<std::string>{"approve", "decline"}));
}

}  // namespace
