/*
 * Adds the kibo-mcp entry to the config files of AI apps and takes it out again, in JSON or in
 * Codex's TOML. register_clients picks the apps and hands each to write_registration, while
 * unregister_everywhere goes through unregister_from_file; both choose the code by format. Writers
 * read the file, refuse one that does not parse, edit it in memory, back up the old bytes and only
 * then replace the file. A failure stays with its own app, so the others are still handled.
 */
#include "runner/install/registration.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <toml++/toml.h>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "runner/cli/config.h"
#include "runner/install/maker.h"

namespace kibo::runner {
namespace fs = std::filesystem;
using core::ClientDef;
using core::ClientFormat;

namespace {

constexpr std::string_view kLogTarget = "runner::config";
// Serves as the JSON key and the TOML lookup. The TOML line edits spell the name out in their own
// literals, so a new name has to be changed in codex_block, edit_codex_text and unregister_codex
// too.
constexpr std::string_view kEntryName = "kibo-mcp";

// For example, errno 13 gives "Permission denied (os error 13)".
std::string error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// stat follows links, so a dangling link counts as missing, and so does a path that cannot be
// examined, such as one in a folder without search permission.
bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Owner files keep duplicate keys readable the way the apps themselves read them: the later
// value counts.
json::ParseOptions owner_file_options() {
  json::ParseOptions options;
  options.duplicate_keys = json::DuplicateKeys::LastWins;
  return options;
}

// The whole document is laid out anew with sorted keys and an indent of two, so the owner's own
// spacing and key order are not kept by a JSON edit.
std::string serialize(const json::Value& document) {
  json::WriteOptions options;
  options.pretty = true;
  options.indent = 2;
  options.sort_keys = true;
  return json::write(document, options);
}

// The file as text; none when it does not exist.
Result<std::optional<std::string>> read_text(const fs::path& path) {
  // There are three outcomes for callers to tell apart: an error, no file, and text, which may be
  // empty. The size limit makes an oversized file an error instead of loading it.
  auto read = files::read_whole_file(path, kMaxClientConfigBytes);
  if (!read) return err(std::move(read).error());
  if (read->has_value() && !utf8::is_valid(**read)) {
    return err("stream did not contain valid UTF-8");
  }
  return read;
}

// <folder>/<name>.kibo-mcp-backup.<unix seconds>
fs::path backup_path(const platform::Context& context, const fs::path& path) {
  std::string name = path.filename().native();
  // The name ends up in log text, so one that is empty or not valid UTF-8 is replaced. At second
  // 1700000000 a config.toml is copied to config.toml.kibo-mcp-backup.1700000000 in the same
  // folder.
  if (name.empty() || !utf8::is_valid(name)) name = "config";
  const int64_t seconds = context.clock->now().seconds;
  return path.parent_path() / (name + ".kibo-mcp-backup." + std::to_string(seconds));
}

// Copies the file's bytes (as read just now) beside it before it is changed. The copy gets
// the file's own permission bits, also over an older copy of the same second: an owner's
// config often holds other servers' keys, and its copy must be no easier to read.
Status back_up(const platform::Context& context, const fs::path& path, std::string_view bytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return err(error_text(std::error_code(errno, std::system_category())));
  }
  const fs::path backup = backup_path(context, path);
  // The mask keeps the nine permission bits and drops the file type: a regular file's 0100600
  // becomes 0600. An error here makes the caller stop before it touches the original.
  if (auto written = files::atomic_write_with_mode(backup, bytes, st.st_mode & 0777); !written) {
    return err(std::move(written).error());
  }
  log::info(kLogTarget, "backed up existing config to " + backup.string());
  return {};
}

json::Value json_entry(ClientFormat format, const fs::path& program) {
  json::Object entry;
  entry.push_back("command", program.string());
  entry.push_back("args", json::Array{json::Value("serve")});
  // Only the format whose section is "servers" gets the type key.
  if (format == ClientFormat::JsonServers) entry.push_back("type", "stdio");
  return entry;
}

// CodexToml would fall into the second case, but it does not get here: write_registration and
// unregister_from_file send it to the TOML code first.
std::string_view section_name(ClientFormat format) {
  return format == ClientFormat::JsonServers ? "servers" : "mcpServers";
}

Status write_json_registration(const platform::Context& context, ClientFormat format,
                               const fs::path& path, const fs::path& program) {
  auto existing = read_text(path);
  if (!existing) return err(std::move(existing).error());
  // A missing or blank file starts from an empty object, so a first registration creates the
  // config.
  json::Value document = json::Object{};
  if (existing->has_value() && !utf8::is_blank(**existing)) {
    auto parsed = json::parse(**existing, owner_file_options());
    if (!parsed) {
      return err("refusing to modify " + path.string() +
                 ": existing config does not parse as JSON (" + parsed.error().to_string() +
                 "). Fix or move the file, then re-run register.");
    }
    document = std::move(*parsed);
  }
  // root points into document, so document must not be reassigned from here on.
  json::Object* root = document.is_object() ? &document.as_object() : nullptr;
  if (root == nullptr) return err("config root is not an object");
  const std::string_view section = section_name(format);
  json::Value* servers = root->find(section);
  if (servers == nullptr) {
    root->push_back(std::string(section), json::Object{});
    // Looked up again after the insertion, because servers was null and the new section needs its
    // own pointer.
    servers = root->find(section);
  } else if (!servers->is_object()) {
    // A section of another type is refused rather than overwritten, as that would lose the owner's
    // data.
    return err("servers section is not an object");
  }
  servers->as_object().set(std::string(kEntryName), json_entry(format, program));

  const std::string text = serialize(document);
  // The copy is made from the bytes that were parsed, before the write, and a failed copy ends the
  // registration. A new file has nothing to save.
  if (existing->has_value()) {
    if (auto saved = back_up(context, path, **existing); !saved) return saved;
  }
  return files::atomic_write(path, text, context.atomic_stage_dir());
}

// A TOML basic string: quotes, backslashes and control characters escaped.
std::string toml_basic_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, bytes of 0x80 and above are negative and would pass the test for below
    // 0x20; the unsigned value lets UTF-8 bytes through unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", u);
      out += buf;
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// The path is escaped so that a quote or backslash in it cannot end the string early. The final
// newline lets the next header start on its own line.
std::string codex_block(const fs::path& program) {
  return "[mcp_servers.kibo-mcp]\ncommand = " + toml_basic_string(program.string()) +
         "\nargs = [\"serve\"]\n";
}

// "<description> at line L column C", or none when the text parses.
std::optional<std::string> toml_parse_failure(std::string_view text) {
  try {
    (void)toml::parse(text);
    return std::nullopt;
  } catch (const toml::parse_error& e) {
    return std::string(e.description()) + " at line " + std::to_string(e.source().begin.line) +
           " column " + std::to_string(e.source().begin.column);
  }
}

// The text with the program's table put in place of any old one, array entries naming
// kibo-mcp dropped and every other line kept byte for byte; a file without an entry gets the
// block at its end after an empty line.
std::string edit_codex_text(const std::string& text, const fs::path& program) {
  const std::string block = codex_block(program);
  std::string output;
  std::string pending;
  // Lines of a [[mcp_servers]] entry wait in pending, because its name line, which decides whether
  // the entry is ours, may come anywhere in it. skipping drops the body of our old table, and
  // inserted records that the new block is already in the output.
  bool have_pending = false, in_array = false, ours = false, skipping = false, inserted = false;
  auto close_pending = [&] {
    if (have_pending && !ours) output += pending;
    pending.clear();
    have_pending = false;
    in_array = false;
    ours = false;
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The newline stays part of the line, so copied lines keep their own endings, CRLF included.
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string_view line(text.data() + pos, end - pos);
    pos = end;
    const std::string_view trimmed = utf8::trim(line);
    const bool header = trimmed.starts_with('[');
    // Any other header ends the waiting entry and is then handled below as usual. With
    // [[mcp_servers]], name = "kibo-mcp" and [model], the first two lines are dropped at [model]
    // and [model] is copied.
    if (have_pending && header && trimmed != "[[mcp_servers]]") close_pending();
    if (trimmed == "[[mcp_servers]]") {
      close_pending();
      pending = line;
      have_pending = true;
      in_array = true;
      continue;
    }
    if (in_array) {
      if (trimmed == "name = \"kibo-mcp\"") ours = true;
      pending += line;
      continue;
    }
    if (trimmed == "[mcp_servers.kibo-mcp]") {
      skipping = true;
      // The first old table is replaced where it stands, and further ones are dropped without a
      // second block.
      if (!inserted) {
        output += block;
        inserted = true;
      }
      continue;
    }
    // A header is copied even while skipping and ends the skip. [mcp_servers.kibo-mcp.env]
    // therefore survives, and codex_entry_problem then rejects the result because the table also
    // holds `env`.
    if (header || !skipping) output += line;
    if (header) skipping = false;
  }
  // An entry that runs to the end of the text has no later header to close it.
  close_pending();
  if (!inserted) {
    // Text ending in a newline needs one more for the empty line, other text needs two, and empty
    // output starts with the block itself.
    if (!output.empty()) output += output.back() == '\n' ? "\n" : "\n\n";
    output += block;
  }
  return output;
}

// Why the edited text would not give kibo-mcp its own table holding exactly our command and
// arguments; none when it does. The line edit cannot see every spelling TOML allows (quoted
// keys, inline tables, dotted keys) nor that a table after [[mcp_servers]] entries joins the
// last of them, so the result is read back as TOML before anything is written.
std::optional<std::string> codex_entry_problem(std::string_view edited, const fs::path& program) {
  toml::table document;
  try {
    document = toml::parse(edited);
  } catch (const toml::parse_error& e) {
    return "it would not parse: " + std::string(e.description()) + " at line " +
           std::to_string(e.source().begin.line) + " column " +
           std::to_string(e.source().begin.column);
  }
  const toml::node* servers = document.get("mcp_servers");
  if (servers == nullptr) return std::string("it would have no mcp_servers table");
  if (servers->is_array()) {
    return std::string(
        "mcp_servers holds [[mcp_servers]] entries, so the block would join the last of them");
  }
  if (!servers->is_table()) return std::string("mcp_servers would not be a table");
  const toml::node* entry = servers->as_table()->get(kEntryName);
  if (entry == nullptr || !entry->is_table()) {
    return std::string("mcp_servers.kibo-mcp would not be a table");
  }
  const toml::table& table = *entry->as_table();
  // Keys beyond the two we write mean that something else in the file also feeds this table, so
  // the edit is refused.
  for (const auto& [key, value] : table) {
    if (key.str() != "command" && key.str() != "args") {
      return "mcp_servers.kibo-mcp would also hold `" + std::string(key.str()) + "`";
    }
  }
  const toml::node* command = table.get("command");
  // Compared with the plain path after parsing, which also proves that the escaping in
  // toml_basic_string reads back correctly.
  if (command == nullptr || !command->is_string() ||
      command->as_string()->get() != program.string()) {
    return "its command would not be " + program.string();
  }
  const toml::node* args = table.get("args");
  const toml::array* list = args != nullptr ? args->as_array() : nullptr;
  // The order matters: front may be called only once the size is known to be one.
  if (list == nullptr || list->size() != 1 || !list->front().is_string() ||
      list->front().as_string()->get() != "serve") {
    return std::string("its args would not be [\"serve\"]");
  }
  return std::nullopt;
}

Status write_codex_registration(const platform::Context& context, const fs::path& path,
                                const fs::path& program) {
  auto existing = read_text(path);
  if (!existing) return err(std::move(existing).error());
  std::string text = existing->value_or("");
  if (!utf8::is_blank(text)) {
    if (auto failure = toml_parse_failure(text)) {
      return err("refusing to modify " + path.string() +
                 ": existing config does not parse as TOML (" + *failure +
                 "). Fix or move the file, then re-run register.");
    }
  }
  // Added before the edit so that the last line stays whole when the block follows. As text is
  // also what the output is compared with below, a missing final newline alone does not count as a
  // change.
  if (!text.empty() && text.back() != '\n') text += '\n';
  const std::string output = edit_codex_text(text, program);
  // The check comes before the backup and the write, so a refusal leaves the folder as it was.
  if (auto problem = codex_entry_problem(output, program)) {
    return err("refusing to modify " + path.string() +
               ": the edited config would not give kibo-mcp its own [mcp_servers.kibo-mcp] table (" +
               *problem + "). Fix or move the file, then re-run register.");
  }
  // Registering again with the same program path normally ends here, without a new backup or a
  // write.
  if (output == text) {
    log::info(kLogTarget, "kibo-mcp already registered in " + path.string());
    return {};
  }
  if (existing->has_value()) {
    // Saves the bytes as they were read, not text, which may have gained a newline.
    if (auto saved = back_up(context, path, **existing); !saved) return saved;
  }
  return files::atomic_write(path, output, context.atomic_stage_dir());
}

Result<bool> unregister_codex(const platform::Context& context, const fs::path& path) {
  auto existing = read_text(path);
  if (!existing) return err(std::move(existing).error());
  if (!existing->has_value()) return false;
  const std::string& text = **existing;
  // A plain search decides early, so a file that mentions neither spelling is not rewritten.
  if (text.find("[mcp_servers.kibo-mcp]") == std::string::npos &&
      text.find("name = \"kibo-mcp\"") == std::string::npos) {
    return false;
  }
  // Top holds the lines before the first header. Top and Other are kept, OurTable is dropped, and
  // Array is dropped only when one of its lines names kibo-mcp.
  enum class Block { Top, OurTable, Array, Other };
  // Both lists hold views into text, which must stay unchanged until out has been built.
  std::vector<std::string_view> kept;
  std::vector<std::string_view> block;
  Block kind = Block::Top;
  // Decides on a whole block at once, since an array entry's name line may come after others. It
  // runs at each header and once more at the end for the last block.
  auto flush = [&] {
    bool keep = kind == Block::Top || kind == Block::Other;
    if (kind == Block::Array) {
      keep = true;
      for (std::string_view line : block) {
        if (utf8::trim(line) == "name = \"kibo-mcp\"") keep = false;
      }
    }
    if (keep) kept.insert(kept.end(), block.begin(), block.end());
    block.clear();
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    const size_t next = end == std::string::npos ? text.size() : end + 1;
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    // A carriage return before the newline is removed, and the lines are joined with a bare
    // newline below, so a CRLF file comes out with LF endings.
    if (line.ends_with('\r') && end < text.size()) line.remove_suffix(1);
    pos = next;
    const std::string_view trimmed = utf8::trim(line);
    if (trimmed.starts_with('[')) {
      flush();
      kind = trimmed == "[mcp_servers.kibo-mcp]" ? Block::OurTable
             : trimmed == "[[mcp_servers]]"      ? Block::Array
                                                 : Block::Other;
    }
    block.push_back(line);
  }
  flush();
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '\n';
    out += kept[i];
  }
  // Joining puts no newline after the last line. Dropping our table from "[a]", "x = 1" and the
  // table leaves "[a]\nx = 1", which gets its final newline back here.
  if (text.ends_with('\n') && !out.ends_with('\n')) out += '\n';
  if (auto written = files::atomic_write(path, out, context.atomic_stage_dir()); !written) {
    return err(std::move(written).error());
  }
  return true;
}

Result<bool> unregister_json(const platform::Context& context, ClientFormat format,
                             const fs::path& path) {
  auto existing = read_text(path);
  if (!existing) return err(std::move(existing).error());
  if (!existing->has_value() || utf8::is_blank(**existing)) return false;
  auto parsed = json::parse(**existing, owner_file_options());
  if (!parsed) {
    return err("refusing to modify " + path.string() + ": existing config does not parse as JSON (" +
               parsed.error().to_string() + ")");
  }
  json::Value document = std::move(*parsed);
  // A root or section of the wrong type means there is no entry to remove, so the answer is false,
  // where registering would report an error.
  json::Value* servers = document.is_object() ? document.as_object().find(section_name(format))
                                              : nullptr;
  if (servers == nullptr || !servers->is_object()) return false;
  // The file is written only when an entry was really erased; a section left empty stays.
  if (!servers->as_object().erase(kEntryName)) return false;
  if (auto written = files::atomic_write(path, serialize(document), context.atomic_stage_dir());
      !written) {
    return err(std::move(written).error());
  }
  return true;
}

}  // namespace

fs::path expand_home(const fs::path& home, std::string_view path) {
  // With home /Users/me, "~/.app/x.json" gives /Users/me/.app/x.json. The slash is cut off too,
  // since joining an absolute path would replace home. Other forms, a lone "~" included, are taken
  // as they stand.
  if (path.starts_with("~/")) return home / std::string(path.substr(2));
  return fs::path(std::string(path));
}

std::vector<ClientDef> detect_installed_clients(const fs::path& home,
                                                const std::vector<ClientDef>& clients) {
  std::vector<ClientDef> found;
  for (const ClientDef& client : clients) {
    // Looks at the detect path, not the config file, so an app that has no config yet can still be
    // found.
    if (path_exists(expand_home(home, client.detect))) found.push_back(client);
  }
  return found;
}

Status write_registration(const platform::Context& context, ClientFormat format,
                          const fs::path& path, const fs::path& program) {
  if (format == ClientFormat::CodexToml) return write_codex_registration(context, path, program);
  return write_json_registration(context, format, path, program);
}

Status register_clients(const platform::Context& context, const std::optional<std::string>& name,
                        const RegistrationOutput& output) {
  auto home = paths::home_folder(context.environment);
  if (!home) return err(std::move(home).error());
  auto config = context.config_dir();
  if (!config) return err(std::move(config).error());
  const std::vector<ClientDef> clients = core::client_defs(*config);
  const InstallLocations where = install_locations(context);

  // Checked before any config is touched, so that no app is pointed at a program that is not
  // there.
  if (!path_exists(where.program)) {
    return err("Quillmar Tallox for Mac isn't installed at " + where.program.string() +
               ", so there is nothing to point your AI apps at. Install Quillmar Tallox for Mac "
               "from " +
               std::string(kMakerWebAddress) + "; the installer registers your apps.");
  }

  std::vector<ClientDef> targets;
  if (name) {
    const std::string lowered = utf8::ascii_lower(*name);
    for (const ClientDef& client : clients) {
      // The id is compared as stored, so it must be lower case to match; the display name is
      // lowered on both sides. The first match wins, and a named app is taken without checking
      // that it was detected.
      if (client.id == lowered || utf8::ascii_lower(client.name) == lowered) {
        targets.push_back(client);
        break;
      }
    }
    if (targets.empty()) {
      std::string ids;
      for (const ClientDef& client : clients) {
        if (!ids.empty()) ids += ", ";
        ids += client.id;
      }
      return err("unknown app `" + lowered + "`. Known: " + ids +
                 ". Add another with the settings tool (client.<id>).");
    }
  } else {
    targets = detect_installed_clients(*home, clients);
    if (targets.empty()) {
      return err(
          "No AI apps found on this Mac. Install one (Claude Code, Claude Desktop, Cursor, VS "
          "Code, ...) and run `kibo-mcp register` again, or name one: `kibo-mcp register "
          "cursor`.");
    }
  }

  struct Outcome {
    std::string name;
    fs::path path;
    Status status;
  };
  std::vector<Outcome> outcomes;
  for (const ClientDef& client : targets) {
    const fs::path path = expand_home(*home, client.config_path);
    Status status;
    std::error_code ec;
    // The error code form does not throw, and a folder that already exists is no error. A failure
    // becomes this app's status and the loop goes on.
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    if (ec) {
      status = err(error_text(ec));
    } else {
      status = write_registration(context, client.format, path, where.program);
    }
    outcomes.push_back({client.name, path, std::move(status)});
  }

  // Clears our entry from files no longer in use. The result is ignored on purpose: a problem
  // there must not turn a good registration into a failure.
  for (const RetiredConfigFile& retired : kRetiredConfigFiles) {
    (void)unregister_from_file(context, retired.format, expand_home(*home, retired.path));
  }

  bool any_failed = false;
  for (const Outcome& outcome : outcomes) {
    if (outcome.status) {
      output.out(outcome.name + ": Vorn registered (" + outcome.path.string() + ")\n");
    } else {
      any_failed = true;
      output.err(outcome.name + ": not registered: " + outcome.status.error() + "\n");
    }
  }
  output.out("Restart those apps (or start a new chat) to pick up Vorn.\n");
  // The details have gone out line by line already, so the error only sums up; apps that succeeded
  // stay registered.
  if (any_failed) return err("some apps could not be registered (see above)");
  return {};
}

Result<bool> unregister_from_file(const platform::Context& context, ClientFormat format,
                                  const fs::path& path) {
  struct stat st {};
  // A config that is not there has no entry, so this is false and not an error.
  if (::stat(path.c_str(), &st) != 0) return false;
  if (format == ClientFormat::CodexToml) return unregister_codex(context, path);
  return unregister_json(context, format, path);
}

std::vector<std::pair<std::string, Result<bool>>> unregister_everywhere(
    const platform::Context& context, const fs::path& home, const std::vector<ClientDef>& clients) {
  std::vector<std::pair<std::string, Result<bool>>> results;
  // Covers every known app, not only detected ones, so an entry left behind by an app since
  // removed is found too.
  for (const ClientDef& client : clients) {
    results.emplace_back(client.name,
                         unregister_from_file(context, client.format,
                                              expand_home(home, client.config_path)));
  }
  for (const RetiredConfigFile& retired : kRetiredConfigFiles) {
    // Retired files have no app name, so their unexpanded path serves as the label in the report.
    results.emplace_back(std::string(retired.path),
                         unregister_from_file(context, retired.format,
                                              expand_home(home, retired.path)));
  }
  return results;
}

}  // namespace kibo::runner
