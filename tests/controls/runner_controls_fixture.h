// The built runner with a headless Vorn Controls as its owner app: a temporary home and
// configuration folder, `kibo-mcp watch --dir <folder>` running over them, and the
// `controls_driver` accepted by that runner as its Controls executable. The runner finds Vorn
// Controls beside its installed program, so the installed-program variable points into a
// folder of the home holding `kibo-mcp` and `vorn-controls` as links to the built programs.
// The driver runs under pam_wrapper with pam_matrix: the owner's password is `kOwnerPassword`
// unless the test types another. Also here: the phone simulator linked through the iCloud
// container (`link_phone`), `kibo-mcp serve` under the MCP SDK client (`McpSession`), more
// drivers at once and a runner restart over the same home.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace kibo::controls::testing {

inline constexpr std::string_view kOwnerPassword = "right horse battery";

using Environment = std::vector<std::pair<std::string, std::string>>;

// The owner's phone (the simulator) linked to the runner through the iCloud container.
struct PhoneLink {
  std::string phone_device_id;
  std::string pair_id;
  std::string sign_key_hex;  // the pair key the phone derived from the link's root
  std::string mac_device_id;
  std::string mac_sign_pub;  // this Mac's signing key from its card (base64url)
};

// The iCloud container of the device link (VornDevices, VornMissions) inside the home.
std::filesystem::path icloud_devices(const std::filesystem::path& home);
void make_icloud_container(const std::filesystem::path& home);

// A program started with pipes on its standard input and output, spoken to one line at a
// time; its environment is the test's without the variables that change what the programs do,
// with `env` set over it. It ends with its input (or, stuck, by SIGKILL) when this goes.
class LineChild {
 public:
  LineChild(const std::vector<std::string>& argv, const Environment& env,
            const std::filesystem::path& stderr_file,
            const std::optional<std::filesystem::path>& working_dir = std::nullopt);
  ~LineChild();
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  bool running() const { return pid_ > 0 && out_ >= 0; }
  bool write_line(const std::string& line);
  // The next line without its line feed; none at the end of its output or when it stays
  // silent for minutes (a guard against a hung child, not a timing).
  std::optional<std::string> read_line();
  void close_input();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;  // read past the last line handed out
};

struct RunnerControlsOptions {
  // After `watch --dir <folder>`; `--link` starts the device-link thread as well.
  std::vector<std::string> watch_arguments;
  // Added to the runner's, the driver's and `program_command`'s environment.
  Environment environment;
  // Runs on the empty home before anything starts (an iCloud container, settings).
  std::function<void(const std::filesystem::path& home)> prepare_home;
  // The driver runs under nss_wrapper with a user database that lacks this process's user:
  // owner authentication is not possible at all.
  bool driver_without_user = false;
  // For the peer checks' failure cases: the installed `vorn-controls` is another program (the
  // driver then runs from the build), or the driver expects another runner program.
  bool driver_installed = true;
  std::optional<std::filesystem::path> driver_expects_runner;
};

class RunnerControls {
 public:
  explicit RunnerControls(RunnerControlsOptions options = {});
  ~RunnerControls();
  RunnerControls(const RunnerControls&) = delete;
  RunnerControls& operator=(const RunnerControls&) = delete;

  // Whether the runner answers on its owner socket and the driver runs; a failure has been
  // reported through gtest when not.
  bool ready() const { return ready_; }

  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path config_dir() const { return home() / "config"; }
  std::filesystem::path watch_dir() const { return home() / "watched"; }
  std::filesystem::path socket_path() const { return config_dir() / "repository-owner.sock"; }
  // The runner program as installed: where Controls and `serve` expect the runner to run from.
  // Both in the test's install folder, which carries the test's own group.
  std::filesystem::path installed_program() const { return install_.folder() / "kibo-mcp"; }
  std::filesystem::path controls_program() const { return install_.folder() / "vorn-controls"; }
  const test::TestInstall& install() const { return install_; }

  // The environment a program of the same owner gets (HOME, configuration, logs, the
  // installed program and the options' variables); `program_command` runs the built kibo-mcp
  // with it.
  Environment program_environment() const;
  process::Command program_command(std::vector<std::string> arguments) const;

  // One command line to the driver and the JSON line of model state it answers with; null
  // (and a gtest failure) when it does not answer.
  json::Value controls(const std::string& command_line);
  // Another driver, as a second Controls window of the owner would be: commands go out with
  // `send` and answers come back with `answer`, so that two can be in flight at once.
  std::unique_ptr<LineChild> start_another_driver() const;
  static bool send(LineChild& driver, const std::string& command_line);
  static json::Value answer(LineChild& driver);
  // The password the owner types at the next prompts; none cancels them.
  void type_password(const std::optional<std::string>& password);

  // Links a simulated phone whose Link grants `capabilities`: the Mac's card read from the
  // container, the phone's card and sealed Link written, the LinkAck verified by the simulator
  // and the link accepted. Needs `--link` and the container; failures go through gtest.
  std::optional<PhoneLink> link_phone(const std::vector<std::string>& capabilities);

  // Ends the runner (SIGTERM, then its group); starts it again over the same home, true once
  // its owner socket accepts.
  void stop_runner();
  bool restart_runner();

  std::string runner_log() const;
  std::string driver_log() const;

 private:
  bool start_runner();
  void start_driver();

  test::TempDir home_{"kibo-controls-e2e"};
  test::TestInstall install_;
  RunnerControlsOptions options_;
  std::optional<process::StartedChild> runner_;
  std::unique_ptr<LineChild> driver_;
  bool ready_ = false;
};

// `kibo-mcp serve` of the runner's owner under the real MCP SDK client
// (tests/peers/mcp_session.mjs): one session, so that the actions it prepares stay its own.
class McpSession {
 public:
  explicit McpSession(const RunnerControls& runner);
  // Whether the client connected to the server.
  bool ready() const { return ready_; }
  // The tool result of one call ({"content": [...], "isError": ...}); null with a gtest
  // failure when the client reports an error instead.
  json::Value call(const std::string& name, const json::Value& arguments);
  // The text of the result's first content item, parsed as JSON when it is.
  static json::Value reply_of(const json::Value& result);

 private:
  LineChild client_;
  bool ready_ = false;
};

}  // namespace kibo::controls::testing
