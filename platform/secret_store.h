// The stand-in for the login Keychain: a file-backed store of generic-password items. One
// 0600 file per (service, account) in a 0700 folder; an item trusts the program that created
// it (its executable path) and refuses other programs; results are Security status numbers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/environment.h"
#include "base/files.h"

namespace kibo::platform {

using OSStatus = int32_t;

// The Security framework's status numbers that the store gives.
namespace secret_status {
inline constexpr OSStatus kSuccess = 0;
inline constexpr OSStatus kParam = -50;                     // errSecParam
inline constexpr OSStatus kIO = -36;                        // errSecIO
inline constexpr OSStatus kItemNotFound = -25300;           // errSecItemNotFound
inline constexpr OSStatus kDuplicateItem = -25299;          // errSecDuplicateItem
inline constexpr OSStatus kAuthFailed = -25293;             // errSecAuthFailed
inline constexpr OSStatus kInteractionNotAllowed = -25308;  // errSecInteractionNotAllowed
inline constexpr OSStatus kDecode = -26275;                 // errSecDecode: unreadable item file
}  // namespace secret_status

// Names the store's folder; tests point it at a temporary one.
inline constexpr const char* kSecretStoreDirVariable = "KIBO_MCP_SECRET_STORE_DIR";

// The folder: KIBO_MCP_SECRET_STORE_DIR when not empty, else
// $HOME/Library/Keychains/kibo-mcp-secrets; none when HOME is unset or empty too.
std::optional<std::filesystem::path> secret_store_dir(const EnvironmentLookup& env);

// This program's executable path (/proc/self/exe), the identity an access list names.
std::string current_program_path();

// Process-wide, as SecKeychainSetUserInteractionAllowed: with interaction off a refused access
// is kInteractionNotAllowed; with it on, the stand-in cannot ask anyone, so kAuthFailed.
void set_user_interaction_allowed(bool allowed);
bool user_interaction_allowed();

struct SecretLookup {
  SecretLookup(OSStatus status = secret_status::kSuccess, std::vector<uint8_t> value = {},
               std::string io_failure = {})
      : status(status), value(std::move(value)), io_failure(std::move(io_failure)) {}
  OSStatus status;
  std::vector<uint8_t> value;  // the item's bytes when status is kSuccess
  std::string io_failure;      // why, when status is kIO (as in SecretStatus)
};

// What a store call answered: its status and, when that is kIO, why, naming the file ("could
// not write <file>: No space left on device"); empty when the store cannot tell.
struct SecretStatus {
  SecretStatus(OSStatus status = secret_status::kSuccess, std::string io_failure = {})
      : status(status), io_failure(std::move(io_failure)) {}
  OSStatus status;
  std::string io_failure;
  friend bool operator==(const SecretStatus& a, OSStatus b) { return a.status == b; }
};

// Items of some services as one read of the store saw them, all under one hold of its lock.
class SecretSnapshot {
 public:
  // One item file as read: its status, names, whether it trusts this program, and its bytes
  // when it belongs to one of the services read (kept for nothing else).
  struct Entry {
    OSStatus status = secret_status::kSuccess;
    std::string service, account;
    bool trusted = false;
    std::vector<uint8_t> value;
    Entry() = default;
    Entry(Entry&&) noexcept = default;
    Entry& operator=(Entry&&) noexcept = default;
    ~Entry();
  };

  SecretSnapshot(std::vector<std::string> services, std::vector<std::pair<std::string, Entry>> files);

  // What copy_matching answered at the moment of the read; kParam for a service not read.
  SecretLookup copy_matching(std::string_view service, std::string_view account) const;

 private:
  std::vector<std::string> services_;
  std::vector<std::pair<std::string, Entry>> files_;  // by file name, ascending
};

// The four item operations the Keychain wrapper needs.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // SecItemCopyMatching with the value returned.
  virtual SecretLookup copy_matching(std::string_view service, std::string_view account) = 0;
  // SecItemAdd with an access list that trusts only this program; kDuplicateItem when present.
  virtual SecretStatus add(std::string_view service, std::string_view account,
                           std::span<const uint8_t> value) = 0;
  // SecItemUpdate of the value only; the access list stays.
  virtual SecretStatus update(std::string_view service, std::string_view account,
                              std::span<const uint8_t> value) = 0;
  // SecItemDelete.
  virtual SecretStatus remove(std::string_view service, std::string_view account) = 0;

  // Stamps of whatever copy_matching of the item reads, taken without reading it: equal
  // stamps, each settled before the first was taken, mean an equal answer. None when the
  // store cannot tell.
  virtual std::optional<std::vector<files::FileStamp>> item_stamps(std::string_view service,
                                                                   std::string_view account) {
    (void)service;
    (void)account;
    return std::nullopt;
  }

  // Every item of the services in one read that holds the lock once, for callers that look up
  // many items at a time. None when the store cannot read that way or the read failed.
  virtual std::optional<SecretSnapshot> snapshot(std::span<const std::string_view> services) {
    (void)services;
    return std::nullopt;
  }
};

// The real store. Every operation holds an exclusive flock on the folder's lock file, so
// processes and threads never see half an operation; item files are replaced atomically.
class FileSecretStore final : public SecretStore {
 public:
  FileSecretStore(std::filesystem::path dir, std::string program_path);

  SecretLookup copy_matching(std::string_view service, std::string_view account) override;
  SecretStatus add(std::string_view service, std::string_view account,
                   std::span<const uint8_t> value) override;
  SecretStatus update(std::string_view service, std::string_view account,
                      std::span<const uint8_t> value) override;
  SecretStatus remove(std::string_view service, std::string_view account) override;
  // The item's file and those before it in its name chain, up to the first missing name.
  std::optional<std::vector<files::FileStamp>> item_stamps(std::string_view service,
                                                           std::string_view account) override;
  std::optional<SecretSnapshot> snapshot(std::span<const std::string_view> services) override;

 private:
  std::filesystem::path dir_;
  std::string program_path_;
};

// The store the environment names, built once for the program's context: a FileSecretStore
// over secret_store_dir(env) for this program, or a store that answers kIO to every call when
// there is no folder.
std::shared_ptr<SecretStore> open_secret_store(const EnvironmentLookup& env);

}  // namespace kibo::platform
