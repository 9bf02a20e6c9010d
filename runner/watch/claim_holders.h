// Who holds the claims in a mission folder's `inflight/`. Every process that claims from the
// folder keeps a holder record in `.kibo-holders/` locked (flock) for as long as it lives and
// writes each claim into that record before it takes it. The kernel drops the lock with the
// process, whatever the clock says and however long the process was stopped or asleep: a
// holder is gone exactly when its lock can be taken. A claim whose holder is gone goes back to
// the queue at once, by whoever finds it first (the finder holds the gone holder's lock while
// it does so); a claim whose holder lives is never taken from it.
//
// A lock says nothing across machines, so a record names its machine and boot: a record of an
// earlier boot of this machine is gone; one of another machine (or of no known boot) names a
// live claim as far as this machine can know, and nothing here takes it. Only claims that no
// record names (left by earlier versions) keep the age rule of the queue, and whoever takes one
// back takes it in one step: a rename to a name of its own, under its own record, and a second
// look at what it took.
//
// The holding process settles each of its runs (settled_claims.h: one durable mark before any
// of its effects) or puts the claim back, under one lock of its own, so that a claim put back at
// a stop is never also settled, and a settled claim is never put back: whoever finds it still in
// `inflight/` finishes it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/context.h"
#include "runner/watch/settled_claims.h"

namespace kibo::runner {

inline constexpr std::string_view kHoldersFolder = ".kibo-holders";
inline constexpr std::string_view kHolderSuffix = ".holder";

// `.kibo-holders` in the mission folder.
std::filesystem::path holders_dir(const std::filesystem::path& folder);

// What a holder record says: the process, its machine and boot, the claims it still holds
// (each claim line not followed by its end line) in claim order, the marks of those that are
// settled, and the original names of claims taken back under a name of the holder's own.
struct HolderRecord {
  std::optional<pid_t> pid;
  std::string boot;
  std::string machine;
  std::vector<std::string> claims;
  std::map<std::string, SettleMarks> settled;
  std::map<std::string, uint64_t> keeps;        // the settle record a claim's run is kept in
  std::map<std::string, std::string> taken_as;  // own name -> the name it goes back under
};

// The settle marks of a claim the record names, when its run is settled: marked so, or its
// settle record (announced by the record's `keeps` line) is in place, which is the decision
// itself; none otherwise.
std::optional<SettleMarks> settled_marks(const std::filesystem::path& folder,
                                         const HolderRecord& record, const std::string& name);
HolderRecord parse_holder_record(std::string_view text);

// The record's lines for this process: its id, machine and boot.
std::string own_holder_lines();

// How a holder stands, as this machine can know it.
enum class HolderLife : uint8_t {
  Alive,    // its lock is held by a process of this boot
  Gone,     // its lock could be taken, or it names an earlier boot of this machine
  Unknown,  // another machine's, or a record without a boot: no lock here can tell
};

// How a claimed file (a name in `inflight/`) is held.
struct ClaimHolding {
  enum class Kind : uint8_t {
    Live,       // a live holder of this machine names it
    Elsewhere,  // a holder of another machine (or of no known boot) names it: live as far as
                // this machine can know
    Gone,       // only holders of this machine that are gone name it
    Unnamed,    // no record names it: the age rule applies
  };
  Kind kind = Kind::Unnamed;
  std::optional<pid_t> pid;  // the live or other machine's holder's process
  std::string machine;       // the other machine's id (Elsewhere)
  bool settled = false;      // its run is settled: it is finished, never run again
};
ClaimHolding claim_holding(const std::filesystem::path& folder, const std::string& file_name);

// Every holder of this machine that is gone: its lock is taken (so that of several finders
// one does this); each settled claim it names is finished (finish_settled_claim, its steps
// marked in the gone record), each other claim it names that no live holder names goes back to
// the queue (WARN); its record is removed once none of its claims is left in `inflight/`; then
// a drain lock that names a gone holder is removed. The files put back.
std::vector<std::filesystem::path> take_back_gone_holders_claims(
    const platform::Context& context, const std::filesystem::path& folder);

// Moves a claimed file back into the queue (under `queued_name`, its own name by default) with
// one rename that never replaces a file. When the queue holds a file of that name again
// (written since), the claimed copy is set aside into `failed/` instead and the refusal is the
// error.
Status move_claim_back(const std::filesystem::path& claimed, const std::filesystem::path& folder,
                       std::optional<std::string> queued_name = std::nullopt);

// Moves a file into an archive folder (`processed/`, `failed/`) with one rename that never
// replaces a file: when the folder holds that name already, the file is kept beside it as
// "<name>.<n>" and a WARN names both. The folder is created when missing.
Status move_into_archive(const std::filesystem::path& path, const std::filesystem::path& folder);

// This process's holder in one mission folder: its record, locked for the process's life.
class ClaimHolder {
 public:
  ClaimHolder(std::filesystem::path folder, std::filesystem::path record, int fd);
  ClaimHolder(const ClaimHolder&) = delete;
  ClaimHolder& operator=(const ClaimHolder&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  std::string record_name() const;

  // Claims the pending file into `inflight/` under its own name: the claim is written into the
  // record first, then one rename that never replaces a file takes it. The claimed path; none
  // when another process took it first, it vanished, the record could not be written, or this
  // holder has stopped.
  std::optional<std::filesystem::path> claim(const std::filesystem::path& pending);

  // Whether this process still holds the claim.
  bool holds(const std::filesystem::path& claimed) const;

  // While this process still holds the claim: runs `settle` (what moves a file that never ran
  // on) under the lock a stop's put-back takes, and the claim ends. False, with nothing run,
  // once the claim was put back.
  bool settle(const std::filesystem::path& claimed, const std::function<void()>& settle);

  // While this process still holds the claim, under the lock a stop's put-back takes: announces
  // the settle record's number (`keeps`, flushed), puts the run's settle record in place
  // (flushed; this rename decides that the run is settled) and then writes and flushes the
  // claim's settled mark; from then on the claim is never put back. False when the claim was put
  // back (the run records nothing); an error when the announcement or the record could not be
  // written (the claim stays held; try again).
  Result<bool> mark_settled(const std::filesystem::path& claimed, const SettleRecord& record);

  // Finishes a settled claim of this holder (finish_settled_claim); once it has left
  // `inflight/`, the claim ends and its settle record goes.
  Status finish_settled(const platform::Context& context, const std::filesystem::path& claimed);

  // Takes back a claim no record names, in one step: named in this holder's record under a name
  // of its own, renamed to that name, and then looked at again: only when it is still the file
  // `looked` described (inode and modification time) and still no record names it, it goes back
  // into the queue; otherwise it is renamed back. With `forced`, the owner's explicit choice, a
  // claim another machine's holder names is taken too. Whether it went back into the queue.
  bool take_unnamed(const std::filesystem::path& claimed, const struct stat& looked,
                    bool forced = false);

  // Puts a held claim back in the queue (move_claim_back) and ends it; false when it was not
  // held any more. `why` ends the INFO line.
  bool put_back(const std::filesystem::path& claimed, std::string_view why);

  // A stop: every claim still held goes back to the queue, each logged with `why`; from now on
  // nothing is claimed or settled. The files put back.
  std::vector<std::filesystem::path> stop(std::string_view why);

 private:
  bool write_line(std::string_view line);
  // Writes the line and flushes the record.
  Status mark_line(std::string_view line);
  void end_claim(const std::string& name);
  // Makes the record anew when it was removed under this live holder.
  bool keep_record();

  mutable std::mutex mu_;
  std::filesystem::path folder_;
  std::filesystem::path record_;
  int fd_ = -1;
  std::set<std::string> held_;
  std::map<std::string, uint64_t> settled_;  // settled claims still to finish, by settle number
  std::map<std::string, uint64_t> keeping_;  // the settle number announced for a held claim
  bool stopped_ = false;
};

// Settles a finished run of a held claim and finishes it: the settled mark, then its steps,
// each retried with a growing pause (at most 30 s) while the folder refuses them, said once at
// WARN. `stopping` ends the waiting; what is settled is then left to a finder. False when the
// claim was put back before it was settled (the run records nothing).
bool settle_run(const platform::Context& context, ClaimHolder& holder,
                const std::filesystem::path& claimed, const SettleRecord& record,
                const std::function<bool()>& stopping);

// This process's holder of the folder, made (record created and locked) on first use and
// kept until the process ends.
Result<std::shared_ptr<ClaimHolder>> claim_holder_for(const std::filesystem::path& folder);

// At a stop signal: every holder of this process puts back the claims whose runs have not
// recorded, and none records or claims after. The files put back.
std::vector<std::filesystem::path> put_back_unrecorded_claims(std::string_view why);

// ---------------------------------------------------------------- the drain lock

inline constexpr std::string_view kDrainLockName = ".kibo-drain.lock";

// What a drain lock says of the pass that holds it: its process, and, from this version on,
// its holder record with its machine and boot.
struct DrainLockHolder {
  std::optional<pid_t> pid;
  std::optional<std::string> record;
  std::string boot;
  std::string machine;
};
DrainLockHolder read_drain_lock_holder(const std::string& text);
std::optional<std::string> read_drain_lock_text(const std::filesystem::path& path);
// The lock's lines for a pass of this process holding `record`.
std::string own_drain_lock_lines(const std::string& record);

// How the pass a drain lock names stands. A pass holds a flock on the lock file itself for as
// long as it drains, so a lock of this boot is held exactly while that lock is: a pass that
// ended (its file left behind by a removal that failed) or whose process went holds none. A
// lock of an earlier boot of this machine is gone; another machine's, or one without a boot,
// is unknown (its age decides).
HolderLife drain_lock_life(const std::filesystem::path& path, const DrainLockHolder& named);

// Removes the folder's drain lock when the pass it names is gone (take_back_gone_holders_claims
// does this after the claims).
void remove_gone_drain_lock(const std::filesystem::path& folder);

// The scratch name a taken-over lock is renamed to before it is deleted.
std::filesystem::path drain_lock_scratch(const std::filesystem::path& folder);

}  // namespace kibo::runner
