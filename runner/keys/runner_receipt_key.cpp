/*
 * Finds, creates and uses the Ed25519 seed with which the runner signs receipts.
 * receipt_key_storage picks the place, a private file or a Keychain account, and load_receipt_key
 * goes to the matching loader, which returns the existing seed, imports one from the file or makes
 * a new one. A new or imported seed is read back from its store before it is returned, so callers
 * get what was really kept. Signing loads the seed on each call, whereas check_runner_receipt
 * needs just the key id and takes it from ReceiptKeyIdMemo, which loads again when the stamps of
 * the source differ.
 */
#include "runner/keys/runner_receipt_key.h"

#include "base/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "base/base64.h"
#include "base/files.h"
#include "crypto/hash.h"
#include "crypto/secret.h"
#include "keychain/keychain.h"

namespace kibo::runner {

namespace fs = std::filesystem;
using crypto::Ed25519Seed;
using crypto::SecretBytes;
using Kind = ReceiptKeyError::Kind;

namespace {

// An environment variable holding valid text; one that is not valid UTF-8 counts as unset.
std::optional<std::string> env_text(const platform::Context& context, const char* name) {
  auto v = context.variable(name);
  if (!v || !utf8::is_valid(*v)) return std::nullopt;
  return v;
}

std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

ReceiptKeyError io_error(std::string text) {
  return ReceiptKeyError{Kind::KeyFileIo, kReceiptKeyService, std::move(text)};
}

// Turns a Keychain failure into the error kinds of this key. Invalid input is reported with the
// fixed status -50; the statuses -25308 and -25293 become AccessDenied, whose message sends the
// owner to the signed program, and other statuses are passed on unchanged.
ReceiptKeyError keychain_error(const keychain::KeychainError& e) {
  switch (e.kind) {
    case keychain::KeychainError::Kind::InvalidInput:
      return ReceiptKeyError{Kind::KeychainStatus, kReceiptKeyService, "", -50};
    case keychain::KeychainError::Kind::UnsupportedPlatform:
      return ReceiptKeyError{Kind::KeychainUnavailable, kReceiptKeyService};
    case keychain::KeychainError::Kind::Security:
      if (e.status == -25308 || e.status == -25293) {
        return ReceiptKeyError{Kind::AccessDenied, kReceiptKeyService, "", e.status};
      }
      return ReceiptKeyError{Kind::KeychainStatus, kReceiptKeyService, "", e.status};
  }
  return ReceiptKeyError{Kind::KeychainStatus, kReceiptKeyService, "", e.status};
}

// Wipes first, since clear sets the size to zero and wipe would then get no bytes.
void wipe_vector(std::vector<uint8_t>& v) {
  crypto::wipe(v.data(), v.size());
  v.clear();
}

// Reads the key file: none when it does not exist.
Result<std::optional<Ed25519Seed>, ReceiptKeyError> read_key_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Ed25519Seed>();
    return err(io_error(os_error_text(errno)));
  }
  SecretBytes content;
  std::vector<uint8_t> chunk(4096);
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      wipe_vector(chunk);
      return err(io_error(os_error_text(code)));
    }
    if (n == 0) break;
    // Checked before the append, so content never grows past 65,536 bytes; a file of just that
    // size still goes on to decoding.
    if (content.size() + static_cast<size_t>(n) > 64 * 1024) {
      ::close(fd);
      wipe_vector(chunk);
      return err(ReceiptKeyError{Kind::KeyFileMalformed, kReceiptKeyService, "key file is larger than 64 KiB"});
    }
    size_t old = content.size();
    content.resize(old + static_cast<size_t>(n));
    std::memcpy(content.data() + old, chunk.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  wipe_vector(chunk);
  std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  if (!utf8::is_valid(text)) return err(io_error("stream did not contain valid UTF-8"));
  // Trimmed first, so a key file that ends in a line break still decodes.
  auto decoded = base64::decode(utf8::trim_ascii(text));
  if (!decoded) return err(ReceiptKeyError{Kind::KeyFileMalformed, kReceiptKeyService, decoded.error()});
  std::vector<uint8_t> seed_bytes = std::move(decoded).value();
  // The fixed-size span below needs 32 bytes, so other lengths must leave here. The count is noted
  // before wipe_vector empties the vector.
  if (seed_bytes.size() != 32) {
    size_t found = seed_bytes.size();
    wipe_vector(seed_bytes);
    return err(ReceiptKeyError{Kind::KeyFileMalformed, kReceiptKeyService,
                               "expected 32 seed bytes in " + path.string() + ", found " +
                                   std::to_string(found)});
  }
  Ed25519Seed seed(std::span<const uint8_t, 32>(seed_bytes.data(), 32));
  wipe_vector(seed_bytes);
  return std::optional<Ed25519Seed>(seed);
}

Result<Ed25519Seed, ReceiptKeyError> new_seed() {
  auto seed = crypto::generate_signing_key();
  if (!seed) {
    ReceiptKeyError e{Kind::Receipt, kReceiptKeyService};
    e.receipt = seed.error();
    return err(e);
  }
  return std::move(seed).value();
}

// Stores the seed as base64 text, the form read_key_file decodes: 32 bytes become 44 characters.
// Missing parent folders are created first.
Result<void, ReceiptKeyError> write_key_file(const platform::Context& context, const fs::path& path,
                                             const Ed25519Seed& seed) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return err(io_error(ec.message() + " (os error " + std::to_string(ec.value()) + ")"));
  }
  std::string text = base64::encode(base64::ByteView(seed.view()));
  auto written = files::atomic_write_private(path, text, context.atomic_stage_dir());
  // Wiped before the result is looked at, so a failed write does not skip it.
  crypto::wipe(text.data(), text.size());
  if (!written) return err(io_error(written.error()));
  return {};
}

// Overwrites the file's whole length with zeros, flushes, then deletes it.
Result<void, ReceiptKeyError> destroy_key_file(const fs::path& path) {
  // Opened without O_TRUNC, because the old length must still be there for fstat to tell how much
  // to overwrite. A file that is already gone counts as destroyed, here and at the unlink.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return err(io_error(os_error_text(errno)));
  }
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) {
    int code = errno;
    ::close(fd);
    return err(io_error(os_error_text(code)));
  }
  const std::string zeros(4096, '\0');
  // Writes zeros in pieces of at most 4,096 bytes: a 44-byte file takes one write of 44, and one
  // of 10,000 bytes takes 4,096, 4,096 and 1,808.
  for (off_t left = sb.st_size; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<off_t>(left, static_cast<off_t>(zeros.size())));
    if (auto written = files::write_all(fd, std::string_view(zeros).substr(0, n)); !written) {
      ::close(fd);
      return err(io_error(os_error_text(written.error().value())));
    }
    left -= static_cast<off_t>(n);
  }
  auto flushed = files::full_flush(fd);
  ::close(fd);
  if (!flushed) return err(io_error(flushed.error()));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return err(io_error(os_error_text(errno)));
  return {};
}

// Compares in constant time, so the duration does not tell where two seeds differ, and wipes the
// two copies made for it.
bool seeds_equal(const Ed25519Seed& a, const Ed25519Seed& b) {
  crypto::Bytes32 x, y;
  std::memcpy(x.data(), a.data(), 32);
  std::memcpy(y.data(), b.data(), 32);
  bool equal = crypto::constant_time_eq_32(x, y);
  crypto::wipe(x.data(), 32);
  crypto::wipe(y.data(), 32);
  return equal;
}

// The key id is the base64 text of the public key derived from the seed, so it can be compared and
// remembered without holding the secret.
Result<std::string, ReceiptKeyError> kid_of(const Ed25519Seed& seed) {
  auto key = crypto::SigningKey::from_seed(seed);
  if (!key) {
    ReceiptKeyError e{Kind::Receipt, kReceiptKeyService};
    e.receipt = key.error();
    return err(e);
  }
  return crypto::public_key_b64(*key);
}

// The item as a seed: none when missing, SeedWrongLength for any other size.
Result<std::optional<Ed25519Seed>, ReceiptKeyError> read_item(const platform::Context& context,
                                                              const std::string& account) {
  auto item = keychain::keychain_get(context, kReceiptKeyService, account);
  if (!item) return err(keychain_error(item.error()));
  if (!item->has_value()) return std::optional<Ed25519Seed>();
  // A reference, so the wipes below clear the bytes inside item itself and not a copy.
  std::vector<uint8_t>& bytes = **item;
  if (bytes.size() != 32) {
    ReceiptKeyError e{Kind::SeedWrongLength, kReceiptKeyService};
    e.length = bytes.size();
    wipe_vector(bytes);
    return err(e);
  }
  Ed25519Seed seed(std::span<const uint8_t, 32>(bytes.data(), 32));
  wipe_vector(bytes);
  return std::optional<Ed25519Seed>(seed);
}

// Used right after an add, when a missing item can no longer mean first use and so becomes an
// error.
Result<Ed25519Seed, ReceiptKeyError> read_back(const platform::Context& context,
                                               const std::string& account) {
  auto item = read_item(context, account);
  if (!item) return err(std::move(item).error());
  if (!item->has_value()) return err(ReceiptKeyError{Kind::ReadBackMissing, kReceiptKeyService});
  return **item;
}

// How long a first use waits for another process that is creating the key file.
constexpr std::chrono::seconds kKeyFileLockWait{30};

// The lock file that lets one process at a time create the key file.
fs::path key_file_lock_path(const fs::path& path) {
  fs::path lock = path;
  // Appends to the whole name instead of replacing an extension: a.b gives a.b.lock beside the key
  // file.
  lock += ".lock";
  return lock;
}

Result<Ed25519Seed, ReceiptKeyError> load_from_file_store(const platform::Context& context,
                                                          const fs::path& path) {
  // The common case takes no lock: a seed that can be read is returned, and an unreadable or
  // malformed file is an error, never replaced by a new key.
  auto existing = read_key_file(path);
  if (!existing) return err(std::move(existing).error());
  if (existing->has_value()) return **existing;
  // First use: processes starting together must not each make a key of their own. Under the
  // lock the file is read again, created only when still missing, and what is on disk wins.
  const fs::path lock_path = key_file_lock_path(path);
  auto outcome = files::lock_file_within(lock_path, kKeyFileLockWait, *context.clock);
  if (!outcome) return err(io_error(outcome.error()));
  if (!outcome->acquired()) {
    return err(io_error("another process holds " + lock_path.string() + " (waited " +
                        std::to_string(kKeyFileLockWait.count()) + " s)"));
  }
  auto again = read_key_file(path);
  if (!again) return err(std::move(again).error());
  if (again->has_value()) return **again;
  auto seed = new_seed();
  if (!seed) return seed;
  auto written = write_key_file(context, path, *seed);
  if (!written) return err(written.error());
  // Read from disk again, so the returned seed is the one later runs will load and not merely the
  // one held in memory.
  auto stored = read_key_file(path);
  if (!stored) return err(std::move(stored).error());
  if (!stored->has_value()) return err(io_error(path.string() + " vanished after it was written"));
  return **stored;
}

// Four cases follow from whether the item and the file exist. Item alone: it is the key. Both:
// equal seeds let the file be destroyed, different ones are a conflict and neither is touched.
// File alone: it is imported into the Keychain. Neither: a fresh seed is added. This function
// takes no lock of its own; the read-back settles which seed counts.
Result<Ed25519Seed, ReceiptKeyError> load_from_keychain(const platform::Context& context,
                                                        const std::string& account,
                                                        const fs::path& path) {
  auto item = read_item(context, account);
  if (!item) return err(std::move(item).error());
  if (item->has_value()) {
    // Looked up even though the item is there, because an import that stopped before the file was
    // destroyed leaves both, and this finishes it.
    auto legacy = read_key_file(path);
    if (!legacy) return err(std::move(legacy).error());
    if (!legacy->has_value()) return **item;
    if (!seeds_equal(**item, **legacy)) {
      return err(ReceiptKeyError{Kind::KeychainFileConflict, kReceiptKeyService, path.string()});
    }
    auto destroyed = destroy_key_file(path);
    if (!destroyed) return err(destroyed.error());
    return **item;
  }

  auto legacy = read_key_file(path);
  if (!legacy) return err(std::move(legacy).error());
  if (legacy->has_value()) {
    // Import: the file goes only once the Keychain holds the same key.
    const Ed25519Seed& file_seed = **legacy;
    std::array<uint8_t, 32> value;
    std::memcpy(value.data(), file_seed.data(), 32);
    auto added = keychain::keychain_add_with_access(context, kReceiptKeyService, account, value);
    crypto::wipe(value.data(), value.size());
    // Tests for an error only. If another process filled the account in the meantime, the
    // comparison below notices a different seed and the file is kept.
    if (!added) return err(keychain_error(added.error()));
    auto stored = read_back(context, account);
    if (!stored) return stored;
    auto file_kid = kid_of(file_seed);
    auto stored_kid = kid_of(*stored);
    if (!file_kid) return err(file_kid.error());
    if (!stored_kid) return err(stored_kid.error());
    if (!seeds_equal(*stored, file_seed) || *file_kid != *stored_kid) {
      return err(ReceiptKeyError{Kind::LegacyImportMismatch, kReceiptKeyService});
    }
    auto destroyed = destroy_key_file(path);
    if (!destroyed) return err(destroyed.error());
    return stored;
  }

  auto fresh = new_seed();
  if (!fresh) return fresh;
  std::array<uint8_t, 32> value;
  std::memcpy(value.data(), fresh->data(), 32);
  auto created = keychain::keychain_add_with_access(context, kReceiptKeyService, account, value);
  crypto::wipe(value.data(), value.size());
  if (!created) return err(keychain_error(created.error()));
  auto stored = read_back(context, account);
  if (!stored) return stored;
  // When another process created the item first, its seed is the key.
  if (*created && !seeds_equal(*stored, *fresh)) {
    return err(ReceiptKeyError{Kind::FreshSeedMismatch, kReceiptKeyService});
  }
  return stored;
}

// The stamps of what load_receipt_key reads from this storage; none when one cannot be told.
// A load that creates, imports or refuses the key changes them or fails, so only a load that
// found the key as it stands is ever remembered.
std::optional<std::vector<files::FileStamp>> key_source_stamps(const platform::Context& context,
                                                               const ReceiptKeyStorage& storage,
                                                               const fs::path& key_file) {
  auto file = files::stamp_file(key_file);
  if (!file) return std::nullopt;
  // The file store depends on the file alone. The Keychain loader also looks at the file when an
  // item exists, so there the stamps cover both.
  if (storage.store == "file") return std::vector<files::FileStamp>{std::move(*file)};
  auto item = keychain::keychain_item_stamps(context, kReceiptKeyService, storage.account);
  if (!item) return std::nullopt;
  item->push_back(std::move(*file));
  return item;
}

}  // namespace

// The key id of the runner's key, from the memo while the stamps of its source stay equal.
Result<std::string, ReceiptKeyError> ReceiptKeyIdMemo::key_id(const platform::Context& context,
                                                              const fs::path& key_file) {
  fs::path dir = key_file.has_parent_path() ? key_file.parent_path() : key_file;
  auto storage = receipt_key_storage(context, dir);
  if (!storage) return err(std::move(storage).error());
  // Names the source itself, so a change of store, account or path misses the memo even if the
  // stamps happen to match.
  const std::string source = storage->store + '\n' + storage->account + '\n' + key_file.string();
  const time::Timestamp now = context.clock->now();
  const auto before = key_source_stamps(context, *storage, key_file);
  if (before) {
    // The lock covers just the comparison and the copy of kid_. Loading happens outside it, so two
    // threads that miss together may both load the seed.
    std::lock_guard lock(mu_);
    if (source_ == source && stamps_ == *before) return kid_;
  }
  auto seed = load_receipt_key(context, key_file);
  if (!seed) return err(std::move(seed).error());
  auto kid = kid_of(*seed);
  if (!kid) return kid;
  // One second before the call began: a start at 100 s gives 99 s. An existing source must have
  // settled before that, because two changes within one tick of the file clock can carry the same
  // time; a missing one has no time to check.
  const time::Timestamp settled{now.seconds - 1, now.nanos};
  // Equal stamps on both sides of the load show that its source stood still; otherwise the id is
  // returned but not remembered.
  const auto after = key_source_stamps(context, *storage, key_file);
  if (before && after && *before == *after &&
      std::all_of(after->begin(), after->end(),
                  [&](const files::FileStamp& f) { return !f.exists || f.settled_before(settled); })) {
    std::lock_guard lock(mu_);
    source_ = source;
    stamps_ = *after;
    kid_ = *kid;
  }
  return kid;
}

// Which extra field is read depends on the kind: length, status, text or receipt. Code that builds
// an error must fill the field its kind uses here, or the message lacks the detail.
std::string ReceiptKeyError::message() const {
  switch (kind) {
    case Kind::SeedWrongLength:
      return "runner receipt-signing seed in Keychain service " + service + " must be 32 bytes, found " +
             std::to_string(length);
    case Kind::KeychainStatus:
      return "Keychain access for service " + service + " failed (OSStatus " + std::to_string(status) + ")";
    case Kind::KeychainUnavailable:
      return "no Keychain-backed seed storage on this platform (service " + service + ")";
    case Kind::ReadBackMissing:
      return "Keychain read-back for " + service +
             " found no item immediately after create_if_absent reported success";
    case Kind::LegacyImportMismatch:
      return "legacy receipt-signing key import for " + service +
             " failed read-back verification against the Keychain; the legacy file was left in place";
    case Kind::FreshSeedMismatch:
      return "freshly generated receipt-signing seed for " + service +
             " failed read-back verification against the Keychain";
    case Kind::KeyFileIo: return "runner receipt-signing key file I/O failed: " + text;
    case Kind::KeyFileMalformed: return "runner receipt-signing key file content is malformed: " + text;
    case Kind::AccessDenied:
      return "runner receipt-signing seed in Keychain service " + service +
             " exists but this binary's code identity is not on its access list (OSStatus " +
             std::to_string(status) +
             "); run the signed /usr/local/bin/kibo-mcp (Quillmar Tallox for Mac) that provisioned it";
    case Kind::KeychainFileConflict:
      return "runner receipt-signing key exists in both Keychain service " + service + " and legacy file " +
             text + ", and their content differs; the legacy file was left in place";
    case Kind::UnknownStore:
      return "KIBO_RUNNER_RECEIPT_KEY_STORE=" + utf8::debug_quoted(text) +
             " is not recognized; the only accepted value is \"file\"";
    case Kind::Receipt: return receipt.message();
  }
  return "runner receipt-signing key error";
}

// Leaves the account out, so the output tells the store and the reason but not the Keychain
// account.
json::Value ReceiptKeyStorage::to_json() const {
  json::Object o;
  o.push_back("reason", reason);
  o.push_back("store", store);
  return o;
}

Result<fs::path, ReceiptKeyError> receipt_key_file(const platform::Context& context) {
  auto dir = context.config_dir();
  if (!dir) return err(io_error(dir.error()));
  return receipt_key_file_in(*dir);
}

fs::path receipt_key_file_in(const fs::path& dir) { return dir / kReceiptKeyFileName; }

// Tried in order: the store variable, then a configured folder, then the default account. The
// first that applies decides.
Result<ReceiptKeyStorage, ReceiptKeyError> receipt_key_storage(const platform::Context& context,
                                                               const fs::path& dir) {
  if (auto store = env_text(context, kReceiptKeyStoreVariable)) {
    // Other text is refused instead of ignored, so a misspelt value cannot silently switch the key
    // to the Keychain.
    if (*store == "file") return ReceiptKeyStorage{"file", "explicit_env", ""};
    return err(ReceiptKeyError{Kind::UnknownStore, kReceiptKeyService, *store});
  }
  auto config = env_text(context, "KIBO_MCP_CONFIG_DIR");
  // An empty value counts as unset. The variable only switches to an account of its own; the
  // folder hashed below is dir, not this text.
  if (config && !config->empty()) {
    std::error_code ec;
    // fs::canonical needs an existing path, so the folder is made first.
    fs::create_directories(dir, ec);
    if (ec) return err(io_error(ec.message() + " (os error " + std::to_string(ec.value()) + ")"));
    fs::path canonical = fs::canonical(dir, ec);
    if (ec) return err(io_error(ec.message() + " (os error " + std::to_string(ec.value()) + ")"));
    crypto::Bytes32 digest = crypto::sha256(canonical.native());
    // The first 8 digest bytes give 16 hex digits, so the account is 20 characters long with its
    // prefix. Hashing the canonical path gives one folder the same account through a symbolic link
    // or a relative spelling, while a folder moved elsewhere gets another account.
    std::string account = "dir:" + crypto::hex_lower(crypto::ByteView(digest.data(), 8));
    return ReceiptKeyStorage{"keychain", "config_dir_account", account};
  }
  return ReceiptKeyStorage{"keychain", "default", "default"};
}

// Loading can also create, import or delete, so a call that looks like a read may write to the
// store, and with the file store it may wait up to 30 seconds for the lock.
Result<Ed25519Seed, ReceiptKeyError> load_receipt_key(const platform::Context& context,
                                                      const fs::path& key_file) {
  fs::path dir = key_file.has_parent_path() ? key_file.parent_path() : key_file;
  auto storage = receipt_key_storage(context, dir);
  if (!storage) return err(std::move(storage).error());
  if (storage->store == "file") return load_from_file_store(context, key_file);
  return load_from_keychain(context, storage->account, key_file);
}

Result<crypto::SignedReceipt, ReceiptKeyError> sign_with_runner_key(
    const platform::Context& context, const json::Value& payload, const fs::path& key_file) {
  auto seed = load_receipt_key(context, key_file);
  if (!seed) return err(std::move(seed).error());
  auto key = crypto::SigningKey::from_seed(*seed);
  if (!key) {
    ReceiptKeyError e{Kind::Receipt, kReceiptKeyService};
    e.receipt = key.error();
    return err(e);
  }
  auto receipt = crypto::sign_receipt(*key, payload);
  if (!receipt) {
    ReceiptKeyError e{Kind::Receipt, kReceiptKeyService};
    e.receipt = receipt.error();
    return err(e);
  }
  return std::move(receipt).value();
}

Result<json::Value, std::string> runner_receipt_value(const platform::Context& context,
                                                      const json::Value& payload) {
  auto path = receipt_key_file(context);
  if (!path) return err(path.error().message());
  auto receipt = sign_with_runner_key(context, payload, *path);
  if (!receipt) return err(receipt.error().message());
  return crypto::signed_receipt_to_value(*receipt);
}

Result<void, std::string> check_runner_receipt(const platform::Context& context,
                                               ReceiptKeyIdMemo& key_ids,
                                               const json::Value& expected_payload,
                                               const json::Value& presented) {
  auto path = receipt_key_file(context);
  if (!path) return err(path.error().message());
  // Goes through the memo, so repeated checks need not load the secret seed while its source is
  // unchanged.
  auto own_kid = key_ids.key_id(context, *path);
  if (!own_kid) return err(own_kid.error().message());
  auto receipt = crypto::signed_receipt_from_value(presented);
  if (!receipt) return err("Malformed repository receipt");
  // The receipt holds its payload with sorted keys: compare as JSON, not member by member.
  if (!json::equal_unordered(receipt->payload, expected_payload)) {
    return err("Repository receipt payload mismatch");
  }
  // verify_receipt is given only the receipt and so cannot know whose key is expected. Without
  // this comparison a receipt properly signed by another runner could pass.
  if (receipt->sig.kid != *own_kid) {
    return err("Repository receipt belongs to another runner signing identity");
  }
  // Payload and key id are only claims until the signature is checked, so this step cannot be left
  // out when they match.
  auto verified = crypto::verify_receipt(*receipt);
  if (!verified) return err(verified.error().message());
  return {};
}

}  // namespace kibo::runner
