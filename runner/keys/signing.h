// The signed twin of a result envelope: the envelope as the payload of a receipt signed with
// the runner's own key, delivered beside `<id>.result.json`. Best effort: without a twin the
// plain result is still delivered.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/mission/mission_result.h"
#include "platform/context.h"

namespace kibo::runner {

// The twin's indented text, or nothing when signing failed (a warning has been logged).
std::optional<std::string> sign_result_envelope(const platform::Context& context,
                                                const core::ResultEnvelope& envelope,
                                                const std::filesystem::path& receipt_key_file);

// "<stem>.result.signed.json"; the stem is the mission id made safe for a file name.
std::string signed_result_file_name(std::string_view stem);

}  // namespace kibo::runner
