// The mission tools of the MCP server. Built so far: the check of a mission's custom request
// headers, which lives with the mission records because the mission runner applies it too.
#pragma once

#include "core/mission/custom_headers.h"

namespace kibo::runner {

using core::check_custom_headers;
using core::kCustomHeaderAllowlist;

}  // namespace kibo::runner
