// The runner tests' model access: the keys saved on this Mac through the test's context, no
// pairing, and no history.
#pragma once

#include "runner/keys/local_keys.h"
#include "tests/support/model_access.h"

namespace kibo::runner::testing {

inline core::ModelAccessServices saved_key_model_access(const platform::Context& context) {
  return test::test_model_access(
      [context](std::string_view provider) { return mac_key_for(context, provider); });
}

}  // namespace kibo::runner::testing
