/*
 * Runs the built runner and a headless owner app as child processes over one temporary home, so
 * that tests meet their real socket, password and peer checks. Construction lays out the folders,
 * installed programs and PAM files, starts the runner, waits for its socket and then starts the
 * driver; destruction ends the driver first. Commands go out as lines through the pipes of a
 * LineChild and come back as one JSON line each, except for passwords. Phone linking works through
 * record files in the container instead, and the MCP session is another LineChild with the same
 * environment. Failures are recorded in gtest and mostly show up as null or empty results.
 */
#include "tests/controls/runner_controls_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "link/icloud_record_store.h"
#include "link/records.h"
#include "runner/cli/config.h"
#include "tests/runner/link_service_support.h"
#include "tests/support/test_context.h"
#include "tests/support/processes.h"

namespace kibo::controls::testing {

namespace fs = std::filesystem;

namespace {

// Variables of the test's own environment that would change what the programs do.
const std::vector<std::string> kScrubbed = {
    "KIBO_MCP_LOG",      "KIBO_MCP_LOG_JSON",  "KIBO_MCP_LOG_DIR",   "KIBO_MCP_CONFIG_DIR",
    "KIBO_MCP_TOOL_DIR", "OPENAI_API_KEY",     "ANTHROPIC_API_KEY",  "OPENROUTER_API_KEY",
    "KIBO_GITHUB_TOKEN", "KIBO_GMAIL_TOKEN",   "KIBO_GMAIL_REFRESH_TOKEN", "KIBO_IMAP_HOST",
    "NO_COLOR",          "KIBO_MCP_SECRET_STORE_DIR", "LD_PRELOAD", "PAM_WRAPPER",
    "NSS_WRAPPER_PASSWD", "NSS_WRAPPER_GROUP",
};

// Whether a server accepts connections on the socket.
bool socket_answers(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The path needs room for its terminating null: with the 108 bytes Linux has here, 107
  // characters fit and 108 are refused.
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Connecting tells more than the file's existence, since a socket file left behind by an ended
  // server refuses connections.
  const bool live = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return live;
}

// A missing file reads as empty text, so waiting loops can call this before the file has been
// written.
std::string read_or_empty(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

using kibo::test::wait_until;

}  // namespace

fs::path icloud_devices(const fs::path& home) {
  return runner::testing::icloud_documents(home) / "VornDevices";
}

void make_icloud_container(const fs::path& home) {
  fs::create_directories(icloud_devices(home));
  fs::create_directories(runner::testing::icloud_documents(home) / "VornMissions");
}

RunnerControls::RunnerControls(RunnerControlsOptions options) : options_(std::move(options)) {
  // A child that has ended fails the test through its missing answer, not by SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  fs::create_directories(config_dir());
  // Replacing the permissions leaves 0700 whatever the umask was, so group and others have no
  // access.
  fs::permissions(config_dir(), fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(watch_dir());
  fs::create_directories(home() / "logs");
  // The installed programs: the runner a link to the built one, so that the driver's check of
  // the runner (which compares the running file's identity) accepts it; the driver installed
  // as Vorn Controls is, set-group-ID to the group the runner takes as Controls' identity.
  fs::create_symlink(KIBO_MCP_BINARY, installed_program());
  std::string refusal;
  EXPECT_TRUE(install_
                  .install_as_controls(
                      options_.driver_installed ? KIBO_CONTROLS_DRIVER : KIBO_MCP_BINARY, &refusal)
                  .has_value())
      << refusal;

  // The "vorn-controls" PAM service: pam_matrix with a password file of its own.
  const passwd* me = ::getpwuid(::getuid());
  // An unknown user gives an empty name, which is reported, and the set-up goes on.
  const std::string user = me != nullptr ? me->pw_name : "";
  EXPECT_FALSE(user.empty()) << "this process's user has no name";
  fs::create_directories(home() / "pam" / "pam.d");
  // Each line is user, password and service, for example "ann:right horse battery:vorn-controls".
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // program reads it.
  std::ofstream(home() / "pam" / "passdb") << user << ":" << kOwnerPassword << ":vorn-controls\n";
  // This is the library folder of x86-64 Debian-style systems; the module has to be installed
  // there for the password check to work.
  const std::string module = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so passdb=" +
                             (home() / "pam" / "passdb").string();
  std::ofstream(home() / "pam" / "pam.d" / "vorn-controls") << "auth required " << module << "\n"
                                                             << "account required " << module << "\n";

  // The home already holds the config, watch, log and PAM folders here. Running before the runner
  // starts means that its first start sees whatever the callback writes.
  if (options_.prepare_home) options_.prepare_home(home());
  // Returning early leaves ready_ false and driver_ empty, so a test has to check ready() before
  // going on.
  if (!start_runner()) return;
  start_driver();
  ready_ = driver_ && driver_->running();
}

RunnerControls::~RunnerControls() {
  // The driver ends while its runner is still there, and both are gone before the members holding
  // the home and the install folder are destroyed.
  driver_.reset();
  stop_runner();
}

void RunnerControls::stop_runner() { kibo::test::stop_started_child(runner_); }

// The driver is left running, so the same window has to find the new runner with its next command.
bool RunnerControls::restart_runner() {
  stop_runner();
  return start_runner();
}

Environment RunnerControls::program_environment() const {
  Environment env = {{"HOME", home().string()},
                     {"KIBO_MCP_CONFIG_DIR", config_dir().string()},
                     {"KIBO_MCP_LOG_DIR", (home() / "logs").string()},
                     {"NO_COLOR", "1"},
                     {std::string(runner::kInstalledProgramVariable), installed_program().string()}};
  // An option replaces a default of the same name in place, otherwise it is appended. A name
  // therefore stands once in the result, and of two options with one name the later wins.
  for (const auto& [name, value] : options_.environment) {
    bool replaced = false;
    for (auto& kv : env) {
      if (kv.first == name) {
        kv.second = value;
        replaced = true;
      }
    }
    if (!replaced) env.emplace_back(name, value);
  }
  return env;
}

process::Command RunnerControls::program_command(std::vector<std::string> arguments) const {
  process::Command c;
  c.program = KIBO_MCP_BINARY;
  c.args = std::move(arguments);
  // KIBO_MCP_CONFIG_DIR, KIBO_MCP_LOG_DIR and NO_COLOR are in both the removed and the set
  // variables, so this relies on setting taking precedence over removal.
  c.env_remove = kScrubbed;
  c.env_set = program_environment();
  c.timeout = std::chrono::seconds(120);
  return c;
}

bool RunnerControls::start_runner() {
  std::vector<std::string> arguments = {"watch", "--dir", watch_dir().string()};
  arguments.insert(arguments.end(), options_.watch_arguments.begin(), options_.watch_arguments.end());
  // With `sh -c`, the argument after the script becomes $0 and the rest "$@", so the script runs
  // the built program with the watch arguments. Its `exec` replaces the shell, so the started
  // process is the runner itself when it is signalled or checked for its end. The program path
  // must be inserted before c.program is overwritten.
  process::Command c = program_command(std::move(arguments));
  // Its standard error goes to a file of the home (kept across restarts), read by `runner_log`.
  c.args.insert(c.args.begin(), {"-c", "exec \"$0\" \"$@\" 2>>\"$KIBO_TEST_STDERR\"", c.program});
  c.program = "/bin/sh";
  c.env_set.emplace_back("KIBO_TEST_STDERR", (home() / "runner.err").string());
  c.stdout_mode = process::Output::Null;
  c.stderr_mode = process::Output::Null;
  // The runner lasts as long as the test needs it, so the 120 second limit of ordinary commands is
  // lifted.
  c.timeout.reset();
  auto started = test::process_runner().start(c);
  if (!started) {
    ADD_FAILURE() << "the runner did not start: " << started.error().message;
    return false;
  }
  runner_.emplace(std::move(*started));
  // The runner is up once its owner socket accepts.
  for (int i = 0; i < 1200; ++i) {
    // 1200 tries with 50 ms between them give the runner about a minute.
    if (socket_answers(socket_path())) return true;
    // An ended runner stops the wait at once; a failed check counts as still running.
    auto ended = runner_->has_exited();
    if (ended && *ended) break;
    ::usleep(50'000);
  }
  ADD_FAILURE() << "the runner did not open its owner socket:\n" << runner_log();
  return false;
}

std::unique_ptr<LineChild> RunnerControls::start_another_driver() const {
  Environment env = program_environment();
  env.emplace_back("PAM_WRAPPER", "1");
  env.emplace_back("PAM_WRAPPER_SERVICE_DIR", (home() / "pam" / "pam.d").string());
  // Both databases name just "someone" with id 4242, so a lookup of this process's user finds no
  // entry.
  if (options_.driver_without_user) {
    std::ofstream(home() / "pam" / "passwd") << "someone:x:4242:4242::/nonexistent:/bin/false\n";
    std::ofstream(home() / "pam" / "group") << "someone:x:4242:\n";
    env.emplace_back("NSS_WRAPPER_PASSWD", (home() / "pam" / "passwd").string());
    env.emplace_back("NSS_WRAPPER_GROUP", (home() / "pam" / "group").string());
  }
  // The driver has the wrappers linked in: the runner takes no owner app that preloads.
  auto driver = std::make_unique<LineChild>(
      std::vector<std::string>{
          options_.driver_installed ? controls_program().string() : std::string(KIBO_CONTROLS_DRIVER),
          socket_path().string(), options_.driver_expects_runner.value_or(installed_program()).string()},
      env, home() / "driver.err");
  // This notices a failed pipe or fork. A program that could not be executed shows up later, as a
  // missing answer.
  if (!driver->running()) ADD_FAILURE() << "a driver did not start";
  return driver;
}

void RunnerControls::start_driver() { driver_ = start_another_driver(); }

// Success means that the line went into the pipe, not that the driver has acted on it.
bool RunnerControls::send(LineChild& driver, const std::string& command_line) {
  if (!driver.write_line(command_line)) {
    ADD_FAILURE() << "the driver took no command: " << command_line;
    return false;
  }
  return true;
}

// Answers carry no mark of their command and are read in order, so each answered command needs its
// answer read before the next one's can be.
json::Value RunnerControls::answer(LineChild& driver) {
  auto line = driver.read_line();
  if (!line) {
    ADD_FAILURE() << "the driver did not answer";
    return {};
  }
  auto parsed = json::parse(*line);
  if (!parsed) {
    ADD_FAILURE() << "the driver answered with: " << *line;
    return {};
  }
  return std::move(*parsed);
}

// On a failed pipe or fork the members keep their -1, and running() is false.
LineChild::LineChild(const std::vector<std::string>& argv_text, const Environment& env,
                     const fs::path& stderr_file, const std::optional<fs::path>& working_dir) {
  int in[2], out[2];
  // Close-on-exec keeps these ends out of other children; one holding a copy of the input's write
  // end would keep this child from seeing its end. The copies made by dup2 lack the flag and
  // survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  // Everything the child needs is prepared before fork: it only execs.
  std::vector<std::string> env_text;
  // Names that `env` sets are dropped from the inherited list as well, because a duplicate entry
  // could hide the new value.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool dropped = false;
    for (const auto& s : kScrubbed) dropped = dropped || s == name;
    for (const auto& kv : env) dropped = dropped || kv.first == name;
    if (!dropped) env_text.push_back(entry);
  }
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  // The pointers lead into env_text, which must not change or go away before the exec; the same
  // holds for argv and args.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv_text;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string err_path = stderr_file.string();
  const std::string dir = working_dir ? working_dir->string() : std::string();

  // The child has just the forking thread, so a lock another thread held, such as the allocator's,
  // would stay locked in it. That is why no strings are built past this point.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    // Appending lets several drivers share one file without overwriting each other. If the open
    // fails, the child keeps the test's own standard error.
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    // Changing folder after the open keeps a relative error path tied to the test's folder.
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) _exit(126);
    ::execvpe(argv[0], argv.data(), envp.data());
    // Reached when the exec failed. Unlike exit, _exit does not flush the copied stream buffers or
    // run the test's exit handlers.
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid_ < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return;
  }
  // The parent has closed the child's ends by now; with out[1] still open here, read_line would
  // not see the end of the output.
  in_ = in[1];
  out_ = out[0];
}

LineChild::~LineChild() {
  // The end of input asks the child to finish. It gets 200 waits of 50 ms, about ten seconds,
  // before SIGKILL, and the blocking wait after that reaps it.
  close_input();
  if (pid_ > 0) {
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
      ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) ::usleep(50'000);
    }
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  // The output stays open during the wait, so a child still writing does not meet a broken pipe.
  if (out_ >= 0) ::close(out_);
}

void LineChild::close_input() {
  if (in_ >= 0) ::close(in_);
  // The reset makes a second call, such as the destructor's, do nothing and lets write_line
  // refuse.
  in_ = -1;
}

bool LineChild::write_line(const std::string& line) {
  if (in_ < 0) return false;
  const std::string bytes = line + "\n";
  size_t sent = 0;
  // A pipe may take part of the bytes, so the rest is sent in further rounds.
  while (sent < bytes.size()) {
    const ssize_t n = ::write(in_, bytes.data() + sent, bytes.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    // A child that has gone is seen here as an error because RunnerControls ignores SIGPIPE;
    // otherwise the signal would end the test process.
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> LineChild::read_line() {
  while (out_ >= 0) {
    // Buffered text is used before reading more. After a chunk "a\nb\nc", two calls return "a" and
    // "b" without a read, and "c" waits for its line feed.
    const size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    pollfd readable{out_, POLLIN, 0};
    // The three minutes start anew with each chunk, so they limit silence and not the time for a
    // whole line.
    const int ready = ::poll(&readable, 1, 180'000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
  // At the end of output a last line without its line feed is still handed out, once.
  if (buffer_.empty()) return std::nullopt;
  return std::exchange(buffer_, std::string());
}

json::Value RunnerControls::controls(const std::string& command_line) {
  if (!driver_ || !send(*driver_, command_line)) return {};
  // Reading here would wait out the full silence limit. The null result is no failure in this
  // case.
  if (command_line.starts_with("password")) return {};  // the driver does not answer these
  json::Value state = answer(*driver_);
  if (state.is_null()) ADD_FAILURE() << "after " << command_line << "\n" << driver_log();
  return state;
}

void RunnerControls::type_password(const std::optional<std::string>& password) {
  // The password goes out as typed, spaces included. The text "--cancel" as a password gives the
  // same line as none.
  controls(password ? "password " + *password : "password --cancel");
}

std::optional<PhoneLink> RunnerControls::link_phone(const std::vector<std::string>& capabilities) {
  namespace rt = runner::testing;
  const fs::path devices = icloud_devices(home());
  std::string mac_card;
  const bool published = wait_until([&] {
    // The runner creates this folder in its own time, and iterating over a missing folder would
    // throw.
    if (!fs::is_directory(devices / "devices")) return false;
    for (const auto& e : fs::directory_iterator(devices / "devices")) {
      const std::string text = read_or_empty(e.path());
      // The search relies on the card being written without spaces around the colon.
      if (text.find("\"kind\":\"mac\"") != std::string::npos) mac_card = text;
    }
    return !mac_card.empty();
  });
  if (!published) {
    ADD_FAILURE() << "the runner published no card of this Mac\n" << runner_log();
    return std::nullopt;
  }
  auto card = link::read_device_card(mac_card);
  if (!card) {
    ADD_FAILURE() << card.error();
    return std::nullopt;
  }
  test::TestContext writer("kibo-controls-e2e-phone");
  link::IcloudRecordStore store(devices, writer.context());
  const rt::SimulatedPhone phone = rt::make_phone(1);
  json::Array granted;
  for (const auto& c : capabilities) granted.push_back(json::Value(c));
  // The phone's card goes in before the link, so it is already there when the runner finds the
  // link.
  rt::put_record(store, link::RecordKind::Devices, phone.device_id, phone.card_json);
  const rt::SimulatedLink pair =
      rt::make_sealed_link(phone, card->device_id, card->kem_pub, 1, std::string(64, '5'), granted);
  rt::put_record(store, link::RecordKind::Links, pair.pair_id, pair.json);
  // HasFailure covers the whole test so far, so an earlier unrelated failure also ends the linking
  // here, without a message of its own.
  if (::testing::Test::HasFailure() || pair.pair_id.empty()) return std::nullopt;

  const fs::path ack = devices / "acks" / (pair.pair_id + ".json");
  if (!wait_until([&] { return fs::exists(ack); })) {
    ADD_FAILURE() << "the runner wrote no LinkAck\n" << runner_log();
    return std::nullopt;
  }
  PhoneLink linked{phone.device_id, pair.pair_id, pair.sign_key_hex, card->device_id,
                   link::b64url_encode(card->sign_pub)};
  json::Object verify{{"op", json::Value("verify")},
                      {"record", json::Value("link_ack")},
                      {"json", json::Value(read_or_empty(ack))},
                      {"sign_pub", json::Value(linked.mac_sign_pub)}};
  const json::Value verdict = link::testing::run_phone_one(json::Value(std::move(verify)));
  const json::Value* ok = verdict.find("ok");
  // A missing or non-boolean "ok" counts as a refusal.
  if (ok == nullptr || !ok->is_bool() || !ok->as_bool()) {
    ADD_FAILURE() << "the phone does not accept the LinkAck: " << json::write(verdict);
    return std::nullopt;
  }
  // The log is kept across restarts, so a link accepted earlier over this home would already
  // satisfy this wait.
  if (!wait_until([&] { return runner_log().find("link accepted") != std::string::npos; })) {
    ADD_FAILURE() << "the runner did not accept the link\n" << runner_log();
    return std::nullopt;
  }
  return linked;
}

std::string RunnerControls::runner_log() const { return read_or_empty(home() / "runner.err"); }
std::string RunnerControls::driver_log() const { return read_or_empty(home() / "driver.err"); }

// The client gets the fixture's environment, which points it at the same home and configuration as
// the runner.
McpSession::McpSession(const RunnerControls& runner)
    : client_({"node", std::string(KIBO_SOURCE_DIR) + "/tests/peers/mcp_session.mjs", KIBO_MCP_BINARY,
               R"(["serve"])"},
              runner.program_environment(), runner.home() / "mcp-session.err",
              fs::path(KIBO_SOURCE_DIR) / "tests" / "peers") {
  auto first = client_.read_line();
  // The comparison is exact, so the same JSON with other spacing counts as not connected.
  ready_ = first && *first == R"({"ready":true})";
  if (!ready_) ADD_FAILURE() << "the MCP client did not connect: " << first.value_or("(nothing)");
}

json::Value McpSession::call(const std::string& name, const json::Value& arguments) {
  json::Object request{{"name", json::Value(name)}, {"arguments", arguments}};
  if (!client_.write_line(json::write(json::Value(std::move(request))))) {
    ADD_FAILURE() << "the MCP client took no call";
    return {};
  }
  const auto line = client_.read_line();
  if (!line) {
    ADD_FAILURE() << "the MCP client did not answer " << name;
    return {};
  }
  auto parsed = json::parse(*line);
  // A reply without "result" is how a client error shows up, and it is reported with its full
  // text.
  if (!parsed || parsed->find("result") == nullptr) {
    ADD_FAILURE() << "the MCP client answered " << name << " with " << *line;
    return {};
  }
  return *parsed->find("result");
}

json::Value McpSession::reply_of(const json::Value& result) {
  const json::Value* content = result.find("content");
  if (content == nullptr || !content->is_array() || content->as_array().empty()) return {};
  const json::Value* text = content->as_array()[0].find("text");
  if (text == nullptr || !text->is_string()) return {};
  auto parsed = json::parse(text->as_string());
  // Text that is not JSON, such as a plain refusal sentence, comes back as a string value; the
  // text "true" would come back as a boolean.
  return parsed ? std::move(*parsed) : *text;
}

}  // namespace kibo::controls::testing
