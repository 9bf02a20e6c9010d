/*
 * Runs the terminal side of linking and unlinking a phone. Linking publishes this Mac's cards,
 * shows the returned card as a QR code, then repeats link passes until a pair appears that a
 * baseline snapshot did not hold, or the timeout runs out. Unlinking checks the pair id, asks for
 * confirmation unless it was already given, and revokes the pair. Both need the iCloud store
 * before they do anything else with a link, and both pass their result through the same
 * AnswerOutput that collected their text.
 */
#include "runner/link/link_command.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <iostream>

#include "base/files.h"
#include "platform/icloud.h"
#include "runner/cli/output.h"
#include "runner/cli/terminal.h"
#include "runner/link/link_qr.h"
#include "runner/link/qr.h"
#include "runner/link/unlink.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBothPhones =
    "On your iPhone or iPad (Settings \u2192 Quillmar Tallox for Mac \u2192 Add Mac) or Android phone "
    "(Settings > Pairing & approvals > Add a Mac), open Vorn and scan this code.";
constexpr std::string_view kIphoneOnly =
    "On your iPhone or iPad, open Vorn, tap Add Mac, and scan this code.";

// Runs `open` on the file and waits for it; true when it ran and exited with status 0.
bool open_in_preview(const platform::Context& context, const fs::path& file) {
  // Without a process runner the caller falls back to printing the file's path, as it does when
  // `open` fails or exceeds its 30 seconds.
  if (!context.processes) return false;
  process::Command open;
  open.program = context.tool_path(platform::Tool::Open).string();
  open.args = {file.string()};
  open.timeout = std::chrono::seconds(30);
  auto ran = context.processes->run(open);
  return ran && ran->status.success();
}

// The first accepted pair that is new against the baseline.
std::optional<std::string> first_new(const AcceptedPairIds& baseline, const AcceptedPairIds& now) {
  // With several new pairs, the order of `now` decides which one is returned.
  for (const auto& [pair, value] : now) {
    if (is_new_link(baseline, pair, value)) return pair;
  }
  return std::nullopt;
}

// Why there is no iCloud store: iCloud Drive is a plain folder here, which the command names
// with how to make it; the Mac's own words when there is no home folder to name it in.
std::string icloud_folder_missing(const platform::Context& context) {
  const std::optional<fs::path> documents = platform::icloud_documents_dir(context);
  if (!documents) return std::string(kLinkServiceIcloudNotReady);
  return "The link needs the folder that stands in for iCloud Drive on this system, " +
         documents->string() + ", which does not exist: make it with `mkdir -p '" +
         documents->string() + "'` and try again.";
}

Result<void> link_body(const platform::Context& context, const commands::Link& options,
                       const DriveLaneAccess& drive, const LinkPassAccess& access,
                       AnswerOutput& out) {
  const std::optional<LinkServiceContext> store = icloud_device_store(context, drive);
  if (!store) return err(icloud_folder_missing(context));
  // Asked once, so the instructions, the waiting line and the closing line all speak of the same
  // phones even if the Drive lane changes during the wait.
  const bool both = access.drive_lane_connected(*store);

  // The cards go out before the code is drawn, because the code encodes the card that this step
  // returns.
  auto card = publish_mac_cards(*store, this_mac_info(context), open_drive_store(store->drive),
                                std::cerr);
  if (!card) return err(std::move(card).error());
  auto code = encode_qr(*card);
  if (!code) return err(std::move(code).error());

  out.write("\n" + render_qr_ansi(*code) + "\n" + std::string(both ? kBothPhones : kIphoneOnly) + "\n");

  // The text code has been written by now whatever the size. An unknown size, as when the output
  // is redirected to a file, also counts as too small and leads to the image.
  if (!terminal_fits_code(terminal_size(STDOUT_FILENO), code->size)) {
    const fs::path png = store->config_dir / kLinkQrFile;
    // Vorn Controls may be reading the file right now: it is replaced whole, never rewritten.
    if (auto wrote = files::atomic_write(png, render_qr_png(*code), context.atomic_stage_dir()); !wrote) {
      return err(std::move(wrote).error());
    }
    if (open_in_preview(context, png)) {
      out.write("The code is also open in Preview.\n");
    } else {
      out.write("Open " + png.string() + " to see the code.\n");
    }
  }
  // Without the wait, success means only that the code was shown; no link pass runs and no pair is
  // looked for.
  if (options.no_wait) return {};

  out.write(both ? "Waiting for your phone (Ctrl-C to stop)\u2026\n"
                 : "Waiting for your iPhone (Ctrl-C to stop)\u2026\n");
  // Taken before the first pass: a pair which that pass accepts would otherwise already be in the
  // baseline and never count as new.
  const AcceptedPairIds baseline = access.accepted_pair_ids(*store);
  const time::Clock& clock = *context.clock;
  time::Sleeper& sleeper = *access.sleeper;
  const int64_t start = clock.monotonic_nanos();
  // Each round runs a pass, looks for a new pair and only then tests the deadline, so a timeout of
  // 0 still gets one full attempt. A failed pass ends the command at once instead of being
  // retried.
  for (;;) {
    auto pass = access.link_service_pass(*store);
    if (!pass) return err(std::move(pass).error());
    std::optional<std::string> found;
    // A pass can succeed without a report, hence the second test. The accepted pairs are then read
    // from the store as well, which finds a new pair that the report did not name.
    if (*pass) found = first_new(baseline, (*pass)->acknowledged_links);
    if (!found) found = first_new(baseline, access.accepted_pair_ids(*store));
    if (found) break;
    // Division drops the fraction, so 59.9 seconds count as 59. The sign test below keeps a
    // negative difference from becoming a huge unsigned number and ending the wait early.
    const int64_t elapsed = (clock.monotonic_nanos() - start) / 1'000'000'000;
    if (elapsed >= 0 && static_cast<uint64_t>(elapsed) >= options.timeout) {
      // The wait as it was given: in minutes when it is whole minutes, else in seconds.
      const bool in_minutes = options.timeout != 0 && options.timeout % 60 == 0;
      // 120 reads "2 minutes", 60 reads "1 minute", 90 reads "90 seconds" and 0 reads "0 seconds".
      const uint64_t count = in_minutes ? options.timeout / 60 : options.timeout;
      return err(fmt::format(
          "No link arrived in {} {}{}. Check that your iPhone (iCloud Drive) or Android phone "
          "(Google Drive in Vorn Controls) uses the same account as this Mac, then run `kibo-mcp "
          "link` again.",
          count, in_minutes ? "minute" : "second", count == 1 ? "" : "s"));
    }
    sleeper.sleep_for(std::chrono::seconds(2));
  }
  // The link already stands at this point, so the result of the reporting pass that follows is
  // discarded and cannot turn success into an error.
  out.write(both ? "Linked. Every selected Vorn tool is on for this Mac, and your phone can send it missions.\n"
                 : "Linked. Every Vorn tool is on for this Mac, and your iPhone can send it missions.\n");
  (void)access.link_service_pass_reporting(*store);
  return {};
}

}  // namespace

std::optional<TerminalSize> terminal_size(int fd) {
  // A successful call can still leave zeros here; terminal_fits_code treats those as an unknown
  // size.
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
  return TerminalSize{ws.ws_row, ws.ws_col};
}

// A code of 33 modules needs 37 columns and 33 + 8 - 18 = 23 rows, so it fits a terminal of 80 by
// 24. One of 37 modules needs 41 columns and 25 rows and does not.
bool terminal_fits_code(const std::optional<TerminalSize>& size, int modules) {
  if (!size || size->rows == 0 || size->columns == 0) return false;
  const long n = modules;
  return static_cast<long>(size->columns) >= n + 4 &&
         static_cast<long>(size->rows) >= n + 8 - (n + 4) / 2;
}

// With a baseline of pair A at 3, A at 4 is new, A at 3 is not, and an unknown B is new at any
// value, 0 included. A known pair that is linked again is therefore noticed once its value rises.
bool is_new_link(const AcceptedPairIds& baseline, std::string_view pair_id, uint64_t value) {
  for (const auto& [pair, known] : baseline) {
    if (pair == pair_id) return known < value;
  }
  return true;
}

Result<void> link_main(const platform::Context& context, const commands::Link& options,
                       const DriveLaneAccess& drive, const LinkPassAccess& access) {
  AnswerOutput out;
  return out.finish(link_body(context, options, drive, access, out));
}

Result<void> unlink_main(const platform::Context& context, const commands::Unlink& options,
                         const DriveLaneAccess& drive, const LinkPassAccess& access) {
  AnswerOutput out;
  // Wrapped in a lambda so that every early return still reaches out.finish below.
  const auto body = [&]() -> Result<void> {
    // A pair id that can name no pair is answered before anything is asked.
    if (!is_pair_id(options.pair_id)) return err(std::string(kMalformedPairId));
    const std::optional<LinkServiceContext> store = icloud_device_store(context, drive);
    if (!store) return err(icloud_folder_missing(context));
    // The store is resolved before the question, so the owner is not asked to confirm something
    // that cannot proceed. Declining is a success with its own message; only a failed prompt is an
    // error.
    if (!options.confirm) {
      auto yes = confirm_on_terminal("Unlink pair " + options.pair_id +
                                     " from this Mac? This revokes the link and deletes this "
                                     "Mac's pairing keys.");
      if (!yes) return err(std::move(yes).error());
      if (!*yes) {
        out.write("Not unlinked.\n");
        return {};
      }
    }
    auto generation = unlink_pair(*store, options.pair_id, kUnlinkReasonCli, *access.sleeper);
    if (!generation) return err(std::move(generation).error());
    out.write(fmt::format(
        "Unlinked pair {} (revocation generation {}). Scan Add Mac in Vorn on your phone to link "
        "again.\n",
        options.pair_id, *generation));
    return {};
  };
  return out.finish(body());
}

}  // namespace kibo::runner
