/*
 * Turns an environment lookup into folders by trying sources in a fixed order and taking the first
 * that answers. The configuration folder goes through a chain: its own variable, then HOME, then
 * the password database, and a temporary folder when all of these give nothing. That last step is
 * the one place here that creates, checks or changes something on disk; elsewhere paths are
 * composed without asking whether they exist.
 */
#include "base/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "base/utf8.h"

namespace kibo::paths {
namespace fs = std::filesystem;

namespace {

constexpr const char* kConfigVariable = "KIBO_MCP_CONFIG_DIR";

std::string os_error(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// The temporary-folder fallback is shared ground: another account could have made the folder
// first (or planted a link there) to read or feed this user's configuration. Take it only when
// it is a real folder of ours, and keep it private.
Result<fs::path> private_temp_config_dir(const fs::path& dir) {
  // A folder left by an earlier run is normal, so EEXIST passes and the checks below decide
  // whether it is ours. mkdir makes the last component alone: a missing temporary folder above it
  // is an error here.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return err("could not create the configuration folder " + dir.string() + ": " + os_error(errno));
  }
  struct stat st {};
  // lstat looks at the link itself. With stat, a link pointing to some folder of this user would
  // pass both checks below.
  if (::lstat(dir.c_str(), &st) != 0) {
    return err("could not read the configuration folder " + dir.string() + ": " + os_error(errno));
  }
  const std::string hint = "; set KIBO_MCP_CONFIG_DIR to pin a real location";
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return err("refusing the configuration folder " + dir.string() +
               ": it is not a folder (or is a symbolic link)" + hint);
  }
  if (st.st_uid != ::geteuid()) {
    return err("refusing the configuration folder " + dir.string() + ": it belongs to user id " +
               std::to_string(st.st_uid) + ", not to this user" + hint);
  }
  // The mask takes in the set-id and sticky bits too, so 0755 and 01700 are both reset to 0700,
  // while a folder that is already 0700 is left untouched.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return err("could not make the configuration folder " + dir.string() + " private: " +
               os_error(errno));
  }
  return dir;
}

}  // namespace

std::optional<fs::path> home_variable(const EnvironmentLookup& env) {
  auto home = env("HOME");
  if (!home || home->empty()) return std::nullopt;
  return fs::path(*home);
}

std::optional<fs::path> password_database_home() {
  // sysconf gives -1 when the system names no size; 16384 bytes is then the starting size, and the
  // loop below enlarges it if needed.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  for (;;) {
    int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // Doubling stops at 1 MiB: from 16384 that is six doublings, after which ERANGE counts as no
    // home at all.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A return code of 0 with a null result means the user id has no entry. The strings of an
    // entry lie in buffer, so the path has to be built before this function returns.
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
      return std::nullopt;
    }
    return fs::path(found->pw_dir);
  }
}

Result<fs::path> home_folder(const EnvironmentLookup& env) {
  if (auto home = home_variable(env)) return *home;
  if (auto home = password_database_home()) return *home;
  return err(kNoHomeFolder);
}

fs::path per_user_temp_dir(const EnvironmentLookup& env) {
  if (auto tmp = env("TMPDIR"); tmp && !tmp->empty()) return fs::path(*tmp);
#ifdef __APPLE__
  char buffer[1024];
  // confstr returns the size it needs, ending NUL included: 0 means no value, and more than the
  // buffer holds means the text was cut, so both fall through to /tmp.
  size_t n = ::confstr(_CS_DARWIN_USER_TEMP_DIR, buffer, sizeof buffer);
  if (n > 0 && n <= sizeof buffer) return fs::path(buffer);
#endif
  return fs::path("/tmp");
}

std::optional<fs::path> config_dir_without_fallback(const EnvironmentLookup& env) {
  auto value = env(kConfigVariable);
  // A value that is not valid UTF-8 is passed over as if unset, unlike HOME, which is taken with
  // whatever bytes it has.
  if (value && !value->empty() && utf8::is_valid(*value)) return fs::path(*value);
  auto home = home_folder(env);
  if (home) return *home / "Library/Application Support/kibo-mcp";
  return std::nullopt;
}

Result<fs::path> config_dir(const EnvironmentLookup& env) {
  if (auto dir = config_dir_without_fallback(env)) return *dir;
  fs::path dir = per_user_temp_dir(env) / "kibo-mcp-config";
  // Set but empty is a deliberate choice of the caller; only an unset variable earns the warning.
  auto value = env(kConfigVariable);
  if (!value || (!value->empty() && !utf8::is_valid(*value))) {
    log::warn("config", "could not determine a config directory (no HOME/XDG in this environment); using " +
                            dir.string() + " — set KIBO_MCP_CONFIG_DIR to pin a real location");
  }
  return private_temp_config_dir(dir);
}

std::optional<fs::path> atomic_stage_dir(const EnvironmentLookup& env) {
  auto home = home_variable(env);
  if (!home) return std::nullopt;
  return *home / "Library/Caches/net.zentrak.vornp0/atomic-stage";
}

}  // namespace kibo::paths
