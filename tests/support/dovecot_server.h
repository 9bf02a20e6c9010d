// Debian's Dovecot IMAP server, started for one test without root: its own configuration in a
// temporary folder, imaps on a free loopback port with `ssl = required`, one passwd-file user and
// a Maildir beside it. Mail goes in with `doveadm save`, flags come out with `doveadm fetch`; the
// commands of each logged-in session are kept by Dovecot's rawlog and its log file is readable.
#pragma once

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "tests/support/files.h"
#include "tests/support/test_context.h"

namespace kibo::test {

class DovecotServer {
 public:
  // Starts dovecot in `dir` (made if missing) with the user and password and the PEM
  // certificate and key; error() says why when it did not come up.
  DovecotServer(const std::filesystem::path& dir, const std::string& user, const std::string& password,
                const std::filesystem::path& cert_file, const std::filesystem::path& key_file)
      : dir_(dir), user_(user) {
    namespace fs = std::filesystem;
    fs::create_directories(dir_ / "raw");
    // Dovecot refuses to serve mail or run its login processes as root; as root, the
    // unprivileged processes run as "nobody", otherwise everything runs as the current user.
    const bool root = ::geteuid() == 0;
    const passwd* account = root ? ::getpwnam("nobody") : ::getpwuid(::getuid());
    if (account == nullptr) {
      error_ = "no account to run dovecot as";
      return;
    }
    const group* grp = ::getgrgid(account->pw_gid);
    const std::string login_user = account->pw_name;
    const std::string login_group = grp != nullptr ? grp->gr_name : std::to_string(account->pw_gid);
    fs::copy_file(cert_file, dir_ / "server.crt", fs::copy_options::overwrite_existing);
    fs::copy_file(key_file, dir_ / "server.key", fs::copy_options::overwrite_existing);
    write_file(dir_ / "passwd", user + ":{PLAIN}" + password + ":" + std::to_string(account->pw_uid) + ":" +
                                    std::to_string(account->pw_gid) + "::" + (dir_ / "home").string() + "\n");
    if (root) {
      // The temporary folder above is private to root; the unprivileged processes must reach ours.
      const fs::path tmp = fs::temp_directory_path();
      for (fs::path p = dir_; p != tmp && p.has_parent_path() && p != p.parent_path(); p = p.parent_path()) {
        if (std::mismatch(tmp.begin(), tmp.end(), p.begin(), p.end()).first != tmp.end()) break;
        fs::permissions(p, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
      }
      for (const auto& entry : fs::recursive_directory_iterator(dir_))
        if (::chown(entry.path().c_str(), account->pw_uid, account->pw_gid) != 0) error_ = "chown failed";
      if (::chown(dir_.c_str(), account->pw_uid, account->pw_gid) != 0) error_ = "chown failed";
      if (!error_.empty()) return;
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_port();
      write_config(login_user, login_group);
      if (start()) return;
    }
  }

  ~DovecotServer() { stop(); }
  DovecotServer(const DovecotServer&) = delete;
  DovecotServer& operator=(const DovecotServer&) = delete;

  // Empty when the server is listening.
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }

  // Ends the server; the port stops answering. The master is asked first, as it closes its
  // listeners and reaps its own processes before it exits; what is left is killed.
  void stop() {
    if (!child_) return;
    ::kill(child_->pid(), SIGTERM);
    for (int i = 0; i < 200; ++i) {
      auto ended = child_->has_exited();
      if (!ended.ok() || *ended) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    child_->kill_group();
    child_->reap();
    child_.reset();
  }

  // Adds a message to the mailbox with `doveadm save`; an error text, empty on success.
  std::string deliver(const std::string& bytes, const std::string& mailbox = "INBOX") const {
    auto ran = doveadm({"save", "-u", user_, "-m", mailbox}, bytes);
    return ran.ok() ? std::string() : ran.error();
  }

  // The flags of one message (`doveadm fetch`), "\Seen \Recent" say; "<missing>" when there is none.
  std::string flags(std::uint32_t uid, const std::string& mailbox = "INBOX") const {
    auto ran = doveadm({"-f", "flow", "fetch", "-u", user_, "flags", "mailbox", mailbox, "uid", std::to_string(uid)});
    if (!ran.ok()) return "<" + ran.error() + ">";
    std::string out = *ran;
    const auto at = out.find("flags=");
    if (at == std::string::npos) return "<missing>";
    out = out.substr(at + 6);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  bool seen(std::uint32_t uid) const { return flags(uid).find("\\Seen") != std::string::npos; }

  // Every command line the logged-in sessions received so far, in session order (rawlog).
  std::string session_commands() const {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "raw"))
      if (entry.path().extension() == ".in") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::string out;
    for (const auto& f : files) {
      std::ifstream in(f);
      // Each rawlog line starts with a time stamp and a space.
      for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out += line.substr(line.find(' ') + 1) + "\n";
      }
    }
    return out;
  }

  // The number of logged-in sessions so far.
  std::size_t sessions() const {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "raw"))
      n += entry.path().extension() == ".in";
    return n;
  }

  // The server's log.
  std::string log() const {
    const auto path = dir_ / "dovecot.log";
    return std::filesystem::exists(path) ? read_file(path) : std::string();
  }

  // Waits up to ten seconds for the log to hold `text` (processes log as they end).
  bool log_shows(const std::string& text) const {
    for (int i = 0; i < 200; ++i) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Runs doveadm with this server's configuration: its standard output, or an error text.
  Result<std::string> doveadm(std::vector<std::string> args, const std::string& input = "") const {
    process::Command c;
    c.program = "/usr/bin/doveadm";
    c.args = {"-c", (dir_ / "dovecot.conf").string()};
    c.args.insert(c.args.end(), args.begin(), args.end());
    if (!input.empty()) {
      c.stdin_mode = process::Input::Bytes;
      c.stdin_bytes = input;
    }
    c.timeout = std::chrono::seconds(60);
    auto ran = process_runner().run(c);
    if (!ran) return err("doveadm could not start: " + ran.error().message);
    if (!ran->status.success()) {
      std::string line = "doveadm";
      for (const auto& a : args) line += " " + a;
      return err(line + " failed: " + ran->err.bytes);
    }
    return ran->out.bytes;
  }

 private:
  static std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }

  void write_config(const std::string& login_user, const std::string& login_group) const {
    const std::string d = dir_.string();
    write_file(dir_ / "dovecot.conf",
               "base_dir = " + d + "/run\n"
               "state_dir = " + d + "/state\n"
               "instance_name = kibo-test-" + std::to_string(port_) + "\n"
               "log_path = " + d + "/dovecot.log\n"
               "protocols = imap\n"
               "listen = 127.0.0.1\n"
               "ssl = required\n"
               "ssl_cert = <" + d + "/server.crt\n"
               "ssl_key = <" + d + "/server.key\n"
               "default_internal_user = " + login_user + "\n"
               "default_internal_group = " + login_group + "\n"
               "default_login_user = " + login_user + "\n"
               "first_valid_uid = 1\n"
               "auth_mechanisms = plain\n"
               "auth_failure_delay = 0\n"
               "mail_location = maildir:" + d + "/mail/%u\n"
               "rawlog_dir = " + d + "/raw\n"
               "passdb {\n  driver = passwd-file\n  args = " + d + "/passwd\n}\n"
               "userdb {\n  driver = passwd-file\n  args = " + d + "/passwd\n}\n"
               "service anvil {\n  chroot =\n}\n"
               "service imap-login {\n  chroot =\n"
               "  inet_listener imap {\n    port = 0\n  }\n"
               "  inet_listener imaps {\n    port = " + std::to_string(port_) + "\n    ssl = yes\n  }\n}\n");
  }

  // Starts the master in the foreground and waits until it says it started (it has bound its
  // port by then; no probe connection, so the log holds only the test's own); false when it ended.
  bool start() {
    process::Command c;
    c.program = "/usr/sbin/dovecot";  // not on the PATH of a normal Debian account
    c.args = {"-F", "-c", (dir_ / "dovecot.conf").string()};
    c.stdout_mode = process::Output::Null;
    c.stderr_mode = process::Output::Capture;
    auto started = process_runner().start(c);
    if (!started) {
      error_ = "dovecot could not start: " + started.error().message;
      return false;
    }
    child_.emplace(std::move(*started));
    for (int i = 0; i < 200; ++i) {
      if (log().find("starting up") != std::string::npos) {
        error_.clear();
        return true;
      }
      auto ended = child_->has_exited();
      if (!ended.ok() || *ended) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const int err_fd = child_->take_stderr();
    stop();
    std::string said;
    char buf[4096];
    for (ssize_t n; err_fd >= 0 && (n = ::read(err_fd, buf, sizeof buf)) > 0;) said.append(buf, n);
    if (err_fd >= 0) ::close(err_fd);
    error_ = "dovecot did not come up: " + said + log();
    return false;
  }

  std::filesystem::path dir_;
  std::string user_;
  std::uint16_t port_ = 0;
  std::string error_;
  std::optional<process::StartedChild> child_;
};

}  // namespace kibo::test
