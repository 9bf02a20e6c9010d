/*
 * Keeps secrets as one file per service and account in a private folder, and gives a value only to
 * the program whose path is stored with it. Operations on items go through begin_operation, which
 * readies the folder and takes its lock, and then find the file by hashing both names and
 * following a chain of numbered file names until the names stored inside match. Writes replace a
 * whole file through files::atomic_write_secret. A snapshot reads the item files under one lock
 * and later answers the same walk from memory.
 */
#include "platform/secret_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/files.h"

namespace kibo::platform {

namespace fs = std::filesystem;
namespace st = secret_status;

namespace {

// Shared by the whole process. It changes only which status a refusal carries, not whether access
// is refused.
std::atomic<bool> g_interaction_allowed{true};

SecretStatus io_failure(std::string why) { return SecretStatus(st::kIO, std::move(why)); }

// The error number comes in as an argument, so building the text cannot overwrite errno before it
// is read.
SecretStatus io_failure(std::string_view action, const fs::path& path, int code) {
  return io_failure(std::string(action) + " " + path.string() + ": " + std::strerror(code) +
                    " (os error " + std::to_string(code) + ")");
}

// Eight characters with no terminating zero, so its length has to come from sizeof and not from a
// string function.
constexpr char kMagic[8] = {'K', 'I', 'B', 'O', 'S', 'E', 'C', '1'};
constexpr size_t kMaxField = 16 * 1024 * 1024;

void wipe_string(std::string& s) {
  // clear() only resets the length and leaves the bytes in memory. explicit_bzero is used because
  // a plain memset before a release may be optimised away.
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

// The destructor wipes the value on every way out of a function. Declaring it suppresses the
// implicit move, so moving a whole Item would copy the secret; the code moves the names one by one
// and swaps the value instead.
struct Item {
  std::string service, account, trusted_program;
  std::vector<uint8_t> value;
  ~Item() {
    if (!value.empty()) explicit_bzero(value.data(), value.size());
  }
};

// A file name from the identity: FNV-1a 64 of both names; a collision gets a "-N" suffix
// and is told apart by the names stored inside.
std::string item_stem(std::string_view service, std::string_view account) {
  // Stored file names depend on these constants and on the order of mixing. A change to either
  // would leave existing items unfindable.
  uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 0x100000001b3ULL;
    }
  };
  mix(service);
  h ^= 0xff;  // separator: no name holds a byte that makes ("ab","c") equal ("a","bc")
  h *= 0x100000001b3ULL;
  mix(account);
  char buf[32];
  // The hash is padded to 16 hex digits, so a "-N" suffix cannot be taken for part of it. snapshot
  // selects files by the "item-" prefix written here.
  std::snprintf(buf, sizeof buf, "item-%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// Writes the length as four bytes, lowest first, whatever the machine's byte order: 300 becomes 2c
// 01 00 00. get_field reads the same form.
void put_field(std::string& out, std::string_view field) {
  uint32_t n = static_cast<uint32_t>(field.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out.append(field);
}

bool get_field(std::string_view& in, std::string& field) {
  if (in.size() < 4) return false;
  uint32_t n = 0;
  // The cast to uint8_t comes first because a signed char of 0x80 or more would otherwise fill the
  // higher bits with ones.
  for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<uint8_t>(in[i])) << (8 * i);
  in.remove_prefix(4);
  // Both limits are tested before anything is copied, so a damaged length can neither cause a huge
  // allocation nor read past the end.
  if (n > kMaxField || n > in.size()) return false;
  field.assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

// Reads a whole file; kItemNotFound when it is missing.
OSStatus read_file(const fs::path& path, std::string& out) {
  // With O_NOFOLLOW, a symbolic link under an item's name fails to open and gives kIO instead of
  // being read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // Only a missing file may answer kItemNotFound, because that status ends a chain and offers the
  // name to a new item.
  if (fd < 0) return errno == ENOENT ? st::kItemNotFound : st::kIO;
  char buf[4096];
  OSStatus status = st::kSuccess;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = st::kIO;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Tested after each block, so a file that is too large is given up early rather than read to
    // its end.
    if (out.size() > 4 * kMaxField) {
      status = st::kDecode;
      break;
    }
  }
  explicit_bzero(buf, sizeof buf);
  ::close(fd);
  return status;
}

OSStatus decode_item(const fs::path& path, Item& item) {
  std::string bytes;
  OSStatus status = read_file(path, bytes);
  if (status != st::kSuccess) {
    wipe_string(bytes);
    return status;
  }
  std::string_view in(bytes);
  std::string value;
  bool ok = in.size() >= sizeof kMagic && std::memcmp(in.data(), kMagic, sizeof kMagic) == 0;
  if (ok) in.remove_prefix(sizeof kMagic);
  // The order must match write_item, and bytes left over after the fourth field make the item
  // invalid. On failure the item may be partly filled, so callers go by the status.
  ok = ok && get_field(in, item.service) && get_field(in, item.account) &&
       get_field(in, item.trusted_program) && get_field(in, value) && in.empty();
  item.value.assign(value.begin(), value.end());
  wipe_string(value);
  // `in` points into `bytes`, so this wipe has to follow the last get_field.
  wipe_string(bytes);
  return ok ? st::kSuccess : st::kDecode;
}

// Writes the item atomically (a unique 0600 temporary file, flushed, renamed into place).
SecretStatus write_item(const fs::path& target, const Item& item) {
  std::string bytes(kMagic, sizeof kMagic);
  put_field(bytes, item.service);
  put_field(bytes, item.account);
  put_field(bytes, item.trusted_program);
  put_field(bytes, std::string_view(reinterpret_cast<const char*>(item.value.data()), item.value.size()));
  auto written = files::atomic_write_secret(target, bytes);
  wipe_string(bytes);
  return written ? SecretStatus(st::kSuccess) : io_failure(std::move(written).error());
}

// Creates the folder 0700 if missing and keeps it 0700; a folder of another user is refused.
SecretStatus prepare_dir(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir.parent_path(), ec);
    // EEXIST is accepted because another process may create the folder after the test above; the
    // lstat below judges whatever is there. A failure to create the parents shows up here as well.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return io_failure("could not create the folder", dir, errno);
    }
  }
  struct stat sb {};
  // lstat does not follow links, so a link in the folder's place is refused by the next test.
  if (::lstat(dir.c_str(), &sb) != 0) return io_failure("could not read the folder", dir, errno);
  if (!S_ISDIR(sb.st_mode) || sb.st_uid != ::geteuid()) {
    return io_failure(dir.string() + " is not a folder of this user");
  }
  // Corrects an existing folder with another mode, such as 0755, and a new one whose mode the
  // umask narrowed.
  if ((sb.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return io_failure("could not set the mode of", dir, errno);
  }
  return st::kSuccess;
}

// Readies the folder and takes the exclusive lock of one operation over its ".lock" file
// (0600); kSuccess once both are had.
SecretStatus begin_operation(const fs::path& dir, std::optional<files::InstanceLock>& lock) {
  // The folder comes first because the lock file lies in it. The lock is handed out through the
  // parameter so that it lives as long as the caller's variable, which covers the whole operation.
  if (SecretStatus s = prepare_dir(dir); s != st::kSuccess) return s;
  auto held = files::hold_lock_file(dir / ".lock", 0600);
  if (!held) return io_failure(std::move(held).error());
  lock.emplace(std::move(*held));
  return st::kSuccess;
}

// Where an identity lives: its file, or the free name a new item would take.
struct Slot {
  OSStatus status = st::kItemNotFound;  // kSuccess: found (item filled); kItemNotFound: free
  // Set for every status, so callers write to or delete this name without working it out again.
  fs::path path;
};

// Tries stem, stem-1, stem-2 and so on up to the first missing name, so a chain must have no gaps;
// remove sees to that. An unreadable file ends the search with its error, since it might hold the
// very item sought and skipping it could lead to a duplicate.
Slot find_slot(const fs::path& dir, std::string_view service, std::string_view account, Item& item) {
  std::string stem = item_stem(service, account);
  for (int n = 0;; ++n) {
    fs::path path = dir / (n == 0 ? stem : stem + "-" + std::to_string(n));
    Item candidate;
    OSStatus status = decode_item(path, candidate);
    if (status == st::kItemNotFound) return Slot{st::kItemNotFound, path};
    if (status != st::kSuccess) return Slot{status, path};
    if (candidate.service == service && candidate.account == account) {
      item.service = std::move(candidate.service);
      item.account = std::move(candidate.account);
      item.trusted_program = std::move(candidate.trusted_program);
      item.value.swap(candidate.value);
      return Slot{st::kSuccess, path};
    }
  }
}

OSStatus access_refused() {
  return g_interaction_allowed.load() ? st::kAuthFailed : st::kInteractionNotAllowed;
}

// The slot of an item this program may use (status kSuccess, item filled); otherwise the
// status to answer: not found, unreadable, or refused by the access list.
Slot trusted_slot(const fs::path& dir, const std::string& program, std::string_view service,
                  std::string_view account, Item& item) {
  Slot slot = find_slot(dir, service, account, item);
  // The paths must match exactly as text. The item stays filled after a refusal, so callers must
  // look at the status before using it.
  if (slot.status == st::kSuccess && item.trusted_program != program) {
    slot.status = access_refused();
  }
  return slot;
}

// The answer of a store without a folder (no home folder and no setting).
class UnavailableSecretStore final : public SecretStore {
 public:
  SecretLookup copy_matching(std::string_view, std::string_view) override { return {st::kIO, {}}; }
  SecretStatus add(std::string_view, std::string_view, std::span<const uint8_t>) override {
    return st::kIO;
  }
  SecretStatus update(std::string_view, std::string_view, std::span<const uint8_t>) override {
    return st::kIO;
  }
  SecretStatus remove(std::string_view, std::string_view) override { return st::kIO; }
};

}  // namespace

std::optional<fs::path> secret_store_dir(const EnvironmentLookup& env) {
  // A variable set to an empty text counts as unset. With HOME=/home/u the result is
  // /home/u/Library/Keychains/kibo-mcp-secrets.
  if (auto dir = env(kSecretStoreDirVariable); dir && !dir->empty()) return fs::path(*dir);
  auto home = env("HOME");
  if (!home || home->empty()) return std::nullopt;
  return fs::path(*home) / "Library" / "Keychains" / "kibo-mcp-secrets";
}

std::string current_program_path() {
  std::error_code ec;
  // Linux adds " (deleted)" to this link once the running file has been unlinked; a path read
  // after that does not match items stored under the plain one.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

void set_user_interaction_allowed(bool allowed) { g_interaction_allowed.store(allowed); }
bool user_interaction_allowed() { return g_interaction_allowed.load(); }

FileSecretStore::FileSecretStore(fs::path dir, std::string program_path)
    : dir_(std::move(dir)), program_path_(std::move(program_path)) {}

SecretLookup FileSecretStore::copy_matching(std::string_view service, std::string_view account) {
  std::optional<files::InstanceLock> lock;
  if (SecretStatus s = begin_operation(dir_, lock); s != st::kSuccess) {
    return {s.status, {}, std::move(s.io_failure)};
  }
  Item item;
  Slot slot = trusted_slot(dir_, program_path_, service, account, item);
  if (slot.status != st::kSuccess) return {slot.status, {}};
  SecretLookup found;
  // Swapping hands over the buffer itself, so no second copy of the secret is left behind.
  found.value.swap(item.value);
  return found;
}

SecretStatus FileSecretStore::add(std::string_view service, std::string_view account,
                                  std::span<const uint8_t> value) {
  // An item stored with an empty path would match every process whose own path could not be read.
  if (program_path_.empty()) return st::kParam;  // no identity to trust
  std::optional<files::InstanceLock> lock;
  if (SecretStatus s = begin_operation(dir_, lock); s != st::kSuccess) return s;
  Item existing;
  Slot slot = find_slot(dir_, service, account, existing);
  // Answered before any look at the owner, so an existing item is not overwritten, whichever
  // program stored it.
  if (slot.status == st::kSuccess) return st::kDuplicateItem;
  if (slot.status != st::kItemNotFound) return slot.status;
  Item item;
  item.service = service;
  item.account = account;
  item.trusted_program = program_path_;
  item.value.assign(value.begin(), value.end());
  // slot.path is the free name at the end of the chain, and the lock is still held, so no other
  // add can take it in between.
  return write_item(slot.path, item);
}

SecretStatus FileSecretStore::update(std::string_view service, std::string_view account,
                                     std::span<const uint8_t> value) {
  std::optional<files::InstanceLock> lock;
  if (SecretStatus s = begin_operation(dir_, lock); s != st::kSuccess) return s;
  Item item;
  Slot slot = trusted_slot(dir_, program_path_, service, account, item);
  if (slot.status != st::kSuccess) return slot.status;
  // Wiped before assign, which may release the old buffer for a larger one or leave the tail of a
  // longer old value behind.
  explicit_bzero(item.value.data(), item.value.size());
  item.value.assign(value.begin(), value.end());
  return write_item(slot.path, item);
}

SecretStatus FileSecretStore::remove(std::string_view service, std::string_view account) {
  std::optional<files::InstanceLock> lock;
  if (SecretStatus s = begin_operation(dir_, lock); s != st::kSuccess) return s;
  Item item;
  Slot slot = trusted_slot(dir_, program_path_, service, account, item);
  if (slot.status != st::kSuccess) return slot.status;
  // Keep collision chains without gaps: the chain's last file takes the freed name.
  std::string stem = item_stem(service, account);
  fs::path last = slot.path;
  // With stem, stem-1 and stem-2 present, removing stem finds stem-2 as the last and renames it to
  // stem, leaving stem and stem-1. The order within a chain does not matter, as the names inside
  // the files decide.
  for (int n = 1;; ++n) {
    fs::path next = dir_ / (stem + "-" + std::to_string(n));
    if (::access(next.c_str(), F_OK) != 0) break;
    last = next;
  }
  if (last != slot.path) {
    // The rename replaces the removed item's file in one step, so the name is not missing at any
    // moment.
    if (::rename(last.c_str(), slot.path.c_str()) != 0) return st::kIO;
  } else if (::unlink(slot.path.c_str()) != 0) {
    return st::kIO;
  }
  return st::kSuccess;
}

std::optional<std::vector<files::FileStamp>> FileSecretStore::item_stamps(
    std::string_view service, std::string_view account) {
  // The same names find_slot reads, in its order; a chain only grows at its end.
  const std::string stem = item_stem(service, account);
  std::vector<files::FileStamp> stamps;
  for (int n = 0;; ++n) {
    auto stamp = files::stamp_file(dir_ / (n == 0 ? stem : stem + "-" + std::to_string(n)));
    if (!stamp) return std::nullopt;
    stamps.push_back(std::move(*stamp));
    // The first missing name is included too: a new item would take it, so its stamp shows an
    // addition. One stamp that cannot be taken voids the whole list.
    if (!stamps.back().exists) return stamps;
  }
}

SecretSnapshot::Entry::~Entry() {
  if (!value.empty()) explicit_bzero(value.data(), value.size());
}

SecretSnapshot::SecretSnapshot(std::vector<std::string> services,
                               std::vector<std::pair<std::string, Entry>> files)
    : services_(std::move(services)), files_(std::move(files)) {
  // copy_matching searches by halving, which needs the names sorted; a folder listing comes in no
  // fixed order.
  std::sort(files_.begin(), files_.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
}

SecretLookup SecretSnapshot::copy_matching(std::string_view service, std::string_view account) const {
  // Values of services not asked for were left out of the snapshot, so kParam is answered instead
  // of an empty value or a false "not found".
  if (std::find(services_.begin(), services_.end(), service) == services_.end()) {
    return {st::kParam, {}};
  }
  // find_slot's walk over the names, on the files as they were read.
  const std::string stem = item_stem(service, account);
  for (int n = 0;; ++n) {
    const std::string name = n == 0 ? stem : stem + "-" + std::to_string(n);
    auto it = std::lower_bound(files_.begin(), files_.end(), name,
                               [](const auto& file, const std::string& key) { return file.first < key; });
    if (it == files_.end() || it->first != name) return {st::kItemNotFound, {}};
    const Entry& entry = it->second;
    if (entry.status != st::kSuccess) return {entry.status, {}};
    if (entry.service == service && entry.account == account) {
      // The interaction setting is read at lookup time, so the refusal follows its present state
      // and not that of the moment the snapshot was taken.
      if (!entry.trusted) return {access_refused(), {}};
      return {st::kSuccess, entry.value};
    }
  }
}

// One lock covers both listing and reading, so no add, update or remove through this class falls
// in between. The result is empty when the folder, its lock or its listing cannot be had.
std::optional<SecretSnapshot> FileSecretStore::snapshot(std::span<const std::string_view> services) {
  std::optional<files::InstanceLock> lock;
  if (begin_operation(dir_, lock) != st::kSuccess) return std::nullopt;
  std::vector<std::string> names;
  DIR* dir = ::opendir(dir_.c_str());
  if (dir == nullptr) return std::nullopt;
  while (const struct dirent* e = ::readdir(dir)) {
    if (std::string_view(e->d_name).starts_with("item-")) names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  const std::vector<std::string> wanted(services.begin(), services.end());
  std::vector<std::pair<std::string, SecretSnapshot::Entry>> files;
  files.reserve(names.size());
  for (std::string& name : names) {
    Item item;
    const OSStatus status = decode_item(dir_ / name, item);
    // A file that vanished after the listing is treated as though it had never been listed.
    if (status == st::kItemNotFound) continue;
    SecretSnapshot::Entry entry;
    // Unreadable files are kept with their status. Dropping one would make its chain seem to end
    // there and hide the items behind it.
    entry.status = status;
    if (status == st::kSuccess) {
      entry.trusted = item.trusted_program == program_path_;
      // The value is kept only for this program's own items in a wanted service. The others keep
      // just their names, which the walk needs to get past them, and their value is wiped with the
      // Item.
      if (entry.trusted &&
          std::find(wanted.begin(), wanted.end(), item.service) != wanted.end()) {
        entry.value.swap(item.value);
      }
      entry.service = std::move(item.service);
      entry.account = std::move(item.account);
    }
    files.emplace_back(std::move(name), std::move(entry));
  }
  return SecretSnapshot(wanted, std::move(files));
}

// Gives a usable object in either case: without a folder, each operation answers kIO. The folder
// itself is first touched by an operation, not here.
std::shared_ptr<SecretStore> open_secret_store(const EnvironmentLookup& env) {
  auto dir = secret_store_dir(env);
  if (!dir) return std::make_shared<UnavailableSecretStore>();
  return std::make_shared<FileSecretStore>(*dir, current_program_path());
}

}  // namespace kibo::platform
