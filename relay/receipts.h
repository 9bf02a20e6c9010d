// The non-cryptographic chain fingerprint of a reasoning receipt: FNV-1a 64-bit over the node's
// members with unit separators, so that moving text between adjacent members changes it.
#pragma once

#include <cstdint>
#include <string>

#include "core/reasoning/reasoning_helpers.h"

namespace kibo::relay {

// The fingerprint of every member except `signature`, as 16 lower-case hexadecimal digits.
std::string receipt_fingerprint(const core::ReceiptNode& node);

// Computes the fingerprint and stores it in the node's `signature`.
void receipt_chain_fingerprint(core::ReceiptNode& node);

}  // namespace kibo::relay
