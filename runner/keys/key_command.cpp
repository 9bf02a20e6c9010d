/*
 * Carries out the key actions of the command line: adding, removing or listing provider keys.
 * key_main lends run_key standard input and an answer sink; run_key resolves the provider name,
 * gets the key text through read_key_line and leaves checking and storage to the local_keys
 * functions. Failures travel back as Result errors, so a confirmation is sent only after the store
 * call has succeeded.
 */
#include "runner/keys/key_command.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/utf8.h"
#include "runner/keys/local_keys.h"
#include "runner/cli/output.h"
#include "runner/cli/terminal.h"

namespace kibo::runner {

namespace {

// No provider key comes near this; a longer line is not a key.
constexpr size_t kMaxKeyLineBytes = 64 * 1024;

// Zeroes the bytes before clear, because clear alone resets the length and leaves the characters
// in the buffer. A compiler may drop a plain memset here, but not explicit_bzero.
void wipe(std::string& secret) {
  if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

// One line from a pipe or file, read a byte at a time so nothing after it is consumed.
Result<std::string> read_piped_line(int fd) {
  std::string line;
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      wipe(line);
      return err(std::string(std::strerror(e)));
    }
    // End of input closes the line too, so a key without a final line break is accepted and empty
    // input gives an empty line.
    if (n == 0) break;
    line.push_back(c);
    if (c == '\n') break;
    // Tested after the line-break check: 65,536 key bytes plus a line break pass, while a 65,537th
    // byte other than a line break is refused.
    if (line.size() > kMaxKeyLineBytes) {
      wipe(line);
      return err("the key is longer than " + std::to_string(kMaxKeyLineBytes) +
                 " bytes; nothing was saved");
    }
  }
  if (!utf8::is_valid(line)) {
    wipe(line);
    return err("stream did not contain valid UTF-8");
  }
  return line;
}

}  // namespace

Result<std::string> read_key_line(int fd, std::string_view provider) {
  Result<std::string> line = std::string();
  if (::isatty(fd)) {
    write_best_effort(STDERR_FILENO,
                      "Paste your " + std::string(provider) + " API key (input is hidden): ");
    line = read_line_without_echo(fd);
  } else {
    // `key add openai < folder`: the read would only say "Is a directory".
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      return err(
          "standard input is a folder, not a key, so nothing was saved: paste the key at "
          "a terminal with `kibo-mcp key add " +
          std::string(provider) +
          "`, or pipe it in with `printf '%s\\n' \"$KEY\" | kibo-mcp key add " +
          std::string(provider) + "`.");
    }
    line = read_piped_line(fd);
  }
  if (!line) return line;
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  return line;
}

Result<void> run_key(const platform::Context& context, const commands::Key& command, int input_fd,
                     const std::function<void(std::string_view)>& out) {
  if (const auto* add = std::get_if<key_actions::Add>(&command.action)) {
    // Resolved before anything is read, so a mistyped provider fails without asking for the key.
    auto id = resolve_key_provider(context, add->provider);
    if (!id) return err(std::move(id).error());
    auto line = read_key_line(input_fd, *id);
    if (!line) return err(std::move(line).error());
    auto saved = save_mac_key(context, *id, *line);
    // Runs before the result is looked at, so the key text is cleared whether saving worked or
    // not.
    wipe(*line);
    if (!saved) return err(std::move(saved).error());
    out("Saved a " + *saved +
        " key on this Mac. runner_status now counts it for missions started here.\n");
    return {};
  }
  if (const auto* remove = std::get_if<key_actions::Remove>(&command.action)) {
    auto id = resolve_key_provider(context, remove->provider);
    if (!id) return err(std::move(id).error());
    if (auto removed = delete_mac_key(context, *id); !removed) return err(removed.error());
    out("Removed the " + *id + " key saved on this Mac (if there was one).\n");
    return {};
  }
  // The remaining action is the listing. The strict variant makes one unreadable item an error
  // instead of a list that lacks it.
  auto listed = providers_with_mac_keys_known(context);
  if (!listed) return err(std::move(listed).error());
  const std::vector<std::string>& ids = *listed;
  if (ids.empty()) {
    out("No provider keys are saved on this Mac. Add one with: kibo-mcp key add <provider>\n");
    return {};
  }
  for (const std::string& id : ids) out(id + "\n");
  return {};
}

Result<void> key_main(const platform::Context& context, const commands::Key& command) {
  AnswerOutput answer;
  return answer.finish(run_key(context, command, STDIN_FILENO, answer.sink()));
}

}  // namespace kibo::runner
