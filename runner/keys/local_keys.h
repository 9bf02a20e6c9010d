// Provider keys saved on this Mac: one Keychain item per provider, named by the canonical
// provider id. Which names may hold a key follows the effective provider list. Everything
// works on the context's settings and secret store.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/context.h"

namespace kibo::runner {

inline constexpr std::string_view kProviderKeyService = "net.zentrak.kibo-mcp.provider-key";
inline constexpr std::string_view kLocalKeysTarget = "runner::local_keys";

// The ids of the effective provider list, then "cloudflare" and "cloudflare-account";
// computed afresh on each call.
std::vector<std::string> key_providers(const platform::Context& context);
// The canonical id of a typed name (trimmed, lower-cased), or
// "unknown provider '{name}': use one of {ids}".
Result<std::string> resolve_key_provider(const platform::Context& context, std::string_view name);

// Resolves, trims and stores a key; the canonical id. Refuses an empty key and inner white
// space. The key never appears in a message or a log.
Result<std::string> save_mac_key(const platform::Context& context, std::string_view name,
                                 std::string_view key);
// The saved key of a provider, or none (unknown name, no item, blank value, or a read error,
// which is logged).
std::optional<std::string> read_mac_key(const platform::Context& context, std::string_view name);
inline std::optional<std::string> mac_key_for(const platform::Context& context,
                                              std::string_view name) {
  return read_mac_key(context, name);
}
// The key-capable ids, in list order, that have a usable saved key.
std::vector<std::string> providers_with_mac_keys(const platform::Context& context);
// providers_with_mac_keys where nothing is guessed: an error saying why when an item cannot
// be read, never a shorter list.
Result<std::vector<std::string>> providers_with_mac_keys_known(const platform::Context& context);
// Deletes the item of a canonical id; a missing item is success.
Result<void> delete_mac_key(const platform::Context& context, std::string_view provider);

// The three places that name the Keychain service.
Result<std::optional<std::string>> read_mac_key_item(const platform::Context& context,
                                                     std::string_view provider);
Result<void> write_mac_key_item(const platform::Context& context, std::string_view provider,
                                std::string_view key);

}  // namespace kibo::runner
