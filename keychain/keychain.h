// The one wrapper through which every secret of the program reaches the login Keychain
// (here: the platform secret store). Items are generic passwords named by (service, account).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/result.h"
#include "platform/context.h"

namespace kibo::keychain {

using OSStatus = int32_t;

struct KeychainError {
  enum class Kind : uint8_t {
    InvalidInput,         // service or account empty, over 512 bytes, or holding a NUL byte
    Security,             // a non-zero status of the Security framework, unchanged
    UnsupportedPlatform,  // no login Keychain on this system
  };
  Kind kind = Kind::InvalidInput;
  OSStatus status = 0;  // for Security
  // For an I/O failure of the store: the system's text naming the file, else empty.
  std::string detail = {};

  // "InvalidInput", "Security(-25308)", "UnsupportedPlatform", with ": " and the detail after
  // it when there is one; callers write "Keychain error " followed by it.
  std::string debug_text() const;
};

// Each name 1 to 512 bytes, no NUL byte; checked before any lock or store call.
Result<void, KeychainError> check_item_names(std::string_view service, std::string_view account);

// Every operation works on the context's secret store.

// The stored bytes, or none when no item exists.
Result<std::optional<std::vector<uint8_t>>, KeychainError> keychain_get(
    const platform::Context& context, std::string_view service, std::string_view account);

// Creates the item (trusting this program) or replaces its value (its access list stays).
Result<void, KeychainError> keychain_set(const platform::Context& context, std::string_view service,
                                         std::string_view account, std::span<const uint8_t> value);

// Adds the item only if absent: true when created, false when one existed (left unchanged).
Result<bool, KeychainError> keychain_add_with_access(const platform::Context& context,
                                                     std::string_view service,
                                                     std::string_view account,
                                                     std::span<const uint8_t, 32> value);

// Stamps that stay equal while the item's answer does (see SecretStore::item_stamps); none
// when the store cannot tell or the names are not valid.
std::optional<std::vector<files::FileStamp>> keychain_item_stamps(const platform::Context& context,
                                                                  std::string_view service,
                                                                  std::string_view account);

// Every item of the services in one locked read (see SecretStore::snapshot); none when the
// store cannot read that way.
std::optional<platform::SecretSnapshot> keychain_snapshot(
    const platform::Context& context, std::span<const std::string_view> services);

// Whether the store answers at all: a read of an item that never exists, which only a store
// that cannot be read fails (its folder unreadable or no folder, say). Single items can still
// fail on their own; their reads say so.
Result<void, KeychainError> keychain_check_readable(const platform::Context& context);

// Deletes the item; a missing one is Security(-25300).
Result<void, KeychainError> keychain_delete(const platform::Context& context,
                                            std::string_view service, std::string_view account);

}  // namespace kibo::keychain
