/*
 * Runs a provider check for one pair and prints the outcome as JSON. The pair's sign key is read
 * from the Keychain, base64-encoded into the key material and handed with the configuration folder
 * to core::probe_provider_capsule, whose record goes to the output sink. Keychain and folder
 * errors end the run before the probe starts.
 */
#include "runner/keys/probe_provider.h"

#include "base/base64.h"
#include "base/json.h"
#include "core/llm_client/llm_probe.h"
#include "core/llm_client/llm_routes.h"
#include "keychain/keychain.h"
#include "runner/cli/output.h"
#include "runner/keys/local_keys.h"

namespace kibo::runner {

Result<std::optional<std::string>> read_pair_sign_key(const platform::Context& context,
                                                      std::string_view pair_id) {
  auto item = keychain::keychain_get(context, kPairSignKeyService, pair_id);
  if (!item) return err("Keychain error " + item.error().debug_text());
  // An item that is not 32 bytes counts as no key, not as an error.
  if (!item->has_value() || (*item)->size() != 32) return std::optional<std::string>();
  return std::optional<std::string>(std::string((*item)->begin(), (*item)->end()));
}

Result<void> probe_provider(const platform::Context& context,
                            const commands::ProbeProvider& command,
                            const core::ModelAccessServices& services,
                            const std::function<void(std::string_view)>& out) {
  auto sign_key = read_pair_sign_key(context, command.pair_id);
  if (!sign_key) return err(sign_key.error());
  auto dir = context.config_dir();
  if (!dir) return err(dir.error());

  std::optional<core::PairKeyMaterial> material;
  // Tests the inner optional, the Keychain error having been handled above. Without a key,
  // material stays empty and the probe is still called.
  if (*sign_key) {
    material = core::PairKeyMaterial{command.pair_id, base64::encode(std::string_view(**sign_key)), ""};
  }
  const core::CompletionProbe probe =
      core::probe_provider_capsule(context, services, material, *dir, command.pair_id,
                                   command.provider);
  json::WriteOptions options;
  options.pretty = true;
  options.indent = 2;
  out(json::write(core::completion_probe_to_json(probe), options) + "\n");
  // Success means the record was handed to the sink; what the probe found is told there, not by
  // this result.
  return {};
}

Result<void> probe_provider_main(const platform::Context& context,
                                 const commands::ProbeProvider& command,
                                 const core::ModelAccessServices& model_access) {
  AnswerOutput answer;
  return answer.finish(probe_provider(context, command, model_access, answer.sink()));
}

}  // namespace kibo::runner
