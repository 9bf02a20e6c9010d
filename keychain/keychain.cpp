/*
 * Reads, writes and deletes named secrets in the context's secret store, one operation at a time
 * within the process. Functions that take a service and account check them first, then take the
 * shared lock, call the store and turn a failing status into a KeychainError. A missing item is an
 * ordinary empty result when reading but an error when deleting. Code that already holds the lock
 * must read through get_locked, because the mutex is not recursive and keychain_get would block on
 * it.
 */
#include "keychain/keychain.h"

#include <cstring>
#include <mutex>

#include "platform/secret_store.h"

namespace kibo::keychain {

namespace st = platform::secret_status;

std::string KeychainError::debug_text() const {
  // Stays only for a kind outside the enumerators.
  std::string text = "Unknown";
  switch (kind) {
    case Kind::InvalidInput: text = "InvalidInput"; break;
    case Kind::Security: text = "Security(" + std::to_string(status) + ")"; break;
    case Kind::UnsupportedPlatform: text = "UnsupportedPlatform"; break;
  }
  if (!detail.empty()) text += ": " + detail;
  return text;
}

namespace {

// The store's status; an I/O failure carries the store's account of it (a full disk, say).
KeychainError security(OSStatus status, const std::string& io_failure) {
  KeychainError e{KeychainError::Kind::Security, status};
  // Other statuses leave the detail empty, so their text is the number alone.
  if (status == st::kIO) e.detail = io_failure;
  return e;
}

// Lets the results of add, update and remove be passed on whole; a lookup has a type of its own
// and hands over its two fields.
KeychainError security(const platform::SecretStatus& status) {
  return security(status.status, status.io_failure);
}

// All Keychain calls of the process go through this lock; the first taker turns user
// interaction off for good, so no call can ever wait on a dialog.
std::unique_lock<std::mutex> keychain_lock() {
  // Threads that arrive during the first call wait in call_once until interaction is off, so no
  // store call made under this lock can come before it. The caller must keep the returned lock in
  // a named variable; a discarded temporary would release the mutex at once.
  static std::once_flag interaction_off;
  static std::mutex mutex;
  std::call_once(interaction_off, [] { platform::set_user_interaction_allowed(false); });
  return std::unique_lock<std::mutex>(mutex);
}

// keychain_get's work, for callers that already hold the lock.
Result<std::optional<std::vector<uint8_t>>, KeychainError> get_locked(
    platform::SecretStore& store, std::string_view service, std::string_view account) {
  platform::SecretLookup found = store.copy_matching(service, account);
  // No item gives an empty optional, which differs from an item whose stored value has zero bytes.
  if (found.status == st::kItemNotFound) return std::optional<std::vector<uint8_t>>();
  if (found.status != st::kSuccess) return err(security(found.status, found.io_failure));
  return std::optional<std::vector<uint8_t>>(std::move(found.value));
}

}  // namespace

Result<void, KeychainError> check_item_names(std::string_view service, std::string_view account) {
  auto valid = [](std::string_view name) {
    // The length counts bytes, not characters: 512 pass and 513 do not.
    return !name.empty() && name.size() <= 512 && name.find('\0') == std::string_view::npos;
  };
  if (!valid(service) || !valid(account)) return err(KeychainError{KeychainError::Kind::InvalidInput, 0});
  return {};
}

Result<std::optional<std::vector<uint8_t>>, KeychainError> keychain_get(
    const platform::Context& context, std::string_view service, std::string_view account) {
  if (auto names = check_item_names(service, account); !names) return err(names.error());
  auto lock = keychain_lock();
  const auto& store = context.secret_store;
  return get_locked(*store, service, account);
}

Result<void, KeychainError> keychain_check_readable(const platform::Context& context) {
  auto read = keychain_get(context, "net.zentrak.vornp0.kibo-mcp.store-check", "never-stored");
  // "Not found" arrives here as a success without a value, so only a real failure of the store is
  // passed on.
  if (!read) return err(read.error());
  return {};
}

Result<void, KeychainError> keychain_set(const platform::Context& context, std::string_view service,
                                         std::string_view account, std::span<const uint8_t> value) {
  if (auto names = check_item_names(service, account); !names) return err(names.error());
  auto lock = keychain_lock();
  const auto& store = context.secret_store;
  // Adds first and looks only on a duplicate, so a new item takes a single store call. Any other
  // failure ends here with the stored value untouched.
  platform::SecretStatus added = store->add(service, account, value);
  if (added == st::kSuccess) return {};
  if (added != st::kDuplicateItem) return err(security(added));
  // Another process may delete the item between the add and this read.
  auto existing = get_locked(*store, service, account);
  if (!existing) return err(existing.error());
  if (!existing->has_value()) {
    // Tried once more only: if the item has appeared again by now, the duplicate status goes to
    // the caller.
    platform::SecretStatus again = store->add(service, account, value);
    if (again != st::kSuccess) return err(security(again));
    return {};
  }
  std::vector<uint8_t>& old_value = **existing;
  // The old value was read only to learn that the item is still there. It is a secret, so its
  // bytes are overwritten before the memory is freed; explicit_bzero is used because a compiler
  // may drop a plain memset on memory that is not read again.
  if (!old_value.empty()) explicit_bzero(old_value.data(), old_value.size());
  platform::SecretStatus updated = store->update(service, account, value);
  if (updated != st::kSuccess) return err(security(updated));
  return {};
}

Result<bool, KeychainError> keychain_add_with_access(const platform::Context& context,
                                                     std::string_view service,
                                                     std::string_view account,
                                                     std::span<const uint8_t, 32> value) {
  if (auto names = check_item_names(service, account); !names) return err(names.error());
  auto lock = keychain_lock();
  const auto& store = context.secret_store;
  // The add itself decides, with no read before it, so a caller that gets false knows that its
  // value was not stored and that it has to read the existing one. The span's fixed extent makes
  // 32 bytes part of the type.
  platform::SecretStatus added = store->add(service, account, value);
  if (added == st::kSuccess) return true;
  if (added == st::kDuplicateItem) return false;
  return err(security(added));
}

std::optional<std::vector<files::FileStamp>> keychain_item_stamps(const platform::Context& context,
                                                                  std::string_view service,
                                                                  std::string_view account) {
  // Invalid names give the same empty answer as a store that cannot tell; the reason is not passed
  // on.
  if (!check_item_names(service, account)) return std::nullopt;
  auto lock = keychain_lock();
  return context.secret_store->item_stamps(service, account);
}

std::optional<platform::SecretSnapshot> keychain_snapshot(
    const platform::Context& context, std::span<const std::string_view> services) {
  // The service names go to the store unchecked. One lock covers the whole read, so no other
  // operation of this process can change an item halfway through it.
  auto lock = keychain_lock();
  return context.secret_store->snapshot(services);
}

Result<void, KeychainError> keychain_delete(const platform::Context& context,
                                            std::string_view service, std::string_view account) {
  if (auto names = check_item_names(service, account); !names) return err(names.error());
  auto lock = keychain_lock();
  const auto& store = context.secret_store;
  platform::SecretStatus removed = store->remove(service, account);
  // "Not found" is not singled out, so a caller for whom an already deleted item is fine has to
  // accept that status itself.
  if (removed != st::kSuccess) return err(security(removed));
  return {};
}

}  // namespace kibo::keychain
