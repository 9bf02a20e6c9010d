/*
 * Maps typed provider names to canonical ids and keeps one Keychain item for each id. Saving and
 * reading by name go through resolve_key_provider first, so the item's account is an id from the
 * current list; the item-level functions and delete_mac_key take the id as given and do no lookup.
 * Reading comes in two strengths: read_mac_key logs a failure and answers none, while
 * providers_with_mac_keys_known passes it on as an error.
 */
#include "runner/keys/local_keys.h"

#include "base/log.h"
#include "base/utf8.h"
#include "keychain/keychain.h"
#include "core/settings/settings.h"

namespace kibo::runner {

// Settings and the watch configuration are shared with the engine.
using namespace kibo::core;

namespace {

constexpr keychain::OSStatus kItemNotFound = -25300;

std::string keychain_error(const keychain::KeychainError& e) {
  return "Keychain error " + e.debug_text();
}

}  // namespace

// When the settings root cannot be had, the built-in providers stand in, so names still resolve
// without it.
std::vector<std::string> key_providers(const platform::Context& context) {
  std::vector<std::string> ids;
  auto root = settings_root(context);
  for (const ProviderDef& def : root ? provider_defs(*root) : builtin_providers()) {
    ids.push_back(def.id);
  }
  ids.push_back("cloudflare");
  ids.push_back("cloudflare-account");
  return ids;
}

// Compares the normalized name with the ids exactly. On failure the message quotes the name as
// typed and lists the ids joined by commas.
Result<std::string> resolve_key_provider(const platform::Context& context, std::string_view name) {
  const std::string wanted = normalize_provider_id(name);
  const std::vector<std::string> ids = key_providers(context);
  for (const std::string& id : ids) {
    if (id == wanted) return id;
  }
  std::string list;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) list += ", ";
    list += ids[i];
  }
  return err("unknown provider '" + std::string(name) + "': use one of " + list);
}

Result<std::string> save_mac_key(const platform::Context& context, std::string_view name,
                                 std::string_view key) {
  auto id = resolve_key_provider(context, name);
  if (!id) return err(std::move(id).error());
  // A view into key, so nothing is copied before the write. For example " abc " is stored as
  // "abc", while "a b" is refused by the white-space check.
  const std::string_view trimmed = utf8::trim(key);
  if (trimmed.empty()) return err("no key entered; nothing was saved");
  if (utf8::has_white_space(trimmed)) return err("a provider key has no spaces; nothing was saved");
  if (auto written = write_mac_key_item(context, *id, trimmed); !written) {
    return err(written.error());
  }
  return *id;
}

std::optional<std::string> read_mac_key(const platform::Context& context, std::string_view name) {
  auto id = resolve_key_provider(context, name);
  if (!id) return std::nullopt;
  auto item = read_mac_key_item(context, *id);
  if (!item) {
    log::warn(kLocalKeysTarget,
              "could not read the key saved on this Mac for '" + *id + "': " + item.error());
    return std::nullopt;
  }
  // The first test is for a missing item, the second for an item that holds just white space;
  // neither counts as a key.
  if (!item->has_value() || utf8::is_blank(**item)) return std::nullopt;
  return std::move(**item);
}

std::vector<std::string> providers_with_mac_keys(const platform::Context& context) {
  std::vector<std::string> found;
  for (const std::string& id : key_providers(context)) {
    if (read_mac_key(context, id)) found.push_back(id);
  }
  return found;
}

Result<std::vector<std::string>> providers_with_mac_keys_known(const platform::Context& context) {
  std::vector<std::string> found;
  for (const std::string& id : key_providers(context)) {
    auto item = read_mac_key_item(context, id);
    // Stops at the first unreadable item, because skipping it would make a saved key look absent.
    if (!item) {
      return err("the key saved on this Mac for '" + id + "' can't be read (" + item.error() +
                 "), so which provider keys are saved is unknown");
    }
    if (item->has_value() && !utf8::is_blank(**item)) found.push_back(id);
  }
  return found;
}

Result<void> delete_mac_key(const platform::Context& context, std::string_view provider) {
  auto removed = keychain::keychain_delete(context, kProviderKeyService, provider);
  if (removed) return {};
  const keychain::KeychainError& e = removed.error();
  // A missing item already is the wanted end state, so removing twice succeeds; other Keychain
  // errors are reported.
  if (e.kind == keychain::KeychainError::Kind::Security && e.status == kItemNotFound) return {};
  return err(keychain_error(e));
}

Result<std::optional<std::string>> read_mac_key_item(const platform::Context& context,
                                                     std::string_view provider) {
  auto got = keychain::keychain_get(context, kProviderKeyService, provider);
  if (!got) return err(keychain_error(got.error()));
  if (!got->has_value()) return std::optional<std::string>();
  std::string text((*got)->begin(), (*got)->end());
  // Callers get the saved bytes as text, so bytes that are not UTF-8 are an error here and do not
  // pass as a missing key.
  if (!utf8::is_valid(text)) return err("saved key is not UTF-8");
  return std::optional<std::string>(std::move(text));
}

Result<void> write_mac_key_item(const platform::Context& context, std::string_view provider,
                                std::string_view key) {
  auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  auto written = keychain::keychain_set(context, kProviderKeyService, provider, bytes);
  if (!written) return err(keychain_error(written.error()));
  return {};
}

}  // namespace kibo::runner
