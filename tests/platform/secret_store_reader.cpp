// The other program of SecretStoreTest.AnotherExecutableIsRefused (not a test of its own):
// reads the item ("svc", "parent") of the store folder given as its argument, with user
// interaction off, and prints the status the store answered.
#include <cstdio>

#include "platform/secret_store.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <store folder>\n", argv[0]);
    return 2;
  }
  kibo::platform::set_user_interaction_allowed(false);
  kibo::platform::FileSecretStore store(argv[1], kibo::platform::current_program_path());
  const kibo::platform::SecretLookup found = store.copy_matching("svc", "parent");
  std::printf("%d\n", static_cast<int>(found.status));
  return 0;
}
