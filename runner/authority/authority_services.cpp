/*
 * Wraps the runner's receipt signing and checking, bound to one context, as a signer and passes it
 * on with the accepted links to make the services.
 */
#include "runner/authority/authority_services.h"

#include <utility>

#include "runner/keys/runner_receipt_key.h"

namespace kibo::runner {

std::shared_ptr<const AuthorityServices> runner_authority_services(const platform::Context& context,
                                                                   core::AcceptedLinks links) {
  AuthoritySigner signer;
  signer.sign = [context](const json::Value& payload) -> Result<json::Value> {
    return runner_receipt_value(context, payload);
  };
  // The shared pointer makes copies of this closure use one memo instead of each starting its own.
  signer.verify = [context, key_ids = std::make_shared<ReceiptKeyIdMemo>()](
                      const json::Value& payload, const json::Value& signature) -> Status {
    return check_runner_receipt(context, *key_ids, payload, signature);
  };
  return linked_authority_services(std::move(links), std::move(signer));
}

}  // namespace kibo::runner
