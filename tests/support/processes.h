// Running one piece of test code in several processes at once, for races between processes,
// the output of a shell command line, and waiting for another process to get somewhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"

namespace kibo::test {

// What one child ended with: its exit status (-1 when it did not exit normally) and the text
// it handed back.
struct ChildOutcome {
  int exit_code = -1;
  std::string output;
};

// Forks `count` children that all start `body(index, output)` at the same moment; each child
// exits with the body's return value after handing back `output`. Outcomes come in index order.
std::vector<ChildOutcome> run_in_processes(int count,
                                           const std::function<int(int index, std::string& output)>& body);

// The standard output of a shell command line (run by /bin/sh), whatever its exit status;
// empty when the shell cannot be started.
std::string command_output(const std::string& command_line);

// The bytes of the QR code zbarimg reads in `image`, empty when none is read. Only QR symbols
// are looked for: with every kind of barcode on, zbarimg now and then also finds a linear code
// in a QR's modules and prints its digits after the QR's text.
std::string read_qr_code(const std::filesystem::path& image);

// Asks `done` every 50 ms until it answers true or `seconds` have passed; its last answer.
bool wait_until(const std::function<bool()>& done, int seconds = 60);

// A process of this boot that has ended: its id and the start identity it had; none when the
// child could not be started or its identity read.
struct EndedProcess {
  pid_t pid = 0;
  std::string started;
};
std::optional<EndedProcess> ended_process();

// A folder for one test's installed programs, as an installation has them, and a group made for
// the test that its installs carry. The folder lies under the build folder (root's folders that
// no one else may write, as every folder above an installed Vorn Controls must be), is root's
// and closed to other users (mode 0700; 0755 when `open_to_others`, for a test whose other user
// runs what it installs). No runner trusts the group unless pointed at this folder: a runner
// trusts the group of the vorn-controls beside its installed program. Both go with the object.
class TestInstall {
 public:
  explicit TestInstall(bool open_to_others = false);
  ~TestInstall();
  TestInstall(const TestInstall&) = delete;
  TestInstall& operator=(const TestInstall&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  const std::string& group() const { return group_; }

  // Installs a copy of `program` as folder()/`name` as `cmake --install` installs Vorn Controls:
  // root-owned and set-group-ID to the test's group (packaging/linux/
  // install_controls_identity.sh, which makes the group). The group's id, or the script's
  // output when it refused.
  std::optional<uint32_t> install_as_controls(const std::filesystem::path& program,
                                              std::string* refusal = nullptr,
                                              const std::string& name = "vorn-controls") const;

  // For a test that speaks to an owner socket as Vorn Controls from its own process (as root):
  // installs a copy of this program as folder()/vorn-controls and takes that group as this
  // process's saved group, which the Controls client names in its credentials. Whether it
  // could; the refusal otherwise.
  bool act_as_installed_controls(std::string* refusal = nullptr) const;

 private:
  std::filesystem::path folder_;
  std::string group_;
};

// Ends a started program as its owner would: SIGTERM and up to 20 s to end, then SIGKILL to its
// whole process group; reaps it and empties `child` (nothing when it is empty).
void stop_started_child(std::optional<process::StartedChild>& child);

}  // namespace kibo::test
