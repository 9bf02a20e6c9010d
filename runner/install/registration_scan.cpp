// find_registrations: every place on this Mac that can start the program.
#include <algorithm>
#include <chrono>
#include <system_error>

#include <toml++/toml.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/utf8.h"
#include "runner/install/registration.h"

namespace kibo::runner {
namespace fs = std::filesystem;
using core::ClientDef;
using core::ClientFormat;

namespace {

// The path's components: empty ones dropped, "." dropped except at the start, a leading "/"
// kept as its own component.
std::vector<std::string_view> path_components(std::string_view text) {
  // A trailing or doubled slash leaves no component: "/a//b/" gives "/", "a", "b". A "." survives
  // only as the very start of a relative path, so "./x" gives ".", "x" while "/./x" gives "/",
  // "x". ".." is kept as it stands, never resolved.
  std::vector<std::string_view> parts;
  if (text.starts_with('/')) parts.push_back("/");
  size_t pos = 0;
  // pos may equal the size, where substr still gives a valid empty part; after the last component
  // pos becomes size + 1, which ends the loop before substr could throw.
  while (pos <= text.size()) {
    size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(pos, end - pos);
    if (!part.empty() && !(part == "." && (pos != 0 || text.starts_with('/')))) {
      parts.push_back(part);
    }
    pos = end + 1;
  }
  return parts;
}

// The last component when it names a file (not "/", ".." or "."), else empty.
std::string_view file_name(std::string_view command) {
  const auto parts = path_components(command);
  if (parts.empty()) return {};
  const std::string_view last = parts.back();
  if (last == "/" || last == ".." || last == ".") return {};
  return last;
}

// Either sign is enough: "/opt/x/kibo-mcp" counts under the name "tools", and the name "kibo-mcp"
// counts with any command. Both comparisons are exact, so "kibo-mcp-old" matches neither.
bool is_registration(std::string_view name, std::string_view command) {
  return file_name(command) == "kibo-mcp" || name == "kibo-mcp";
}

std::string path_text(const fs::path& path) { return utf8::to_valid_lossy(path.native()); }

// Collects raw finds in the order the places are scanned, repeats included; find_registrations
// sorts and trims them at the end. `expected` is only a view, so the caller's text has to outlive
// the scan.
struct Scan {
  std::string_view expected;
  std::vector<Registration> found;

  void add(std::string where, std::string file, std::string name, std::string command) {
    // Compared before the next line moves `command` away.
    const bool here = same_program_path(command, expected);
    found.push_back({std::move(where), std::move(file), std::move(name), std::move(command), here});
  }

  // An object of server entries; anything else gives nothing.
  void server_map(const json::Value* value, const std::string& where, const std::string& file) {
    // Null is accepted so that callers can pass the result of a find() for a missing key straight
    // in.
    if (value == nullptr || !value->is_object()) return;
    for (const auto& [name, entry] : value->as_object()) {
      const json::Value* command = entry.find("command");
      if (command == nullptr || !command->is_string()) continue;
      if (!is_registration(name, command->as_string())) continue;
      add(where, file, name, command->as_string());
    }
  }

  void json_file(const fs::path& path, const std::string& where) {
    auto document = read_json(path);
    if (!document) return;
    const std::string file = path_text(path);
    // Both keys are tried whatever format the app is listed with. An entry present under both with
    // the same name and command gives two equal records, of which one is dropped later.
    server_map(document->find("mcpServers"), where, file);
    server_map(document->find("servers"), where, file);
  }

  void codex_file(const fs::path& path, const std::string& where) {
    auto text = files::read_whole_file(path, kMaxClientConfigBytes);
    // TOML text has to be UTF-8, so other bytes end the scan of this file here, unlike read_json,
    // which keeps them.
    if (!text || !text->has_value() || !utf8::is_valid(**text)) return;
    toml::table table;
    try {
      // toml::parse throws on bad syntax; catching it here keeps one broken file from ending the
      // whole scan.
      table = toml::parse(**text);
    } catch (const toml::parse_error&) {
      return;
    }
    const std::string file = path_text(path);
    const toml::node* servers = table.get("mcp_servers");
    if (servers == nullptr) return;
    // Two layouts are read: an array of tables ([[mcp_servers]]), where each entry carries its own
    // `name`, and a table of tables ([mcp_servers.x]), where the key "x" is the name.
    if (const toml::array* entries = servers->as_array()) {
      for (const toml::node& element : *entries) {
        const toml::table* entry = element.as_table();
        if (entry == nullptr) continue;
        const toml::node* name = entry->get("name");
        const toml::node* command = entry->get("command");
        if (name == nullptr || command == nullptr || !name->is_string() || !command->is_string()) {
          continue;
        }
        const std::string& n = name->as_string()->get();
        const std::string& c = command->as_string()->get();
        if (is_registration(n, c)) add(where, file, n, c);
      }
    } else if (const toml::table* entries = servers->as_table()) {
      for (const auto& [key, value] : *entries) {
        const toml::table* entry = value.as_table();
        if (entry == nullptr) continue;
        const toml::node* command = entry->get("command");
        if (command == nullptr || !command->is_string()) continue;
        const std::string name(key.str());
        const std::string& c = command->as_string()->get();
        if (is_registration(name, c)) add(where, file, name, c);
      }
    }
  }

  static std::optional<json::Value> read_json(const fs::path& path) {
    auto text = files::read_whole_file(path, kMaxClientConfigBytes);
    if (!text || !text->has_value()) return std::nullopt;
    json::ParseOptions options;
    // When a key is repeated in one object its last value counts, instead of the file being given
    // up as unparsable.
    options.duplicate_keys = json::DuplicateKeys::LastWins;
    // An app may still start a command with a byte that is not UTF-8: such an entry is found
    // as the file holds it (and shown escaped), never passed over.
    options.keep_invalid_utf8 = true;
    auto parsed = json::parse(**text, options);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }

  void launch_agent(const platform::Context& context, const fs::path& plist) {
    process::Command plutil;
    // From the tool table: a plutil found through PATH could be anyone's.
    plutil.program = context.tool_path(platform::Tool::Plutil).string();
    // "-o -" sends the JSON to standard output and leaves the plist itself untouched, so XML and
    // binary property lists both reach the same JSON parser.
    plutil.args = {"-convert", "json", "-o", "-", plist.string()};
    plutil.stderr_mode = process::Output::Null;
    plutil.timeout = std::chrono::seconds(30);
    auto finished = context.processes->run(plutil);
    // Cut-off output would be only part of a document. The exit status is not consulted: a failed
    // conversion drops out when its output does not parse.
    if (!finished || finished->out.truncated()) return;
    auto parsed = json::parse(finished->out.bytes);
    if (!parsed) return;
    const json::Value* program = nullptr;
    // The first program argument is preferred: ["/x/kibo-mcp", "serve"] gives "/x/kibo-mcp".
    // `Program` is read only when the list is missing, not an array or empty; a first argument
    // that is not a string leaves the command empty.
    const json::Value* arguments = parsed->find("ProgramArguments");
    if (arguments != nullptr && arguments->is_array() && !arguments->as_array().empty()) {
      program = &arguments->as_array().front();
    } else {
      program = parsed->find("Program");
    }
    const std::string command = program != nullptr && program->is_string() ? program->as_string()
                                                                            : std::string();
    // Here only the program's file name decides, not the Label; an empty command has no file name
    // and ends here too. A matching agent without a Label is still reported, with an empty name.
    if (file_name(command) != "kibo-mcp") return;
    const json::Value* label = parsed->find("Label");
    add(std::string(kBackgroundServiceWhere), path_text(plist),
        label != nullptr && label->is_string() ? label->as_string() : std::string(), command);
  }
};

}  // namespace

// Purely textual: the disk is not consulted, links are not followed and letter case counts.
// "/a//b/" equals "/a/b", but "/a/../b" differs from "/b".
bool same_program_path(std::string_view a, std::string_view b) {
  return path_components(a) == path_components(b);
}

std::vector<Registration> find_registrations(const platform::Context& context,
                                             const fs::path& home,
                                             const std::vector<ClientDef>& clients,
                                             std::string_view expected_program) {
  Scan scan{expected_program, {}};

  for (const ClientDef& client : clients) {
    const fs::path path = expand_home(home, client.config_path);
    if (client.format == ClientFormat::CodexToml) {
      scan.codex_file(path, client.name);
    } else {
      scan.json_file(path, client.name);
    }
  }

  const fs::path claude = home / ".claude.json";
  // Only `projects` is taken from the file here. Its keys are the project folders, and each can
  // hold entries in two places: inside this file, and in a .mcp.json in the folder itself.
  if (auto document = Scan::read_json(claude)) {
    const json::Value* projects = document->find("projects");
    if (projects != nullptr && projects->is_object()) {
      for (const auto& [folder, project] : projects->as_object()) {
        scan.server_map(project.find("mcpServers"), "Claude Code, project " + folder,
                        path_text(claude));
        const fs::path project_file = fs::path(folder) / ".mcp.json";
        scan.json_file(project_file, "project file " + path_text(project_file));
      }
    }
  }

  for (const RetiredConfigFile& retired : kRetiredConfigFiles) {
    scan.json_file(expand_home(home, retired.path),
                   std::string(retired.path) + " (no app reads this file)");
  }

  std::error_code ec;
  std::vector<fs::path> plists;
  // A missing or unreadable folder sets ec and skips the loop, and a failed step ends it; neither
  // throws. Subfolders are not entered.
  for (fs::directory_iterator it(home / "Library/LaunchAgents", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() == ".plist") plists.push_back(it->path());
  }
  // Runs plutil once per file, after the folder listing is finished.
  for (const fs::path& plist : plists) scan.launch_agent(context, plist);

  std::vector<Registration>& found = scan.found;
  // Sorting brings equal records together, which std::unique needs because it compares neighbours
  // only. It compares all five fields, so one entry reported under two different `where` texts
  // stays twice.
  std::stable_sort(found.begin(), found.end(), [](const Registration& a, const Registration& b) {
    if (a.file != b.file) return a.file < b.file;
    return a.name < b.name;
  });
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

}  // namespace kibo::runner
