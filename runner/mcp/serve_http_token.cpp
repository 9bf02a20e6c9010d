/*
 * Manages the bearer token of `serve --http` and reads or writes the record of where that server
 * listens. A token command reads the stored record without a lock, asks the owner, and then takes
 * the token lock and reads the file again, so a yes applies only to the state it was given for.
 * Create and rotate share one path that shows the new text on the terminal before its digest is
 * saved. A request is checked by hashing the presented text and comparing it with the digest read
 * from the file at that moment. The server record counts only while the server lock is held
 * elsewhere.
 */
#include "runner/mcp/serve_http_token.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/base64.h"
#include "base/files.h"
#include "base/json_record.h"
#include "base/json_record_writer.h"
#include "base/time.h"
#include "base/utf8.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "core/settings/settings_store.h"
#include "runner/cli/output.h"
#include "runner/cli/terminal.h"

namespace kibo::runner {

// Settings and the watch configuration are shared with the engine.
using namespace kibo::core;

namespace fs = std::filesystem;

namespace {

// Returned when /dev/tty cannot be opened, before a directory, lock or token has been made.
constexpr std::string_view kNoTerminalForToken =
    "This needs your Terminal: run it yourself in a Terminal window.";

// Overwrites a secret's bytes before its memory is given back.
void wipe(std::string& secret) {
  // A plain memset on a buffer about to be freed may be dropped by the optimizer, and clear() only
  // sets the length, so the bytes are zeroed with explicit_bzero first.
  if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

// Keeps a reference, so it must be declared after the string it guards: locals are destroyed in
// reverse order, and the wipe then runs while the string still exists, on early returns too.
struct WipedOnExit {
  std::string& secret;
  ~WipedOnExit() { wipe(secret); }
};

// The returned text contains the whole token, so the caller has to wipe it as well as the token
// itself.
std::string token_display(std::string_view token) {
  return "\nYour serve --http token (shown once; Vorn keeps only its hash):\n\n  " +
         std::string(token) + "\n\nSend it as: Authorization: Bearer <token>\n\n";
}

// What the owner agreed to change when answering yes: no token (create), the stored token
// with this digest (rotate, revoke), or a file that could not be read (`unreadable` says why).
struct Agreed {
  // Empty together with `unreadable` it means the owner agreed to a state without a token. When
  // `unreadable` is set this digest is not consulted.
  std::optional<std::string> sha256;
  std::optional<std::string> unreadable;
};

// Another `token` run at a second terminal may change the file while this one waits for a yes.
constexpr std::string_view kTokenLockName = "serve-http-token.json.lock";
// How long a second run waits for the first to finish its change before giving up.
constexpr std::chrono::seconds kTokenLockWait{10};

// Shared by the mismatch cases in which the file no longer is what the question described.
constexpr std::string_view kTokenChanged =
    "The serve --http token changed while you were asked; nothing changed. See it with "
    "`kibo-mcp token` and try again.";

// Declared ahead because the lock check below needs it, while its definition stands after the
// public parser it calls.
Result<std::optional<StoredToken>> read_token_file(const fs::path& path);

// Holds the token lock for one change: the file is read again under it, and the change goes
// ahead only when the file is still what the owner agreed to change.
Result<files::InstanceLock> lock_agreed_token(const platform::Context& context,
                                              const fs::path& config_dir, const Agreed& agreed) {
  // The wait is given in milliseconds, so 10 seconds go in as 10000.
  auto locked = files::lock_file_within(config_dir / kTokenLockName,
                                        std::chrono::duration_cast<std::chrono::milliseconds>(kTokenLockWait),
                                        *context.clock);
  if (!locked) return err(std::move(locked).error());
  // A lock still held after the wait is no failure of the call, so it is told apart from the error
  // above and gets its own message.
  if (locked->held()) {
    return err("another `kibo-mcp token` is changing the serve --http token; nothing changed, "
               "try again");
  }
  // The first read was made before the question and without the lock; only this one can be relied
  // on for the change.
  auto now = read_token_file(serve_http_token_path(config_dir));
  if (agreed.unreadable) {
    // Any successful read counts as a change here, even one that finds no file: the owner agreed
    // to set aside a damaged file, and that file is gone or repaired.
    if (now) return err(std::string(kTokenChanged));
  } else if (!now) {
    // The file was readable or absent when the question was put and cannot be read now.
    return err(std::string(kTokenChanged));
  } else if (!agreed.sha256) {
    // The owner agreed to create a first token, but another run stored one meanwhile. Its id is
    // named so that it can be recognised.
    if (now->has_value()) {
      return err("A serve --http token (" + (*now)->id +
                 ") already exists; use `kibo-mcp token rotate` to replace it.");
    }
  } else if (!now->has_value() || (*now)->sha256 != *agreed.sha256) {
    // Rotate and revoke named one token: a missing file or another digest means the yes was about
    // something else.
    return err(std::string(kTokenChanged));
  }
  // Ownership passes to the caller, which keeps the lock in a local until its own change to the
  // file is done.
  return std::move(*locked->lock);
}

// Makes a token, shows it on the terminal and only then stores its hash: a token the owner
// never saw must not replace the one clients use.
// An unreadable token file that the owner agreed to replace is first kept aside as settings
// files are, never overwritten.
Result<void> create_token(const platform::Context& context, const fs::path& config_dir,
                          const Agreed& agreed, const std::function<void(std::string_view)>& out) {
  // The controlling terminal is opened directly, so the token reaches the owner's screen even when
  // standard output is redirected to a file or pipe. O_CLOEXEC keeps the descriptor out of
  // programs started later.
  const int tty = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return err(std::string(kNoTerminalForToken));
  // Closes the terminal on every return below.
  struct ClosedOnExit {
    int fd;
    ~ClosedOnExit() { ::close(fd); }
  } closer{tty};

  // The lock file lives in this directory, so the directory has to exist before the lock is taken.
  // One that already exists is no error.
  std::error_code ec;
  fs::create_directories(config_dir, ec);
  if (ec) return err(ec.message());
  // Held from the check until the new file is in place.
  auto lock = lock_agreed_token(context, config_dir, agreed);
  if (!lock) return err(std::move(lock).error());

  // Done under the lock and before a new token is made, so a failure here ends the run with no
  // token shown.
  if (agreed.unreadable) {
    auto aside = set_aside_unparsable(context, serve_http_token_path(config_dir), *agreed.unreadable);
    if (!aside) return err(std::move(aside).error());
    out("Kept the unreadable token file as " + aside->string() + ".\n");
  }

  auto made = make_serve_http_token();
  if (!made) return err(std::move(made).error());
  std::string token = std::move(*made);
  // From here on each return wipes the token text, including those after a failed write or save.
  WipedOnExit wiper{token};

  StoredToken record;
  record.schema = std::string(kServeHttpTokenSchema);
  // The digest covers the whole text with its prefix, as it does when a presented token is
  // checked. The id is the digest's start: a digest beginning "3fa9c1d27b" gives "3fa9c1d2", which
  // can be printed without revealing the token.
  record.sha256 = token_sha256_hex(token);
  record.id = record.sha256.substr(0, 8);
  record.created_at =
      time::format_rfc3339(context.clock->now(), time::Fraction::None, time::UtcSuffix::Z);

  // A second copy of the secret, wiped right after the write and before its result is looked at,
  // so a failed write leaves no copy behind.
  std::string display = token_display(token);
  auto shown = write_to_terminal(tty, display);
  wipe(display);
  if (!shown) return err(std::move(shown).error());

  // Written by atomic replacement. The owner has already seen the token by now, so a failure is
  // also reported on the terminal, next to the text that will not work.
  if (auto saved = files::atomic_write_private(serve_http_token_path(config_dir),
                                               serialize_stored_token(record),
                                               context.atomic_stage_dir());
      !saved) {
    (void)write_to_terminal(tty, "That token was NOT saved; it will not work. Nothing changed.\n");
    return err("could not save the serve --http token (" + saved.error() +
               "); the token shown was not saved and nothing changed");
  }
  // This goes to ordinary output, which may be captured, so it carries the id and not the token.
  out("serve --http token " + record.id + " saved.\n");
  return {};
}

}  // namespace

// The parser accepts exactly these four members, so one added here must be added to both of its
// lists, or files written here are refused when read back.
json::Value stored_token_to_json(const StoredToken& token) {
  json::Object o;
  o.push_back("schema", token.schema);
  o.push_back("sha256", token.sha256);
  o.push_back("id", token.id);
  o.push_back("created_at", token.created_at);
  return o;
}

std::string serialize_stored_token(const StoredToken& token) {
  json::WriteOptions options;
  options.pretty = true;
  return json::write(stored_token_to_json(token), options);
}

// Checks the member names and that each value is a string; the contents of the strings are not
// examined here.
Result<StoredToken> parse_stored_token(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return err(doc.error().to_string());
  if (!doc->is_object()) {
    return err(json::invalid_type(*doc, "struct StoredToken"));
  }
  StoredToken token;
  // Pairs each name with the field it fills. The pointers refer to the local record, so the table
  // must not outlive it.
  const std::pair<std::string_view, std::string*> members[] = {
      {"schema", &token.schema},
      {"sha256", &token.sha256},
      {"id", &token.id},
      {"created_at", &token.created_at},
  };
  // The record is exactly its four members: a file with anything else was not written by us.
  static constexpr std::string_view kNames[] = {"schema", "sha256", "id", "created_at"};
  // Unknown names are looked for first, so a record with an extra `note` and no `id` is reported
  // for `note`.
  for (const auto& [key, value] : doc->as_object()) {
    if (std::find(std::begin(kNames), std::end(kNames), key) == std::end(kNames)) {
      return err("unknown field `" + key + "`, expected " + json::record::one_of(kNames));
    }
  }
  for (const auto& [name, out] : members) {
    const json::Value* v = doc->find(name);
    if (v == nullptr) return err("missing field `" + std::string(name) + "`");
    if (!v->is_string()) {
      return err("`" + std::string(name) + "`: " + json::invalid_type(*v, "a string"));
    }
    *out = v->as_string();
  }
  return token;
}

fs::path serve_http_token_path(const fs::path& config_dir) {
  return config_dir / "serve-http-token.json";
}

// Both storing and checking go through this function; a change to one side's input would make
// stored tokens stop matching.
std::string token_sha256_hex(std::string_view token) {
  return crypto::digest_hex(crypto::sha256(token));
}

namespace {

// The stored token, none without a file, or why the file cannot be read or parsed.
Result<std::optional<StoredToken>> read_token_file(const fs::path& path) {
  auto text = read_settings_file(path);
  if (!text) return err(std::move(text).error());
  // A missing file is a success without a value, which lets `create` go ahead; only a file that
  // exists but cannot be used is an error.
  if (!text->has_value()) return std::optional<StoredToken>();
  auto token = parse_stored_token(**text);
  if (!token) return err(std::move(token).error());
  return std::optional<StoredToken>(std::move(*token));
}

// Used for loading and for `revoke`, so both send the owner to the same command.
std::string unreadable_token_text(const fs::path& path, std::string_view cause) {
  return path.string() + " is unreadable (" + std::string(cause) + "); run `kibo-mcp token rotate`";
}

}  // namespace

// Wraps the bare cause with the path and advice. The token command calls the reader directly
// because it puts the cause into its own question.
Result<std::optional<StoredToken>> load_serve_http_token(const fs::path& config_dir) {
  const fs::path path = serve_http_token_path(config_dir);
  auto token = read_token_file(path);
  if (!token) return err(unreadable_token_text(path, token.error()));
  return token;
}

// A read failure is returned as text like the other outcomes, since the result is only a line to
// print.
std::string describe_serve_http_token(const fs::path& config_dir) {
  auto stored = load_serve_http_token(config_dir);
  if (!stored) return stored.error();
  if (!stored->has_value()) {
    return "no serve --http token (create one with `kibo-mcp token create`)";
  }
  return "serve --http token " + (*stored)->id + " (created " + (*stored)->created_at + ")";
}

bool bearer_token_matches(const fs::path& config_dir, std::string_view presented) {
  // An empty text is turned away before the file is touched.
  if (presented.empty()) return false;
  auto stored = load_serve_http_token(config_dir);
  if (!stored || !stored->has_value()) return false;
  const std::string digest = token_sha256_hex(presented);
  const std::string& expected = (*stored)->sha256;
  // The stored digest is whatever string the file holds, so its length must be checked before the
  // loop indexes it with positions of the computed one.
  if (digest.size() != expected.size()) return false;
  // Every byte is looked at, so the time taken says nothing about where they differ.
  unsigned char diff = 0;
  // Differences are gathered with OR and never cleared: 'a' against 'b' gives 0x61 ^ 0x62 = 0x03,
  // and the result stays nonzero whatever follows.
  for (size_t i = 0; i < digest.size(); ++i) {
    diff |= static_cast<unsigned char>(digest[i] ^ expected[i]);
  }
  return diff == 0;
}

json::Value serve_http_state_to_json(const ServeHttpState& state) {
  json::Object o;
  o.push_back("schema", state.schema);
  o.push_back("urls", json::record::text_list(state.urls));
  o.push_back("port", json::Value(static_cast<uint64_t>(state.port)));
  o.push_back("pid", json::Value(static_cast<uint64_t>(state.pid)));
  o.push_back("started_at", state.started_at);
  return o;
}

std::string serialize_serve_http_state(const ServeHttpState& state) {
  json::WriteOptions options;
  options.pretty = true;
  return json::write(serve_http_state_to_json(state), options);
}

// Members are checked in the order `schema`, `started_at`, `urls`, `port`, `pid`, so the first
// fault in that order is the one reported. An empty `urls` list is accepted.
Result<ServeHttpState> parse_serve_http_state(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return err(doc.error().to_string());
  if (!doc->is_object()) return err(json::invalid_type(*doc, "struct ServeHttpState"));
  // The pointer refers into the parsed document and is good only while that local lives.
  auto member = [&](std::string_view name) -> Result<const json::Value*> {
    const json::Value* v = doc->find(name);
    if (v == nullptr) return err("missing field `" + std::string(name) + "`");
    return v;
  };
  // The limit is checked before the caller narrows the number: a port of 70000 is refused, where a
  // bare cast to 16 bits would turn it into 4464.
  auto number = [&](std::string_view name, uint64_t largest) -> Result<uint64_t> {
    auto v = member(name);
    if (!v) return err(std::move(v).error());
    const std::optional<uint64_t> n = (*v)->get_u64();
    if (!n || *n > largest) {
      return err("`" + std::string(name) + "`: " + json::invalid_type(**v, "an unsigned number"));
    }
    return *n;
  };
  ServeHttpState state;
  for (const auto& [name, out] : {std::pair<std::string_view, std::string*>{"schema", &state.schema},
                                  {"started_at", &state.started_at}}) {
    auto v = member(name);
    if (!v) return err(std::move(v).error());
    if (!(*v)->is_string()) {
      return err("`" + std::string(name) + "`: " + json::invalid_type(**v, "a string"));
    }
    *out = (*v)->as_string();
  }
  auto urls = member("urls");
  if (!urls) return err(std::move(urls).error());
  if (!(*urls)->is_array()) return err("`urls`: " + json::invalid_type(**urls, "a sequence"));
  for (const json::Value& url : (*urls)->as_array()) {
    if (!url.is_string()) return err("`urls`: " + json::invalid_type(url, "a string"));
    state.urls.push_back(url.as_string());
  }
  auto port = number("port", UINT16_MAX);
  if (!port) return err(std::move(port).error());
  state.port = static_cast<uint16_t>(*port);
  auto pid = number("pid", UINT32_MAX);
  if (!pid) return err(std::move(pid).error());
  state.pid = static_cast<uint32_t>(*pid);
  return state;
}

fs::path serve_http_state_path(const fs::path& config_dir) { return config_dir / "serve-http.json"; }

fs::path serve_http_lock_path(const fs::path& config_dir) { return config_dir / "serve-http.lock"; }

// Each failure gives none rather than an error, so a caller cannot tell a stopped server from a
// damaged record.
std::optional<ServeHttpState> load_serve_http_state(const fs::path& config_dir) {
  auto text = read_settings_file(serve_http_state_path(config_dir));
  if (!text || !text->has_value()) return std::nullopt;
  auto state = parse_serve_http_state(**text);
  if (!state) return std::nullopt;
  // The lock, not the process id, tells a live server from a file a dead one left behind.
  auto probe = files::try_lock_file(serve_http_lock_path(config_dir));
  // Getting the lock proves that no server holds it, so the record is stale; a lock that cannot be
  // tried proves nothing and is treated alike.
  if (!probe || probe->acquired()) return std::nullopt;
  return std::move(*state);
}

// 32 bytes are 256 bits, and at 6 bits a character they need 43 characters; with the 10 of the
// prefix a token is 53 long. The caller owns the text and has to wipe it.
Result<std::string> make_serve_http_token() {
  std::vector<uint8_t> bytes(32);
  auto filled = crypto::fill_random(bytes);
  if (!filled) {
    return err("could not make a token: no random bytes from the system");
  }
  std::string token = std::string(kServeHttpTokenPrefix) + base64::encode_url(bytes);
  ::explicit_bzero(bytes.data(), bytes.size());
  return token;
}

// Reads, asks, then acts. What was read before the question is handed on as the agreed state, and
// the change is refused if the file differs by then.
Result<void> run_token(const platform::Context& context, const fs::path& config_dir,
                       const commands::Token& command,
                       const std::function<void(std::string_view)>& out) {
  if (!command.action) {
    // The description names the token file, whose path is outside text like any other.
    out(utf8::terminal_safe(describe_serve_http_token(config_dir), false) + "\n");
    return {};
  }
  const TokenAction& action = *command.action;
  // An action that is neither create nor revoke is handled as rotate from here on.
  const bool create = std::holds_alternative<token_actions::Create>(action);
  const bool revoke = std::holds_alternative<token_actions::Revoke>(action);
  const fs::path path = serve_http_token_path(config_dir);
  auto stored = read_token_file(path);
  if (!stored) {
    // The file's own message sends the owner to `rotate`: it, and `create`, replace the
    // file after the owner agrees; `revoke` has no token to name.
    const std::string cause = stored.error();
    if (revoke) return err(unreadable_token_text(path, cause));
    auto yes = confirm_on_terminal(
        "The serve --http token file " + path.string() + " is unreadable (" + cause +
        "). Keep it aside and create a new token? Clients using the old one will be refused.");
    // Failing to ask is an error, while a no is a normal end that reports success.
    if (!yes) return err(std::move(yes).error());
    if (!*yes) {
      out("Nothing changed.\n");
      return {};
    }
    return create_token(context, config_dir, Agreed{std::nullopt, cause}, out);
  }
  // Both checks come before the question, so the owner is not asked about a change that cannot be
  // made: create needs no token, rotate and revoke need one.
  if (create && stored->has_value()) {
    return err("A serve --http token (" + (*stored)->id +
               ") already exists; use `kibo-mcp token rotate` to replace it.");
  }
  if (!create && !stored->has_value()) {
    return err("There is no serve --http token; create one with `kibo-mcp token create`.");
  }

  std::string prompt;
  if (create) {
    prompt = "Create a bearer token for `kibo-mcp serve --http`?";
  } else if (revoke) {
    prompt = "Revoke serve --http token " + (*stored)->id +
             "? Every serve --http request will be refused.";
  } else {
    prompt = "Replace serve --http token " + (*stored)->id + "? Clients using it will be refused.";
  }
  auto yes = confirm_on_terminal(prompt);
  if (!yes) return err(std::move(yes).error());
  if (!*yes) {
    out("Nothing changed.\n");
    return {};
  }

  Agreed agreed;
  // Left empty for create, which by now is known to have no stored token.
  if (stored->has_value()) agreed.sha256 = (*stored)->sha256;
  if (revoke) {
    // Held in this scope until the file is removed, so another run cannot store a token between
    // the check and the removal.
    auto lock = lock_agreed_token(context, config_dir, agreed);
    if (!lock) return err(std::move(lock).error());
    std::error_code ec;
    fs::remove(serve_http_token_path(config_dir), ec);
    if (ec) return err(ec.message());
    out("serve --http token revoked; serve --http refuses every request until you create one.\n");
    return {};
  }
  // Rotate differs from create only in the digest it carries; the old record stays in force until
  // the new one replaces it.
  return create_token(context, config_dir, agreed, out);
}

Result<void> token_main(const platform::Context& context, const commands::Token& command) {
  auto dir = context.config_dir();
  if (!dir) return err(std::move(dir).error());
  AnswerOutput answer;
  return answer.finish(run_token(context, *dir, command, answer.sink()));
}

}  // namespace kibo::runner
