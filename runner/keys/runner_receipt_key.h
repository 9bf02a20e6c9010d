// The runner's own Ed25519 receipt-signing key: where it lives (Keychain or key file), loading
// and creating it, importing a key file left by an older layout, and signing with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/result.h"
#include "crypto/ed25519.h"
#include "crypto/receipt.h"
#include "platform/context.h"

namespace kibo::runner {

inline constexpr const char* kReceiptKeyService = "vorn.runner.receipt-signing";
inline constexpr const char* kReceiptKeyFileName = "receipt-signing-ed25519.key";
inline constexpr const char* kReceiptKeyStoreVariable = "KIBO_RUNNER_RECEIPT_KEY_STORE";

struct ReceiptKeyStorage {
  std::string store;    // "keychain" or "file"
  std::string reason;   // "default", "config_dir_account" or "explicit_env"
  std::string account;  // Keychain account ("default" or "dir:" + 16 hex digits); empty for file

  // {"reason": ..., "store": ...}, as the doctor and status reports show it.
  json::Value to_json() const;
};

struct ReceiptKeyError {
  enum class Kind : uint8_t {
    SeedWrongLength,
    KeychainStatus,
    KeychainUnavailable,
    ReadBackMissing,
    LegacyImportMismatch,
    FreshSeedMismatch,
    KeyFileIo,
    KeyFileMalformed,
    AccessDenied,
    KeychainFileConflict,
    UnknownStore,
    Receipt,
  };
  Kind kind;
  std::string service{};  // the Keychain service (every Keychain kind)
  std::string text{};    // I/O or decoder text, file path (conflict) or the refused store value
  int32_t status = 0;    // KeychainStatus, AccessDenied
  size_t length = 0;     // SeedWrongLength
  crypto::ReceiptError receipt{crypto::ReceiptError::Kind::VerificationFailed, ""};  // Receipt

  std::string message() const;
};

// The key lives in the context's secret store, or in a key file written with its staging.

// <configuration folder>/receipt-signing-ed25519.key (KeyFileIo when there is no folder).
Result<std::filesystem::path, ReceiptKeyError> receipt_key_file(const platform::Context& context);
std::filesystem::path receipt_key_file_in(const std::filesystem::path& dir);

// Where the key of this directory lives, read afresh from the context's environment on every
// call.
Result<ReceiptKeyStorage, ReceiptKeyError> receipt_key_storage(const platform::Context& context,
                                                               const std::filesystem::path& dir);

// The 32-byte seed, created or imported as needed.
Result<crypto::Ed25519Seed, ReceiptKeyError> load_receipt_key(
    const platform::Context& context, const std::filesystem::path& key_file);

// Loads the key and signs the payload; nothing of the key outlives the call.
Result<crypto::SignedReceipt, ReceiptKeyError> sign_with_runner_key(
    const platform::Context& context, const json::Value& payload,
    const std::filesystem::path& key_file);

// The key id of the last key a check loaded, with the stamps of everything that load read: a
// check that finds the same stamps uses the id without loading the key again. Stamps are kept
// only once every file is settled a second before the moment they were taken, so a later
// change, which gives its file a newer change time, can never leave equal stamps behind. One
// per checker (the repository authority's services); safe to share between threads.
class ReceiptKeyIdMemo {
 public:
  // The key id of the runner's key in `key_file`'s storage, from memory while its source's
  // stamps stay equal.
  Result<std::string, ReceiptKeyError> key_id(const platform::Context& context,
                                              const std::filesystem::path& key_file);

 private:
  std::mutex mu_;
  std::string source_;  // store, account and key file
  std::vector<files::FileStamp> stamps_;
  std::string kid_;
};

// The repository authority's two operations. Errors are message texts. A check finds the
// runner's key id through `key_ids`.
Result<json::Value, std::string> runner_receipt_value(const platform::Context& context,
                                                      const json::Value& payload);
Result<void, std::string> check_runner_receipt(const platform::Context& context,
                                               ReceiptKeyIdMemo& key_ids,
                                               const json::Value& expected_payload,
                                               const json::Value& presented);

}  // namespace kibo::runner
