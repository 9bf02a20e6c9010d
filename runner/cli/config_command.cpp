/*
 * Carries out one `config` action on the settings folder and prints the result as JSON or a short
 * sentence. config_main finds the folder and joins the output to the standard streams, then
 * run_config picks the action and returns the first error it meets. A set may come back as staged:
 * the value then waits under an id until the apply action shows it, asks at the terminal and
 * writes it. Results and warnings travel through the two functions of CommandOutput, so they stay
 * on separate streams.
 */
#include "runner/cli/config_command.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/utf8.h"
#include "core/providers/key_destination.h"
#include "core/settings/settings.h"
#include "core/settings/settings_store.h"
#include "runner/cli/output.h"
#include "runner/cli/terminal.h"

namespace kibo::runner {

// Settings and the watch configuration are shared with the engine.
using namespace kibo::core;

namespace fs = std::filesystem;

namespace {

// A provider entry at an address missions cannot use is taken (the settings allow plain http
// on this computer), but the owner hears at once that missions will leave it out.
void warn_of_mission_address(std::string_view key, const json::Value& value,
                             const CommandOutput& output) {
  // The prefix "provider." is nine characters long, so "provider.abc" hands "abc" to the entry
  // parser. A shorter key simply compares unequal, and a null value carries no address to check.
  if (key.substr(0, 9) != "provider." || value.is_null()) return;
  auto def = parse_provider_entry(key.substr(9), value);
  // An entry that does not parse is passed over in silence, since this note is about the address
  // alone.
  if (!def) return;
  if (auto refusal = mission_address_refusal(def->base_url)) {
    output.warn("warning: missions will not use provider " + def->id + ": " +
                utf8::terminal_safe(*refusal, false) +
                "; a mission naming it runs the template answer instead.\n");
  }
}

// Shows a staged change and the current value, asks at the terminal, and writes the change
// only after a yes. The change stays staged on every other way out.
Result<void> apply_staged(const platform::Context& context, const fs::path& root,
                          const std::string& id, const CommandOutput& output) {
  auto change = load_staged_change(root, id);
  if (!change) return err(std::move(change).error());
  output.out("Requested by " + change->requested_by + " at " + change->requested_at + ":\n");
  output.out("  " + change->key + " = " + pretty_json(change->value) + "\n");
  auto now = get_setting(root, change->key);
  if (!now) return err(std::move(now).error());
  // When the description has no "value" member, a default JSON value is printed in its place.
  const json::Value* current = now->find("value");
  output.out("Now: " + pretty_json(current ? *current : json::Value()) + "\n");
  warn_of_mission_address(change->key, change->value, output);

  auto yes = confirm_on_terminal("Apply this change?");
  // A prompt that fails ends the command with an error, while a plain "no" below counts as
  // success.
  if (!yes) return err(std::move(yes).error());
  if (!*yes) {
    output.out("Not applied. It stays staged; `kibo-mcp config discard " + id + "` drops it.\n");
    return {};
  }

  // Read again: the file is the authority, and every value rule applies at this moment.
  auto confirmed = load_staged_change(root, id);
  if (!confirmed) return err(std::move(confirmed).error());
  if (auto valid = validate_setting(root, confirmed->key, confirmed->value); !valid) {
    return err(valid.error());
  }
  // Written directly instead of through set_setting, whose outcome can be another staged change.
  if (auto written = write_setting_value(context, root, confirmed->key, confirmed->value);
      !written) {
    return err(written.error());
  }
  // The staged file goes only after the write succeeded, so a failed write leaves the change there
  // to be applied again.
  remove_staged_change_file(root, id);
  output.out("Applied.\n");
  return {};
}

}  // namespace

// The `out` function writes through `answer`, which must therefore outlive the returned value.
// Warnings go past it to standard error, so a failed warning does not alter the command's result.
CommandOutput standard_streams(AnswerOutput& answer) {
  return {answer.sink(), [](std::string_view t) { write_best_effort(STDERR_FILENO, t); }};
}

// For example, true becomes a boolean and {"a":1} an object, while the bare word abc is not JSON
// and becomes the string "abc". Text that should stay a string although it reads as JSON has to be
// typed with its own quotes.
json::Value config_value_from_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (parsed) return std::move(*parsed);
  return json::Value(std::string(text));
}

Result<void> run_config(const platform::Context& context, const fs::path& root,
                        const commands::Config& config, const CommandOutput& output) {
  // Broken settings files read as empty; say so before anything is shown or changed.
  for (const std::string& line : settings_file_warnings(root))
    output.warn("warning: " + utf8::terminal_safe(line, false) + "\n");

  // A bare `config` without an action lists the settings.
  const ConfigAction action = config.action.value_or(config_actions::List{});
  if (std::holds_alternative<config_actions::List>(action)) {
    output.out(pretty_json(list_settings(root)) + "\n");
    return {};
  }
  if (const auto* get = std::get_if<config_actions::Get>(&action)) {
    auto described = get_setting(root, get->key);
    if (!described) return err(std::move(described).error());
    output.out(pretty_json(*described) + "\n");
    return {};
  }
  if (const auto* set = std::get_if<config_actions::Set>(&action)) {
    const json::Value value = config_value_from_text(set->value);
    auto outcome = set_setting(context, root, set->key, value, kRequestedByTerminal);
    if (!outcome) return err(std::move(outcome).error());
    // Comes after set_setting, so a refused value yields just its error. A staged value is warned
    // about too, before anyone applies it.
    warn_of_mission_address(set->key, value, output);
    if (outcome->kind == SetOutcome::Kind::Staged) {
      output.out("This changes where keys go or which files are written. Run `" + outcome->command +
                 "` to review and apply it.\n");
      return {};
    }
    // Read back from the settings, so the owner sees what is in force now and not an echo of the
    // typed text.
    auto described = get_setting(root, set->key);
    if (!described) return err(std::move(described).error());
    output.out(pretty_json(*described) + "\n");
    return {};
  }
  if (std::holds_alternative<config_actions::Staged>(action)) {
    json::Array list;
    for (const StagedChange& change : list_staged_changes(root)) {
      list.push_back(staged_change_to_json(change));
    }
    output.out(pretty_json(json::Value(std::move(list))) + "\n");
    return {};
  }
  if (const auto* apply = std::get_if<config_actions::Apply>(&action)) {
    return apply_staged(context, root, apply->id, output);
  }
  // Discard is what remains after the checks above. std::get throws on any other alternative, so a
  // new action needs its own branch before this line.
  const auto& discard = std::get<config_actions::Discard>(action);
  if (auto removed = discard_staged_change(root, discard.id); !removed) {
    return err(removed.error());
  }
  output.out("Discarded " + discard.id + ".\n");
  return {};
}

Result<void> config_main(const platform::Context& context, const commands::Config& config) {
  auto root = settings_root(context);
  if (!root) return err(std::move(root).error());
  AnswerOutput answer;
  // run_config finishes before finish() looks at the kept write failure, so an action that worked
  // but could not print its answer still ends in an error.
  return answer.finish(run_config(context, *root, config, standard_streams(answer)));
}

}  // namespace kibo::runner
