// A headless Vorn Controls over the core, for tests that drive a runner as its owner app:
// `controls_driver <socket> <runner program>` reads one command per line and answers each with
// one JSON line of the model's state once the operation has ended. Owner authentication is
// the real PAM check; the password the owner would type comes from a `password` command.
//
// Commands: password <text to the line's end> | password --cancel | refresh | approve|decline|cancel <action id>
// (an approval of an action listed without its file texts first reads it whole, as opening its
// page does)
// | revoke <grant id> | unlink <pair id> | connect <folder> | modes <grant id> <tool>=<mode>...
// | reauthorize <grant id> <folder> | link-qr | google-connect | google-reopen
// | google-disconnect | poll (the sign-in poll's next check) | open <url>
// | review <action id> (reads the action whole, as opening its page does)
// | state-reply (the runner's `state` answer itself: its size in bytes, how many actions it
// lists and its counts of those left out);
// every command but `password` answers.
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>

#include "controls/core/controls_model.h"
#include "controls/core/pam_authenticator.h"
#include "platform/peer_process.h"
#include "tests/support/processes.h"

namespace {

using namespace kibo;
using namespace kibo::controls;

class TypedPassword : public PasswordPrompt {
 public:
  std::optional<SecretText> ask(const std::string&) override {
    std::lock_guard lock(mutex_);
    if (!password_) return std::nullopt;
    return SecretText(std::string(password_->reveal()));
  }
  void set(std::optional<std::string> password) {
    std::lock_guard lock(mutex_);
    if (password) {
      password_.emplace(std::move(*password));
    } else {
      password_.reset();
    }
  }

 private:
  std::mutex mutex_;
  std::optional<SecretText> password_;
};

class RecordingOpener : public UrlOpener {
 public:
  bool open(const std::string& url) override {
    opened.push_back(url);
    return true;
  }
  std::vector<std::string> opened;
};

class AnsweringChooser : public FolderChooser {
 public:
  void choose(const FolderChoice&, std::function<void(std::optional<std::string>)> done) override {
    done(answer);
  }
  std::optional<std::string> answer;
};

class ZbarImage : public DecodedImage {
 public:
  explicit ZbarImage(std::string text) : text(std::move(text)) {}
  std::string text;
};
class ZbarDecoder : public ImageDecoder {
 public:
  std::shared_ptr<const DecodedImage> decode(const std::string& bytes) override {
    char path[] = "/tmp/kibo-controls-driver-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return nullptr;
    (void)!write(fd, bytes.data(), bytes.size());
    close(fd);
    std::string text = test::read_qr_code(path);
    unlink(path);
    if (text.empty()) return nullptr;
    return std::make_shared<ZbarImage>(text);
  }
};

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

}  // namespace

int main(int argc, char** argv) {
  // Installed set-group-ID as Vorn Controls is, it keeps its group for its credentials only.
  if (!kibo::platform::keep_program_group_for_credentials()) return 1;
  if (argc != 3) {
    std::fprintf(stderr, "usage: controls_driver <socket> <runner program>\n");
    return 2;
  }
  auto queue = std::make_shared<ManualQueue>();
  auto password = std::make_shared<TypedPassword>();
  auto opener = std::make_shared<RecordingOpener>();
  auto chooser = std::make_shared<AnsweringChooser>();
  ControlsServices services;
  services.queue = queue;
  auto ipc = std::make_shared<OwnerIPC>(argv[1], argv[2]);
  services.ipc = ipc;
  services.authenticator = std::make_shared<PamAuthenticator>(password);
  services.url_opener = opener;
  services.folder_chooser = chooser;
  services.image_decoder = std::make_shared<ZbarDecoder>();
  auto model = ControlsModel::create(std::move(services));

  auto action = [&](const std::string& id) {
    for (const auto& a : model->state().actions) {
      if (a.action_id == id) return a;
    }
    ActionRecord unknown;
    unknown.action_id = id;
    return unknown;
  };
  auto repository = [&](const std::string& id) {
    for (const auto& r : model->state().repositories) {
      if (r.grant_id == id) return r;
    }
    RepositoryRecord unknown;
    unknown.grant_id = id;
    return unknown;
  };
  // Runs one operation and waits until it and everything it started have ended.
  auto run = [&](const std::function<void(ControlsModel::Done)>& operation) {
    bool ended = false;
    operation([&] { ended = true; });
    queue->run_until([&] { return ended && !model->busy(); });
  };

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command, argument;
    words >> command >> argument;
    if (command == "password") {
      // The rest of the line, spaces included, is what the owner typed.
      const std::string typed = line.size() > 9 ? line.substr(9) : std::string();
      password->set(typed == "--cancel" ? std::nullopt : std::optional<std::string>(typed));
      continue;  // nothing happened that the window would show
    } else if (command == "refresh") {
      run([&](auto done) { model->refresh(done); });
    } else if (command == "review") {
      run([&](auto done) { model->review_action(action(argument), done); });
    } else if (command == "state-reply") {
      auto reply = ipc->call("state", json::Object());
      json::Object out{{"command", command}};
      if (reply) {
        out.push_back("bytes", static_cast<uint64_t>(json::write(*reply).size()));
        const json::Value* listed = reply->find("actions");
        out.push_back("actions", listed != nullptr && listed->is_array()
                                     ? json::Value(static_cast<uint64_t>(listed->as_array().size()))
                                     : json::Value());
        for (const char* count : {"actions_left_out", "pending_left_out", "pending_next"}) {
          const json::Value* member = reply->find(count);
          out.push_back(count, member != nullptr ? *member : json::Value());
        }
      } else {
        out.push_back("error", reply.error().message);
      }
      std::printf("%s\n", json::write(json::Value(std::move(out))).c_str());
      std::fflush(stdout);
      continue;
    } else if (command == "approve" || command == "decline") {
      const ActionRecord listed = action(argument);
      const bool read = model->review() && model->review()->action_id == argument;
      if (command == "approve" && texts_left_out(listed) && !read) {
        run([&](auto done) { model->review_action(listed, done); });
      }
      run([&](auto done) { model->decide(listed, command == "approve", done); });
    } else if (command == "cancel") {
      run([&](auto done) { model->cancel(action(argument), done); });
    } else if (command == "revoke") {
      run([&](auto done) { model->revoke(repository(argument), done); });
    } else if (command == "unlink") {
      run([&](auto done) { model->unlink_device(argument, done); });
    } else if (command == "connect") {
      chooser->answer = argument;
      model->choose_repository();
      queue->run_ready();
      if (model->draft()) run([&](auto done) { model->save(*model->draft(), done); });
      queue->run_until([&] { return !model->busy(); });
    } else if (command == "modes") {
      model->edit(repository(argument));
      if (model->draft()) {
        RepositoryDraft draft = *model->draft();
        std::string pair;
        while (words >> pair) {
          const size_t eq = pair.find('=');
          if (eq != std::string::npos) draft.modes[pair.substr(0, eq)] = pair.substr(eq + 1);
        }
        run([&](auto done) { model->save(draft, done); });
      }
    } else if (command == "reauthorize") {
      std::string folder;
      words >> folder;
      chooser->answer = folder;
      model->reauthorize(repository(argument));
      queue->run_ready();
      queue->run_until([&] { return !model->busy(); });
    } else if (command == "link-qr") {
      run([&](auto done) { model->show_link_qr(done); });
    } else if (command == "google-connect") {
      run([&](auto done) { model->connect_google_drive(done); });
    } else if (command == "google-reopen") {
      model->reopen_google_drive_auth();
    } else if (command == "google-disconnect") {
      run([&](auto done) { model->disconnect_google_drive(done); });
    } else if (command == "poll") {
      queue->advance(kAuthPollInterval);
      queue->run_until([&] { return !model->busy(); });
    } else if (command == "open") {
      model->open(argument);
      queue->run_until([&] { return !model->busy(); });
    } else {
      std::fprintf(stderr, "unknown command: %s\n", command.c_str());
      continue;
    }
    json::Object out;
    out.push_back("command", command);
    out.push_back("connected", model->connected());
    out.push_back("error", optional_text(model->error_message()));
    out.push_back("notice", optional_text(model->notice()));
    json::Array repositories;
    for (const auto& r : model->state().repositories) {
      json::Object modes;
      for (const auto& [tool, mode] : r.modes) modes.push_back(tool, mode);
      repositories.push_back(json::Object{{"grant_id", r.grant_id},
                                          {"state", r.state},
                                          {"root", r.root},
                                          {"modes", std::move(modes)}});
    }
    out.push_back("repositories", std::move(repositories));
    json::Array actions;
    for (const auto& a : model->state().actions) {
      actions.push_back(json::Object{{"action_id", a.action_id},
                                     {"tool", a.tool},
                                     {"state", a.state},
                                     {"repository_root", a.repository_root},
                                     {"receipt", a.receipt.value_or(json::Value())},
                                     {"texts_left_out", texts_left_out(a)},
                                     {"action_hash", optional_text(a.action_hash)}});
    }
    out.push_back("actions", std::move(actions));
    out.push_back("older_actions", optional_text(older_actions_text(model->state())));
    // The window's count of actions that wait for the owner or run.
    out.push_back("in_flight", in_flight_count(model->state()));
    // The action read whole for a decision: its hash and arguments as the owner saw them.
    if (const auto& whole = model->review()) {
      out.push_back("review", json::Object{{"action_id", whole->action_id},
                                           {"action_hash", optional_text(whole->action_hash)},
                                           {"normalized_arguments",
                                            whole->normalized_arguments.value_or(json::Value())}});
    } else {
      out.push_back("review", json::Value());
    }
    json::Array devices;
    for (const auto& d : model->state().paired_devices.value_or(std::vector<PairedDevice>{})) {
      devices.push_back(json::Object{{"pair_id", d.pair_id}, {"device_id", d.device_id}});
    }
    out.push_back("devices", std::move(devices));
    const auto* image = model->link_preview()
                            ? dynamic_cast<const ZbarImage*>(model->link_preview()->image.get())
                            : nullptr;
    out.push_back("qr", image ? json::Value(image->text) : json::Value());
    json::Array opened;
    for (const auto& url : opener->opened) opened.push_back(url);
    out.push_back("opened", std::move(opened));
    out.push_back("poll", model->auth_poll_running());
    std::printf("%s\n", json::write(json::Value(std::move(out))).c_str());
    std::fflush(stdout);
    // What the window would do: the alert is read and dismissed.
    model->set_error_message(std::nullopt);
  }
  return 0;
}
