/*
 * Turns a tool call's JSON arguments into a mission file in a folder, signed when a usable pairing
 * key is found. mission_submit checks the arguments into a MissionSpec, new_mission_envelope wraps
 * the spec with a fresh id and time, and queue_mission validates, signs, serializes and writes the
 * envelope before it starts a drain. The order matters: the signer is chosen by the spec's
 * provider, signing may fill in the pairing id, and the file name is built from that id. A refusal
 * at any check ends the submission before a mission file is written. Device and repository state
 * is reached through the services and context passed in.
 */
#include "runner/mcp/mission_submission.h"

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "base/ident.h"
#include "base/json_arguments.h"
#include "base/base64.h"
#include "base/files.h"
#include "base/time.h"
#include "base/utf8.h"
#include "core/provider_capsules/provider_capsules.h"
#include "core/llm_client/model_catalog.h"
#include "core/mission/custom_headers.h"
#include "core/reasoning/controls.h"
#include "core/settings/settings.h"
#include "platform/icloud.h"
#include "runner/missions/mission_paths.h"

namespace kibo::runner {

namespace fs = std::filesystem;
using json::Value;

namespace {

// unknown_mode spells these four out again in its message and mode_of_rigor returns three of them,
// so a change here has to be carried to both.
constexpr std::array<std::string_view, 4> kModes = {"balanced", "operational", "adversarial",
                                                     "full"};
constexpr std::string_view kUnsignedInICloud =
    "this Mac is not linked to a phone, so an unsigned mission in the iCloud missions folder "
    "would be refused; link it with link_qr, or pick a local mission folder with `kibo-mcp "
    "configure-watch --dir <folder>`.";

// The mission tools' arguments: a refused value is named in the text.
json::Arguments mission_arguments(const Value& arguments) {
  return json::Arguments(arguments, json::Wording::Got);
}

// The match is exact, with no trimming or case folding: "full" passes, "Full" does not.
bool is_mode(std::string_view mode) {
  return std::find(kModes.begin(), kModes.end(), mode) != kModes.end();
}

std::string unknown_mode(std::string_view mode) {
  return "unknown mode '" + std::string(mode) +
         "' (expected one of: balanced, operational, adversarial, full)";
}

std::string joined(const std::vector<std::string>& values) {
  std::string out;
  // The separator goes in front of a value once there is text before it, so {"a", "b"} gives "a,
  // b" and an empty list gives an empty string.
  for (const auto& v : values) out += (out.empty() ? "" : ", ") + v;
  return out;
}

// The mode a rigor chooses when no mode is given.
std::string mode_of_rigor(std::string_view rigor) {
  if (rigor == "adversarial" || rigor == "skeptical" || rigor == "forensic") return "adversarial";
  if (rigor == "formal" || rigor == "exhaustive") return "full";
  if (rigor == "balanced") return "balanced";
  // A rigor not named above falls through to operational without an error. mission_submit has
  // already matched the text against the bundled control's values, so a value newly added there
  // lands here until it gets its own line.
  return "operational";
}

// Names are case-sensitive, and no value means an unknown name, which mission_submit turns into a
// refusal. The presets stay within the 1 to 6 that processDepth accepts; 1 and 5 have no name and
// can only be asked for by number.
std::optional<uint8_t> depth_preset(std::string_view depth) {
  if (depth == "brief") return 2;
  if (depth == "survey") return 3;
  if (depth == "deepDive") return 4;
  if (depth == "monograph") return 6;
  return std::nullopt;
}

// The root or one of its ancestors holds an entry named ".git".
bool inside_git_repository(const fs::path& root) {
  std::error_code ec;
  // For /work/app/src this looks for .git in /work/app/src, /work/app, /work and then /. Because
  // symlink_status does not follow links, a .git that is a plain file or a dangling link counts as
  // well as a directory.
  for (fs::path at = root;; at = at.parent_path()) {
    if (fs::exists(fs::symlink_status(at / ".git", ec))) return true;
    // The filesystem root is its own parent and a relative path ends up empty, so one of the two
    // tests stops the walk. It comes after the lookup so that the last folder is examined too.
    if (at == at.parent_path() || at.empty()) return false;
  }
}

bool consents_to(const core::MissionSpec& spec, std::string_view action) {
  return std::find(spec.consent.begin(), spec.consent.end(), action) != spec.consent.end();
}

// Whether the background runner's repository authority lets an unattended mission work in the
// repository: an active grant covers the root and, for each action the mission consents to,
// its tool is allowed without asking. The refusal says what is missing.
Status check_repository_grant(const MissionToolServices& services, const core::RepoIdentity& repo,
                              const core::MissionSpec& spec) {
  const std::string& root = repo.root;
  auto reply = services.owner_call("repository_grant_status",
                                   Value(json::Object{{"repository_root", Value(root)}}));
  // No answer counts as a refusal: a coding mission that names a repository is not signed on the
  // assumption that a grant exists.
  if (!reply) {
    return err("cannot sign a coding mission for " + root +
               ": no background runner answered whether a repository grant covers it (" +
               reply.error() + "); start it with `kibo-mcp start`");
  }
  const Value* granted = reply->find("granted");
  // A missing or non-boolean "granted" is treated like false, so only an explicit true goes on to
  // the tool checks.
  if (granted == nullptr || !granted->is_bool() || !granted->as_bool()) {
    return err("cannot sign a coding mission for " + root +
               ": no active repository grant covers it; grant the repository in Vorn Controls "
               "(vorn-controls://show)");
  }
  // A tool that the reply leaves out, or gives as something other than a string, reads as
  // "disabled" and therefore fails the checks below.
  const auto mode = [&](std::string_view tool) {
    const Value* m = reply->find(tool);
    return m != nullptr && m->is_string() ? m->as_string() : std::string("disabled");
  };
  // Both tools are looked at before refusing, so one message names everything to change. With t10
  // allowed and t11 absent from the reply it lists "test_run (t11) is disabled". A mission that
  // consents to neither action needs only the active grant.
  std::vector<std::string> missing;
  if (consents_to(spec, "diff_apply") && mode("t10") != "allow_in_repository") {
    missing.push_back("diff_apply (t10) is " + mode("t10"));
  }
  if (consents_to(spec, "test_run") && mode("t11") != "allow_in_repository") {
    missing.push_back("test_run (t11) is " + mode("t11"));
  }
  if (!missing.empty()) {
    return err("cannot sign a coding mission that applies its change-set in " + root + ": " +
               joined(missing) +
               ", and an unattended mission cannot wait for an approval; set it to "
               "allow_in_repository in Vorn Controls (vorn-controls://show)");
  }
  return {};
}

std::optional<core::PairKey> pair_key_of(std::string_view text) {
  auto bytes = base64::decode(text);
  // The length test has to precede the copy, which writes as many bytes as were decoded into a
  // fixed-size key. Undecodable text and a wrong length both end as no key, so callers cannot tell
  // them apart.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  core::PairKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace

// ---------------------------------------------------------------- arguments and answers

Result<std::string> required_mission_id(const Value& arguments) {
  auto id = mission_arguments(arguments).required_text("mission_id");
  if (!id) return err(std::move(id).error());
  // Trimming happens here so that an id pasted with surrounding spaces still names the same
  // mission.
  return std::string(utf8::trim(*id));
}

Result<std::optional<std::string>> optional_string_arg(const Value& arguments,
                                                       std::string_view name) {
  auto text = mission_arguments(arguments).checked_text(name, json::Null::IsAbsent);
  if (!text) return err(std::move(text).error());
  // There are three outcomes: an error, no value for an absent or null argument, and trimmed text
  // that may be empty. A value of only spaces comes back as an empty string, not as absent, so
  // callers that care must test for it.
  if (!*text) return std::optional<std::string>();
  return std::optional<std::string>(std::string(utf8::trim(**text)));
}

json::Value mission_text_result(json::Object object) {
  // The object travels as pretty-printed JSON inside a single text item, so a client has to parse
  // that text to get at the fields.
  const std::string text = json::pretty(Value(std::move(object)));
  return Value(json::Object{
      {"content", Value(json::Array{Value(json::Object{{"type", Value("text")},
                                                        {"text", Value(text)}})})}});
}

json::Value mission_action_result(std::string_view action, std::string_view mission_id,
                                  std::string_view note) {
  return mission_text_result(json::Object{{"action", Value(action)},
                                          {"mission_id", Value(mission_id)},
                                          {"note", Value(note)}});
}

json::Value mission_error_result(std::string_view message) {
  return error_text_result("Error: " + std::string(message));
}

// ---------------------------------------------------------------- token budget

TokenBudget token_budget(const platform::Context& context, uint64_t requested,
                         const std::optional<std::string>& provider,
                         const std::optional<std::string>& model) {
  // The effective budget starts equal to the request with no known ceiling. Without a provider, a
  // config folder or a catalog match it stays that way and the request passes unchanged.
  TokenBudget budget{requested, requested, std::nullopt, ""};
  const std::string wanted_provider(provider ? utf8::trim(*provider) : std::string_view());
  auto config_dir = context.config_dir();
  if (!wanted_provider.empty() && config_dir) {
    // An offline choice reads the catalog files only; nothing is fetched.
    const core::ModelCatalogStore store =
        core::new_model_catalog_store(context, *config_dir / "model_catalog", nullptr);
    std::vector<std::string> candidates;
    const std::string wanted_model(model ? utf8::trim(*model) : std::string_view());
    if (!wanted_model.empty()) {
      candidates.push_back(wanted_model);
    } else if (auto root = core::settings_root(context)) {
      // When no model is named, the ids of the provider definitions are tried instead, in their
      // listed order. If the settings cannot be read there are no candidates and the ceiling stays
      // unknown.
      for (const auto& def : core::provider_defs(*root)) candidates.push_back(def.id);
    }
    for (const auto& candidate : candidates) {
      auto choice = core::choose_model_offline(store, wanted_provider, candidate);
      // The provider is compared again because a choice for another provider would lend its
      // ceiling to the wrong model. The first candidate that declares an output limit ends the
      // search.
      if (choice && choice->provider == wanted_provider && choice->max_output_tokens) {
        budget.ceiling = choice->max_output_tokens;
        break;
      }
    }
  }
  // A declared ceiling under the minimum is dropped as unknown, since lowering to it would give a
  // budget smaller than the tool itself accepts. One over the maximum is capped instead.
  if (budget.ceiling && *budget.ceiling < kMinMaxTokens) budget.ceiling.reset();
  if (budget.ceiling && *budget.ceiling > kMaxMaxTokens) budget.ceiling = kMaxMaxTokens;
  // The budget is only ever lowered. If both numbers are within the accepted range, a request for
  // 8000 against a ceiling of 4096 becomes 4096 with a note, while against 16000 it stays 8000 and
  // the note is empty.
  if (budget.ceiling && *budget.ceiling < requested) {
    budget.effective = *budget.ceiling;
    budget.note = "lowered to this model's declared " + std::to_string(*budget.ceiling) +
                  "-token output ceiling (asked for " + std::to_string(requested) + ")";
  }
  return budget;
}

// A known ceiling does not imply clamping: a request under it reports the ceiling with "clamped"
// false. An unknown ceiling is sent as null with the source "unknown".
json::Value token_budget_value(const TokenBudget& budget) {
  return Value(json::Object{
      {"requested", Value(budget.requested)},
      {"effective", Value(budget.effective)},
      {"ceiling", budget.ceiling ? Value(*budget.ceiling) : Value()},
      {"ceiling_source", Value(budget.ceiling ? "catalog" : "unknown")},
      {"clamped", Value(budget.effective != budget.requested)},
      {"note", Value(budget.note)}});
}

// ---------------------------------------------------------------- signing and writing

std::optional<MissionSigner> choose_mission_signer(const platform::Context& context,
                                                   const DeviceLinkKeyStore& store,
                                                   const std::optional<std::string>& provider) {
  // A pair whose key is not 32 bytes cannot sign; it is passed over.
  std::vector<std::pair<core::PairKeyMaterial, core::PairKey>> pairs;
  for (auto& material : list_account_store_pairs(store)) {
    if (auto key = pair_key_of(material.pair_key)) pairs.emplace_back(std::move(material), *key);
  }
  const auto signer_of = [](const core::PairKeyMaterial& m, const core::PairKey& key) {
    return MissionSigner{m.pair_id, m.owner_device_id, key};
  };
  // Account store pairs take precedence; the pairing scope further down is consulted only when
  // none of them has a usable key.
  if (!pairs.empty()) {
    auto config_dir = context.config_dir();
    if (provider && config_dir) {
      for (const auto& [material, key] : pairs) {
        // A pair that can open the provider's capsule is preferred. The result serves only as a
        // test here; the opened capsule is not kept.
        if (core::unseal_provider_capsule(context, *config_dir, material, *provider)) {
          return signer_of(material, key);
        }
      }
    }
    // With no provider given, or no pair that opens its capsule, the first usable pair in listing
    // order signs. The list is known to be non-empty at this point.
    return signer_of(pairs.front().first, pairs.front().second);
  }
  auto scope = load_pairing_scope(store);
  // A scope that fails to load and one that does not exist both mean no signer, which
  // queue_mission handles as an unsigned mission.
  if (!scope || !*scope) return std::nullopt;
  auto key = pair_key_of((*scope)->pair.pair_key);
  if (!key) return std::nullopt;
  // This signer carries no pair id, so sign_for_linked_pair leaves an unset target pairing id
  // unset.
  return MissionSigner{std::nullopt, (*scope)->pair.owner_device_id, *key};
}

void sign_for_linked_pair(core::MissionEnvelope& envelope, const MissionSigner& signer) {
  // A target already set on the envelope is kept; the signer's pair id only fills a gap.
  if (!envelope.target_pairing_id) envelope.target_pairing_id = signer.pair_id;
  envelope.origin_device = signer.owner_device_id;
  // Signing comes last so that it works on the final pairing id and origin device. Changing the
  // envelope after this call would leave the signature made over older contents.
  core::sign_mission_envelope(signer.key, envelope);
}

Result<fs::path> queue_mission(const MissionToolServices& services, const fs::path& folder,
                               core::MissionEnvelope envelope) {
  // An invalid envelope is turned away before any key is looked up or the background runner is
  // asked.
  if (auto invalid = core::validate_mission_envelope(envelope)) return err(invalid->message());
  const std::optional<MissionSigner> signer =
      choose_mission_signer(services.context, services.store, envelope.spec.provider);
  if (signer) {
    // The phone's key would vouch for the repository work: only what the owner's grant lets an
    // unattended mission do is signed.
    const core::MissionSpec& spec = envelope.spec;
    // The owner is asked about a grant only when a signature is about to be made for a coding
    // mission that names a repository; other missions skip the call.
    if (spec.project_type == "coding" && spec.repo) {
      if (auto allowed = check_repository_grant(services, *spec.repo, spec); !allowed) {
        return err(std::move(allowed).error());
      }
    }
    sign_for_linked_pair(envelope, *signer);
  } else if (is_icloud_missions_folder(services.context, folder)) {
    // Being unsigned is refused only for the iCloud missions folder. Any other folder still takes
    // the mission, without a signature.
    return err(std::string(kUnsignedInICloud));
  }
  // Serialization must follow signing, or the file would lack the signature and the pairing id
  // filled in with it.
  const std::string file = core::serialize_mission_envelope(envelope);
  // The queue reads a mission file only up to this size; a larger one would be refused there.
  if (file.size() > platform::kBoundedReadMaxBytes) {
    return err("mission too large: its file would be " + std::to_string(file.size()) +
               " bytes, over the " + std::to_string(platform::kBoundedReadMaxBytes) +
               "-byte limit of a queued mission file; shorten the topic or context");
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The error code is tested, not the return value, because create_directories also returns false
  // when the folder already exists.
  if (ec) return err("could not create mission dir " + folder.string() + ": " + ec.message());
  // The name uses the target pairing id, which signing may just have set, so it cannot be computed
  // earlier.
  const fs::path path = folder / mission_file_name(envelope.mission_id, envelope.target_pairing_id);
  if (auto wrote = files::atomic_write(path, file, services.context.atomic_stage_dir());
      !wrote) {
    return err(std::move(wrote).error());
  }
  // The drain is started only once the write has succeeded, so it has a file to find.
  services.start_drain();
  return path;
}

Result<core::MissionEnvelope> new_mission_envelope(const platform::Context& context,
                                                   core::MissionSpec spec) {
  auto id = ident::random_uuid_v4(ident::UuidCase::Lower);
  if (!id) return err(id.error());
  // The pairing id and origin device are left alone here; sign_for_linked_pair sets them if a
  // signer turns up. The time comes from the context's clock, not directly from the system.
  core::MissionEnvelope envelope;
  envelope.schema = std::string(core::kMissionSchema);
  envelope.mission_id = std::move(*id);
  envelope.created_at = time::now_rfc3339(*context.clock);
  envelope.spec = std::move(spec);
  return envelope;
}

// The numbered steps run in a fixed order and the first failing one decides the error text, so
// moving a step changes which fault a caller hears about. Failures are returned as tool error
// results, and queue_mission is reached only after all arguments have passed.
json::Value mission_submit(const MissionToolServices& services, const fs::path& folder,
                           const json::Value& arguments) {
  core::MissionSpec spec;
  const json::Arguments args = mission_arguments(arguments);
  // 1.
  auto topic = args.required_text("topic", json::Blank::Refused);
  if (!topic) return mission_error_result(topic.error());
  spec.topic = std::string(utf8::trim(*topic));
  // 2.
  if (auto context = args.text("context")) spec.context = std::move(*context);
  // 3.
  if (auto type = args.text("project_type")) {
    const std::string trimmed(utf8::trim(*type));
    if (trimmed != "research" && trimmed != "coding") {
      return mission_error_result("unknown project_type (expected research or coding)");
    }
    spec.project_type = trimmed;
  }
  // This flag decides whether a repository and a change-set are allowed, and it is the default for
  // strict, so it must be read after project_type is settled.
  const bool coding = spec.project_type == "coding";
  // 4.
  auto repo_root = optional_string_arg(arguments, "repo_root");
  if (!repo_root) return mission_error_result(repo_root.error());
  auto repo_branch = optional_string_arg(arguments, "repo_branch");
  if (!repo_branch) return mission_error_result(repo_branch.error());
  // 5.
  if (!*repo_root && *repo_branch) {
    return mission_error_result(
        "repo_branch requires repo_root (a branch alone does not identify a repo)");
  }
  if (*repo_root && !coding) {
    return mission_error_result(
        "repo_root is only valid with project_type 'coding' — a research mission does not run "
        "repo gates");
  }
  if (*repo_root) {
    const std::string& root = **repo_root;
    std::optional<std::string> branch;
    // A blank branch is stored as no branch, because optional_string_arg hands back an empty
    // string for it.
    if (*repo_branch && !(*repo_branch)->empty()) branch = **repo_branch;
    if (auto invalid = core::validate_repo_identity(root, branch)) {
      return mission_error_result(*invalid);
    }
    std::error_code ec;
    // The error code form keeps a path that cannot be examined from throwing; such a path fails
    // one of the two tests below. Links are followed, so a link to a directory is accepted.
    const fs::file_status status = fs::status(root, ec);
    if (!fs::exists(status)) {
      return mission_error_result("repo_root does not exist on this runner: " + root);
    }
    if (!fs::is_directory(status)) {
      return mission_error_result("repo_root is not a directory: " + root);
    }
    if (!inside_git_repository(root)) {
      return mission_error_result(
          "repo_root is not inside a git repository (no .git found at or above " + root + ")");
    }
    // The root is stored as the caller gave it, not as the folder where .git was found. With .git
    // in /work/app, a repo_root of /work/app/src stays /work/app/src, and the grant is asked for
    // that path.
    spec.repo = core::RepoIdentity{root, branch};
  }
  // 6.
  auto apply = args.checked_bool("apply_change_set", json::Null::IsAbsent);
  if (!apply) return mission_error_result(apply.error());
  // Absent, null and false all mean no consent, so the project type and repository are required
  // only for an explicit true.
  if (apply->value_or(false)) {
    if (!coding) {
      return mission_error_result(
          "apply_change_set requires project_type 'coding' — a research mission has no "
          "change-set to apply");
    }
    if (!spec.repo) {
      return mission_error_result(
          "apply_change_set requires repo_root — there is no repo to apply the change-set "
          "inside");
    }
    // These are the exact strings check_repository_grant looks for; a different spelling here
    // would skip its tool checks.
    spec.consent = {"diff_apply", "test_run"};
  }
  // 7.
  if (auto mode = args.text("mode")) {
    if (!is_mode(*mode)) return mission_error_result(unknown_mode(*mode));
    spec.mode = std::move(*mode);
  }
  // 8.
  if (const Value* rigor = args.find("rigor")) {
    // The accepted values come from the bundled controls, so they follow that list. Were the rigor
    // control not in it, the list would be empty and every string would be refused.
    std::vector<std::string> values;
    for (const auto& control : core::bundled_controls().controls) {
      if (control.id == "rigor") values = control.values;
    }
    if (!rigor->is_string()) {
      return mission_error_result(
          args.refusal("rigor", "a string (one of: " + joined(values) + ")", *rigor));
    }
    const std::string& text = rigor->as_string();
    if (std::find(values.begin(), values.end(), text) == values.end()) {
      return mission_error_result("unknown rigor '" + text + "' (expected one of: " +
                                  joined(values) + ")");
    }
    // An explicit mode wins. Mode "full" with rigor "balanced" stays "full", while rigor
    // "forensic" alone gives "adversarial".
    if (!spec.mode) spec.mode = mode_of_rigor(text);
  }
  // 9.
  if (auto provider = args.text("provider")) spec.provider = std::move(*provider);
  // Provider and model have to be in the spec before the token step, which uses them to look up
  // the ceiling.
  if (auto model = args.text("model")) spec.model = std::move(*model);
  core::Constraints constraints;
  // 10.
  constraints.strict = args.boolean("strict").value_or(coding);
  // 11.
  std::optional<TokenBudget> budget;
  auto max_tokens =
      args.checked_integer({"maxTokens", "max_tokens"}, kMinMaxTokens, kMaxMaxTokens);
  if (!max_tokens) return mission_error_result(max_tokens.error());
  if (*max_tokens) {
    budget = token_budget(services.context, **max_tokens, spec.provider, spec.model);
    // The effective budget never exceeds the request, which was range-checked above, so the
    // narrowing starts from a value no larger than kMaxMaxTokens.
    constraints.max_tokens = static_cast<uint32_t>(budget->effective);
  }
  // 12.
  auto temperature = args.checked_number("temperature", 0, 2);
  if (!temperature) return mission_error_result(temperature.error());
  if (*temperature) constraints.temperature = *temperature;
  // 13.
  auto top_p = args.checked_number({"topP", "top_p"}, 0, 1);
  if (!top_p) return mission_error_result(top_p.error());
  if (*top_p) constraints.top_p = *top_p;
  // 14.
  auto depth = args.checked_integer({"processDepth", "process_depth"}, 1, 6);
  if (!depth) return mission_error_result(depth.error());
  std::optional<uint8_t> process_depth;
  if (*depth) process_depth = static_cast<uint8_t>(**depth);
  // 15.
  std::optional<uint8_t> preset;
  if (auto name = args.text("depth")) {
    // The name is checked even when processDepth is given and will override it, so a misspelled
    // depth is reported, not ignored.
    preset = depth_preset(*name);
    if (!preset) {
      return mission_error_result("unknown depth '" + *name +
                                  "' (expected brief, survey, deepDive, or monograph)");
    }
  }
  // 16.
  auto auto_revision = args.checked_bool({"autoRevision", "auto_revision"});
  if (!auto_revision) return mission_error_result(auto_revision.error());
  // 17.
  auto headers =
      args.checked_object({"customHeaders", "custom_headers"}, "an object of string values");
  if (!headers) return mission_error_result(headers.error());
  if (*headers != nullptr) {
    std::vector<const json::Object::Member*> sorted;
    for (const auto& m : **headers) sorted.push_back(&m);
    // Sorting by name makes the reported error independent of the order the caller wrote the
    // headers in. The stable sort keeps repeated names in their given order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
    std::map<std::string, std::string> accepted;
    for (const auto* m : sorted) {
      if (!m->second.is_string()) {
        return mission_error_result(
            args.refusal("customHeaders['" + m->first + "']", "a string", m->second));
      }
      auto name = core::check_custom_headers(m->first, m->second.as_string());
      if (!name) return mission_error_result(name.error());
      // The key is the name returned by the check, not the one the caller typed. If two entries
      // come back with the same name, the later one in sorted order replaces the earlier.
      accepted[*name] = m->second.as_string();
    }
    if (!accepted.empty()) constraints.custom_headers = std::move(accepted);
  }

  // The process block is added only when one of its three arguments was given; otherwise the spec
  // carries none.
  if (process_depth || preset || *auto_revision) {
    core::ProcessConfigSpec process;
    // The numeric depth beats the named one, and 3 is the fallback. processDepth 5 with depth
    // "brief" gives 5, "brief" alone gives 2, and autoRevision alone gives 3.
    process.depth = process_depth ? *process_depth : preset ? *preset : 3;
    if (*auto_revision) process.controls = core::ControlOverlaySpec{"", **auto_revision};
    spec.process = process;
  }
  spec.constraints = std::move(constraints);
  spec.use_case = "research";

  auto envelope = new_mission_envelope(services.context, std::move(spec));
  if (!envelope) return mission_error_result(envelope.error());
  // The id is copied now because the envelope is moved into queue_mission, and the answer still
  // needs it.
  const std::string mission_id = envelope->mission_id;
  if (auto queued = queue_mission(services, folder, std::move(*envelope)); !queued) {
    return mission_error_result(queued.error());
  }
  json::Object answer{
      {"mission_id", Value(mission_id)},
      {"status", Value("queued")},
      {"next", Value("poll mission_status / mission_result with this mission_id")},
      {"note", Value("engine in the result labels how it ran; a value containing 'template' is "
                     "the deterministic floor, not a model result")}};
  // The budget appears only when the caller asked for a token limit, which lets them see whether
  // it was lowered.
  if (budget) answer.push_back("budget", token_budget_value(*budget));
  return mission_text_result(std::move(answer));
}

}  // namespace kibo::runner
