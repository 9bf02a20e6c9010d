/*
 * Records which process holds each mission file it moves from the queue into the in-flight folder,
 * so that a later process can finish or re-queue the work of one that ended. A holder keeps one
 * append-only record per folder and an flock on it for as long as it lives; a finder that gets the
 * lock on a record of this machine knows the holder is gone. Intent is written before the file
 * moves: a claim line before the rename into flight, a settle record before the closing steps, and
 * an end line last. A finder replays the record's lines, finishes settled claims and puts the
 * others back in the queue. The drain lock file is judged by the same mix of boot identity,
 * machine identity and flock.
 */
#include "runner/watch/claim_holders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <system_error>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "runner/watch/watch.h"

namespace kibo::runner {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kibo_mcp::watch";
// The first line of a new record. It matches none of the prefixes below, so parse_holder_record
// passes over it, as it does over other lines it does not know.
constexpr std::string_view kFormatLine = "kibo-holder 1";
constexpr std::string_view kPidPrefix = "pid ";
constexpr std::string_view kBootPrefix = "boot ";
constexpr std::string_view kMachinePrefix = "machine ";
constexpr std::string_view kClaimPrefix = "claim ";
constexpr std::string_view kEndPrefix = "end ";
constexpr std::string_view kSettledPrefix = "settled ";
constexpr std::string_view kKeepsPrefix = "keeps ";
constexpr std::string_view kLinePrefix = "line ";
constexpr std::string_view kLinedPrefix = "lined ";
constexpr std::string_view kPostedPrefix = "posted ";
constexpr std::string_view kTakingPrefix = "taking ";
// Start of the private name under which take_unnamed holds a file in the in-flight folder while it
// checks it; 16 random hex digits follow.
constexpr std::string_view kTakenPrefix = ".taken.";
constexpr std::string_view kHolderLinePrefix = "holder ";
// The leading dot keeps a record that is still being made out of record_paths, which skips dot
// names.
constexpr std::string_view kNewRecordPrefix = ".new.";
// A record is a few lines per mission; more than this is not one of ours.
constexpr size_t kRecordReadLimit = size_t{16} << 20;

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Read once per process. Empty when the platform gives no boot identity, and then
// judge_open_record and drain_lock_life answer Unknown for whatever they are asked.
const std::string& own_boot() {
  static const std::string boot = process::boot_identity().value_or("");
  return boot;
}

// Empty when the platform gives no machine identity. A record from another boot then cannot be
// tied to this machine and is judged Unknown rather than Gone.
const std::string& own_machine() {
  static const std::string machine = process::machine_identity().value_or("");
  return machine;
}

// File names go one to a line: the line breaks a name may hold, and the escape itself, are
// written as %0A, %0D and %25.
std::string escape_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    // The escape sign is escaped too, or a name that really holds `%0A` would read back with a
    // line feed. It is written `%250A`, which unescape_name turns into `%0A` again.
    if (c == '%') {
      out += "%25";
    } else if (c == '\n') {
      out += "%0A";
    } else if (c == '\r') {
      out += "%0D";
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescape_name(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the sign for a code to fit. A sign near the end, or one before
    // some other pair, is kept as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const std::string_view code = text.substr(i + 1, 2);
      if (code == "25" || code == "0A" || code == "0D") {
        out += code == "25" ? '%' : code == "0A" ? '\n' : '\r';
        // Skips the code, so that its characters are not read as part of another one: in `%250A`
        // the `%25` gives `%`, and `0A` is then copied as plain text.
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Reads from offset 0 with pread, so the result does not depend on the descriptor's position and
// the same descriptor can be read again after more lines were appended. A read error ends the text
// at what was read so far.
std::string read_fd(int fd) {
  std::string text;
  char buf[8192];
  off_t at = 0;
  // The limit is tested before a read, so the text can pass it by at most one buffer less one
  // byte.
  while (text.size() < kRecordReadLimit) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

// Whether the open file is still the one the path names (a finder removes a gone holder's
// record while holding its lock; whoever locks it after must not act on it again).
bool still_linked(int fd, const fs::path& path) {
  struct stat open_st {}, path_st {};
  // A link count of 0 means the record was unlinked after it was opened.
  if (::fstat(fd, &open_st) != 0 || open_st.st_nlink == 0) return false;
  if (::lstat(path.c_str(), &path_st) != 0) return false;
  // Device and inode together tell the opened file from a new one made under the same name.
  return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

// Opens a record for reading and locking; -1 with errno set when it cannot be opened.
int open_record(const fs::path& path) {
  // O_NOFOLLOW makes a symbolic link fail with ELOOP, which the scans treat like an absent record.
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_CLOEXEC keeps a started program from
  // inheriting the descriptor and, with it, the lock.
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
}

// Judges an open record. When the answer is Gone, the caller holds the record's lock until
// it closes the descriptor.
HolderLife judge_open_record(int fd, const HolderRecord& record) {
  // Without both boot identities nothing ties the lock to this machine, so even a free lock would
  // prove nothing.
  if (record.boot.empty() || own_boot().empty()) return HolderLife::Unknown;
  const bool this_boot = record.boot == own_boot();
  // A record of this machine from another boot belongs to a process that the restart ended. The
  // lock is still taken below, so that two finders do not work on the record at once.
  const bool earlier_boot =
      !this_boot && !own_machine().empty() && record.machine == own_machine();
  if (!this_boot && !earlier_boot) return HolderLife::Unknown;
  // An flock belongs to the open file, not to the process, so this also fails for a record this
  // very process holds through another descriptor: its own record reads as Alive. LOCK_NB makes
  // the attempt return at once instead of waiting for the holder.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Held by its process, or by a finder at work on it; any other failure is no proof
    // that the holder is gone.
    return HolderLife::Alive;
  }
  return HolderLife::Gone;
}

// The records in the folder's holders folder, by name.
std::vector<fs::path> record_paths(const fs::path& folder) {
  // A folder that cannot be listed gives an empty list, the same as one with no records.
  std::vector<fs::path> paths;
  std::error_code ec;
  fs::directory_iterator it(holders_dir(folder), ec);
  if (ec) return paths;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.ends_with(kHolderSuffix) && !name.starts_with('.')) paths.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes scans visit the records in the same order.
  std::sort(paths.begin(), paths.end());
  return paths;
}

bool names_claim(const HolderRecord& record, const std::string& file_name) {
  return std::find(record.claims.begin(), record.claims.end(), file_name) != record.claims.end();
}

// Whether a holder other than the record at `except` that is not known to be gone names the
// claim (a live one, or another machine's). A record that cannot be opened for a reason other
// than its absence counts as live: a failure is no proof.
bool named_by_live_holder(const fs::path& folder, const std::string& file_name,
                          const fs::path& except) {
  for (const fs::path& path : record_paths(folder)) {
    // The caller holds the lock of `except` through its own descriptor, so a fresh open of it
    // would be judged Alive and the claim would look taken.
    if (path == except) continue;
    const int fd = open_record(path);
    if (fd < 0) {
      // An absent record, or a symbolic link in its place, names nothing.
      if (errno == ENOENT || errno == ELOOP) continue;
      return true;
    }
    const HolderRecord record = parse_holder_record(read_fd(fd));
    const bool named = names_claim(record, file_name);
    // Gone stands in for a record that does not name the claim: the loop goes on to the next one
    // without trying its lock.
    const HolderLife life = named ? judge_open_record(fd, record) : HolderLife::Gone;
    ::close(fd);
    if (life != HolderLife::Gone) return true;
  }
  return false;
}

uint64_t random_number() {
  uint64_t value = 0;
  // Zero is drawn again, so a caller never gets 0. When getrandom fails or falls short, the steady
  // clock's count is used instead.
  while (value == 0) {
    if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
      value = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
  }
  return value;
}

std::string hex_random() {
  // Sixteen digits and the closing zero byte: 255 gives `00000000000000ff`.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(random_number()));
  return text;
}

// A record that is named and locked. Whoever receives it owns the descriptor, and closing that
// descriptor lets the lock go.
struct MadeRecord {
  fs::path path;
  int fd = -1;
};

// A new record, locked before it carries its final name: no finder ever sees it unlocked
// while its process lives.
Result<MadeRecord> make_record(const fs::path& folder) {
  const fs::path dir = holders_dir(folder);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err("could not create " + dir.string() + ": " + ec.message());
  // Process id and random digits, such as `4242-00000000000000ff`, so that a reused process id
  // does not meet the name of an older record.
  const std::string tag = std::to_string(::getpid()) + "-" + hex_random();
  const fs::path staged = dir / (std::string(kNewRecordPrefix) + tag);
  // O_EXCL refuses a file that exists already. O_APPEND puts later lines at the end, also when a
  // finder appends through a descriptor of its own.
  const int fd = ::open(staged.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                        0644);
  if (fd < 0) return err("could not create " + staged.string() + ": " + errno_text(errno));
  std::string error;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = "could not lock " + staged.string() + ": " + errno_text(errno);
  } else if (auto wrote = files::write_all(fd, std::string(kFormatLine) + "\n" + own_holder_lines());
             !wrote) {
    error = "could not write " + staged.string() + ": " + wrote.error().message();
  }
  const fs::path path = dir / (tag + std::string(kHolderSuffix));
  if (error.empty()) {
    // A rename keeps the inode, and the lock goes with it: the record is locked from the moment
    // record_paths can list it.
    if (auto moved = files::rename_no_replace(staged, path); !moved) {
      error = "could not name " + path.string() + ": " + moved.error().message();
    }
  }
  // Any failed step ends here, with the staged file removed and the descriptor closed, so that no
  // half-made record is left behind.
  if (!error.empty()) {
    ::unlink(staged.c_str());
    ::close(fd);
    return err(error);
  }
  return MadeRecord{path, fd};
}

// The decimal number at the start of `rest`, which then starts after it and one space.
std::optional<uint64_t> next_number(std::string_view& rest) {
  // From `7 3 120` this returns 7 and leaves `3 120`. `12x` is refused because something other
  // than a space follows the digits; a minus sign or a value beyond 64 bits is refused as well.
  uint64_t value = 0;
  const auto r = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (r.ec != std::errc() || r.ptr == rest.data()) return std::nullopt;
  rest.remove_prefix(static_cast<size_t>(r.ptr - rest.data()));
  if (!rest.empty()) {
    if (rest.front() != ' ') return std::nullopt;
    rest.remove_prefix(1);
  }
  return value;
}

// The stem of a claimed file name ("a.b.vornmission" gives "a.b").
std::string stem_of(const fs::path& path) { return path.stem().string(); }

// Best effort: the claim has been moved by then, and the note only tells a reader why.
void write_reason(const fs::path& file, std::string_view reason) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reason.data(), static_cast<std::streamsize>(reason.size()));
}

}  // namespace

fs::path holders_dir(const fs::path& folder) { return folder / kHoldersFolder; }

// Reads the lock's text, judges its holder, then moves the file aside and compares the text again.
// An unreadable lock, or one whose holder is not known to be gone, is left alone.
void remove_gone_drain_lock(const fs::path& folder) {
  const fs::path path = folder / kDrainLockName;
  const std::optional<std::string> seen = read_drain_lock_text(path);
  if (!seen) return;
  if (drain_lock_life(path, read_drain_lock_holder(*seen)) != HolderLife::Gone) return;
  // One rename takes it away, so that of several finders one does; a lock another drain made
  // meanwhile goes back in place.
  const fs::path scratch = drain_lock_scratch(folder);
  std::error_code ec;
  fs::rename(path, scratch, ec);
  // The path is no longer there to be renamed when another finder was first, and there is nothing
  // left to do.
  if (ec) return;
  // The text that was judged must be the text that was moved. If it differs, the moved file is a
  // newer lock and is renamed back, without replacing one made in the meantime.
  if (read_drain_lock_text(scratch) != seen && files::rename_no_replace(scratch, path)) return;
  fs::remove(scratch, ec);
}

// Replays the record from the top, so later lines change what earlier ones set: claims that were
// ended drop out together with their settle marks, and what remains is what the holder still had
// when it last wrote.
HolderRecord parse_holder_record(std::string_view text) {
  HolderRecord record;
  // Claim lines minus end lines for a name. After `claim a`, `claim a`, `end a` the count is 1 and
  // `a` is still held.
  std::map<std::string, int64_t> open;
  // Leads from a settle number to its claim: the step marks carry the number alone.
  std::map<uint64_t, std::string> settle_names;
  size_t pos = 0;
  // Only whole lines: a line being appended is read once it is complete.
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) break;
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.starts_with(kPidPrefix)) {
      const std::string_view digits = line.substr(kPidPrefix.size());
      int64_t pid = 0;
      const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
      // The whole rest of the line must be a positive number that fits pid_t; otherwise the
      // process id stays unset and the record is still used.
      if (r.ec == std::errc() && r.ptr == digits.data() + digits.size() && pid > 0 &&
          pid <= std::numeric_limits<pid_t>::max()) {
        record.pid = static_cast<pid_t>(pid);
      }
    } else if (line.starts_with(kBootPrefix)) {
      record.boot = std::string(line.substr(kBootPrefix.size()));
    } else if (line.starts_with(kMachinePrefix)) {
      record.machine = std::string(line.substr(kMachinePrefix.size()));
    } else if (line.starts_with(kClaimPrefix)) {
      const std::string name = unescape_name(line.substr(kClaimPrefix.size()));
      // Listed on the step from 0 to 1 only, so a repeated claim line gives no second entry.
      if (open[name]++ == 0) record.claims.push_back(name);
    } else if (line.starts_with(kEndPrefix)) {
      const std::string name = unescape_name(line.substr(kEndPrefix.size()));
      // An end with no open claim is ignored, so the count does not go below 0. At 0 everything
      // kept for the name is dropped, the number's entry included, so that late step marks do not
      // bring it back.
      if (auto it = open.find(name); it != open.end() && it->second > 0 && --it->second == 0) {
        std::erase(record.claims, name);
        record.settled.erase(name);
        record.keeps.erase(name);
        if (auto n = std::find_if(settle_names.begin(), settle_names.end(),
                                  [&](const auto& e) { return e.second == name; });
            n != settle_names.end()) {
          settle_names.erase(n);
        }
      }
    } else if (line.starts_with(kKeepsPrefix)) {
      std::string_view rest = line.substr(kKeepsPrefix.size());
      const std::optional<uint64_t> number = next_number(rest);
      if (!number) continue;
      const std::string name = unescape_name(rest);
      // Counts only while the claim is open; a later number for the same name replaces the earlier
      // one.
      if (open.contains(name) && open[name] > 0) record.keeps[name] = *number;
    } else if (line.starts_with(kSettledPrefix)) {
      std::string_view rest = line.substr(kSettledPrefix.size());
      const std::optional<uint64_t> number = next_number(rest);
      if (!number) continue;
      const std::string name = unescape_name(rest);
      if (!open.contains(name) || open[name] == 0) continue;
      // Starts with empty marks, so step marks count only when they follow this line. That is why
      // the settled mark is written before any step is taken.
      record.settled[name] = SettleMarks{*number, {}, {}, {}};
      settle_names[*number] = name;
    } else if (line.starts_with(kLinePrefix) || line.starts_with(kLinedPrefix) ||
               line.starts_with(kPostedPrefix)) {
      const bool intent = line.starts_with(kLinePrefix);
      const bool lined = line.starts_with(kLinedPrefix);
      std::string_view rest = line.substr(intent  ? kLinePrefix.size()
                                          : lined ? kLinedPrefix.size()
                                                  : kPostedPrefix.size());
      // `lined 7 2` gives settle number 7 and index 2; a `line` mark has a third number, read
      // further down.
      const std::optional<uint64_t> number = next_number(rest);
      const std::optional<uint64_t> index = next_number(rest);
      if (!number || !index) continue;
      auto named = settle_names.find(*number);
      // A step mark whose number has no settled line before it belongs to no open claim and is
      // skipped.
      if (named == settle_names.end()) continue;
      SettleMarks& marks = record.settled[named->second];
      const auto k = static_cast<size_t>(*index);
      if (intent) {
        const std::optional<uint64_t> at = next_number(rest);
        if (at && !marks.line_at.contains(k)) marks.line_at[k] = *at;
      } else if (lined) {
        marks.lined.insert(k);
      } else {
        marks.posted.insert(k);
      }
    } else if (line.starts_with(kTakingPrefix)) {
      std::string_view rest = line.substr(kTakingPrefix.size());
      // The private name holds no space, so the first one ends it; the queue name after it may
      // hold spaces of its own.
      const size_t space = rest.find(' ');
      if (space == std::string_view::npos) continue;
      record.taken_as[std::string(rest.substr(0, space))] = unescape_name(rest.substr(space + 1));
    }
  }
  return record;
}

// Answers whether a claim is settled, and with which steps done. A settled line says so directly.
// Without one, an announced number counts once its settle record exists, which covers a holder
// that ended between writing that record and marking it.
std::optional<SettleMarks> settled_marks(const fs::path& folder, const HolderRecord& record,
                                         const std::string& name) {
  if (auto settled = record.settled.find(name); settled != record.settled.end()) {
    return settled->second;
  }
  auto kept = record.keeps.find(name);
  if (kept == record.keeps.end()) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(settle_record_path(holders_dir(folder), kept->second), ec))) {
    // The number was announced but no settle record stands under it: the run was not settled, and
    // the claim may run again.
    return std::nullopt;
  }
  // No step can have been marked before the settled line, so the marks start empty.
  return SettleMarks{kept->second, {}, {}, {}};
}

// An identity the platform does not give is left out. The reader then finds an empty field, and an
// empty boot makes the holder Unknown.
std::string own_holder_lines() {
  std::string text = std::string(kPidPrefix) + std::to_string(::getpid()) + "\n";
  if (!own_machine().empty()) text += std::string(kMachinePrefix) + own_machine() + "\n";
  if (!own_boot().empty()) text += std::string(kBootPrefix) + own_boot() + "\n";
  return text;
}

// Weighs all records that name the file. A live holder decides at once; otherwise the first one of
// unknown life wins over gone ones, and Unnamed is left when no record names it. One gone and one
// unknown holder thus give Elsewhere.
ClaimHolding claim_holding(const fs::path& folder, const std::string& file_name) {
  ClaimHolding holding;
  std::optional<ClaimHolding> elsewhere;
  bool gone = false;
  for (const fs::path& path : record_paths(folder)) {
    const int fd = open_record(path);
    if (fd < 0) {
      if (errno == ENOENT || errno == ELOOP) continue;
      // A record that cannot be read might name this very claim, so the answer is the cautious
      // one, with no process id to report.
      holding.kind = ClaimHolding::Kind::Live;
      return holding;
    }
    const HolderRecord record = parse_holder_record(read_fd(fd));
    if (!names_claim(record, file_name)) {
      ::close(fd);
      continue;
    }
    const HolderLife life = judge_open_record(fd, record);
    ::close(fd);
    // The descriptor is closed by now, and a lock the judging took went with it: the answer
    // describes one moment and reserves nothing for the caller.
    const bool settled = settled_marks(folder, record, file_name).has_value();
    if (life == HolderLife::Alive) {
      return ClaimHolding{ClaimHolding::Kind::Live, record.pid, std::string(), settled};
    }
    if (life == HolderLife::Unknown && !elsewhere) {
      elsewhere = ClaimHolding{ClaimHolding::Kind::Elsewhere, record.pid, record.machine, settled};
    }
    gone = gone || life == HolderLife::Gone;
  }
  if (elsewhere) return *elsewhere;
  holding.kind = gone ? ClaimHolding::Kind::Gone : ClaimHolding::Kind::Unnamed;
  return holding;
}

namespace {

// A settled claim's record, read whole (bounded).
Result<SettleRecord> load_settle_record(const fs::path& folder, uint64_t number) {
  const fs::path path = settle_record_path(holders_dir(folder), number);
  auto text = files::read_whole_file(path, kRecordReadLimit);
  if (!text) return err(path.string() + ": " + text.error());
  // An absent file comes back as an empty optional, not as an error, and is made an error here.
  if (!*text) return err(path.string() + " is missing");
  return read_settle_record(**text);
}

// Appends one line to a record and flushes it.
Status append_mark(int fd, std::string_view line) {
  // The line feed goes out with the line, since the parser ignores a line without one. The flush
  // puts the mark on disk before the caller goes on to its next step.
  std::string text(line);
  text += '\n';
  if (auto wrote = files::write_all(fd, text); !wrote) return err(wrote.error().message());
  return files::full_flush(fd);
}

// Finishes a gone holder's settled claim, its steps marked in the gone record (whose lock the
// finder holds). Whether it is finished.
bool finish_gone_settled(const platform::Context& context, const fs::path& folder,
                         const fs::path& record_path, const std::string& name,
                         const SettleMarks& marks, bool unmarked, const std::string& process) {
  // False leaves the claim to a later finder: the caller then keeps the gone record, which holds
  // the marks.
  auto record = load_settle_record(folder, marks.number);
  if (!record) {
    log::warn(kTarget, "settled mission " + name + " cannot be finished: " + record.error() +
                           "; it stays in inflight/ and never runs again");
    return false;
  }
  // The finder's own descriptor is read-only, so appending needs a second one. Closing this one
  // does not let the lock go, because the lock belongs to the other open file.
  const int fd = ::open(record_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    log::warn(kTarget, "settled mission " + name + " waits: " + record_path.string() + ": " +
                           errno_text(errno));
    return false;
  }
  log::info(kTarget, "finishing settled mission " + name +
                         " of a run that ended after it settled (process " + process + ")");
  // Its record is in place but its holder went before the mark: the mark comes first, so that
  // the marks of the steps below are read back with it.
  if (unmarked) {
    if (auto marked = append_mark(fd, settled_line(marks.number, escape_name(name))); !marked) {
      log::warn(kTarget, "settled mission " + name + " waits: " + marked.error());
      ::close(fd);
      return false;
    }
  }
  // Steps already in `marks` are handed over as done, and new ones are marked in the gone holder's
  // record. If this finder ends midway as well, the next one goes on from there.
  Status finished =
      finish_settled_claim(context, folder, *record, marks,
                           [fd](const std::string& line) { return append_mark(fd, line); });
  // The end line comes before the settle record is removed. The other way round, a stop in between
  // would leave a settled claim whose record cannot be loaded.
  if (finished) {
    (void)append_mark(fd, std::string(kEndPrefix) + escape_name(name));
    ::unlink(settle_record_path(holders_dir(folder), marks.number).c_str());
  } else {
    log::warn(kTarget, "settled mission " + name + " is not finished yet: " + finished.error());
  }
  ::close(fd);
  return finished.ok();
}

}  // namespace

// Visits the records in turn, skips those whose holder may be alive, and deals with what the
// others still claim. Returns the queue paths of the missions put back; settled claims it finishes
// are not among them.
std::vector<fs::path> take_back_gone_holders_claims(const platform::Context& context,
                                                    const fs::path& folder) {
  std::vector<fs::path> back;
  for (const fs::path& path : record_paths(folder)) {
    const int fd = open_record(path);
    if (fd < 0) continue;
    // The lock is taken first and the link checked under it: a record that another finder removed
    // while this one was opening it must not be acted on twice.
    if (judge_open_record(fd, parse_holder_record(read_fd(fd))) != HolderLife::Gone ||
        !still_linked(fd, path)) {
      ::close(fd);
      continue;
    }
    // Its holder is gone and this finder holds its lock: the record is final.
    const HolderRecord record = parse_holder_record(read_fd(fd));
    const std::string process =
        record.pid ? std::to_string(*record.pid) : std::string("unknown");
    // Set when a claim still needs this record; the record is removed only if it stays false.
    bool left = false;
    for (const std::string& name : record.claims) {
      // The name is joined to the in-flight folder's path, so one that would lead to another place
      // is passed over.
      if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        continue;
      }
      const fs::path claimed = inflight_dir(folder) / name;
      std::error_code ec;
      // A settled run is finished, never run again; its last steps may follow the move.
      if (const std::optional<SettleMarks> marks = settled_marks(folder, record, name)) {
        // The call stands before `|| left`, so that an earlier unfinished claim does not
        // short-circuit it away.
        left = !finish_gone_settled(context, folder, path, name, *marks,
                                    !record.settled.contains(name), process) ||
               left;
        continue;
      }
      // Nothing to put back: the holder wrote its claim line but ended before the rename, or the
      // file has gone on since.
      if (!fs::exists(fs::symlink_status(claimed, ec))) continue;
      // Taken again by a live process since (put back by this holder before it ended, then
      // claimed anew): that process holds it now.
      if (named_by_live_holder(folder, name, path)) {
        left = true;
        continue;
      }
      std::optional<std::string> queued_name;
      // A file held under a private `.taken.` name goes back under the name it had, which the
      // taking line keeps.
      if (auto taken = record.taken_as.find(name); taken != record.taken_as.end()) {
        queued_name = taken->second;
      }
      if (auto moved = move_claim_back(claimed, folder, queued_name); !moved) {
        log::warn(kTarget, moved.error());
        // A failed put-back may still have set the copy aside. Only a file that remains in the
        // in-flight folder needs the record.
        left = left || fs::exists(fs::symlink_status(claimed, ec));
        continue;
      }
      log::warn(kTarget, "re-queueing in-flight mission " + claimed.string() +
                             " of a run that ended before it finished (process " + process + ")");
      back.push_back(folder / queued_name.value_or(name));
    }
    // A record with a claim still taken by a live holder stays for a later finder.
    if (!left) ::unlink(path.c_str());
    ::close(fd);
  }
  remove_gone_drain_lock(folder);
  return back;
}

// Success means the file is in the queue again. An error is returned even when the copy was set
// aside, because the mission is then not where the caller wanted it.
Status move_claim_back(const fs::path& claimed, const fs::path& folder,
                       std::optional<std::string> queued_name) {
  const fs::path queued = folder / queued_name.value_or(claimed.filename().string());
  auto moved = files::rename_no_replace(claimed, queued);
  if (moved) return {};
  // Failures other than an occupied name leave the claimed file where it is.
  if (moved.error() != std::errc::file_exists) {
    return err("could not put " + claimed.string() + " back in the queue: " +
               moved.error().message());
  }
  // The queue holds that mission again (written anew since): the claimed copy is set aside,
  // never written over the new one.
  const fs::path failed = failed_dir(folder);
  auto aside = move_into_archive(claimed, failed);
  std::string text = "could not put " + claimed.string() + " back in the queue: " +
                     queued.string() + " exists (queued again since)";
  if (aside) {
    // The note is named after the claimed file: `a.b.vornmission` gets `a.b.error.txt`.
    write_reason(failed / (stem_of(claimed) + ".error.txt"),
                 "put back refused: a newer copy of this mission was queued while this one was "
                 "claimed; this copy was set aside");
    text += "; the claimed copy was set aside into " + failed.string();
  } else {
    text += "; the claimed copy stays: " + aside.error();
  }
  return err(text);
}

Status move_into_archive(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return err("create " + folder.string() + " failed: " + ec.message());
  const std::string name = path.filename().string();
  constexpr int kMaxCopies = 1000;
  // Tries `x`, then `x.1` up to `x.999`. The rename itself refuses a taken name, so there is no
  // gap between a check and the move in which another process could slip in.
  for (int copy = 0; copy < kMaxCopies; ++copy) {
    const fs::path target = folder / (copy == 0 ? name : name + "." + std::to_string(copy));
    auto moved = files::rename_no_replace(path, target);
    if (moved) {
      if (copy > 0) {
        log::warn(kTarget, (folder / name).string() + " exists; " + path.string() +
                               " is kept beside it as " + target.string());
      }
      return {};
    }
    // Only a taken name leads to the next try; another error would most likely meet the next name
    // too.
    if (moved.error() != std::errc::file_exists) {
      return err("move " + path.string() + " to " + target.string() + " failed: " +
                 moved.error().message());
    }
  }
  return err("move " + path.string() + " into " + folder.string() + " refused: " +
             std::to_string(kMaxCopies) + " copies of " + name + " are there already");
}

// ---------------------------------------------------------------- this process's holder

ClaimHolder::ClaimHolder(fs::path folder, fs::path record, int fd)
    : folder_(std::move(folder)), record_(std::move(record)), fd_(fd) {}

// Takes the lock because keep_record may give the holder a new record, and so a new name, while
// another thread asks.
std::string ClaimHolder::record_name() const {
  std::lock_guard lock(mu_);
  return record_.filename().string();
}

// Written but not flushed, which is enough for a holder process that ends while the system runs
// on. Lines that a later step relies on go through mark_line. The methods that call it hold the
// mutex.
bool ClaimHolder::write_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  return files::write_all(fd_, text).ok();
}

// Forgets the claim and closes it in the record. Should the end line be lost, a finder still
// passes over the name once no file of it is in the in-flight folder.
void ClaimHolder::end_claim(const std::string& name) {
  held_.erase(name);
  keeping_.erase(name);
  (void)write_line(std::string(kEndPrefix) + escape_name(name));
}

// Makes sure the record is still linked before more lines go into it. Claims written into an
// unlinked file would be seen by no finder, so a new record is made and the present claims are
// written into it.
bool ClaimHolder::keep_record() {
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && st.st_nlink > 0) return true;
  auto made = make_record(folder_);
  if (!made) {
    log::warn(kTarget, "holder record of " + folder_.string() + " is gone and cannot be made anew: " +
                           made.error());
    return false;
  }
  ::close(fd_);
  // The new record is locked and named before the old descriptor is closed, so a failure to make
  // it leaves the old one in use.
  fd_ = made->fd;
  record_ = made->path;
  for (const std::string& name : held_) (void)write_line(std::string(kClaimPrefix) + escape_name(name));
  // The claim line goes first: the parser ignores a settled line for a name that is not open.
  for (const auto& [name, number] : settled_) {
    (void)write_line(std::string(kClaimPrefix) + escape_name(name));
    (void)mark_line(settled_line(number, escape_name(name)));
  }
  return true;
}

// Like write_line, but flushed, and with the failure reported, so that a caller can stop before
// the step the line announces.
Status ClaimHolder::mark_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  if (auto wrote = files::write_all(fd_, text); !wrote) {
    return err("could not write " + record_.string() + ": " + wrote.error().message());
  }
  return files::full_flush(fd_);
}

// Writes the claim line, then renames the file into flight. A process that ends in between leaves
// a claim with no file, which finders pass over; the other order would leave a file in flight that
// no record names. Returns nothing when the mission is not this holder's.
std::optional<fs::path> ClaimHolder::claim(const fs::path& pending) {
  std::lock_guard lock(mu_);
  const std::string name = pending.filename().string();
  // A name already held is refused: the copy in flight must be finished or put back before a new
  // one of that name can go in.
  if (stopped_ || held_.contains(name) || !keep_record()) return std::nullopt;
  if (!write_line(std::string(kClaimPrefix) + escape_name(name))) {
    log::warn(kTarget, "could not write the claim of " + pending.string() + " into " +
                           record_.string() + "; leaving it queued");
    return std::nullopt;
  }
  const fs::path claimed = inflight_dir(folder_) / name;
  // Another process was first, or the name is taken in flight. The end line balances the claim
  // line written above.
  if (!files::rename_no_replace(pending, claimed)) {
    (void)write_line(std::string(kEndPrefix) + escape_name(name));
    return std::nullopt;
  }
  held_.insert(name);
  return claimed;
}

// False for whatever is asked once stop has run, so that a late run can learn that its claim was
// given up.
bool ClaimHolder::holds(const fs::path& claimed) const {
  std::lock_guard lock(mu_);
  return !stopped_ && held_.contains(claimed.filename().string());
}

// Runs the callback under the mutex, so that stop and put_back cannot move the file while it
// works. False means that the callback was not run.
bool ClaimHolder::settle(const fs::path& claimed, const std::function<void()>& settle) {
  std::lock_guard lock(mu_);
  const std::string name = claimed.filename().string();
  if (stopped_ || !held_.contains(name)) return false;
  settle();
  end_claim(name);
  return true;
}

// False means the claim is no longer this holder's, so nothing was decided; an error means the
// write failed and may be tried again. The claim stays held until the settle record is in place.
Result<bool> ClaimHolder::mark_settled(const fs::path& claimed, const SettleRecord& record) {
  std::lock_guard lock(mu_);
  const std::string name = claimed.filename().string();
  if (stopped_ || !held_.contains(name)) return false;
  if (!keep_record()) return err("the holder record of " + folder_.string() + " cannot be kept");
  // The number first, flushed, so that a finder knows where to look; then the run's record,
  // flushed and renamed into place: that rename is the decision. The mark after it only saves
  // a finder the look.
  auto keeping = keeping_.find(name);
  // A retry finds the number announced by the earlier attempt and writes to the same path, so
  // repeated failures do not scatter settle records under several numbers.
  if (keeping == keeping_.end()) {
    const uint64_t number = random_number();
    if (auto announced =
            mark_line(std::string(kKeepsPrefix) + std::to_string(number) + " " + escape_name(name));
        !announced) {
      return err(std::move(announced).error());
    }
    keeping = keeping_.emplace(name, number).first;
  }
  const uint64_t number = keeping->second;
  const fs::path kept = settle_record_path(holders_dir(folder_), number);
  if (auto wrote = files::atomic_write_private(kept, write_settle_record(record), std::nullopt);
      !wrote) {
    return err(std::move(wrote).error());
  }
  // A failure here is only logged. The settle record is already in place, settled_marks finds it
  // by the announced number, and finish_settled writes the mark again if it is not there.
  if (auto marked = mark_line(settled_line(number, escape_name(name))); !marked) {
    log::warn(kTarget, "the settled mark of " + name + " was not written (" + marked.error() +
                           "); its settle record stands for it");
  }
  // Out of the held claims, so that stop and put_back can no longer queue the mission for another
  // run.
  held_.erase(name);
  keeping_.erase(name);
  settled_[name] = number;
  return true;
}

// Takes the closing steps of a settled claim and may be called again after a failure: steps marked
// before are read back from the record. A claim that is not settled here, or is finished already,
// counts as success.
Status ClaimHolder::finish_settled(const platform::Context& context, const fs::path& claimed) {
  std::lock_guard lock(mu_);
  const std::string name = claimed.filename().string();
  auto it = settled_.find(name);
  if (it == settled_.end()) return {};
  const uint64_t number = it->second;
  auto record = load_settle_record(folder_, number);
  if (!record) return err(std::move(record).error());
  // The marks done so far, read back from this holder's own record.
  const HolderRecord own = parse_holder_record(read_fd(fd_));
  SettleMarks marks{number, {}, {}, {}};
  if (auto found = own.settled.find(name);
      found != own.settled.end() && found->second.number == number) {
    marks = found->second;
  } else if (auto marked = mark_line(settled_line(number, escape_name(name))); !marked) {
    // The step marks below are read back only after this mark.
    return marked;
  }
  Status finished =
      finish_settled_claim(context, folder_, *record, marks,
                           [this](const std::string& line) { return mark_line(line); });
  // The entry in settled_ stays, so the next call goes on with this claim.
  if (!finished) return finished;
  // The end line again comes before the removal of the settle record, so that the claim is closed
  // before its record goes.
  settled_.erase(name);
  (void)write_line(std::string(kEndPrefix) + escape_name(name));
  ::unlink(settle_record_path(holders_dir(folder_), number).c_str());
  return {};
}

// Takes a file that no live holder names and puts it back in the queue. It first renames the file
// to a private name, which one taker alone can manage, then checks that it is still the file
// described by `looked`. True only when the file is in the queue again.
bool ClaimHolder::take_unnamed(const fs::path& claimed, const struct stat& looked, bool forced) {
  std::lock_guard lock(mu_);
  const std::string name = claimed.filename().string();
  if (stopped_ || !keep_record()) return false;
  const std::string own = std::string(kTakenPrefix) + hex_random();
  const fs::path taken = inflight_dir(folder_) / own;
  // Both lines precede the rename: if this process ends after it, a finder knows the private name
  // as a claim and the queue name it stands for. The private name holds only hex digits, letters
  // and dots and needs no escape.
  if (!write_line(std::string(kTakingPrefix) + own + " " + escape_name(name)) ||
      !write_line(std::string(kClaimPrefix) + own)) {
    return false;
  }
  if (!files::rename_no_replace(claimed, taken)) {
    // Another taker has it, or it went on: nothing to take.
    (void)write_line(std::string(kEndPrefix) + own);
    return false;
  }
  // What was taken must still be the file that was judged: the same inode, not stamped by a
  // claim since, and still named by no record.
  struct stat now {};
  const bool same =
      ::lstat(taken.c_str(), &now) == 0 && now.st_ino == looked.st_ino &&
      now.st_dev == looked.st_dev && now.st_mtim.tv_sec == looked.st_mtim.tv_sec &&
      now.st_mtim.tv_nsec == looked.st_mtim.tv_nsec && [&] {
        // Asks about the original name, not the private one, which this holder's own record names.
        // With `forced`, a claim held elsewhere may be taken as well, but not a settled one, which
        // must not run again.
        const ClaimHolding holding = claim_holding(folder_, name);
        return holding.kind == ClaimHolding::Kind::Unnamed ||
               (forced && holding.kind == ClaimHolding::Kind::Elsewhere && !holding.settled);
      }();
  bool queued = false;
  if (same) {
    // The queue name is passed along, or the file would go back under its private name.
    if (auto moved = move_claim_back(taken, folder_, name); !moved) {
      log::warn(kTarget, moved.error());
    } else {
      queued = true;
    }
  } else if (auto restored = files::rename_no_replace(taken, claimed); !restored) {
    log::warn(kTarget,
              "could not give back " + claimed.string() +
                  " after a look that found it claimed since: " + restored.error().message() +
                  "; it stays as " + taken.string() + ", named by this holder");
    // Returns without an end line, so that the record goes on naming the private file and a later
    // finder can put it back.
    return false;
  }
  (void)write_line(std::string(kEndPrefix) + own);
  return queued;
}

bool ClaimHolder::put_back(const fs::path& claimed, std::string_view why) {
  std::lock_guard lock(mu_);
  const std::string name = claimed.filename().string();
  // A settled claim has left held_, so a finished run is not queued again through this call.
  if (!held_.contains(name)) return false;
  const Status moved = move_claim_back(inflight_dir(folder_) / name, folder_);
  if (moved) {
    log::info(kTarget, "mission " + name + " put back in the queue: " + std::string(why));
  } else {
    log::warn(kTarget, moved.error());
  }
  end_claim(name);
  return moved.ok();
}

// Gives back the claims that are not settled and refuses new ones from then on. Settled claims
// stay in flight, to be finished here or by a later finder.
std::vector<fs::path> ClaimHolder::stop(std::string_view why) {
  std::lock_guard lock(mu_);
  stopped_ = true;
  std::vector<fs::path> back;
  // A copy, because end_claim erases from held_ while the loop runs.
  const std::set<std::string> names = held_;
  for (const std::string& name : names) {
    const Status moved = move_claim_back(inflight_dir(folder_) / name, folder_);
    if (moved) {
      log::info(kTarget, "mission " + name + " put back in the queue: " + std::string(why));
      back.push_back(folder_ / name);
    } else {
      log::warn(kTarget, moved.error());
    }
    end_claim(name);
  }
  return back;
}

// Settles a finished run in two phases, and retries each while the folder refuses writes. Until
// the settle record is written a stop puts the mission back and returns false; after that the run
// counts as done, and a stop returns true with the closing steps left over.
bool settle_run(const platform::Context& context, ClaimHolder& holder, const fs::path& claimed,
                const SettleRecord& record, const std::function<bool()>& stopping) {
  constexpr auto kFirstPause = std::chrono::seconds(1);
  constexpr auto kLongestPause = std::chrono::seconds(30);
  constexpr auto kSlice = std::chrono::milliseconds(100);
  auto pause = std::chrono::milliseconds(kFirstPause);
  bool said = false;
  // Waits out one pause in slices; false once a stop is asked for.
  auto wait = [&] {
    // A pause of 1 second is slept in 10 slices of 100 ms, with the stop request looked at before
    // each one, so a long pause does not hold up the end of the process.
    for (auto left = pause; left.count() > 0; left -= kSlice) {
      if (stopping && stopping()) return false;
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(kSlice, left));
    }
    // Pauses run 1, 2, 4, 8, 16 and then 30 seconds, where they stay.
    pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestPause);
    return !(stopping && stopping());
  };
  const std::string name = claimed.filename().string();
  for (;;) {
    auto marked = holder.mark_settled(claimed, record);
    if (marked) {
      // The claim was given up in the meantime, by stop for one, and the mission is no longer this
      // run's to settle.
      if (!*marked) return false;
      break;
    }
    // Logged at the first failure only, not at each retry.
    if (!said) {
      log::warn(kTarget, "mission " + name + " ran, but its settled mark cannot be written (" +
                             marked.error() + "); trying again until the folder takes writes");
      said = true;
    }
    if (!wait()) {
      holder.put_back(claimed, "the runner is stopping before its run could be settled");
      return false;
    }
  }
  // The second phase starts with its own log message and the short pause again.
  said = false;
  pause = kFirstPause;
  for (;;) {
    Status finished = holder.finish_settled(context, claimed);
    if (finished) {
      if (said) log::info(kTarget, "settled mission " + name + " is moved out of inflight/ now");
      return true;
    }
    if (!said) {
      log::warn(kTarget, "mission " + name +
                             " is settled, but moving it out of inflight/ failed (" +
                             finished.error() +
                             "); trying again until the folder takes writes — it never runs again");
      said = true;
    }
    // The decision is on disk by now, so the mission is not put back; its record lets a finder
    // take the remaining steps.
    if (!wait()) {
      log::info(kTarget, "settled mission " + name + " is left for the next runner to finish");
      return true;
    }
  }
}

namespace {

// One holder per folder in this process. Threads that share it also share its record and its
// mutex.
struct HolderRegistry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<ClaimHolder>> holders;
};

HolderRegistry& holder_registry() {
  // Never destroyed: a stop thread may put claims back while the process ends.
  static HolderRegistry* registry = new HolderRegistry();
  return *registry;
}

}  // namespace

Result<std::shared_ptr<ClaimHolder>> claim_holder_for(const fs::path& folder) {
  HolderRegistry& registry = holder_registry();
  // Normalized as text only: `a/./b` and `a/b` give one key, while a link to the folder or a
  // relative path to it gives a key of its own.
  const std::string key = folder.lexically_normal().string();
  std::lock_guard lock(registry.mu);
  if (auto it = registry.holders.find(key); it != registry.holders.end()) return it->second;
  // Made with the registry locked, so that two threads asking at once do not make two records for
  // one folder. A failure is not stored, and the next call tries anew.
  auto made = make_record(folder);
  if (!made) return err("cannot keep a holder record in " + folder.string() + ": " + made.error());
  auto holder = std::make_shared<ClaimHolder>(folder, made->path, made->fd);
  registry.holders.emplace(key, holder);
  return holder;
}

// Stops every holder of this process. They stay in the registry, so claim_holder_for still returns
// them and their claim calls are refused.
std::vector<fs::path> put_back_unrecorded_claims(std::string_view why) {
  std::vector<std::shared_ptr<ClaimHolder>> holders;
  {
    HolderRegistry& registry = holder_registry();
    std::lock_guard lock(registry.mu);
    // Copied so that the registry lock is not held while stop waits for a holder's mutex and moves
    // files.
    for (const auto& [key, holder] : registry.holders) holders.push_back(holder);
  }
  std::vector<fs::path> back;
  for (const auto& holder : holders) {
    std::vector<fs::path> put = holder->stop(why);
    back.insert(back.end(), put.begin(), put.end());
  }
  return back;
}

// ---------------------------------------------------------------- the drain lock

DrainLockHolder read_drain_lock_holder(const std::string& text) {
  DrainLockHolder holder;
  size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The last line counts even without a line feed, unlike in parse_holder_record.
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    // The first line is the bare process id, with no prefix. If it is not a valid one the id stays
    // unset, and the lines after it are still read.
    if (first) {
      first = false;
      int64_t pid = 0;
      const auto r = std::from_chars(line.data(), line.data() + line.size(), pid);
      if (r.ec == std::errc() && r.ptr == line.data() + line.size() && pid > 0 &&
          pid <= std::numeric_limits<pid_t>::max()) {
        holder.pid = static_cast<pid_t>(pid);
      }
    } else if (line.starts_with(kHolderLinePrefix)) {
      holder.record = std::string(line.substr(kHolderLinePrefix.size()));
    } else if (line.starts_with(kBootPrefix)) {
      holder.boot = std::string(line.substr(kBootPrefix.size()));
    } else if (line.starts_with(kMachinePrefix)) {
      holder.machine = std::string(line.substr(kMachinePrefix.size()));
    }
  }
  return holder;
}

std::optional<std::string> read_drain_lock_text(const fs::path& path) {
  auto text = files::read_whole_file(path, 1 << 20);
  // An absent file and one that cannot be read give the same answer: there is no text to judge.
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

// Writes what read_drain_lock_holder reads: the process id alone on the first line, then the
// holder record's name and the identities that are known.
std::string own_drain_lock_lines(const std::string& record) {
  std::string text = std::to_string(::getpid()) + "\n";
  text += std::string(kHolderLinePrefix) + record + "\n";
  if (!own_machine().empty()) text += std::string(kMachinePrefix) + own_machine() + "\n";
  if (!own_boot().empty()) text += std::string(kBootPrefix) + own_boot() + "\n";
  return text;
}

// Judges the drain lock's holder by the text already read and, for this boot, by the lock on the
// file itself. No lock is left held afterwards, unlike with judge_open_record.
HolderLife drain_lock_life(const fs::path& path, const DrainLockHolder& named) {
  if (named.boot.empty() || own_boot().empty()) return HolderLife::Unknown;
  // A lock from another boot of this machine cannot have a living holder, so the file need not be
  // opened. From another machine, nothing can be told.
  if (named.boot != own_boot()) {
    const bool this_machine = !own_machine().empty() && named.machine == own_machine();
    return this_machine ? HolderLife::Gone : HolderLife::Unknown;
  }
  const int fd = open_record(path);
  // A file that is gone has no holder; another failure to open it is no proof, so the holder
  // counts as alive.
  if (fd < 0) return errno == ENOENT ? HolderLife::Gone : HolderLife::Alive;
  HolderLife life = HolderLife::Gone;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    life = HolderLife::Alive;
    break;
  }
  ::close(fd);
  return life;
}

// In the same folder, so that the rename stays within one file system; the process id keeps
// finders on one machine from using the same name.
fs::path drain_lock_scratch(const fs::path& folder) {
  return folder / ("." + std::string(kDrainLockName) + ".stolen." + std::to_string(::getpid()));
}

}  // namespace kibo::runner
