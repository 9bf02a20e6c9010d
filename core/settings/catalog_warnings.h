// Where the model-catalog code reports catalog problems: one process-wide, write-once sink that
// the program's entry fills at start-up.
#pragma once

#include <functional>
#include <string_view>

namespace kibo::core {

using CatalogWarningSink = std::function<void(std::string_view)>;

// Fills the sink; the first call wins and later calls return false. Call before other threads
// exist.
bool set_catalog_warning_sink(CatalogWarningSink sink);

// Hands the text to the sink when one was set; otherwise does nothing.
void catalog_warning(std::string_view text);

}  // namespace kibo::core
