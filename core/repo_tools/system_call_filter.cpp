#include "core/repo_tools/system_call_filter.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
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
// processes, file handles, BPF, perf events and userfaultfd, the old i386 calls, io_uring
// (whose queued operations no filter sees: an openat through a ring could make a set-user-ID
// file). Names this machine's libseccomp does not know are skipped (the architecture has no
// such call).
constexpr std::array<std::string_view, 58> kRefused = {
    "acct", "add_key", "adjtimex", "bpf", "clock_adjtime", "clock_settime", "create_module",
    "delete_module", "finit_module", "get_kernel_syms", "get_mempolicy", "init_module",
    "ioperm", "iopl", "kcmp", "kexec_file_load", "kexec_load", "keyctl", "lookup_dcookie",
    "mbind", "mount", "move_pages", "name_to_handle_at", "nfsservctl", "open_by_handle_at",
    "perf_event_open", "pivot_root", "process_vm_readv", "process_vm_writev", "ptrace",
    "query_module", "quotactl", "reboot", "request_key", "set_mempolicy", "setns",
    "settimeofday", "stime", "swapon", "swapoff", "sysfs", "_sysctl", "umount", "umount2",
    "unshare", "uselib", "userfaultfd", "ustat", "vm86", "vm86old",
    // The newer mount interface, refused with mount in the same profile.
    "fsopen", "fsconfig", "fsmount", "fspick", "move_mount",
    "io_uring_setup", "io_uring_enter", "io_uring_register"};

// The personalities the same profile lets a process ask for: Linux (0), PER_LINUX32 (8),
// UNAME26 (0x20000) and the two together, and the query (0xffffffff), which changes nothing.
// Every other value (READ_IMPLIES_EXEC, ADDR_NO_RANDOMIZE, ...) is refused. Ascending.
constexpr std::array<uint64_t, 5> kAllowedPersonalities = {0x0, 0x8, 0x20000, 0x20008, 0xffffffff};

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
  // personality with any value but the allowed ones. libseccomp takes one comparison per
  // argument in a rule, so the values between the allowed ones are refused as aligned blocks
  // (the value under a mask equals the block's start), and every value past 32 bits at once.
  uint64_t from = 0;
  for (const uint64_t allowed : kAllowedPersonalities) {
    while (from < allowed) {
      // The largest block that starts at `from` (its lowest set bit) and stops short of
      // the allowed value.
      uint64_t size = from == 0 ? uint64_t{1} << 63 : (from & (~from + 1));
      while (size > allowed - from) size >>= 1;
      const scmp_arg_cmp in_block = SCMP_A0(SCMP_CMP_MASKED_EQ, ~(size - 1), from);
      if (int rc = refuse(SCMP_SYS(personality), EPERM, 1, &in_block); rc != 0) {
        return err(failed("personality", rc));
      }
      from += size;
    }
    from = allowed + 1;
  }
  const scmp_arg_cmp beyond = SCMP_A0(SCMP_CMP_GT, kAllowedPersonalities.back());
  if (int rc = refuse(SCMP_SYS(personality), EPERM, 1, &beyond); rc != 0) {
    return err(failed("personality", rc));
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
