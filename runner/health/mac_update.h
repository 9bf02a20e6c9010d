// The update check: the maker's manifest fetched and validated, compared with this build, and
// kept in update-check.json; and the one-line update state shown to the owner.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "platform/context.h"

namespace kibo::runner {

// The most of a manifest body that is read; a longer one is cut and then fails to parse.
inline constexpr size_t kManifestReadLimit = 65'536;
// The path of the manifest under the maker's origin.
inline constexpr std::string_view kManifestPath = "/apps/vorn-p0/kibo-mcp.json";

// The published release.
struct Manifest {
  std::string version;
  uint64_t build = 0;
  std::string url;
  std::string sha256;
  bool operator==(const Manifest&) const = default;
};

// The last check, as update-check.json holds it.
struct Check {
  std::string checked_at;
  std::string current_version;
  std::string current_build;
  std::optional<Manifest> latest;
  bool newer = false;
  std::optional<std::string> error;
  bool operator==(const Check&) const = default;
};

// What a check compares against and where it asks: this build's version and build label,
// and the maker's https origin.
struct UpdateSource {
  std::string origin;
  std::string current_version;
  std::string current_build;
};

// The program's own: its version and build, and the maker origin (a build setting; the
// test-only variable KIBO_MCP_MAKER_ORIGIN replaces it).
UpdateSource program_update_source(const platform::Context& context);

// The trust roots of the maker's site: the system's, or the test-only KIBO_MCP_TEST_CA_FILE.
std::optional<std::string> maker_ca_file(const platform::Context& context);

// <folder>/update-check.json
std::filesystem::path update_check_path(const std::filesystem::path& folder);

// One Manifest and only white space after it: the four keys, none repeated, no other.
Result<Manifest> parse_manifest(std::string_view text);
// The checks of an accepted manifest in order; the first failure's text.
Result<void> validate_manifest(const Manifest& manifest, std::string_view origin);

json::Value check_to_json(const Check& check);
// Pretty with two spaces, in member order.
std::string check_text(const Check& check);
// A stored check: absent `latest` and `error` read as null, unknown keys ignored, the manifest
// read strictly; none for anything else.
std::optional<Check> parse_check(std::string_view text);

// Fetches and validates the manifest, writes update-check.json into `config_dir` (atomically;
// a failed write is logged and ignored) and returns the check. Never fails.
Check check_for_update(const platform::Context& context, const std::filesystem::path& config_dir,
                       const UpdateSource& source);
// The stored check of `config_dir`; none when missing, unreadable or not a valid check.
std::optional<Check> read_update_check(const std::filesystem::path& config_dir);

// One line for the owner.
std::string update_status_line(const Check& check);

// True when the build label is a decimal number (a release build).
bool is_release_build(std::string_view build);

}  // namespace kibo::runner
