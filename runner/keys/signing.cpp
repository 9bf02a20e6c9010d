/*
 * Turns a result envelope into a JSON value, has that value signed as a receipt payload with the
 * runner's key, and renders the receipt as indented text. A failure in either of the first two
 * steps is logged and gives no text, so the caller sees an absent twin and not an error.
 */
#include "runner/keys/signing.h"

#include "base/log.h"
#include "crypto/receipt.h"
#include "runner/keys/runner_receipt_key.h"

namespace kibo::runner {

std::optional<std::string> sign_result_envelope(const platform::Context& context,
                                                const core::ResultEnvelope& envelope,
                                                const std::filesystem::path& receipt_key_file) {
  auto payload = core::serialize_result_envelope_value(envelope);
  if (!payload) {
    log::warn("runner::signing", "result signing: envelope serialization failed (" +
                                     payload.error() + "); delivering unsigned");
    return std::nullopt;
  }
  // Key loading happens inside this call, so a Keychain or key file failure surfaces here and
  // costs only the signature.
  auto receipt = sign_with_runner_key(context, *payload, receipt_key_file);
  if (!receipt) {
    log::warn("runner::signing",
              "result signing unavailable (" + receipt.error().message() + "); delivering unsigned");
    return std::nullopt;
  }
  // Rendering a receipt built from a well-formed value cannot fail.
  return crypto::write_signed_receipt_pretty(*receipt);
}

std::string signed_result_file_name(std::string_view stem) {
  return std::string(stem) + ".result.signed.json";
}

}  // namespace kibo::runner
