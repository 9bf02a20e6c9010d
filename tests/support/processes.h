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

// Installs a copy of `program` at `destination` as `cmake --install` installs Vorn Controls:
// root-owned and set-group-ID to the vorn-controls group (packaging/linux/
// install_controls_identity.sh, which makes the group when missing). Every folder above
// `destination` must be root's and closed to others' writes, as in an installation. The group's
// id, or the script's output when it refused.
std::optional<uint32_t> install_as_controls(const std::filesystem::path& program,
                                            const std::filesystem::path& destination,
                                            std::string* refusal = nullptr);

// For a test that speaks to an owner socket as Vorn Controls from its own process (as root):
// installs a copy of this program at `destination` as Controls is installed and takes that
// group as this process's saved group, which the Controls client names in its credentials.
// Whether it could; the refusal otherwise.
bool act_as_installed_controls(const std::filesystem::path& destination,
                               std::string* refusal = nullptr);

// Ends a started program as its owner would: SIGTERM and up to 20 s to end, then SIGKILL to its
// whole process group; reaps it and empties `child` (nothing when it is empty).
void stop_started_child(std::optional<process::StartedChild>& child);

}  // namespace kibo::test
