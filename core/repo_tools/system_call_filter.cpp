#include "core/repo_tools/system_call_filter.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace kibo::core {
namespace {

// The system calls Docker's default seccomp profile (moby/profiles, seccomp/default.json)
// refuses a container that was given no extra capability, as the Docker Engine security
// documentation lists them ("Significant syscalls blocked by the default profile"): the kernel's
// key management (keyrings are not namespaced), kernel modules and kexec, clocks, accounting,
// swap, quotas, reboot, mounts and namespaces, NUMA memory policy, tracing and reading other
// processes, file handles, BPF, perf events and userfaultfd, the old i386 calls. Names this
// machine's libseccomp does not know are skipped (the architecture has no such call).
constexpr std::array<std::string_view, 55> kRefused = {
    "acct", "add_key", "adjtimex", "bpf", "clock_adjtime", "clock_settime", "create_module",
    "delete_module", "finit_module", "get_kernel_syms", "get_mempolicy", "init_module",
    "ioperm", "iopl", "kcmp", "kexec_file_load", "kexec_load", "keyctl", "lookup_dcookie",
    "mbind", "mount", "move_pages", "name_to_handle_at", "nfsservctl", "open_by_handle_at",
    "perf_event_open", "pivot_root", "process_vm_readv", "process_vm_writev", "ptrace",
    "query_module", "quotactl", "reboot", "request_key", "set_mempolicy", "setns",
    "settimeofday", "stime", "swapon", "swapoff", "sysfs", "_sysctl", "umount", "umount2",
    "unshare", "uselib", "userfaultfd", "ustat", "vm86", "vm86old",
    // The newer mount interface, refused with mount in the same profile.
    "fsopen", "fsconfig", "fsmount", "fspick", "move_mount"};

// Namespaces a clone would make (the profile allows clone without these flags only).
constexpr scmp_datum_t kNamespaceFlags = CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER |
                                         CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWCGROUP;

// fchmodat2 (Linux 6.6) has the same number on every architecture; libseccomp 2.5 has no name
// for it.
constexpr int kFchmodat2 = 452;

struct Context {
  scmp_filter_ctx ctx;
  ~Context() { seccomp_release(ctx); }
};

std::string failed(std::string_view what, int rc) {
  return "test sandbox system-call filter: " + std::string(what) + ": " + std::strerror(-rc);
}

}  // namespace

Result<int> test_run_system_call_filter() {
  Context filter{seccomp_init(SCMP_ACT_ALLOW)};
  if (filter.ctx == nullptr) return err(std::string("test sandbox system-call filter: no memory"));
  // Another architecture's calls (i386 or x32 numbers on x86-64) would slip past the numbers
  // below: a process that makes one is ended.
  if (int rc = seccomp_attr_set(filter.ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
      rc != 0) {
    return err(failed("architecture", rc));
  }
  const auto refuse = [&](int call, uint32_t error, unsigned count,
                          const scmp_arg_cmp* args) -> int {
    return seccomp_rule_add_array(filter.ctx, SCMP_ACT_ERRNO(error), call, count, args);
  };
  for (std::string_view name : kRefused) {
    const int call = seccomp_syscall_resolve_name(std::string(name).c_str());
    if (call == __NR_SCMP_ERROR || call < 0) continue;
    if (int rc = refuse(call, EPERM, 0, nullptr); rc != 0) return err(failed(name, rc));
  }
  // clone with a namespace flag; clone3 hands its flags in memory no filter can read, so it
  // is refused as unknown and the C library falls back to clone.
  for (int bit = 0; bit < 64; ++bit) {
    const scmp_datum_t flag = scmp_datum_t{1} << bit;
    if ((kNamespaceFlags & flag) == 0) continue;
    const scmp_arg_cmp has_flag = SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag);
    if (int rc = refuse(SCMP_SYS(clone), EPERM, 1, &has_flag); rc != 0) {
      return err(failed("clone", rc));
    }
  }
  if (int rc = refuse(SCMP_SYS(clone3), ENOSYS, 0, nullptr); rc != 0) {
    return err(failed("clone3", rc));
  }
  // No file becomes set-user-ID or set-group-ID: not by a change of mode, not when it is made.
  // openat2 takes its mode in memory and is refused as unknown (the C library does not need it).
  struct ModeArgument {
    int call;
    unsigned index;
  };
  const ModeArgument modes[] = {
      {SCMP_SYS(chmod), 1},   {SCMP_SYS(fchmod), 1},  {SCMP_SYS(fchmodat), 2},
      {kFchmodat2, 2},        {SCMP_SYS(creat), 1},   {SCMP_SYS(mkdir), 1},
      {SCMP_SYS(mkdirat), 2}, {SCMP_SYS(mknod), 1},   {SCMP_SYS(mknodat), 2},
  };
  for (const ModeArgument& m : modes) {
    for (const scmp_datum_t bit : {scmp_datum_t{S_ISUID}, scmp_datum_t{S_ISGID}}) {
      const scmp_arg_cmp has_bit{m.index, SCMP_CMP_MASKED_EQ, bit, bit};
      if (int rc = refuse(m.call, EPERM, 1, &has_bit); rc != 0) return err(failed("mode", rc));
    }
  }
  // open and openat: the C library passes a mode of 0 unless the call makes a file.
  const ModeArgument opens[] = {{SCMP_SYS(open), 2}, {SCMP_SYS(openat), 3}};
  for (const ModeArgument& m : opens) {
    for (const scmp_datum_t bit : {scmp_datum_t{S_ISUID}, scmp_datum_t{S_ISGID}}) {
      const scmp_arg_cmp has_bit{m.index, SCMP_CMP_MASKED_EQ, bit, bit};
      if (int rc = refuse(m.call, EPERM, 1, &has_bit); rc != 0) return err(failed("open", rc));
    }
  }
  if (int rc = refuse(SCMP_SYS(openat2), ENOSYS, 0, nullptr); rc != 0) {
    return err(failed("openat2", rc));
  }

  const int fd = ::memfd_create("kibo-test-filter", MFD_CLOEXEC);
  if (fd < 0) return err(failed("memory file", -errno));
  if (int rc = seccomp_export_bpf(filter.ctx, fd); rc != 0) {
    ::close(fd);
    return err(failed("export", rc));
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    const int code = errno;
    ::close(fd);
    return err(failed("rewind", -code));
  }
  return fd;
}

}  // namespace kibo::core
