// Keeps the maker's controls overlay fresh: at most every six hours (and at most every fifteen
// minutes after an attempt) it is downloaded, checked against the built-in controls document
// and cached as `controls.overlay.json`, which the status report reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/time.h"
#include "platform/context.h"

namespace kibo::runner {

inline constexpr std::string_view kControlsOverlayFile = "controls.overlay.json";
inline constexpr std::string_view kControlsOverlayAttemptFile = "controls.overlay.attempt";
inline constexpr std::string_view kControlsOverlaySitePath = "/apps/vorn-p0/controls.overlay.json";
inline constexpr int64_t kControlsOverlayLifetimeSecs = 21600;
inline constexpr int64_t kControlsOverlayBackoffSecs = 900;
// A controls overlay is a few kilobytes; a longer answer is refused.
inline constexpr size_t kControlsOverlayMaxBytes = 1024 * 1024;

// The overlay's address on the maker's site: the build setting, or the origin the test-only
// variable KIBO_MCP_MAKER_ORIGIN names.
std::string controls_overlay_url(const platform::Context& context);

// `controls.overlay.json` in the configuration folder.
std::filesystem::path controls_overlay_path(const std::filesystem::path& config_dir);

// True when the file's modification time lies less than `seconds` in the past; false when it
// is missing, unreadable or in the future.
bool is_recent(const std::filesystem::path& path, int64_t seconds, const time::Clock& clock);

// One refresh of the cached overlay from `url`; every outcome goes to the log (target
// `pairing_controls`), nothing is returned.
void refresh_controls_overlay(const platform::Context& context, std::string_view url);
// The same from controls_overlay_url.
void refresh_controls_overlay(const platform::Context& context);

}  // namespace kibo::runner
