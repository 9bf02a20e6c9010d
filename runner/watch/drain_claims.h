// The drain lock `.kibo-drain.lock` of a mission queue folder as every process that finds a
// claim in `inflight/` reads it: who holds it, which claims it names, and whether its holder
// still runs. A claim named by a holder of this boot that is gone goes back to the queue at
// once, whoever finds it (the drain, the runner's folder lane, the mission tools).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kibo::runner {

inline constexpr std::string_view kDrainLockName = ".kibo-drain.lock";

// What a lock file says of its holder: its process id, what tells that process apart from a
// later one with the same id, and the file names it claimed into inflight/.
struct DrainLockHolder {
  std::optional<pid_t> pid;
  std::optional<std::string> started;
  std::vector<std::string> claimed;
};

// The lock's first lines for this process: its id, then its start identity.
std::string own_drain_holder_lines();
DrainLockHolder read_drain_lock_holder(const std::string& text);
std::optional<std::string> read_drain_lock_text(const std::filesystem::path& path);

// A holder is known gone when it names a process of this machine's current boot that no
// longer runs (or whose id now belongs to a later process). A lock from another boot or
// another machine sharing the folder is judged by its age alone.
bool drain_holder_is_gone(const DrainLockHolder& holder);

// Whether the holder is known to run: a process of this boot with the same start identity.
bool drain_holder_is_alive(const DrainLockHolder& holder);

// Whether the folder's drain lock names the file and its holder is known to run.
bool held_by_live_drain(const std::filesystem::path& folder, const std::string& file_name);

// The scratch name a taken-over lock is renamed to before it is deleted.
std::filesystem::path drain_lock_scratch(const std::filesystem::path& folder);

// How the folder's drain lock stands towards one claimed file (a name in `inflight/`).
enum class DrainClaim : uint8_t {
  None,          // no lock, or a lock that does not name the file
  Live,          // a running pass holds the file (or a lock that names no claims at all)
  HolderEnded,   // the pass that claimed it is gone: it goes back to the queue at once
};
DrainClaim drain_claim_of(const std::filesystem::path& folder, const std::string& file_name);

// Moves a claimed file back into the queue; a file of that name already queued is kept and
// the claimed copy left where it is.
bool put_claim_back_in_queue(const std::filesystem::path& claimed,
                             const std::filesystem::path& folder);

// Puts the claims a gone holder's lock names back into the queue, each logged; the files put
// back.
std::vector<std::filesystem::path> requeue_gone_holders_claims(const std::filesystem::path& folder,
                                                               const DrainLockHolder& gone);

// When the folder's drain lock names a holder that is gone: takes the lock away (one rename,
// so that of several finders exactly one does this), puts its claims back in the queue and
// deletes it. The files put back; none when the lock is absent, live or taken by another.
std::vector<std::filesystem::path> take_back_gone_drain_claims(const std::filesystem::path& folder);

}  // namespace kibo::runner
