/*
 * Checks for a newer release and, once the user agrees, downloads its installer package, verifies
 * it and opens it in Installer. update_main chooses between reporting the status and running
 * install_update, which carries the whole sequence. The package is streamed to disk through
 * PackageWriter, then must pass three gates in order: the SHA-256 from the manifest, the signature
 * report of pkgutil and the Gatekeeper verdict of spctl. Both tools run through run_captured, and
 * their text output is matched here, so a change in its wording makes the package be refused. A
 * step that fails ends the run before the package is opened.
 */
#include "runner/health/update_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/utf8.h"
#include "crypto/hash.h"
#include "runner/cli/output.h"
#include "runner/cli/terminal.h"

#ifndef KIBO_INSTALLER_TEAM_ID
// Used only when the build does not define the macro. It has to equal the identifier in
// parentheses at the end of the signing certificate's name, or both signature checks refuse the
// package.
#define KIBO_INSTALLER_TEAM_ID "Q7M2TX4V8L"
#endif

namespace kibo::runner {

namespace fs = std::filesystem;

namespace {

// Bytes per step, both when writing the download and when reading it back for the digest.
constexpr size_t kBlock = 8192;

std::string product(std::string_view version, uint64_t build) {
  return "Quillmar Tallox for Mac " + std::string(version) + " (build " + std::to_string(build) +
         ")";
}

// Lines as `lines()` gives them (a final "\r" dropped), each trimmed.
std::vector<std::string> trimmed_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // A final newline adds no empty last line: "a\nb\n" gives two entries, and empty text gives
  // none.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(utf8::trim(line));
    start = end + 1;
  }
  return out;
}

// Ends with "({team})".
bool names_team(std::string_view line, std::string_view team_id) {
  // The opening parenthesis is part of the match, so a longer identifier that merely ends in the
  // same characters does not pass.
  return line.ends_with("(" + std::string(team_id) + ")");
}

std::string errno_text(int number) { return std::error_code(number, std::generic_category()).message(); }

// The body of a successful answer, written to the package in blocks as it arrives.
class PackageWriter {
 public:
  explicit PackageWriter(fs::path path) : path_(std::move(path)) {}
  ~PackageWriter() {
    // Covers the early returns of install_update, which leave without calling finish().
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns the descriptor; a copy would close it a second time.
  PackageWriter(const PackageWriter&) = delete;
  PackageWriter& operator=(const PackageWriter&) = delete;

  // Bodies of error answers are not kept; the status fails the download afterwards.
  bool take(int status, std::string_view bytes) {
    if (status < 200 || status > 299) return true;
    if (!open()) return false;
    while (!bytes.empty()) {
      // Cuts what has arrived into pieces of at most kBlock bytes: 20,000 bytes are written as
      // 8192, 8192 and 3616.
      const std::string_view block = bytes.substr(0, kBlock);
      if (auto written = files::write_all(fd_, block); !written) {
        // Returning false carries no reason, so the text is kept for install_update to fetch
        // through error() after the request ends.
        error_ = written.error().message();
        return false;
      }
      bytes.remove_prefix(block.size());
    }
    return true;
  }

  // Creates the file (an empty body still gives a package) and closes it.
  Result<void> finish() {
    // Call it only after error() has been found empty: with the file already open, an earlier
    // write failure is not reported here.
    if (!open()) return err(error_);
    if (::close(fd_) != 0) {
      // Cleared on failure too, so the destructor does not close the same number again after it
      // may have been reused.
      fd_ = -1;
      return err(errno_text(errno));
    }
    fd_ = -1;
    return {};
  }

  const std::string& error() const { return error_; }

 private:
  bool open() {
    if (fd_ >= 0) return true;
    // After a failed open there is no second try, and the first error text stays.
    if (!error_.empty()) return false;
    // O_TRUNC drops old content if the earlier package could not be removed, and O_CLOEXEC keeps
    // the descriptor out of child processes.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) error_ = errno_text(errno);
    return fd_ >= 0;
  }

  fs::path path_;
  int fd_ = -1;
  std::string error_;
};

// SHA-256 of the file as 64 lowercase hex digits, read back in blocks.
Result<std::string> file_sha256(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(errno_text(errno));
  crypto::Sha256Stream hash;
  std::array<uint8_t, kBlock> block{};
  while (true) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    // A signal interrupted the read before any data came; it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close() may overwrite errno.
      const int saved = errno;
      ::close(fd);
      return err(errno_text(saved));
    }
    if (n == 0) break;
    hash.update(crypto::ByteView(block.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return crypto::digest_hex(hash.finish());
}

}  // namespace

// An error means the tool could not be run at all. A tool that ran and failed still gives a
// CapturedRun, with success false and its output kept for the caller.
Result<CapturedRun> run_captured(const platform::Context& context, platform::Tool tool,
                                 const std::vector<std::string>& args) {
  process::Command command;
  command.program = context.tool_path(tool).string();
  command.args = args;
  command.stdin_mode = process::Input::Null;
  auto finished = context.processes->run(command);
  if (!finished) return err(command.program + ": " + finished.error().message);
  CapturedRun run;
  run.success = finished->status.signal == 0 && finished->status.code == 0;
  // Standard output comes first and standard error after it, so the order between the two streams
  // is lost. The readers below look for single lines and do not depend on it.
  run.output = utf8::to_valid_lossy(finished->out.bytes) + utf8::to_valid_lossy(finished->err.bytes);
  return run;
}

// The result is the reason for refusing; nullopt means the package passed.
std::optional<std::string> pkgutil_refusal(const CapturedRun& run, std::string_view team_id) {
  if (!run.success) return "the package is not signed";
  const std::vector<std::string> lines = trimmed_lines(run.output);
  if (!contains_line(lines,
                     "Status: signed by a developer certificate issued by Apple for distribution")) {
    return "the package is not signed with an Apple distribution certificate";
  }
  if (!contains_line(lines, "Notarization: trusted by the Apple notary service")) {
    return "the package is not notarized";
  }
  const std::string wrong_signer =
      "the package is not signed by Vorn's Developer ID Installer (" + std::string(team_id) + ")";
  for (const std::string& line : lines) {
    // pkgutil numbers the certificate chain from the signer upwards, so the first line starting
    // with "1. " decides and later ones are not looked at. No such line at all is also a refusal.
    if (!line.starts_with("1. ")) continue;
    if (line.starts_with("1. Developer ID Installer: ") && names_team(line, team_id)) {
      return std::nullopt;
    }
    return wrong_signer;
  }
  return wrong_signer;
}

// Needs a zero exit, a line ending in ": accepted" and an origin line naming the team. The two
// lines may come in either order.
bool spctl_accepts(const CapturedRun& run, std::string_view team_id) {
  if (!run.success) return false;
  bool accepted = false;
  bool origin = false;
  size_t start = 0;
  const std::string_view text = run.output;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    // Trailing white space removed for the verdict; both ends for the origin.
    const std::string_view trimmed = utf8::trim(raw);
    // Keeps the leading white space of the line and drops the trailing part. The pointer
    // difference works because the trimmed view lies inside raw; an empty view is kept out of that
    // arithmetic.
    const std::string_view verdict =
        trimmed.empty() ? trimmed
                        : raw.substr(0, static_cast<size_t>(trimmed.data() - raw.data()) +
                                            trimmed.size());
    if (verdict.ends_with(": accepted")) accepted = true;
    if (trimmed.starts_with("origin=Developer ID Installer: ") && names_team(trimmed, team_id)) {
      origin = true;
    }
  }
  return accepted && origin;
}

// The build number is not in the name, so two builds of one version share a path.
fs::path package_path(const fs::path& config_dir, std::string_view version) {
  return config_dir / "updates" / ("Quillmar-Tallox-for-Mac-" + std::string(version) + ".pkg");
}

// Success carries a message for the user, and that includes "up to date" and a declined prompt; an
// error means that the update could not be completed.
Result<std::string> install_update(const platform::Context& context, const fs::path& config_dir,
                                   const UpdateInstall& install) {
  const Check check = check_for_update(context, config_dir, install.source);
  if (check.error) return err(*check.error);
  // Relies on check_for_update setting latest whenever it reports no error.
  const Manifest& latest = *check.latest;
  // Tested before the version comparison, so a development build gets this answer even when
  // nothing newer exists.
  if (!is_release_build(install.source.current_build)) {
    return err("This is a development build; install " + product(latest.version, latest.build) +
               " from " + latest.url + " yourself.");
  }
  if (!check.newer) {
    return "Quillmar Tallox for Mac " + install.source.current_version + " (build " +
           install.source.current_build + ") is up to date.";
  }
  auto yes = install.confirm("Install " + product(latest.version, latest.build) + ", replacing " +
                             install.source.current_version + " (build " +
                             install.source.current_build + ")?");
  // Failing to ask is an error; an answer of no is a normal end. Up to here nothing has been
  // downloaded.
  if (!yes) return err(std::move(yes).error());
  if (!*yes) return std::string("Nothing installed.");

  const fs::path package = package_path(config_dir, latest.version);
  std::error_code ec;
  fs::create_directories(package.parent_path(), ec);
  if (ec) return err(ec.message());
  fs::remove(package, ec);  // a leftover of an earlier run; failure ignored

  PackageWriter writer(package);
  platform::HttpRequest request;
  request.method = platform::HttpMethod::Get;
  request.url = latest.url;
  request.timeout = std::chrono::seconds(600);
  request.connect_timeout = std::chrono::seconds(30);
  request.follow_redirects = true;
  request.https_only = true;
  request.max_response_bytes = kPackageDownloadLimit;
  request.oversized_body = platform::OversizedBody::Cut;  // cut there, then refused by its digest
  request.ca_file = maker_ca_file(context);
  // The sink holds a reference to writer, which therefore has to outlive the send below.
  request.body_sink = [&writer](int status, std::string_view bytes) {
    return writer.take(status, bytes);
  };
  const platform::HttpOutcome outcome = context.http->send(request);
  // Looked at before the outcome, so a full disk is reported with its own message and not as a
  // failed download.
  if (!writer.error().empty()) return err(writer.error());
  if (!outcome) return err("download failed: " + outcome.error().message);
  if (outcome->status < 200 || outcome->status > 299) {
    return err("download failed: HTTP status " + std::to_string(outcome->status));
  }
  // Closes the file before it is read back, and creates it when the body was empty so that the
  // digest check has something to refuse.
  if (auto finished = writer.finish(); !finished) return err(std::move(finished).error());

  auto digest = file_sha256(package);
  if (!digest) return err(not_installed(package, digest.error()));
  // A plain text comparison against lowercase hex, made on the bytes read back from disk, so a
  // download that was cut short or badly written fails here too.
  if (*digest != latest.sha256) {
    return err(not_installed(package, "the download does not match the published SHA-256"));
  }
  auto signature = run_captured(context, platform::Tool::Pkgutil,
                                {"--check-signature", package.string()});
  if (!signature) return err(std::move(signature).error());
  if (auto refusal = pkgutil_refusal(*signature, install.team_id)) {
    return err(not_installed(package, *refusal));
  }
  auto gatekeeper = run_captured(context, platform::Tool::Spctl,
                                 {"-a", "-vv", "-t", "install", package.string()});
  if (!gatekeeper) return err(std::move(gatekeeper).error());
  if (!spctl_accepts(*gatekeeper, install.team_id)) {
    return err(not_installed(package, "Gatekeeper did not accept the package"));
  }
  // Success means only that the package was handed over; the installation itself is not waited
  // for.
  auto opened = run_captured(context, platform::Tool::Open, {package.string()});
  if (!opened) return err(std::move(opened).error());
  if (!opened->success) return err("open failed: " + std::string(utf8::trim(opened->output)));
  return "Opened " + product(latest.version, latest.build) +
         " in Installer; finish there. The installer replaces /usr/local/bin/kibo-mcp and "
         "restarts the runner.";
}

Result<void> update_main(const platform::Context& context, const commands::Update& options) {
  auto config_dir = context.config_dir();
  if (!config_dir) return err(std::move(config_dir).error());
  AnswerOutput answer;
  // Reports the status and returns; this path neither prompts nor downloads.
  if (options.check) {
    const Check check = check_for_update(context, *config_dir, program_update_source(context));
    // The manifest is outside text: shown on a terminal, its control characters are escaped.
    answer.write(utf8::terminal_safe(update_status_line(check), false) + "\n");
    return answer.finish({});
  }
  UpdateInstall install;
  install.source = program_update_source(context);
  install.team_id = KIBO_INSTALLER_TEAM_ID;
  // The prompt contains the version from the manifest, so it is escaped like the printed answers.
  install.confirm = [](std::string_view prompt) {
    return confirm_on_terminal(utf8::terminal_safe(prompt, false));
  };
  auto message = install_update(context, *config_dir, install);
  if (!message) return err(std::move(message).error());
  answer.write(utf8::terminal_safe(*message, false) + "\n");
  return answer.finish({});
}

}  // namespace kibo::runner
