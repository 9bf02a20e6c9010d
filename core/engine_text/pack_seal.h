// The seal of the engine text pack: the label under which the build seals the pack text and
// the program opens it. Shared by the library and the build's sealing program.
#pragma once

#include <string_view>

namespace kibo::core {

// The BLAKE3 key-derivation context of the pack's keystream: 23 ASCII bytes.
inline constexpr std::string_view kPackSealLabel = "kibo-mcp engine pack v1";
static_assert(kPackSealLabel.size() == 23);

// The pack document's schema.
inline constexpr std::string_view kPackSchema = "vorn.engine-pack/1";

}  // namespace kibo::core
