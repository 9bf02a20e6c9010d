// `status`: the owner's short overview of this Mac's installation in a terminal.
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <set>

#include "base/utf8.h"
#include "base/paths.h"
#include "base/version.h"
#include "core/settings/settings.h"
#include "core/settings/settings_store.h"
#include "runner/authority/owner_ipc_server.h"
#include "runner/cli/config.h"
#include "runner/couriers/google_drive_lane.h"
#include "runner/health/mac_update.h"
#include "runner/health/status_report.h"
#include "runner/install/registration.h"
#include "runner/keys/local_keys.h"
#include "runner/mcp/serve_http_token.h"

namespace kibo::runner {
namespace fs = std::filesystem;
using json::Value;

namespace {

// Writes the overview as labelled lines to one stream, looking up most facts just before printing
// them. status_command drives the helpers in a fixed order and hands them what they share: the
// Drive-bounded sources, the settings root and the one secret-store problem it found. Most failed
// lookups become wording in their own line, so the later lines still appear. Three conditions
// return an error instead: a configuration path that is not a folder, no home folder, and an
// output stream that failed. Text read from settings, link stores and other apps' files goes
// through terminal-safe escaping before it is printed.
constexpr std::string_view kICloudNotReady =
    "iCloud Drive isn't ready for Vorn on this Mac. Sign in to iCloud with the same Apple Account "
    "as your iPhone, turn on iCloud Drive, open Vorn on the iPhone once, then try again.";

// Text from outside the program (other apps' files, the lane's files, the settings) shown on
// one line: control characters written out, never passed to the terminal.
std::string safe_text(std::string_view text) { return utf8::terminal_safe(text, false); }

// The separator goes in only once the output holds something, so {"a", "b"} with ", " gives "a, b"
// and an empty list gives an empty string. Callers that need a word for "nothing" test the list
// themselves first.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// Compares the running executable with the installed path after resolving both, so a copy started
// through a symbolic link still counts as the installed one.
void program_line(const StatusCommandPlaces& places, std::ostream& out) {
  // The place it checks, which the installation's settings may move from the default.
  const std::string shown = safe_text(places.installed.string());
  // Stays empty when there is no lookup, the lookup finds nothing or the path cannot be resolved;
  // all three print "unknown".
  std::optional<fs::path> running;
  if (places.executable) {
    if (auto exe = places.executable()) {
      std::error_code ec;
      fs::path canonical = fs::canonical(*exe, ec);
      if (!ec) running = std::move(canonical);
    }
  }
  if (!running) {
    out << "Program:  unknown\n";
    return;
  }
  std::error_code ec;
  const fs::path installed = fs::canonical(places.installed, ec);
  // Resolving fails when nothing exists at the installed path, and that is read as "not
  // installed". The unresolved path is the one shown, since no resolved one exists.
  if (ec) {
    out << "Program:  " << safe_text(running->string())
        << " -- Quillmar Tallox for Mac isn't installed at " << shown << "\n";
  } else if (installed == *running) {
    out << "Program:  " << shown << " (the installed copy)\n";
  } else {
    out << "Program:  " << safe_text(running->string()) << " -- not the installed copy (" << shown
        << ")\n";
  }
}

// Whether the Vorn Controls beside the installed program is the one the owner socket trusts.
void controls_line(const StatusCommandPlaces& places, std::ostream& out) {
  // Controls is looked for in the same folder as the installed program, so moving the program's
  // place moves this check with it.
  const fs::path controls = places.installed.parent_path() / "vorn-controls";
  auto group = controls_identity_group(controls);
  // Only success or failure matters here: the group itself is not printed, while the error text
  // becomes the reason on the line.
  if (group) {
    out << "Controls: " << safe_text(controls.string()) << " (installed for its identity)\n";
  } else {
    out << "Controls: not installed for its identity -- " << safe_text(group.error())
        << "; install it as root with `cmake --install <build folder>`\n";
  }
}

// The pair id is escaped once and used twice, in the description and in the unlink command the
// owner can copy.
void attention_line(const LinkAttention& pair, std::ostream& out) {
  const std::string pair_id = safe_text(pair.pair_id);
  out << "Attention: pair " << pair_id << " (generation " << pair.generation
      << "): " << safe_text(pair.reason) << " (`kibo-mcp unlink " << pair_id << "`)\n";
}

// Prints the phone count, then the pairs needing attention, then the Google Drive state. The count
// merges several stores, so a failed read must show as unknown or as dated rather than as a
// smaller number.
void link_section(const StatusSources& sources,
                  const std::optional<std::string>& secret_store_problem,
                  const std::function<bool()>& drive_missed, std::ostream& out) {
  const Value snapshot = sources.drive_lane_status();
  const bool connected = json::bool_member(snapshot, "connected");
  const std::optional<ICloudDeviceLinks> store = sources.icloud_device_store();
  // With neither an iCloud store nor a connected Drive lane there is nowhere a link could live, so
  // the advice replaces the whole section.
  if (!store && !connected) {
    out << "Link:     " << kICloudNotReady << "\n";
    return;
  }
  const StatusDriveLaneFile cache = sources.drive_lane_state();

  // The linked phones: the iCloud store's accepted links, then the Drive store's (its cached
  // pairs while it cannot be read). A count that rests on a read that failed is unknown.
  std::vector<std::string> ids;
  // Starting from the secret-store problem means the iCloud list is not even read when that store
  // has failed, and the first problem found is the one printed.
  std::optional<std::string> unknown = secret_store_problem;
  if (!unknown && store && store->accepted_pair_ids) {
    if (auto accepted = store->accepted_pair_ids()) {
      // These ids go in first, unfiltered; the Drive ids below are added only when they are not
      // here yet.
      ids = *accepted;
    } else {
      unknown = accepted.error();
    }
  }
  std::vector<std::string> drive_ids = sources.drive_pair_ids();
  // Only a connected lane's cache counts (the lane's reader gives nothing otherwise).
  if (cache.connected) {
    drive_ids.insert(drive_ids.end(), cache.accepted_pair_ids.begin(), cache.accepted_pair_ids.end());
  }
  // A phone linked through both stores counts once. With iCloud ids {a, b}, live Drive ids {b, c}
  // and cached ids {c}, the result is {a, b, c}, printed as 3 phones. The check runs against the
  // growing list, so repeats among the Drive ids drop out too.
  for (std::string& id : drive_ids) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
  // Google Drive's own list did not come in time: the count is the lane's last refresh.
  const bool drive_unknown = drive_missed();
  // The order of the cases matters: a failed read outranks any count, and a silent Drive outranks
  // "not linked", because an empty list proves nothing when Drive gave no answer in time.
  if (unknown) {
    out << "Link:     unknown -- the linked phones can't be read (" << safe_text(*unknown)
        << ")\n";
  } else if (ids.empty() && drive_unknown) {
    out << "Link:     " << kDriveNotAnswering << "\n";
  } else if (ids.empty()) {
    out << "Link:     not linked -- run `kibo-mcp link` and scan the code with Vorn on your "
           "iPhone or Android phone\n";
  } else if (ids.size() == 1) {
    out << "Link:     linked to 1 phone\n";
  } else {
    out << "Link:     linked to " << ids.size() << " phones\n";
  }
  // Qualifies a count printed above. The unknown and empty cases are left out because their own
  // lines have already said what is missing.
  if (!unknown && drive_unknown && !ids.empty()) {
    out << "          Google Drive's linked phones: " << kDriveNotAnswering
        << " -- counted as of its last refresh\n";
  }

  // Holds the pair ids already shown from the iCloud store, so the cached Drive list does not
  // repeat them. On a clash the iCloud store's reason is the one printed.
  std::set<std::string> printed;
  if (store && store->attention_pairs) {
    if (auto attention = store->attention_pairs()) {
      for (const LinkAttention& pair : *attention) {
        attention_line(pair, out);
        printed.insert(pair.pair_id);
      }
    }
  }
  // A lane file that is not connected shows none of its attention pairs.
  if (cache.connected) {
    for (const LinkAttention& pair : cache.attention_pairs) {
      if (printed.contains(pair.pair_id)) continue;
      attention_line(pair, out);
      printed.insert(pair.pair_id);
    }
  }

  // From here on the lines describe a connected Drive account, so without one the section ends.
  // The attention lines above do not depend on this and come first.
  if (!connected) return;
  const std::string label =
      safe_text(json::string_member(snapshot, "email").value_or("drive.appdata connected"));
  // Kept as an optional because its absence is what selects "connected" over "degraded" below.
  std::optional<std::string> error_class = json::string_member(snapshot, "last_error_class");
  if (error_class) error_class = safe_text(*error_class);
  // Reconnect is tested before the error class, so a lane that has both shows the step the owner
  // can take rather than "degraded". Comparing with an optional makes a missing state simply
  // unequal.
  if (json::bool_member(snapshot, "reconnect_required") ||
      json::string_member(snapshot, "state") == std::optional<std::string>("reconnect_needed")) {
    out << "Android:  Google Drive reconnect needed (" << label
        << " -- open Vorn Controls and click Reconnect Google)\n";
  } else if (!error_class) {
    out << "Android:  Google Drive connected (" << label << ")\n";
  } else {
    out << "Android:  Google Drive degraded (" << label << "; error=" << *error_class << ")\n";
  }
  // Printed after any of the three states above, as an indented continuation of the Android line.
  if (const std::optional<std::string> held = drive::held_results_notice(snapshot)) {
    out << "          " << utf8::terminal_safe(*held, false) << "\n";
  }
}

// Reports where a key was found for each provider, not whether it works: the capsule check here
// only asks whether a file exists.
void keys_line(const platform::Context& context, const StatusSources& sources,
               const std::optional<fs::path>& root,
               const std::optional<std::string>& secret_store_problem, std::ostream& out) {
  // Stops before any key is looked up, because an unreadable secret store would make saved keys
  // look absent.
  if (secret_store_problem) {
    out << "Keys:     unknown -- this Mac's secret store can't be read\n";
    return;
  }
  // A scope that cannot be loaded stays empty, and the capsule lookup then relies on the other
  // pairs and the file kept outside any pair.
  std::optional<PairingScope> scope;
  if (auto loaded = load_pairing_scope(sources.device_link)) scope = *loaded;
  const std::vector<std::string> with_mac_keys = providers_with_mac_keys(context);
  const std::vector<core::PairKeyMaterial> pairs = list_account_store_pairs(sources.device_link);
  std::vector<std::string> items;
  for (const core::ProviderDef& def : root ? core::provider_defs(*root) : core::builtin_providers()) {
    std::vector<std::string> found;
    // The two sources are independent, so one provider can show both: "Label (saved on this Mac,
    // from your iPhone)". A provider with neither is left out.
    if (std::find(with_mac_keys.begin(), with_mac_keys.end(), def.id) != with_mac_keys.end()) {
      found.emplace_back("saved on this Mac");
    }
    if (root && list_provider_capsules(*root, scope, pairs, def.id)) {
      found.emplace_back("from your iPhone");
    }
    if (!found.empty()) items.push_back(safe_text(def.label) + " (" + join(found, ", ") + ")");
  }
  if (items.empty()) {
    out << "Keys:     none yet -- send one from Vorn on your iPhone, or `kibo-mcp key add "
           "<provider>`\n";
  } else {
    out << "Keys:     " << join(items, "; ") << "\n";
  }
}

// Prints the apps that start this copy, those installed but not registered, and a warning about
// registrations that run another copy. All but the app list come from one registration search.
void apps_section(const platform::Context& context, const fs::path& home,
                  const std::optional<fs::path>& root, const StatusCommandPlaces& places,
                  std::ostream& out) {
  // Without a settings root there are no client definitions, so no app can be named; registrations
  // are still searched for and other copies still warned about.
  const std::vector<core::ClientDef> clients =
      root ? core::client_defs(*root) : std::vector<core::ClientDef>{};
  const std::vector<Registration> found =
      find_registrations(context, home, clients, places.installed.string());
  std::vector<std::string> registered;
  for (const core::ClientDef& client : clients) {
    const fs::path config = expand_home(home, client.config_path);
    // An app counts only when an entry that starts this copy sits in that app's own configuration
    // file. An entry for this copy in some other file does not mark the app as registered.
    const bool here = std::any_of(found.begin(), found.end(), [&](const Registration& r) {
      return r.points_here && fs::path(r.file) == config;
    });
    if (here) registered.push_back(safe_text(client.name));
  }
  out << "AI apps:  " << (registered.empty() ? std::string("none registered") : join(registered, ", "))
      << "\n";
  std::vector<std::string> unregistered;
  for (const core::ClientDef& client : detect_installed_clients(home, clients)) {
    const std::string name = safe_text(client.name);
    // Both sides hold the escaped name, so they compare alike; matching a raw name against this
    // list could miss.
    if (std::find(registered.begin(), registered.end(), name) == registered.end()) {
      unregistered.push_back(name);
    }
  }
  if (!unregistered.empty()) {
    out << "          found but not registered: " << join(unregistered, ", ")
        << " -- run `kibo-mcp register`\n";
  }
  // These point into the registration list above, which must stay alive and unchanged until the
  // warning has been printed.
  std::vector<const Registration*> others;
  for (const Registration& r : found) {
    if (!r.points_here) others.push_back(&r);
  }
  if (others.empty()) return;
  // Joins the number and the right ending: 1 gives "1 other kibo-mcp copy is", 2 gives "2 other
  // kibo-mcp copies are".
  out << "\nWarning:  " << others.size() << " other kibo-mcp cop"
      << (others.size() == 1 ? "y is" : "ies are")
      << " registered; an app may start one of these instead of Quillmar Tallox for Mac:\n";
  for (const Registration* r : others) {
    out << "  - " << safe_text(r->where) << ": \"" << safe_text(r->name) << "\" runs "
        << safe_text(r->command) << "  (" << safe_text(r->file) << ")\n";
  }
  out << "          `kibo-mcp register` repoints your apps; remove project and background-service "
         "entries by hand.\n";
}

}  // namespace

StatusCommandPlaces program_status_places(const platform::Context& context) {
  StatusCommandPlaces places;
  places.executable = []() -> std::optional<fs::path> {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe;
  };
  // Taken from the context once, when the places are built; the home folder is looked up only when
  // its function is called.
  places.installed = install_locations(context).program;
  places.home_folder = [context] { return paths::home_folder(context.environment); };
  return places;
}

// Returns success when the whole overview was written, even if lines in it report problems. When
// the home folder is missing, the lines before that point have already been written.
Result<void> status_command(const platform::Context& context, const StatusSources& given,
                            const StatusCommandPlaces& places, std::ostream& out) {
  // Something else where the configuration folder belongs (a file, say) holds none of this
  // Mac's settings, link or keys: every line below would show them as none, so the command
  // says what is wrong and how to mend it instead.
  if (auto config = context.config_dir()) {
    struct stat st {};
    // A path that does not exist fails this call and passes, so a Mac with no configuration yet
    // still gets its overview. A symbolic link is followed, so a link to a folder passes too.
    if (::stat(config->c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      return err("the configuration folder " + safe_text(config->string()) +
                 " is not a folder, so this Mac's settings, link and keys cannot be read: move "
                 "it aside (kibo-mcp makes the folder again) or set KIBO_MCP_CONFIG_DIR to a "
                 "folder");
    }
  }
  // A Drive that does not answer costs the overview a few seconds in all.
  const BoundedStatusSources bounded = bound_drive_reads(given, kStatusDriveReadBound);
  // A reference into the bounded bundle, whose Drive reads share one deadline. Using the given
  // sources below would bring back unlimited waits.
  const StatusSources& sources = bounded.sources;
  // 1. Settings, then the title.
  std::optional<fs::path> root;
  // When this stays empty, the built-in providers stand in, no apps are named, updates read as not
  // checked and staged changes count as zero.
  if (auto r = core::settings_root(context)) root = *r;
  out << "Quillmar Tallox " << kVersion << " (build " << kBuild << ")\n";
  // 2-4.
  program_line(places, out);
  // What rests on this Mac's secret store is unknown while it cannot be read: said once here,
  // and the lines below say "unknown" rather than a smaller number.
  const std::optional<std::string> secrets = secret_store_problem_of(sources);
  if (secrets) {
    out << "Secrets:  this Mac's secret store can't be read (" << safe_text(*secrets)
        << ") -- linked phones and keys are unknown until it can\n";
  }
  controls_line(places, out);
  link_section(sources, secrets, bounded.drive_missed, out);
  keys_line(context, sources, root, secrets, out);
  // 5. Without a home folder the rest cannot be known: the lookup's error ends the command.
  auto home = places.home_folder ? places.home_folder()
                                 : Result<fs::path>(err(std::string(paths::kNoHomeFolder)));
  if (!home) {
    // Pushes out the lines already written before the caller handles the error, so that the two do
    // not appear in the wrong order.
    out.flush();
    return err(home.error());
  }
  apps_section(context, *home, root, places, out);
  // 6. Updates.
  std::optional<Check> check;
  if (root) check = read_update_check(*root);
  if (!check) {
    out << "Updates:  not checked yet -- `kibo-mcp update --check`\n";
  } else {
    out << "Updates:  " << safe_text(update_status_line(*check)) << "\n";
  }
  // 7. HTTP.
  auto config = context.config_dir();
  if (config) {
    out << "HTTP:     " << safe_text(describe_serve_http_token(*config)) << "\n";
    if (auto state = load_serve_http_state(*config)) {
      // The function is called on the spot to join the addresses: two of them come out as "first
      // and second".
      out << "          serve --http running at " << [&] {
        std::string urls;
        for (const std::string& url : state->urls) {
          if (!urls.empty()) urls += " and ";
          urls += safe_text(url);
        }
        return urls;
      }() << "\n";
    } else {
      out << "          serve --http not running\n";
    }
  }
  // 8. Staged settings.
  const size_t staged = root ? core::list_staged_changes(*root).size() : 0;
  // Printed only when something is waiting, with 1 giving "1 change" and 3 giving "3 changes".
  if (staged > 0) {
    out << "\nSettings: " << staged << " change" << (staged == 1 ? "" : "s")
        << " waiting for you -- `kibo-mcp config staged`, then `kibo-mcp config apply <id>`\n";
  }
  // Flushing comes before the test because a buffered write may fail only when it reaches the
  // output; testing first could report success for text that was lost.
  out.flush();
  if (!out) return err(std::string("could not write the status overview"));
  return {};
}

}  // namespace kibo::runner
