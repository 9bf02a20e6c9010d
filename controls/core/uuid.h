// Fresh random identities: request ids, drafts and previews.
#pragma once

#include <string>

namespace kibo::controls {

// A random version-4 UUID in canonical upper-case text (36 characters, 8-4-4-4-12).
std::string random_uuid();

}  // namespace kibo::controls
