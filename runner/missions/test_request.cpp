// The runner test request: a paired phone asks this runner to run one allowlisted test plan.
// Everything is checked again here before a single process starts (grant, consent, the signed
// binding, every root and identity against this Mac's own view, and the live binding file); the
// run is the network-denied sandboxed test, and its result is signed with the runner's key.
#include "runner/missions/test_request.h"
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/base64.h"
#include "base/paths.h"
#include "core/engine/outcome_derivation.h"
#include "core/repo_tools/binding.h"
#include "core/repo_tools/path_policy.h"
#include "core/settings/watch_config.h"
#include "crypto/receipt.h"
#include "platform/icloud.h"
#include "platform/secret_store.h"
#include "runner/keys/runner_receipt_key.h"
#include "runner/missions/mission_paths.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;

// Turns a test request into one result envelope, whatever the outcome. The checks run in order and
// stop at the first failure, since later ones build on the parsed binding, pair key and return
// folder that earlier ones produced. That folder holds both the live binding, which must equal the
// signed one, and the cancel marker. A plan is then built from the listed arguments and run in the
// sandbox, and its output is signed. Only a signed result that reports no mutation settles as a
// success.
constexpr std::array<std::string_view, 6> kPlanKeys = {"plan_id", "filter",       "package",
                                                       "cwd",     "manifest_path", "timeout_secs"};

// On Linux a missing path reads "No such file or directory (os error 2)".
std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// The length check also keeps the copy inside the 32-byte array; text that does not decode and a
// key of any other length both give none.
std::optional<crypto::Bytes32> pair_key_bytes(std::string_view text) {
  auto bytes = base64::decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  crypto::Bytes32 key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// The return folder of check 13, or the refusal text.
Result<fs::path> return_folder(const platform::Context& context,
                               const core::ReturnChannel& channel,
                               const std::optional<fs::path>& lane_folder) {
  constexpr std::string_view kUnresolved = "runner watch folder cannot be resolved: ";
  // fs::canonical needs an existing folder, so a missing one is an error here, and the address is
  // confined against the path with its symlinks resolved.
  auto confine = [&](const fs::path& folder) -> Result<fs::path> {
    std::error_code ec;
    const fs::path canonical = fs::canonical(folder, ec);
    if (ec) return err(std::string(kUnresolved) + os_error_text(ec));
    return confine_return_address(canonical, channel.address);
  };
  // The caller's lane folder wins over an absolute address, and the configured missions folder is
  // consulted last.
  if (lane_folder) return confine(*lane_folder);
  if (!channel.address.empty() && channel.address.front() == '/') return fs::path(channel.address);
  const core::WatchConfig config = core::load_watch_config(context);
  std::optional<fs::path> configured;
  if (config.dir) configured = fs::path(*config.dir);
  auto missions = platform::missions_dir(context, std::nullopt, configured);
  if (!missions) return err(std::string(kUnresolved) + missions.error());
  return confine(*missions);
}

// Every failure gives none, so an unreadable or unparsable file is refused with the same text as a
// missing one.
std::optional<core::RunnerRepositoryBinding> read_live_binding(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto binding = core::parse_runner_repository_binding_text(text.str());
  if (!binding) return std::nullopt;
  return *binding;
}

}  // namespace

// The process and clock pointers are borrowed from the context, so the objects behind them must
// outlive the setting and each run that uses it.
core::SandboxSetting sandbox_setting(const platform::Context& context) {
  core::SandboxSetting s;
  s.processes = context.processes.get();
  s.clock = context.clock.get();
  s.sandbox_tool = context.tool_path(platform::Tool::Bwrap).string();
  s.path_variable = context.variable("PATH");
  s.temp_dir = paths::per_user_temp_dir(context.environment).string();
  if (auto home = paths::home_folder(context.environment)) s.home = home->string();
  // The runner's own secrets stay out of every test run, wherever they are kept.
  if (auto config = context.config_dir()) s.hidden.push_back(config->string());
  // The secret store has its own folder lookup, so hiding the configuration folder alone would not
  // cover it.
  if (auto secrets = platform::secret_store_dir(context.environment)) {
    s.hidden.push_back(secrets->string());
  }
  return s;
}

// Failed checks, plan errors and an error from the sandbox call all carry kRepoTestRefused, so
// that code alone does not prove that nothing started. Once the sandbox returns a result, the
// envelope carries kRepoTestEngine, for success and error alike.
core::ResultEnvelope run_runner_test_request(const platform::Context& context,
                                             const core::MissionEnvelope& mission,
                                             const core::PairKeyMaterial& pair,
                                             const std::optional<fs::path>& lane_folder,
                                             const core::SandboxSetting& sandbox) {
  const time::Clock& clock = *context.clock;
  const std::string key_source = "pair:" + pair.pair_id.value_or("unnamed");
  auto refuse = [&](std::string text) {
    return core::not_run_result(clock, mission, kRepoTestRefused, std::move(text), key_source);
  };
  // The caller must pass a mission whose repo_tool is set, as it is dereferenced here without a
  // check.
  const core::RepoToolRequest& request = *mission.spec.repo_tool;
  // A clock before 1970 is clamped to 0; cast directly, -5 would become a number near 2^64 and
  // distort the time checks on the binding.
  const uint64_t now = static_cast<uint64_t>(std::max<int64_t>(clock.now().seconds, 0));

  // 1 to 16, in order.
  if (!core::grants(pair, core::Capability::T11)) {
    return refuse("this pairing does not grant test_run to this runner");
  }
  // The pairing's standing grant is not enough: this mission must name the consent as well.
  if (!list_contains_text(mission.spec.consent, "test_run")) {
    return refuse("signed mission did not carry exact test_run consent");
  }
  if (!mission.spec.repo) return refuse("t11 request has no signed repository identity");
  auto binding = core::parse_runner_repository_binding(request.runner_binding);
  if (!binding) return refuse("t11 request has no valid signed runner binding");
  const std::optional<crypto::Bytes32> key = pair_key_bytes(pair.pair_key);
  if (!key || !core::runner_binding_matches_runner(*key, *binding, now)) {
    return refuse("t11 runner binding signature is invalid, stale, or expired");
  }
  // All three roots must be the same text, so the steps below can work from
  // request.repository_root alone.
  if (mission.spec.repo->root != request.repository_root ||
      request.repository_root != binding->runner_root) {
    return refuse("t11 request root differs from the signed runner root");
  }
  if (request.repository_identity != binding->repository_identity) {
    return refuse("t11 request logical repository differs from the signed binding");
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(request.repository_root), ec);
  if (ec) return refuse("runner repository root cannot be canonicalized: " + os_error_text(ec));
  // The text must already be canonical: with /home/a/repo a symlink to /data/repo, the request is
  // refused, and so is /data/repo/ with its trailing slash.
  if (canonical.string() != request.repository_root) {
    return refuse("t11 request root is not the runner's canonical local root");
  }
  // This identity is derived afresh from the folder on disk and is separate from the logical
  // repository identity compared above.
  auto identity = core::repository_root_identity(canonical.string());
  if (!identity) return refuse("runner repository identity unavailable: " + identity.error());
  if (identity->identity != binding->runner_repository_identity) {
    return refuse("t11 runner repository identity does not match the runner root");
  }
  // Without a return channel there is no folder in which to find the live binding.
  if (!mission.return_channel) {
    return refuse("t11 request has no live courier lane for binding verification");
  }
  auto folder = return_folder(context, *mission.return_channel, lane_folder);
  if (!folder) return refuse(folder.error());
  std::optional<core::RunnerRepositoryBinding> live;
  // The pairing id becomes part of a file name, so one that is not a safe identifier never reaches
  // the path and ends as a missing binding.
  if (core::is_safe_identifier(binding->pairing_id)) {
    live = read_live_binding(*folder /
                             core::runner_repository_binding_file_name(binding->pairing_id));
  }
  if (!live) return refuse("live runner repository binding is missing");
  // Comparing the serialised values means that even a newer, validly signed binding is refused
  // when it differs from the one in the mission.
  if (core::runner_repository_binding_to_value(*live) !=
          core::runner_repository_binding_to_value(*binding) ||
      !core::runner_binding_matches_runner(*key, *live, now)) {
    return refuse("live runner repository binding changed after approval");
  }
  if (request.tool != "test_run" || request.requested_scope != "repository_test_process") {
    return refuse("t11 request tool or mutation scope is not allowlisted");
  }

  // The run.
  std::optional<std::string> cancel_marker;
  const std::string& channel = mission.return_channel->channel;
  // Other channels leave the marker unset, so their runs get no cancel file to watch.
  if (channel == "folder" || channel == "icloud") {
    std::string stem = mission.mission_id;
    // Whoever writes the marker must apply the same mapping: mission "m-12.a" is cancelled by
    // "m_12_a.cancel".
    for (char& c : stem) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!keep) c = '_';
    }
    cancel_marker = (*folder / (stem + ".cancel")).string();
  }
  auto before_completion = [&](const std::string& text) {
    return refuse("t11 execution refused before completion: " + text);
  };
  auto root = core::check_repository_root(request.repository_root);
  if (!root) return before_completion(root.error());
  if (request.normalized_arguments.get_object() == nullptr) {
    return before_completion("runner test plan is not an object");
  }
  json::Object plan_arguments;
  // Arguments outside kPlanKeys are dropped without an error: from plan_id, filter and env, only
  // plan_id and filter reach the plan.
  for (const auto& [k, v] : *request.normalized_arguments.get_object()) {
    if (std::find(kPlanKeys.begin(), kPlanKeys.end(), k) != kPlanKeys.end()) {
      plan_arguments.set(k, v);
    }
  }
  auto plan = core::build_test_plan(root->canonical_root, json::Value(std::move(plan_arguments)));
  if (!plan) return before_completion(plan.error());
  core::SandboxTestOptions options;
  options.cancel_marker = cancel_marker;
  auto ran = core::run_sandboxed_test(*root, *plan, sandbox, options);
  if (!ran) return before_completion(ran.error());

  json::Value result = std::move(*ran);
  bool signed_ok = false;
  // Only an object can take the extra fields; any other output stays unsigned and therefore cannot
  // succeed below.
  if (result.get_object() != nullptr) {
    auto key_file = receipt_key_file(context);
    if (key_file) {
      // The receipt covers the result as it stands before the receipt field is added, so adding
      // fields ahead of this call changes what is signed.
      auto receipt = sign_with_runner_key(context, result, *key_file);
      if (receipt) {
        result.as_object().set("signed_ledger_receipt",
                               crypto::write_signed_receipt_compact(*receipt));
        signed_ok = true;
      }
    }
    // A missing key file and a failed signing both end here, leaving the run's evidence intact
    // with a note in place of the receipt.
    if (!signed_ok) result.as_object().set("receipt_signing", "unavailable");
  }
  const json::Value* status = result.find("status");
  // A status that is absent or not text counts as "error".
  const std::string status_text =
      status != nullptr && status->get_string() != nullptr ? *status->get_string() : "error";
  const json::Value* receipt_text = result.find("signed_ledger_receipt");
  const json::Value* mutated = result.find("mutated");
  // Absence never passes: a "succeeded" status with a receipt but no boolean mutated field still
  // yields the error envelope.
  const bool success = status_text == "succeeded" && receipt_text != nullptr &&
                       receipt_text->get_string() != nullptr &&
                       !receipt_text->get_string()->empty() && mutated != nullptr &&
                       mutated->is_bool() && !mutated->as_bool();
  if (success) {
    return core::build_result_envelope(clock, mission.mission_id, kRepoTestEngine,
                                       std::move(result), std::nullopt);
  }
  core::ResultEnvelope envelope = core::error_result_envelope(
      clock, mission.mission_id, kRepoTestEngine,
      status_text == "succeeded"
          ? "t11 execution completed but its signed ledger receipt was unavailable; no success "
            "settlement"
          : "t11 execution did not complete successfully; see structured evidence",
      std::nullopt);
  // The result was moved only on the success path, so it is still whole here and travels with the
  // error as evidence.
  envelope.output = std::move(result);
  return envelope;
}

}  // namespace kibo::runner
