// A control group of the kernel's pids controller made for one test run, so that a test cannot
// use up the machine's process ids: at most a set number of tasks (processes and threads) live
// in it at once, and what is left in it is killed when the run ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kibo::core {

class PidsGroup {
 public:
  // Makes the group `name` with room for `limit` tasks beside this process's own group, in the
  // cgroup2 hierarchy or the version-1 pids hierarchy, under this process's own group or else
  // the hierarchy's top, whichever lets us; none when no hierarchy does (no permission, no
  // pids controller).
  static std::optional<PidsGroup> create(const std::string& name, uint64_t limit);

  PidsGroup(PidsGroup&& other) noexcept;
  PidsGroup& operator=(PidsGroup&&) = delete;
  PidsGroup(const PidsGroup&) = delete;
  PidsGroup& operator=(const PidsGroup&) = delete;
  // Kills every task left in the group and removes it.
  ~PidsGroup();

  const std::string& path() const { return path_; }
  // A process that writes "0" into this file joins the group; its later children are born in it.
  std::string procs_file() const { return path_ + "/cgroup.procs"; }
  // True once the group refused a fork because it was full.
  bool limit_reached() const;

 private:
  explicit PidsGroup(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Removes the groups named `prefix`... that earlier runs of this user left beside ours: only
// empty ones (the kernel refuses to remove a group with tasks) at least `min_age` old (a group
// just made is not yet joined by its run). Returns how many it removed.
size_t remove_stale_pids_groups(std::string_view prefix, std::chrono::seconds min_age);

}  // namespace kibo::core
