// The engine text pack: the fixed parts of the engine's prompts, kept sealed in the program,
// opened once per process, checked against the slot table and filled with the caller's
// values.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kibo::core {

// One slot the program uses and the placeholders its text must hold (any order).
struct SlotSpec {
  std::string_view name;
  std::span<const std::string_view> placeholders;
};

// Every slot of the pack, in table order.
extern const std::array<SlotSpec, 40> SLOTS;

// The opened pack: the BLAKE3 digest of its JSON text (64 lowercase hex digits) and its slots.
struct EnginePack {
  std::string digest;
  std::map<std::string, std::string> slots;
};

// Why a pack failed to open; every one is a defect of the build.
enum class PackCheck : uint8_t { Malformed, Schema, UnknownSlot, MissingSlot, Placeholders };

// "Malformed", "Schema", "UnknownSlot", "MissingSlot", "Placeholders"
std::string_view pack_check_name(PackCheck check);

struct PackFailure {
  PackCheck check = PackCheck::Malformed;
  std::string detail;  // reader's message, schema found or slot name
  std::vector<std::string> expected;  // Placeholders: sorted
  std::vector<std::string> found;     // Placeholders: sorted
  // The check's name and its details, as the fatal message shows them.
  std::string to_string() const;
};

// Unseals `sealed` with the keystream of `label` and runs the checks in order.
Result<EnginePack, PackFailure> load_engine_pack(std::span<const uint8_t> sealed,
                                                 std::string_view label);
// The same over an unsealed JSON text.
Result<EnginePack, PackFailure> load_engine_pack_text(std::string_view text);
// load_engine_pack, stopping the process with a fatal message naming the check on failure.
EnginePack open_engine_pack_or_die(std::span<const uint8_t> sealed, std::string_view label);

// The placeholder names of a slot text, in order of first appearance (no trimming; the scan
// stops at a "{{" without a "}}" after it).
std::vector<std::string> slot_placeholders(std::string_view text);

// Opens the program's own pack on first call; callers during the opening wait for it.
void ensure_engine_pack();
// The program's pack, opened if need be.
const EnginePack& engine_pack();

using SlotVariables = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Fills the slot `name` of `pack`: unknown slot gives "", the first pair of a name wins, an
// unknown placeholder is dropped, an unclosed "{{" is copied, values are never rescanned.
std::string render_slot_in(const EnginePack& pack, std::string_view name,
                           std::span<const std::pair<std::string_view, std::string_view>> variables);
// render_slot_in over the program's pack.
std::string render_slot(std::string_view name,
                        std::span<const std::pair<std::string_view, std::string_view>> variables);
std::string render_slot(std::string_view name, SlotVariables variables);
// A slot without placeholders.
std::string slot_text(std::string_view name);

}  // namespace kibo::core
