// Mission file names and paths: the ".vornmission" names, lexical normalisation, the return
// address confined to the watched folder, and an exact list lookup.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kibo::runner {

// "{stem}.vornmission" or "{stem}.{second stem}.vornmission", both through sanitize_file_stem.
std::string mission_file_name(std::string_view first,
                              const std::optional<std::string>& second = std::nullopt);

// "." components removed, one component popped for each "..", the root kept.
std::filesystem::path normalize_path_lexically(const std::filesystem::path& path);

// The return address confined to the (already canonical) watched folder: an absolute address
// as it is, else joined to the folder; made canonical (or its parent, or lexically); refused
// with "t11 courier return address '{address}' is outside the watched folder".
Result<std::filesystem::path> confine_return_address(const std::filesystem::path& watched,
                                                     std::string_view address);

// Exact comparison.
bool list_contains_text(const std::vector<std::string>& list, std::string_view text);

}  // namespace kibo::runner
