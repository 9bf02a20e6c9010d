/*
 * Checks a model name by its prefix and a byte-wise character list; the bare prefix passes too.
 */
#include "core/settings/engine_settings.h"

namespace kibo::core {

bool is_valid_ulvane_model_name(std::string_view name) {
  if (name.substr(0, 6) != "ulvane") return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace kibo::core
