// The controls model on a manual main queue against the scripted owner service: state loads
// and their refusals, the guarded changing call, the simple owner operations, deep links, the
// link QR (qrencode images read back by zbarimg), the Google sign-in and its poll, and the
// repository flows with real folders.
#include "controls/core/controls_model.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <tuple>

#include "tests/controls/owner_socket_script.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace kibo::controls {
namespace controls_model_tests {
namespace {

// A record with nothing but its id set. The Google tests revoke with it although their states list
// no repository; the call still gets as far as the owner prompt, which is all they need to make
// the model busy.
RepositoryRecord grant(const std::string& id) {
  RepositoryRecord record;
  record.grant_id = id;
  return record;
}

namespace fs = std::filesystem;
using namespace model_text;
using Property = ControlsModel::Property;

// Answers every prompt as told, holding the answer back when asked to.
class ScriptedAuthenticator : public OwnerAuthenticator {
 public:
  // The reason is noted before the outcome is chosen, so held and refused prompts count in
  // `reasons` too. `hold` comes before `refusal`: a held prompt ends only when the test calls
  // `held` itself. Otherwise `done` runs inside this call, without the queue.
  void authenticate(const std::string& reason, std::function<void(ControlsStatus)> done) override {
    reasons.push_back(reason);
    if (hold) {
      held = std::move(done);
      return;
    }
    if (refusal) {
      done(fail(*refusal));
    } else {
      done({});
    }
  }
  std::vector<std::string> reasons;
  std::optional<std::string> refusal;
  bool hold = false;
  // Keeps the latest held prompt alone. A test ends it with `held({})` to accept or
  // `held(fail(...))` to refuse, and until then the model stays busy.
  std::function<void(ControlsStatus)> held;
};

class RecordingUrlOpener : public UrlOpener {
 public:
  bool open(const std::string& url) override {
    opened.push_back(url);
    // The URL is recorded whatever is returned, so a test with `opens` set to false can check both
    // what was tried and the alert that follows.
    return opens;
  }
  std::vector<std::string> opened;
  bool opens = true;
};

// Confirms the folder it is told to, or cancels.
class ScriptedFolderChooser : public FolderChooser {
 public:
  void choose(const FolderChoice& choice,
              std::function<void(std::optional<std::string>)> done) override {
    choices.push_back(choice);
    // The answer is given before `choose` returns. An empty `answer` is the owner closing the
    // panel, and it still calls `done`, so the flow ends either way.
    done(answer);
  }
  std::vector<FolderChoice> choices;
  std::optional<std::string> answer;
};

// The QR's text as zbarimg reads it from the PNG bytes.
class QrText : public DecodedImage {
 public:
  explicit QrText(std::string text) : text(std::move(text)) {}
  std::string text;
};
class ZbarDecoder : public ImageDecoder {
 public:
  explicit ZbarDecoder(fs::path scratch) : scratch_(std::move(scratch)) {}
  std::shared_ptr<const DecodedImage> decode(const std::string& bytes) override {
    const fs::path file = scratch_ / "decode.png";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // zbarimg opens the file. Each decode overwrites the same file.
    std::ofstream(file, std::ios::binary) << bytes;
    std::string text = test::read_qr_code(file);
    // No text read means no image. The null result is what the model turns into the
    // `kUnreadableQR` alert.
    if (text.empty()) return nullptr;
    return std::make_shared<QrText>(text);
  }

 private:
  fs::path scratch_;
};

// One repository of the state as JSON text. `extra` lands right after the modes, inside the
// object, so it must begin with a comma, as in `, "allowed_test_plans": ["lint"]`. The modes name
// t8 and t9 alone, which shows later in what an edit sends back.
std::string repository(const std::string& grant, const std::string& root, const std::string& state,
                       const std::string& extra = "") {
  return R"({"grant_id": ")" + grant + R"(", "root": ")" + root + R"(", "state": ")" + state +
         R"(", "epoch": 1, "modes": {"t8": "allow_in_repository", "t9": "disabled"})" + extra + "}";
}
// An action with neither arguments nor an action hash. It does not count as listed without its
// texts, so it can be approved without being read first, and its `decide_action` payload has no
// `action_hash`.
std::string action(const std::string& id, const std::string& state = "pending") {
  return R"({"action_id": ")" + id + R"(", "tool": "t10", "state": ")" + state +
         R"(", "repository_root": "/r", "receipt": null})";
}
// The whole state as JSON text. The capabilities t8 and t10 and the test plan "unit" are fixed
// here, and the drafts for new folders are preset from them. `extra` adds top-level members and
// must begin with a comma.
std::string owner_state(const std::vector<std::string>& repositories,
                        const std::vector<std::string>& actions, const std::string& extra = "") {
  auto list = [](const std::vector<std::string>& items) {
    std::string out = "[";
    // Puts a comma before each item but the first: no items give `[]`, two give `[a, b]`.
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out + "]";
  };
  return R"({"repositories": )" + list(repositories) + R"(, "actions": )" + list(actions) +
         R"(, "capabilities": ["t8", "t10"], "available_test_plans": ["unit"])" + extra + "}";
}
// A fragment for `owner_state`'s `extra`, hence the leading comma. It carries the sign-in address
// whatever the lane's state is; the address must stay the same text as `kAuthUrl`, which the
// reopening test compares it with.
std::string lane(const std::string& state, bool connected) {
  return R"(, "google_drive": {"connected": )" + std::string(connected ? "true" : "false") +
         R"(, "state": ")" + state +
         R"(", "auth_url": "https://accounts.google.com/o/oauth2/v2/auth?state=x"})";
}

// Runs a real `ControlsModel` and `OwnerIPC` against the scripted service, with prompt, browser,
// folder panel and front window replaced by recorders. A test calls `serve`, then `connect`, which
// uses up the first scripted `state` answer, and then drives operations through `run` or the
// queue. It checks the model's properties on one side and the service's log on the other.
class ControlsModelTest : public ::testing::Test {
 protected:
  // Starts the service with these answers per method and builds the model over it.
  void serve(const std::string& answers) {
    server_ = std::make_unique<test::OwnerSocketScript>(socket(), script(answers));
    ASSERT_TRUE(server_->ready());
    ControlsServices services;
    services.queue = queue_;
    // The client is given the program serving the socket as well as the socket's path; here that
    // is the scripted service's own program.
    services.ipc = std::make_shared<OwnerIPC>(socket(), server_->program());
    services.authenticator = auth_;
    services.url_opener = opener_;
    services.folder_chooser = chooser_;
    services.image_decoder = std::make_shared<ZbarDecoder>(dir_.path());
    services.bring_to_front = [this] { ++fronted_; };
    model_ = ControlsModel::create(std::move(services));
    // Registered after the model is built, so the list holds changes alone and not the starting
    // value. Each entry is what `busy()` says at the time of the notification.
    model_->on_change(Property::Busy, [this] { busy_changes_.push_back(model_->busy()); });
  }
  // Swaps the answers under the running service. The model stays, with its connection, state and
  // preview, unlike after another `serve`, which builds a new one.
  void rescript(const std::string& answers) { server_->set_script(script(answers)); }
  // `answers` is the inside of a JSON object: method names with a list of steps each, and "*" for
  // methods not named. Steps are used in order and the last one goes on answering, so a single
  // `state` step is enough for a test that reloads many times.
  std::string script(const std::string& answers) { return R"({"answers": {)" + answers + "}}"; }
  fs::path socket() const { return dir_.path() / "repository-owner.sock"; }

  // Runs an operation to its end on the manual queue.
  void run(const std::function<void(ControlsModel::Done)>& operation) {
    bool ended = false;
    // The operation may call its `done` at once, as a refused one does, or later from the queue;
    // both are seen by the wait below.
    operation([&] { ended = true; });
    // Fails the test if the operation never reports its end. So each call through `run` also
    // checks that `done` is called, on refusals and errors too.
    ASSERT_TRUE(queue_->run_until([&] { return ended; }));
  }
  void connect() {
    run([&](auto done) { model_->refresh(done); });
    ASSERT_TRUE(model_->connected());
  }
  // The requests of one method, their payloads in order.
  std::vector<json::Value> payloads(const std::string& method) {
    // The log is read afresh and holds all requests since it was begun, those of `connect`
    // included. Tests that repeat a method therefore compare with a count taken before.
    std::vector<json::Value> out;
    for (const auto& entry : server_->log()) {
      const json::Value* request = entry.find("request");
      if (request && request->find("method") && request->find("method")->as_string() == method) {
        out.push_back(*request->find("payload"));
      }
    }
    return out;
  }
  std::string error() const { return model_->error_message().value_or("<none>"); }
  std::string notice() const { return model_->notice().value_or("<none>"); }

  // Declared first and so destroyed last: the model and the service are gone before the folder
  // that holds their socket and files.
  test::TempDir dir_{"kibo-controls-model"};
  // Nothing on this queue runs by itself. `run_ready` and `run_until` run what is waiting, and the
  // tests move its timers with `advance`, so no test waits for a real poll interval.
  std::shared_ptr<ManualQueue> queue_ = std::make_shared<ManualQueue>();
  std::shared_ptr<ScriptedAuthenticator> auth_ = std::make_shared<ScriptedAuthenticator>();
  std::shared_ptr<RecordingUrlOpener> opener_ = std::make_shared<RecordingUrlOpener>();
  std::shared_ptr<ScriptedFolderChooser> chooser_ = std::make_shared<ScriptedFolderChooser>();
  std::unique_ptr<test::OwnerSocketScript> server_;
  std::shared_ptr<ControlsModel> model_;
  std::vector<bool> busy_changes_;
  int fronted_ = 0;
};

TEST_F(ControlsModelTest, ARefreshPublishesTheStateAndConnects) {
  serve(R"("state": [{"result": )" + owner_state({repository("g1", "/r", "active")}, {action("a1")}) + "}]");
  // Before the first refresh the model has an empty state and the overview selected, not an unset
  // value.
  EXPECT_EQ(model_->state(), OwnerState::empty());
  EXPECT_EQ(model_->selection(), ControlsSelection::overview());
  connect();
  EXPECT_EQ(model_->state().repositories.size(), 1u);
  // The two times can be compared exactly because the model takes its time from the manual queue,
  // which was not advanced in between.
  EXPECT_EQ(model_->last_refreshed(), queue_->now());
  // One refresh gives exactly two notifications, busy and idle again; a repeated one without a
  // change would fail here.
  EXPECT_EQ(busy_changes_, (std::vector<bool>{true, false}));
  EXPECT_EQ(server_->methods(), std::vector<std::string>{"state"});
}

// A state that does not hold, a refusal or an answer over the frame is an alert: the old state
// stays and so does the connection. Only a lost connection disconnects.
TEST_F(ControlsModelTest, AStateThatDoesNotHoldIsRejectedWholeAndTheOldOneKept) {
  const std::string good = owner_state({repository("g1", "/r", "active")}, {action("a1")});
  // The steps are used in this order: a good state for `connect`, an action listed twice, two
  // repositories with one grant id, a state without its capabilities, a refusal, an answer of
  // 1048577 bytes (one over 1 MiB) and a closed connection. The rows below follow the last six, so
  // a step and its row must be moved together.
  serve(R"("state": [{"result": )" + good +
        "}, {\"result\": " + owner_state({}, {action("a1"), action("a1")}) + "}, {\"result\": " +
        owner_state({repository("g", "/x", "active"), repository("g", "/y", "active")}, {}) +
        R"(}, {"result": {"repositories": [], "actions": []}}, {"error": "runner stopped"},)"
        R"( {"result": "x", "pad_to": 1048577}, {"close": true}])");
  connect();
  // A copy, so that it can be compared after the failed refreshes; a reference would follow the
  // model.
  const OwnerState before = model_->state();
  struct Row {
    std::string error;
    bool connected;
  };
  for (const Row& row : std::vector<Row>{
           {std::string(kDuplicateIdentities), true},
           {std::string(kDuplicateIdentities), true},
           {"The runner's answer could not be read: the owner state has no \"capabilities\".",
            true},
           {"runner stopped", true},
           {std::string(owner_text::kResponseTooLarge), true},
           {std::string(owner_text::kClosedEarly), false}}) {
    run([&](auto done) { model_->refresh(done); });
    EXPECT_EQ(error(), row.error);
    EXPECT_EQ(model_->connected(), row.connected) << row.error;
    EXPECT_FALSE(model_->busy());
    // Holds for the last row too: losing the connection clears `connected` but leaves the old
    // state in place.
    EXPECT_EQ(model_->state(), before);
  }
}

// The window's timer does not raise the alert of the refresh before again; a refresh the owner
// asks for does, and so does a periodic one after a success.
TEST_F(ControlsModelTest, APeriodicRefreshDoesNotRepeatTheAlertOfTheOneBefore) {
  const std::string good = owner_state({}, {});
  serve(R"("state": [{"result": )" + good +
        R"(}, {"error": "too big"}, {"error": "too big"},)"
        R"( {"error": "too big"}, {"result": )" +
        good + R"(}, {"error": "too big"}])");
  connect();
  // Traced against the script after `connect`: the first error is shown, the second is the same
  // alert again and stays quiet, the third was asked for and is shown, then a success shows
  // nothing, and the error after it counts as new.
  const std::vector<std::pair<bool, std::string>> rows = {
      {true, "too big"}, {true, "<none>"}, {false, "too big"}, {true, "<none>"}, {true, "too big"}};
  for (const auto& [periodic, shown] : rows) {
    // Dismisses the alert, as the owner would, so that what is read below was raised by this
    // refresh. It also shows that dismissing does not make the next periodic refresh raise it
    // again.
    model_->set_error_message(std::nullopt);
    // `periodic` is copied under its own name because a structured binding cannot be captured
    // directly before C++20.
    run([&, periodic = periodic](auto done) { model_->refresh(done, periodic); });
    EXPECT_EQ(error(), shown);
    EXPECT_TRUE(model_->connected());
  }
}

TEST_F(ControlsModelTest, TheSimpleOperationsSendTheirMethodPayloadAndReason) {
  serve(R"("state": [{"result": )" + owner_state({repository("g1", "/r", "active")}, {action("a1")}) +
        R"(}], "*": [{"result": {}}])");
  connect();
  // Copies, since each operation below reloads the state and replaces the lists these records come
  // from.
  const RepositoryRecord record = model_->state().repositories[0];
  const ActionRecord act = model_->state().actions[0];
  struct Case {
    std::function<void(ControlsModel::Done)> operation;
    std::string method;
    std::string payload;
    std::optional<std::string> reason;
  };
  // A case without a reason is one that must not prompt: declining and cancelling need no
  // password, while revoking, unlinking and approving do. The payloads are compared as text, so
  // the order of their members counts.
  const std::vector<Case> cases = {
      {[&](auto d) { model_->revoke(record, d); }, "revoke_repository", R"({"grant_id":"g1"})",
       "Revoke Vorn's permissions for this repository."},
      {[&](auto d) { model_->unlink_device("0123456789abcdef0123456789abcdef", d); }, "unlink_device",
       R"({"pair_id":"0123456789abcdef0123456789abcdef"})", "Unlink this paired device from Vorn on this Mac."},
      {[&](auto d) { model_->decide(act, true, d); }, "decide_action",
       R"({"action_id":"a1","decision":"approve"})", "Approve the exact repository action shown in Vorn Controls."},
      {[&](auto d) { model_->decide(act, false, d); }, "decide_action",
       R"({"action_id":"a1","decision":"decline"})", std::nullopt},
      {[&](auto d) { model_->cancel(act, d); }, "cancel_action", R"({"action_id":"a1"})", std::nullopt},
  };
  for (const Case& c : cases) {
    auth_->reasons.clear();
    // `decide_action` is sent by two of the cases, so the count is relative: for the decline one
    // payload is already there and two are expected.
    const size_t before = payloads(c.method).size();
    run(c.operation);
    const auto sent = payloads(c.method);
    ASSERT_EQ(sent.size(), before + 1) << c.method;
    EXPECT_EQ(json::write(sent.back()), c.payload);
    // Compares the whole list, so a second prompt for one operation fails as well as a missing or
    // wrong one.
    EXPECT_EQ(auth_->reasons, c.reason ? std::vector<std::string>{*c.reason} : std::vector<std::string>{})
        << c.payload;
    EXPECT_EQ(notice(), kRequestAccepted);
    EXPECT_TRUE(model_->connected());
    EXPECT_FALSE(model_->busy());
  }
  // Each changing call reloads the state after it.
  EXPECT_EQ(server_->methods().back(), "state");
}

// A cancelled prompt is an alert on that approval: nothing is sent, the model stays connected
// and the next operation goes through.
TEST_F(ControlsModelTest, ACancelledPromptIsAnAlertAndSendsNothing) {
  // The named `cancel_action` step goes before "*": that call loses its connection, while
  // `decide_action` would be answered normally if it were sent.
  serve(R"("state": [{"result": )" + owner_state({}, {action("a1")}) +
        R"(}], "cancel_action": [{"close": true}], "*": [{"result": {}}])");
  connect();
  auth_->refusal = std::string(kAuthCancelled);
  run([&](auto d) { model_->decide(model_->state().actions[0], true, d); });
  EXPECT_EQ(error(), kAuthCancelled);
  EXPECT_TRUE(model_->connected());
  EXPECT_FALSE(model_->busy());
  EXPECT_TRUE(payloads("decide_action").empty());
  // A lost connection disconnects; then every changing call is refused without a word until a
  // refresh succeeds.
  model_->set_error_message(std::nullopt);
  // Cancelling asks for no password, so the refusal still set on the authenticator does not stop
  // it and the call reaches the closing service.
  run([&](auto d) { model_->cancel(model_->state().actions[0], d); });
  EXPECT_EQ(error(), owner_text::kClosedEarly);
  EXPECT_FALSE(model_->connected());
  model_->set_error_message(std::nullopt);
  run([&](auto d) { model_->cancel(model_->state().actions[0], d); });
  // Still the one request from before: the second cancel ended in the model, without a request or
  // an alert.
  EXPECT_EQ(payloads("cancel_action").size(), 1u);
  EXPECT_EQ(error(), "<none>");
  // A refresh is let through while disconnected, and its success is what opens the changing calls
  // again.
  connect();
  auth_->refusal.reset();
  run([&](auto d) { model_->decide(model_->state().actions[0], false, d); });
  EXPECT_EQ(payloads("decide_action").size(), 1u);
}

// A state that lists only some of the waiting actions names the last it listed: the model
// fetches the rest with `pending_actions`, page after page from there, puts them newest first
// before the others (each under its grant's folder) and counts every waiting one. A page that
// lists nothing ends the paging, its count still shown; an action whose grant is not among the
// repositories makes the state unreadable.
TEST_F(ControlsModelTest, WaitingActionsLeftOutOfTheStateAreFetchedPageByPage) {
  // A waiting action as the service lists it: it names its grant and not its folder, so the "/r"
  // checked below can only come from the grant's repository record. `left_out_bytes` marks its
  // patch as not included.
  auto waiting = [](const std::string& id, const std::string& grant) {
    return R"({"action_id": ")" + id + R"(", "tool": "t10", "state": "awaiting_owner", "grant_id": ")" +
           grant + R"(", "normalized_arguments": {"left_out_bytes": {"patch": 9}}})";
  };
  // One answer to `pending_actions`. `next` is put in as raw JSON, so callers pass a quoted id
  // such as `"w4"` with its quotes, or `null` for the end.
  auto page = [&](const std::vector<std::string>& ids, int left_out, const std::string& next) {
    std::string list;
    for (const std::string& id : ids) list += (list.empty() ? "" : ", ") + waiting(id, "g1");
    return R"({"result": {"actions": [)" + list + R"(], "pending_left_out": )" +
           std::to_string(left_out) + R"(, "pending_next": )" + next + "}}";
  };
  // Two waiting actions are listed and three are left out, so 5 are in flight. Of the 5 actions
  // left out in all, 3 are waiting, which leaves the "2 older actions not shown" of both cases.
  const std::string state = owner_state(
      {repository("g1", "/r", "active")}, {waiting("w2", "g1"), action("done", "succeeded"), waiting("w1", "g1")},
      R"(, "actions_left_out": 5, "pending_left_out": 3, "pending_next": "w2")");
  struct Case {
    std::string name;
    std::vector<std::string> pages;
    std::vector<std::string> afters;    // the `after` of each page asked for
    std::vector<std::string> listed;    // the actions in the model, in order
    uint64_t in_flight;
    std::optional<std::string> older;
  };
  // Pages come oldest first and are turned round: w3 and w4, then w5, become w5, w4, w3 ahead of
  // the state's own w2, done, w1. In the second case one action is fetched and two stay left out,
  // so 3 listed and 2 counted still make 5. Its empty page names w3 again, so following the name
  // alone would never end.
  const std::vector<Case> cases = {
      {"two pages",
       {page({"w3", "w4"}, 1, R"("w4")"), page({"w5"}, 0, "null")},
       {"w2", "w4"},
       {"w5", "w4", "w3", "w2", "done", "w1"},
       5,
       "2 older actions not shown"},
      {"a page that lists nothing",
       {page({"w3"}, 2, R"("w3")"), page({}, 2, R"("w3")")},
       {"w2", "w3"},
       {"w3", "w2", "done", "w1"},
       5,
       "2 older actions not shown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string steps;
    for (const std::string& p : c.pages) steps += (steps.empty() ? "" : ", ") + p;
    // The service's log goes on across the cases.
    const size_t asked_before = server_ ? payloads("pending_actions").size() : 0;
    // A new service and a new model for each case, so no action of the case before can be in the
    // list.
    serve(R"("state": [{"result": )" + state + R"(}], "pending_actions": [)" + steps + "]");
    connect();
    std::vector<std::string> afters;
    const std::vector<json::Value> asked = payloads("pending_actions");
    // Skips the requests of earlier cases: the first asks for two pages, so the second starts at
    // index 2.
    for (size_t i = asked_before; i < asked.size(); ++i) afters.push_back(asked[i].find("after")->as_string());
    EXPECT_EQ(afters, c.afters);
    std::vector<std::string> listed;
    for (const ActionRecord& a : model_->state().actions) {
      listed.push_back(a.action_id);
      EXPECT_EQ(a.repository_root, "/r") << a.action_id;
    }
    EXPECT_EQ(listed, c.listed);
    EXPECT_EQ(in_flight_count(model_->state()), c.in_flight);
    EXPECT_EQ(older_actions_text(model_->state()), c.older);
  }

  // The grant "g-gone" is not among the repositories, so there is no folder to show the action
  // under, and the whole state is refused.
  serve(R"("state": [{"result": )" +
        owner_state({repository("g1", "/r", "active")}, {waiting("w1", "g-gone")}) + "}]");
  // Not `connect`, which would fail the test here because it insists on a connected model.
  run([&](auto d) { model_->refresh(d); });
  EXPECT_FALSE(model_->connected());  // a new model that never read a state
  EXPECT_EQ(error(), "The runner's answer could not be read: the action record \"w1\" names no "
                     "repository of the state.");
}

// An action listed without its file texts is approved only once read whole: the approval
// carries the action hash of the whole action the runner answered, not the listing's. One
// listed whole is approved by its own hash; a decline carries none.
TEST_F(ControlsModelTest, AnApprovalCarriesTheHashOfTheActionAsReadWhole) {
  // The three records carry different hashes, so the payloads below show which one a decision
  // took: "hash-listed" must never be sent, "hash-read" comes from `action_status` and
  // "hash-small" from the listing.
  const std::string left_out =
      R"({"action_id": "big", "tool": "t10", "state": "awaiting_owner", "repository_root": "/r",
          "action_hash": "hash-listed", "normalized_arguments": {"left_out_bytes": {"patch": 65000}}})";
  const std::string whole =
      R"({"action_id": "big", "tool": "t10", "state": "awaiting_owner", "repository_root": "/r",
          "action_hash": "hash-read", "normalized_arguments": {"patch": "+the whole text\n"}})";
  const std::string small =
      R"({"action_id": "small", "tool": "t10", "state": "awaiting_owner", "repository_root": "/r",
          "action_hash": "hash-small", "normalized_arguments": {"patch": "+x\n"}})";
  serve(R"("state": [{"result": )" + owner_state({}, {left_out, small}, R"(, "actions_left_out": 3)") +
        R"(}], "action_status": [{"result": )" + whole + R"(}], "*": [{"result": {}}])");
  connect();
  // This state gives no count of waiting actions left out, so all 3 count as older ones.
  EXPECT_EQ(older_actions_text(model_->state()), std::optional<std::string>("3 older actions not shown"));
  // A copy, used again after decisions that reload the state.
  const ActionRecord listed = model_->state().actions[0];
  // The rest of the test rests on this difference: the first action needs reading before an
  // approval, the second does not.
  ASSERT_TRUE(texts_left_out(listed));
  ASSERT_FALSE(texts_left_out(model_->state().actions[1]));

  // Not yet read: nothing is sent.
  run([&](auto d) { model_->decide(listed, true, d); });
  EXPECT_TRUE(payloads("decide_action").empty());
  // The approval is stopped before the prompt, so the owner is not asked for a password for
  // something that cannot be sent.
  EXPECT_TRUE(auth_->reasons.empty());

  run([&](auto d) { model_->review_action(listed, d); });
  EXPECT_EQ(json::write(payloads("action_status").at(0)), R"({"action_id":"big"})");
  ASSERT_TRUE(model_->review().has_value());
  // The text comes from the `action_status` answer; the listing had only the size of the patch.
  EXPECT_EQ(json::write(*model_->review()->normalized_arguments), R"({"patch":"+the whole text\n"})");
  // The same listed record as in the refused attempt. What has changed is the model's review, and
  // the hash sent is taken from there.
  run([&](auto d) { model_->decide(listed, true, d); });
  ASSERT_EQ(payloads("decide_action").size(), 1u);
  EXPECT_EQ(json::write(payloads("decide_action")[0]),
            R"({"action_id":"big","decision":"approve","action_hash":"hash-read"})");

  // "small" was never read through `review_action`; its texts were in the listing, so its own hash
  // is enough.
  run([&](auto d) { model_->decide(model_->state().actions[1], true, d); });
  run([&](auto d) { model_->decide(listed, false, d); });
  const auto sent = payloads("decide_action");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(json::write(sent[1]), R"({"action_id":"small","decision":"approve","action_hash":"hash-small"})");
  EXPECT_EQ(json::write(sent[2]), R"({"action_id":"big","decision":"decline"})");

  // What was read belongs to its page: another selection lets it go.
  model_->set_selection(ControlsSelection::action("big"));
  // Selecting the very action that was read keeps the text. It has also outlived the decisions
  // above and the reloads after them.
  EXPECT_TRUE(model_->review().has_value());
  model_->set_selection(ControlsSelection::overview());
  EXPECT_FALSE(model_->review().has_value());
}

TEST_F(ControlsModelTest, WhileBusyAChangingCallAndARefreshDoNothing) {
  serve(R"("state": [{"result": )" + owner_state({repository("g1", "/r", "active")}, {}) +
        R"(}], "*": [{"result": {}}])");
  connect();
  // The held prompt stops the first revoke halfway, after it has made the model busy and before
  // anything is sent.
  auth_->hold = true;
  model_->revoke(model_->state().repositories[0]);
  ASSERT_TRUE(model_->busy());
  // An alert set by hand, to see that the refused calls below neither replace nor clear it.
  model_->set_error_message("earlier error");
  bool second_ended = false;
  model_->revoke(model_->state().repositories[0], [&] { second_ended = true; });
  // `done` has already run although the queue was not driven: a refused call ends inside the call
  // itself, so a caller waiting for it does not hang.
  EXPECT_TRUE(second_ended);
  bool refresh_ended = false;
  model_->refresh([&] { refresh_ended = true; });
  EXPECT_TRUE(refresh_ended);
  EXPECT_EQ(error(), "earlier error");
  // One reason, from the first revoke: the second was turned away before the prompt.
  EXPECT_EQ(auth_->reasons.size(), 1u);
  auth_->held({});
  ASSERT_TRUE(queue_->run_until([&] { return !model_->busy(); }));
  EXPECT_EQ(payloads("revoke_repository").size(), 1u);
  // The two loads are the one of `connect` and the reload after the revoke; the refused refresh
  // sent none.
  EXPECT_EQ(payloads("state").size(), 2u);
}

TEST_F(ControlsModelTest, AReloadFailingAfterAnAcceptedCallShowsBothNoticeAndError) {
  serve(R"("state": [{"result": )" + owner_state({}, {action("a1")}) +
        R"(}, {"error": "state unavailable"}], "*": [{"result": {}}])");
  connect();
  // The cancel itself is accepted and the reload after it gets the second `state` step, the
  // refusal. The notice must survive, or the owner could think the accepted request had failed.
  run([&](auto d) { model_->cancel(model_->state().actions[0], d); });
  EXPECT_EQ(notice(), kRequestAccepted);
  EXPECT_EQ(error(), "state unavailable");
  EXPECT_TRUE(model_->connected());
}

TEST_F(ControlsModelTest, DeepLinksSelectRequestAndRefresh) {
  // Three loads: for the show link, for the approval link whose action is still missing, and for
  // the later refresh that finally lists it.
  serve(R"("state": [{"result": )" + owner_state({}, {action("a1")}) + "}, {\"result\": " +
        owner_state({}, {action("a1")}) + "}, {\"result\": " + owner_state({}, {action("a1"), action("a-2_é")}) +
        "}]");
  model_->open("vorn-controls://SHOW");
  model_->open("vorn-controls://show/extra");
  model_->open("https://show");
  EXPECT_EQ(fronted_, 0);
  EXPECT_FALSE(model_->busy());
  // Lets anything queued run first; otherwise the empty log below could just mean that a request
  // had not started yet.
  queue_->run_ready();
  EXPECT_TRUE(server_->log().empty());

  // Moves away from the overview, so that the return to it by the show link can be seen.
  model_->set_selection(ControlsSelection::repository("g"));
  model_->open("VORN-CONTROLS://show");
  EXPECT_EQ(fronted_, 1);
  EXPECT_EQ(model_->selection(), ControlsSelection::overview());
  // A link starts its refresh itself and offers no `done`, so the test waits on the model. Waiting
  // for idle alone could end before the load has begun.
  ASSERT_TRUE(queue_->run_until([&] { return model_->connected() && !model_->busy(); }));

  // The escaped %C3%A9 is é, so the link asks for "a-2_é". The second state lacks it: the notice
  // says so and the overview stays selected.
  model_->open("vorn-controls://approval/a-2_%C3%A9");
  ASSERT_TRUE(queue_->run_until([&] { return !model_->busy() && model_->notice().has_value(); }));
  EXPECT_EQ(notice(), kNotInInbox);
  EXPECT_EQ(model_->selection(), ControlsSelection::overview());
  run([&](auto d) { model_->refresh(d); });
  // The request was remembered: the next state that lists the action selects it and takes the
  // notice away, without the link being opened again.
  EXPECT_EQ(model_->selection(), ControlsSelection::action("a-2_é"));
  EXPECT_EQ(notice(), "<none>");
}

TEST(ControlsRoutes, OnlyTheTwoDeepLinksParse) {
  // The longest id that is accepted: 128 characters parse, and the table's next row with one more
  // does not.
  const std::string id128(128, 'a');
  struct Case {
    std::string url;
    std::optional<ControlsRoute> route;
  };
  const ControlsRoute show{ControlsRoute::Kind::Show, ""};
  auto approval = [](std::string id) { return ControlsRoute{ControlsRoute::Kind::Approval, std::move(id)}; };
  // The scheme may be in any case, while "show" and "approval" may not. Slashes around the id are
  // dropped, so `//A1//` gives "A1", but one inside it is refused, also when written %2F. Letters
  // and digits of other scripts pass, and a combining accent stays as it came. Broken escapes such
  // as %zz and bytes that are not UTF-8 such as %FF are refused, as are ports, users, queries and
  // fragments.
  const std::vector<Case> cases = {
      {"vorn-controls://show", show},
      {"Vorn-Controls://show", show},
      {"vorn-controls://show/", show},
      {"vorn-controls://SHOW", std::nullopt},
      {"vorn-controls://show/x", std::nullopt},
      {"vorn-controls://show?x=1", std::nullopt},
      {"vorn-controls://show#f", std::nullopt},
      {"vorn-controls://show:80", std::nullopt},
      {"vorn-controls://user@show", std::nullopt},
      {"vorn-controls:show", std::nullopt},
      {"vorn-control://show", std::nullopt},
      {"vorn-controls://approval/A1-b_2", approval("A1-b_2")},
      {"vorn-controls://approval//A1//", approval("A1")},
      {"vorn-controls://approval/%D8%A7%D9%84%D9%A3", approval("\xD8\xA7\xD9\x84\xD9\xA3")},
      {"vorn-controls://approval/e%CC%81", approval("e\xCC\x81")},
      {"vorn-controls://approval/" + id128, approval(id128)},
      {"vorn-controls://approval/" + id128 + "a", std::nullopt},
      {"vorn-controls://approval/", std::nullopt},
      {"vorn-controls://approval/a/b", std::nullopt},
      {"vorn-controls://approval/a%2Fb", std::nullopt},
      {"vorn-controls://approval/a.b", std::nullopt},
      {"vorn-controls://approval/a%20b", std::nullopt},
      {"vorn-controls://approval/a%zz", std::nullopt},
      {"vorn-controls://approval/%FF", std::nullopt},
      {"vorn-controls://approval/a?x", std::nullopt},
      {"vorn-controls://approval/a#x", std::nullopt},
      {"vorn-controls://Approval/a", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_controls_route(c.url), c.route) << c.url;
}

TEST_F(ControlsModelTest, TheLinkQrIsReadDecodedAndShown) {
  const fs::path png = dir_.path() / "link-qr.png";
  test::command_output("qrencode -o '" + png.string() + "' 'vorn-pair:0123'");
  // Three `link_qr` answers in order: a readable image with an absolute path, a relative path, and
  // a refusal. The first has to succeed, because the other two are checked for leaving its preview
  // alone.
  serve(R"("state": [{"result": )" + owner_state({}, {}) +
        R"(}], "link_qr": [{"result": {"png_path": ")" + png.string() +
        R"(", "instructions": "Open Vorn on your iPhone or iPad, choose Add Mac, and scan this code.",
            "paired_devices": [{"pair_id": "p", "device_id": "d", "generation": 2}]}},
          {"result": {"png_path": "link-qr.png"}}, {"error": "Mac link QR unavailable"}])");
  connect();
  run([&](auto d) { model_->show_link_qr(d); });
  ASSERT_TRUE(model_->link_preview().has_value()) << error();
  // The model knows the image by its base class alone; the cast gets back this test's decoder
  // result and with it the text.
  const auto* image = dynamic_cast<const QrText*>(model_->link_preview()->image.get());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->text, "vorn-pair:0123");
  EXPECT_EQ(model_->link_preview()->paired_devices.size(), 1u);
  EXPECT_EQ(notice(), kScanQR);
  // The id tells previews apart, so an unchanged id below means that the first preview is still
  // the one shown.
  const std::string first_id = model_->link_preview()->id;
  // Showing the code changes nothing at the runner and asks for no password.
  EXPECT_TRUE(auth_->reasons.empty());

  for (const std::string& expected :
       {std::string("The runner did not return an absolute local QR image path."),
        std::string("Mac link QR unavailable")}) {
    run([&](auto d) { model_->show_link_qr(d); });
    EXPECT_EQ(error(), expected);
    EXPECT_TRUE(model_->connected());
    EXPECT_FALSE(model_->busy());
    EXPECT_EQ(model_->link_preview()->id, first_id);
    // The notice belongs to the preview that is still up, so a failed attempt raises its alert
    // beside it and does not clear it.
    EXPECT_EQ(notice(), kScanQR);
  }
  // Bytes that are no image.
  const fs::path fake = dir_.path() / "fake.png";
  // Begins with the eight bytes of a PNG signature but has no image after them, so the failure has
  // to come from the decoder and not from a missing file.
  std::ofstream(fake, std::ios::binary) << std::string("\x89PNG\r\n\x1a\nnot really");
  // The service is kept and only its answers change, so the model is still connected and goes
  // straight to the new path.
  rescript(R"("state": [{"result": )" + owner_state({}, {}) + R"(}], "link_qr": [{"result": {"png_path": ")" +
           fake.string() + R"("}}])");
  run([&](auto d) { model_->show_link_qr(d); });
  EXPECT_EQ(error(), kUnreadableQR);
}

// The same text as the address inside `lane`; change both together.
const std::string kAuthUrl = "https://accounts.google.com/o/oauth2/v2/auth?state=x";

// Adds the two steps the sign-in tests share: `start` brings the model to a running poll, and
// `tick` takes it through one check. What happens next is decided by the states handed to `start`.
class GoogleSignInTest : public ControlsModelTest {
 protected:
  // Connected, with the sign-in started and the poll running.
  void start(const std::string& later_states) {
    // The first state is for `connect`, the second for the reload after the sign-in call.
    // `later_states` follows them, one per check, and must begin with a comma; when it is empty
    // the "authorizing" state answers all later loads and the sign-in never finishes.
    serve(R"("state": [{"result": )" + owner_state({}, {}) + "}, {\"result\": " +
          owner_state({}, {}, lane("authorizing", false)) + "}" + later_states +
          R"(], "google_drive_connect": [{"result": {"state": "authorizing", "auth_url": ")" + kAuthUrl +
          R"(", "expires_in_secs": 300}}], "*": [{"result": {}}])");
    connect();
    run([&](auto d) { model_->connect_google_drive(d); });
    ASSERT_EQ(error(), "<none>");
    ASSERT_EQ(opener_->opened, std::vector<std::string>{kAuthUrl});
    ASSERT_EQ(auth_->reasons,
              std::vector<std::string>{"Connect a Google account to pair Android phones with Vorn on this Mac."});
    ASSERT_EQ(notice(), kCompleteSignIn);
    ASSERT_TRUE(model_->auth_poll_running());
  }
  // Lets the poll's next check run and its refresh end.
  void tick() {
    // Moving the clock fires the check, whose refresh then needs the service's answer, hence the
    // wait. If the check started nothing, the wait is over at once.
    queue_->advance(kAuthPollInterval);
    ASSERT_TRUE(queue_->run_until([&] { return !model_->busy(); }));
  }
};

TEST_F(GoogleSignInTest, ThePollEndsWithTheConnectedNoticeWhenTheLaneTurnsActive) {
  // The first check still finds the lane authorizing and leaves the notice; the second finds it
  // connected, changes the notice and ends the poll.
  start(R"(, {"result": )" + owner_state({}, {}, lane("authorizing", false)) + "}, {\"result\": " +
        owner_state({}, {}, lane("connected", true)) + "}");
  tick();
  EXPECT_EQ(notice(), kCompleteSignIn);
  tick();
  EXPECT_EQ(notice(), kGoogleConnected);
  // No timer left means that the poll is over and not just between two checks.
  EXPECT_EQ(queue_->pending_timers(), 0u);
}

TEST_F(GoogleSignInTest, ThePollEndsSilentlyWhenTheSignInFails) {
  // A failed sign-in ends the poll as a finished one does, but the notice stays what it was and no
  // alert is expected.
  start(R"(, {"result": )" + owner_state({}, {}, lane("failed", false)) + "}");
  tick();
  EXPECT_EQ(notice(), kCompleteSignIn);
  EXPECT_EQ(queue_->pending_timers(), 0u);
}

TEST_F(GoogleSignInTest, ThePollGivesUpAfter95ChecksAndNeverRefreshesWhileBusy) {
  start("");
  // An owner prompt left open keeps the model busy at every check.
  auth_->hold = true;
  model_->revoke(grant("g"));
  ASSERT_TRUE(model_->busy());
  // Taken after the sign-in's own loads, so any difference at the end would come from the poll.
  const size_t loads = payloads("state").size();
  std::vector<bool> busy_at_checks;
  for (int check = 1; check <= kAuthPollChecks; ++check) {
    // Exactly one timer before each check: the poll sets its next check itself, also after one
    // that was skipped because the model was busy.
    ASSERT_EQ(queue_->pending_timers(), 1u) << check;
    busy_at_checks.push_back(model_->busy());
    queue_->advance(kAuthPollInterval);
  }
  EXPECT_EQ(busy_at_checks, std::vector<bool>(kAuthPollChecks, true));
  EXPECT_EQ(queue_->pending_timers(), 0u);
  // Skipped checks still count towards the limit, so the poll ends without having loaded the state
  // once.
  EXPECT_EQ(payloads("state").size(), loads);
}

TEST_F(GoogleSignInTest, ThePollRefreshesAtEachCheckUntilTheLastWhenIdle) {
  start("");
  const size_t loads = payloads("state").size();
  for (int check = 1; check <= kAuthPollChecks; ++check) tick();
  EXPECT_EQ(queue_->pending_timers(), 0u);
  // One load for each check, the last included: giving up comes after the final refresh, not in
  // place of it.
  EXPECT_EQ(payloads("state").size(), loads + kAuthPollChecks);
}

TEST_F(GoogleSignInTest, DisconnectStopsThePollEvenWhenItIsRefusedAsBusy) {
  start("");
  auth_->hold = true;
  model_->revoke(grant("g"));
  // Called while the revoke waits at its prompt. The disconnect itself is turned away, but the
  // poll has to stop before that check, or it would go on looking for a sign-in the owner no
  // longer wants.
  model_->disconnect_google_drive();
  EXPECT_FALSE(model_->auth_poll_running());
  EXPECT_EQ(auth_->reasons.size(), 2u);  // the connect and the revoke; no disconnect prompt
  const size_t loads = payloads("state").size();
  // Refusing the held revoke makes the model idle again. From here a poll that was still running
  // would refresh, which the five intervals below would show.
  auth_->held(fail(std::string(kAuthCancelled)));
  ASSERT_TRUE(queue_->run_until([&] { return !model_->busy(); }));
  for (int i = 0; i < 5; ++i) queue_->advance(kAuthPollInterval);
  EXPECT_EQ(payloads("state").size(), loads);
  EXPECT_TRUE(payloads("google_drive_disconnect").empty());

  // Connected again, the disconnect itself goes through with its notice.
  auth_->hold = false;
  connect();
  run([&](auto d) { model_->disconnect_google_drive(d); });
  EXPECT_EQ(payloads("google_drive_disconnect").size(), 1u);
  EXPECT_EQ(notice(), kGoogleDisconnected);
}

TEST_F(ControlsModelTest, AnUnacceptableSignInUrlIsNeverOpened) {
  // The path looks like the real sign-in page's but the host is another, so the address must be
  // refused although the runner gave it.
  serve(R"("state": [{"result": )" + owner_state({}, {}) +
        R"(}], "google_drive_connect": [{"result": {"state": "authorizing", "auth_url": "https://evil.test/o/oauth2/v2/auth"}}])");
  connect();
  run([&](auto d) { model_->connect_google_drive(d); });
  EXPECT_EQ(error(), kInvalidAuthURL);
  EXPECT_TRUE(opener_->opened.empty());
  // A bad address in the answer is an alert and no lost connection.
  EXPECT_TRUE(model_->connected());
  EXPECT_FALSE(model_->auth_poll_running());
  // The refused address was not kept and the state has no sign-in lane either, so there is nothing
  // to reopen.
  model_->reopen_google_drive_auth();
  EXPECT_EQ(error(), kNoPendingAuth);
}

TEST_F(ControlsModelTest, ReopeningTakesThePendingUrlFromTheState) {
  // This model never started a sign-in; the state it loads already has one under way. The address
  // opened below can therefore come from the state alone.
  serve(R"("state": [{"result": )" + owner_state({}, {}, lane("authorizing", false)) + "}]");
  connect();
  opener_->opens = false;
  model_->reopen_google_drive_auth();
  // The address was handed to the browser once even though opening failed, and the failure is its
  // own alert.
  EXPECT_EQ(opener_->opened, std::vector<std::string>{kAuthUrl});
  EXPECT_EQ(error(), kBrowserFailed);
  EXPECT_TRUE(auth_->reasons.empty());
}

// The choosing flows compare the picked folder with the repositories' roots on disk, so these
// tests use real folders: one for each kind of grant, a link to the active one, and "fresh", which
// no grant knows.
class RepositoryFlowTest : public ControlsModelTest {
 protected:
  // Folders on disk: an active repository, a revoked one and an expired one.
  void SetUp() override {
    // Resolves links in the temporary folder's own path. Without that, the roots written into the
    // state could differ from what the model finds for the same folder.
    t_ = fs::canonical(dir_.path());
    for (const char* f : {"active", "revoked", "expired", "fresh"}) fs::create_directories(t_ / f);
    fs::create_directory_symlink(t_ / "active", t_ / "active-link");
    // The plans differ on purpose: "unit" for the active grant, "lint" for the revoked one and
    // none for the expired one, so a reauthorization shows whose plans it sent.
    serve(R"("state": [{"result": )" +
          owner_state({repository("g-active", (t_ / "active").string(), "active",
                                  R"(, "allowed_test_plans": ["unit"])"),
                       repository("g-revoked", (t_ / "revoked").string(), "revoked",
                                  R"(, "allowed_test_plans": ["lint"])"),
                       repository("g-expired", (t_ / "expired").string(), "expired")},
                      {}) +
          R"(}], "*": [{"result": {}}])");
    connect();
  }
  // Returns a reference into the model's current state; it must not be kept across a reload, which
  // replaces the records.
  const RepositoryRecord& record(const std::string& grant) {
    for (const auto& r : model_->state().repositories) {
      if (r.grant_id == grant) return r;
    }
    // An unknown id is a mistake in the test, and the exception makes it fail there and then.
    throw std::runtime_error("no record " + grant);
  }
  fs::path t_;
};

TEST_F(RepositoryFlowTest, ANewFolderBecomesADraftPresetFromTheCapabilities) {
  chooser_->answer = (t_ / "fresh").string();
  model_->choose_repository();
  queue_->run_ready();
  ASSERT_EQ(chooser_->choices.size(), 1u);
  EXPECT_EQ(chooser_->choices[0].title, "Connect a repository to Vorn");
  EXPECT_EQ(chooser_->choices[0].confirm, "Choose repository");
  EXPECT_EQ(chooser_->choices[0].start_folder, std::nullopt);
  ASSERT_TRUE(model_->draft().has_value());
  const RepositoryDraft draft = *model_->draft();
  EXPECT_EQ(draft.grant_id, std::nullopt);
  EXPECT_EQ(draft.root, (t_ / "fresh").string());
  // The tools among the capabilities, t8 and t10, start allowed, and the other two start disabled.
  EXPECT_EQ(draft.modes, (std::map<std::string, std::string>{{"t8", "allow_in_repository"},
                                                            {"t9", "disabled"},
                                                            {"t10", "allow_in_repository"},
                                                            {"t11", "disabled"}}));
  EXPECT_EQ(draft.test_plans, std::vector<std::string>{"unit"});
  // Choosing a folder only opens the draft; the runner hears of it when the draft is saved.
  EXPECT_TRUE(payloads("grant_repository").empty());

  run([&](auto d) { model_->save(draft, d); });
  ASSERT_EQ(payloads("grant_repository").size(), 1u);
  // There is no grant id, as the runner has yet to make the grant. The modes come out as t10, t11,
  // t8, t9 because the map orders its keys as text.
  EXPECT_EQ(json::write(payloads("grant_repository")[0]),
            R"({"root":")" + (t_ / "fresh").string() +
                R"(","modes":{"t10":"allow_in_repository","t11":"disabled","t8":"allow_in_repository","t9":"disabled"},"allowed_test_plans":["unit"]})");
  EXPECT_EQ(auth_->reasons.back(), "Connect this repository with the permissions you selected.");
  EXPECT_EQ(model_->draft(), std::nullopt);
}

TEST_F(RepositoryFlowTest, AKnownFolderThroughALinkIsEditedAndSavedWithModesAlone) {
  // The link is not a root in the state, but the folder it leads to is, so the model opens the
  // existing grant and not a second one for the same place.
  chooser_->answer = (t_ / "active-link").string();
  model_->choose_repository();
  queue_->run_ready();
  ASSERT_TRUE(model_->draft().has_value());
  RepositoryDraft draft = *model_->draft();
  EXPECT_EQ(draft.grant_id, "g-active");
  draft.modes["t9"] = "ask_each_time";
  run([&](auto d) { model_->save(draft, d); });
  ASSERT_EQ(payloads("set_modes").size(), 1u);
  // Only the grant id and the modes go out. t10 is absent although it is a capability: an edit
  // starts from the grant's own modes, t8 and t9, and is not preset like a new folder.
  EXPECT_EQ(json::write(payloads("set_modes")[0]),
            R"({"grant_id":"g-active","modes":{"t8":"allow_in_repository","t9":"ask_each_time"}})");
  EXPECT_EQ(auth_->reasons.back(), "Save the selected Vorn permissions for this repository.");
  EXPECT_EQ(notice(), kRequestAccepted);
}

TEST_F(RepositoryFlowTest, ARevokedOrExpiredFolderIsReauthorizedWithItsNotice) {
  for (const auto& [folder, grant, plans, shown] :
       {std::tuple{"revoked", "g-revoked", R"(["lint"])", kReauthorizedDisabled},
        std::tuple{"expired", "g-expired", "[]", kReauthorizedUnchanged}}) {
    // The slash at the end makes the text differ from the stored root. The folder is still
    // recognised, and the path is sent as it was chosen, slash included.
    chooser_->answer = (t_ / folder).string() + "/";
    model_->choose_repository();
    // `choose_repository` has no `done`. Being idle is also true before the flow starts, so the
    // wait asks for the request as well.
    ASSERT_TRUE(queue_->run_until([&] { return payloads("grant_repository").size() > 0 && !model_->busy(); }));
    const json::Value sent = payloads("grant_repository").back();
    // All four tools are sent as disabled, whatever the old grant allowed, while its test plans
    // are carried over: "lint" for the revoked one and an empty list for the expired one.
    EXPECT_EQ(json::write(sent), R"({"allowed_test_plans":)" + std::string(plans) + R"(,"grant_id":")" +
                                     grant + R"(","modes":{"t10":"disabled","t11":"disabled","t8":"disabled","t9":"disabled"},"root":")" +
                                     (t_ / folder).string() + R"(/"})");
    EXPECT_EQ(auth_->reasons.back(), "Reauthorize Vorn for this repository folder.");
    EXPECT_EQ(notice(), shown);
    // The next folder's call is the only one in the log.
    std::remove((server_->socket().string() + ".log").c_str());
  }
}

TEST_F(RepositoryFlowTest, NestedFoldersAndOtherRepositoriesAreRefusedForReauthorization) {
  fs::create_directories(t_ / "revoked/inner");
  // A folder inside a revoked repository is neither that repository nor a new one, so it opens no
  // draft and is refused with an alert.
  chooser_->answer = (t_ / "revoked/inner").string();
  model_->choose_repository();
  queue_->run_ready();
  EXPECT_EQ(error(), kNotTheRepository);
  EXPECT_EQ(model_->draft(), std::nullopt);

  model_->set_error_message(std::nullopt);
  // An existing repository, but not the one being reauthorized: the folder must be the record's
  // own.
  chooser_->answer = (t_ / "expired").string();
  model_->reauthorize(record("g-revoked"));
  queue_->run_ready();
  ASSERT_EQ(chooser_->choices.back().title, "Reauthorize this repository");
  // The panel opens at the record's root, so the right folder is the nearest choice.
  EXPECT_EQ(chooser_->choices.back().start_folder, (t_ / "revoked").string());
  EXPECT_EQ(error(), kNotTheRepository);
  EXPECT_TRUE(payloads("grant_repository").empty());

  // The same call with the right folder goes through, so the refusals above came from the folder
  // and not from the record.
  chooser_->answer = (t_ / "revoked").string();
  model_->reauthorize(record("g-revoked"));
  ASSERT_TRUE(queue_->run_until([&] { return payloads("grant_repository").size() == 1 && !model_->busy(); }));
  EXPECT_EQ(notice(), kReauthorizedDisabled);

  // A cancelled panel does nothing.
  chooser_->answer.reset();
  model_->set_error_message(std::nullopt);
  model_->reauthorize(record("g-revoked"));
  queue_->run_ready();
  EXPECT_EQ(error(), "<none>");
}

// The runner grants a repository only through a linked device. Without one (no paired device
// and no tool a link grants) connecting and reauthorizing say so at once: no folder chooser, no
// password, nothing sent, still connected. A paired device or a granted tool lets the flows on,
// and the runner's answer decides.
TEST_F(ControlsModelTest, WithoutALinkedDeviceConnectAndReauthorizeSayLinkFirstBeforeAnything) {
  // The folder "/nowhere" is never looked at, because the chooser either stays closed or is
  // cancelled. The grant is revoked, so that reauthorizing it makes sense.
  const std::string revoked = R"({"grant_id": "g1", "root": "/nowhere", "state": "revoked", )"
                              R"("epoch": 2, "modes": {}})";
  const std::string device = R"({"pair_id": "p1", "device_id": "phone", "generation": 1})";
  // Either sign of a link is enough. The third row has a device and no tool, the fourth a tool and
  // no device, and both reach the chooser; the first two have neither and are refused.
  for (const auto& [name, links, refused] :
       {std::tuple{"nothing reported", std::string(R"("capabilities": [])"), true},
        std::tuple{"no paired device", std::string(R"("capabilities": [], "paired_devices": [])"), true},
        std::tuple{"a paired device granting no tool",
                   R"("capabilities": [], "paired_devices": [)" + device + "]", false},
        std::tuple{"a granted tool", std::string(R"("capabilities": ["t8"], "paired_devices": [])"), false}}) {
    SCOPED_TRACE(name);
    serve(R"("state": [{"result": {"repositories": [)" + revoked + R"(], "actions": [], )" + links +
          R"(}}], "*": [{"result": {}}])");
    connect();
    // The chooser is shared by all the rows, so its record is emptied before each.
    chooser_->choices.clear();
    chooser_->answer.reset();  // a chooser that opens is cancelled
    for (int flow = 0; flow < 2; ++flow) {
      model_->set_error_message(std::nullopt);
      if (flow == 0) {
        model_->choose_repository();
      } else {
        model_->reauthorize(model_->state().repositories.at(0));
      }
      queue_->run_ready();
      EXPECT_EQ(error(), refused ? std::string(kLinkFirst) : "<none>") << flow;
      // The record is not emptied between the two flows, so an allowed row has one choice after
      // connecting and two after reauthorizing.
      EXPECT_EQ(chooser_->choices.size(), refused ? 0u : static_cast<size_t>(flow + 1)) << flow;
    }
    EXPECT_TRUE(model_->connected());
    EXPECT_FALSE(model_->busy());
    EXPECT_EQ(model_->draft(), std::nullopt);
    // Never cleared in this test, so it covers the rows before as well: no flow got as far as a
    // password.
    EXPECT_TRUE(auth_->reasons.empty());
    EXPECT_TRUE(payloads("grant_repository").empty());
  }
}

TEST_F(RepositoryFlowTest, SavingWhileBusySendsNothingAndStillClosesTheDraft) {
  model_->edit(record("g-active"));
  ASSERT_TRUE(model_->draft().has_value());
  auth_->hold = true;
  // Held at its prompt, this unrelated revoke makes the model busy while the draft is open.
  model_->revoke(record("g-expired"));
  bool ended = false;
  model_->save(*model_->draft(), [&] { ended = true; });
  // The save was refused within the call, yet it reported its end and closed the draft; the edited
  // modes are not kept for a later try.
  EXPECT_TRUE(ended);
  EXPECT_EQ(model_->draft(), std::nullopt);
  auth_->held({});
  ASSERT_TRUE(queue_->run_until([&] { return !model_->busy(); }));
  // Checked after the revoke has finished, so a save that had merely been put off would show up
  // here.
  EXPECT_TRUE(payloads("set_modes").empty());
  EXPECT_EQ(payloads("revoke_repository").size(), 1u);
}

}  // namespace
}  // namespace controls_model_tests
}  // namespace kibo::controls
