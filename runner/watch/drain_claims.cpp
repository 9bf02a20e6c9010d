/*
 * Judges from a folder's drain lock whether the process it names still runs, and puts the
 * in-flight files of a process that ended back into the queue. The lock's text is the shared
 * state: a process id, a start identity and the claimed names, parsed afresh for each question.
 * Taking back goes from reading and judging the lock, through renaming it aside and checking it
 * again, to moving the claims and deleting the renamed lock. Judging works only within the current
 * boot, so a holder can be neither gone nor alive.
 */
#include "runner/watch/drain_claims.h"

#include <unistd.h>

#include <charconv>
#include <limits>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "runner/watch/watch.h"

namespace kibo::runner {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kibo_mcp::watch";
constexpr std::string_view kStartedPrefix = "started ";
constexpr std::string_view kClaimedPrefix = "claimed ";

// The part after the first '@', so "x@b1" gives "b1"; without an '@' it is empty, which
// of_this_boot refuses to match for this process's own identity.
std::string_view boot_of(std::string_view identity) {
  const size_t at = identity.find('@');
  return at == std::string_view::npos ? std::string_view() : identity.substr(at + 1);
}

}  // namespace

// Without a start identity only the id line is written; readers then find no `started`, and
// drain_claim_of answers Live for every name.
std::string own_drain_holder_lines() {
  std::string text = std::to_string(::getpid()) + "\n";
  if (auto identity = process::start_identity(::getpid())) {
    text += std::string(kStartedPrefix) + *identity + "\n";
  }
  return text;
}

// The first line can only be the process id; later lines are told apart by prefix and unknown ones
// are skipped. "4321\nstarted x@b1\nclaimed a.md\n" gives pid 4321, started "x@b1" and one claim,
// "a.md". A last line without a newline still counts.
DrainLockHolder read_drain_lock_holder(const std::string& text) {
  DrainLockHolder holder;
  size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (first) {
      first = false;
      int64_t pid = 0;
      const auto r = std::from_chars(line.data(), line.data() + line.size(), pid);
      // The whole line must be a number that fits pid_t: "12x", "0" and an empty line leave `pid`
      // unset, and the holder then counts as neither gone nor alive.
      if (r.ec == std::errc() && r.ptr == line.data() + line.size() && pid > 0 &&
          pid <= std::numeric_limits<pid_t>::max()) {
        holder.pid = static_cast<pid_t>(pid);
      }
    } else if (line.starts_with(kStartedPrefix)) {
      holder.started = std::string(line.substr(kStartedPrefix.size()));
    } else if (line.starts_with(kClaimedPrefix)) {
      holder.claimed.emplace_back(line.substr(kClaimedPrefix.size()));
    }
  }
  return holder;
}

std::optional<std::string> read_drain_lock_text(const fs::path& path) {
  auto text = files::read_whole_file(path, 1 << 20);
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

namespace {

// Whether the holder names a process of this machine's current boot.
bool of_this_boot(const DrainLockHolder& holder) {
  if (!holder.pid || !holder.started) return false;
  const std::optional<std::string> own = process::start_identity(::getpid());
  return own && !boot_of(*own).empty() && boot_of(*holder.started) == boot_of(*own);
}

}  // namespace

// An id without a running process yields no identity, and a reused id yields a different one, so
// both differ from `started`. A lock of another boot gives false here.
bool drain_holder_is_gone(const DrainLockHolder& holder) {
  return of_this_boot(holder) && process::start_identity(*holder.pid) != holder.started;
}

bool drain_holder_is_alive(const DrainLockHolder& holder) {
  return of_this_boot(holder) && process::start_identity(*holder.pid) == holder.started;
}

// True only on proof of life: a holder that cannot be judged gives false here, while
// drain_claim_of calls the same claim Live.
bool held_by_live_drain(const fs::path& folder, const std::string& file_name) {
  const std::optional<std::string> text = read_drain_lock_text(folder / kDrainLockName);
  if (!text) return false;
  const DrainLockHolder holder = read_drain_lock_holder(*text);
  bool named = false;
  for (const std::string& name : holder.claimed) named = named || name == file_name;
  return named && drain_holder_is_alive(holder);
}

fs::path drain_lock_scratch(const fs::path& folder) {
  return folder / ("." + std::string(kDrainLockName) + ".stolen." + std::to_string(::getpid()));
}

DrainClaim drain_claim_of(const fs::path& folder, const std::string& file_name) {
  const std::optional<std::string> text = read_drain_lock_text(folder / kDrainLockName);
  if (!text) return DrainClaim::None;
  const DrainLockHolder holder = read_drain_lock_holder(*text);
  // A lock of another form says nothing of its claims: it may hold any.
  if (!holder.started) return DrainClaim::Live;
  bool named = false;
  for (const std::string& name : holder.claimed) named = named || name == file_name;
  if (!named) return DrainClaim::None;
  // Only a proven end gives HolderEnded; a named claim from another boot stays Live.
  return drain_holder_is_gone(holder) ? DrainClaim::HolderEnded : DrainClaim::Live;
}

bool put_claim_back_in_queue(const fs::path& claimed, const fs::path& folder) {
  const fs::path queued = folder / claimed.filename();
  // link fails when the queue already has that name, where a plain rename would replace the queued
  // file. On failure the claim stays where it is.
  if (::link(claimed.c_str(), queued.c_str()) != 0) return false;
  ::unlink(claimed.c_str());
  return true;
}

std::vector<fs::path> requeue_gone_holders_claims(const fs::path& folder,
                                                  const DrainLockHolder& gone) {
  std::vector<fs::path> back;
  for (const std::string& name : gone.claimed) {
    // The names come from the lock's text and are joined to a path, so one that could lead out of
    // the in-flight folder is skipped.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") continue;
    const fs::path claimed = inflight_dir(folder) / name;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as present; a claim
    // that has already left is passed over.
    if (!fs::exists(fs::symlink_status(claimed, ec))) continue;
    if (put_claim_back_in_queue(claimed, folder)) {
      log::warn(kTarget, "re-queueing in-flight mission " + claimed.string() +
                             " of a drain that ended mid-pass (process " +
                             (gone.pid ? std::to_string(*gone.pid) : std::string("unknown")) + ")");
      back.push_back(folder / name);
    }
  }
  return back;
}

std::vector<fs::path> take_back_gone_drain_claims(const fs::path& folder) {
  const fs::path path = folder / kDrainLockName;
  const std::optional<std::string> seen = read_drain_lock_text(path);
  if (!seen) return {};
  const DrainLockHolder holder = read_drain_lock_holder(*seen);
  if (!drain_holder_is_gone(holder)) return {};
  const fs::path scratch = drain_lock_scratch(folder);
  std::error_code ec;
  // The rename picks one finder: once the lock has moved, another's rename of the same file fails
  // and it returns with nothing.
  fs::rename(path, scratch, ec);
  if (ec) return {};
  if (read_drain_lock_text(scratch) != seen) {
    // A drain took the gone holder's lock over between the look and the rename: its live lock
    // goes back in place.
    ::link(scratch.c_str(), path.c_str());
    fs::remove(scratch, ec);
    return {};
  }
  std::vector<fs::path> back = requeue_gone_holders_claims(folder, holder);
  fs::remove(scratch, ec);
  return back;
}

}  // namespace kibo::runner
