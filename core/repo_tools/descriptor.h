// An open file descriptor owned by one object and closed when that object goes away, for the
// descriptor-relative file operations of the repository tools.
#pragma once

#include "base/unique_fd.h"

namespace kibo::core {

using Descriptor = UniqueFd;

}  // namespace kibo::core
