// The scripted owner service of tests/peers/owner_socket_script.py, started for one test in a
// temporary folder: the socket, its script file and the log of the requests it received.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/support/owner_socket_support.h"

namespace kibo::test {

class OwnerSocketScript {
 public:
  // Writes the script and starts the service at `socket`; ready() tells whether it came up.
  // `launcher` starts the interpreter (another program file, another user); Debian's own
  // Python by default.
  OwnerSocketScript(const std::filesystem::path& socket, const std::string& script,
                    std::vector<std::string> launcher = {"/usr/bin/python3"})
      : socket_(socket), script_(socket.string() + ".script.json") {
    set_script(script);
    // The service runs a copy beside its socket: a service started as another user can read
    // that folder, where the checkout's folders may be closed to it.
    const std::filesystem::path program = socket.string() + ".service.py";
    std::filesystem::copy_file(std::string(KIBO_PEERS_DIR) + "/owner_socket_script.py", program,
                               std::filesystem::copy_options::overwrite_existing);
    launcher.push_back(program.string());
    launcher.push_back(socket.string());
    launcher.push_back(script_.string());
    server_ = std::make_unique<Spawned>(launcher);
    ready_ = server_->read_line() == "READY";
  }

  ~OwnerSocketScript() { server_->terminate(); }
  OwnerSocketScript(const OwnerSocketScript&) = delete;
  OwnerSocketScript& operator=(const OwnerSocketScript&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return server_->pid(); }
  // The program the service runs: what the client is told to expect.
  std::filesystem::path program() const {
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid()) + "/exe");
  }
  const std::filesystem::path& socket() const { return socket_; }

  // Replaces the script; the next connection reads it.
  void set_script(const std::string& script) {
    const std::filesystem::path temp = script_.string() + ".new";
    std::ofstream(temp) << script;
    std::filesystem::rename(temp, script_);
  }

  // One entry per connection: {"bytes": n, "request": ...}.
  std::vector<json::Value> log() const {
    std::ifstream in(socket_.string() + ".log");
    std::vector<json::Value> out;
    std::string line;
    while (std::getline(in, line)) {
      auto v = json::parse(line);
      if (v) out.push_back(*v);
    }
    return out;
  }

  // The methods requested so far, in order.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& entry : log()) {
      const json::Value* request = entry.find("request");
      const json::Value* method = request != nullptr ? request->find("method") : nullptr;
      out.push_back(method != nullptr && method->is_string() ? method->as_string() : "?");
    }
    return out;
  }

  void stop() { server_->terminate(); }

 private:
  std::filesystem::path socket_;
  std::filesystem::path script_;
  std::unique_ptr<Spawned> server_;
  bool ready_ = false;
};

}  // namespace kibo::test
