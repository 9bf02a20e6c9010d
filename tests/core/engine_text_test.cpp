// The engine text pack: the shipped pack against the slot table, its seal against b3sum, the
// fatal checks of a broken pack and the filling of slots.
#include "core/engine_text/engine_text.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "core/engine_text/pack_seal.h"
#include "crypto/hash.h"
#include "tests/support/b3sum.h"
#include "tests/support/files.h"

namespace kibo::core {
// Declared in kibo::core, outside the unnamed namespace, because names declared in there would be
// separate ones private to this file and would not link to the built-in pack. The explicit extern
// is needed too, since a const at namespace scope is otherwise internal.
extern const uint8_t kSealedEnginePack[];
extern const size_t kSealedEnginePackSize;
}  // namespace kibo::core

namespace kibo::core {
namespace {

// The readable JSON from which the sealed bytes are expected to come; one test opens the built-in
// bytes and compares them with this file.
const std::string kPackJsonPath = std::string(KIBO_SOURCE_DIR) + "/core/engine_text/engine_pack.json";

using test::b3sum;

// XORs the text with a BLAKE3 key-derivation stream that depends only on the label. XOR undoes
// itself, so sealing twice under one label gives the text back, and the sealed form is exactly as
// long as the text.
std::vector<uint8_t> seal(std::string_view text, std::string_view label) {
  auto stream = crypto::blake3_derive_key_xof(label, {}, text.size());
  std::vector<uint8_t> out(text.size());
  for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<uint8_t>(text[i]) ^ stream[i];
  return out;
}

// The shipped slots with `edit` applied, as a pack document.
std::string pack_text(const std::function<void(json::Object&)>& edit = {},
                      std::string_view schema = "vorn.engine-pack/1") {
  json::Object slots;
  // Copies the slots, so an edit changes only this document and not the pack shared by the whole
  // process.
  for (const auto& [name, text] : engine_pack().slots) slots.push_back(name, text);
  // The default argument is an empty std::function, and calling one of those throws.
  if (edit) edit(slots);
  json::Object doc;
  doc.push_back("schema", std::string(schema));
  doc.push_back("slots", json::Value(std::move(slots)));
  return json::write(json::Value(std::move(doc)));
}

TEST(EngineTextPack, ShippedPackHoldsExactlyTheTableWithItsPlaceholders) {
  const EnginePack& pack = engine_pack();
  // Equal sizes, together with finding every table entry below, leave no room for an extra slot in
  // the pack.
  ASSERT_EQ(pack.slots.size(), SLOTS.size());
  for (const auto& spec : SLOTS) {
    auto it = pack.slots.find(std::string(spec.name));
    ASSERT_NE(it, pack.slots.end()) << spec.name;
    const auto found = slot_placeholders(it->second);
    // Compared as sets, because the order of placeholders in the text need not follow the order in
    // the table.
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()),
              std::set<std::string>(spec.placeholders.begin(), spec.placeholders.end()))
        << spec.name;
    EXPECT_FALSE(it->second.empty()) << spec.name;
  }
}

TEST(EngineTextPack, SealIsTheDeriveKeyStreamOfTheLabelAndDigestIsBlake3OfTheText) {
  const std::string text = test::read_file(kPackJsonPath);
  // The loop below indexes the sealed bytes by text position, so the lengths have to agree before
  // it runs.
  ASSERT_EQ(text.size(), kSealedEnginePackSize);
  // The stream is taken from b3sum and not from the project's own crypto code, so an error shared
  // by sealing and opening would still be noticed.
  const std::string stream_hex =
      b3sum({"--derive-key", std::string(kPackSealLabel), "--length",
             std::to_string(text.size()), "--no-names"},
            "");
  ASSERT_EQ(stream_hex.size(), 2 * text.size());
  std::string unsealed(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    // Each stream byte is two hex digits: byte 3, for example, is read from characters 6 and 7.
    const uint8_t k = static_cast<uint8_t>(std::stoi(stream_hex.substr(2 * i, 2), nullptr, 16));
    unsealed[i] = static_cast<char>(kSealedEnginePack[i] ^ k);
  }
  EXPECT_EQ(unsealed, text);
  // The digest covers the readable text, not the sealed bytes, so it does not depend on the label.
  EXPECT_EQ(engine_pack().digest, b3sum({"--no-names"}, text));
}

TEST(EngineTextPack, ThreadsOpeningAtOnceAllSeeTheOnePack) {
  // Sized before the threads start and never resized, so each thread writes its own element
  // without a lock. The elements are read only after every join.
  std::vector<const EnginePack*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &engine_pack(); });
  }
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(EngineTextPack, LoaderOpensBytesSealedUnderTheCallersLabel) {
  const std::string text = pack_text();
  auto pack = load_engine_pack(seal(text, "another label of 23 chr"), "another label of 23 chr");
  ASSERT_TRUE(pack.ok()) << pack.error().to_string();
  EXPECT_EQ(pack->digest, crypto::digest_hex(crypto::blake3(crypto::as_bytes(text))));
  // Under the wrong label the text is noise.
  auto wrong = load_engine_pack(seal(text, "another label of 23 chr"), kPackSealLabel);
  ASSERT_FALSE(wrong.ok());
  // A wrong label is noticed only when the unsealed bytes fail to parse, so it is reported like
  // any text that is not JSON.
  EXPECT_EQ(wrong.error().check, PackCheck::Malformed);
}

// One broken pack with the failure it must give. The list is used twice: as plain text against the
// full message, and sealed against the process-ending open, where only the name of the check is
// matched.
struct CheckCase {
  std::string label;
  std::string text;
  PackCheck check;
  std::string message;  // PackFailure::to_string()
};

std::vector<CheckCase> check_cases() {
  // The returned closure keeps a string_view, so the name passed in must outlive it; the calls
  // below pass literals.
  auto drop = [](std::string_view name) {
    return [name](json::Object& o) {
      json::Object kept;
      for (auto& [k, v] : o) {
        if (k != name) kept.push_back(k, v);
      }
      o = std::move(kept);
    };
  };
  // Replaces the slot where it stands, or appends it if the name is not there, so one helper
  // serves both the altered and the unknown slot cases. The text is captured by value because the
  // closure outlives this call.
  auto set = [](std::string_view name, std::string text) {
    return [name, text](json::Object& o) {
      json::Object out;
      bool done = false;
      for (auto& [k, v] : o) {
        if (k == name) {
          out.push_back(k, text);
          done = true;
        } else {
          out.push_back(k, v);
        }
      }
      if (!done) out.push_back(std::string(name), text);
      o = std::move(out);
    };
  };
  // Columns count from 1 and point at the last character read: the repeated "schema" key ends at
  // column 22. Unknown slots are reported by name order, so alpha.extra is named although
  // zeta.extra was added first. Found placeholders are listed sorted, and blanks inside the braces
  // belong to the name.
  return {
      {"not_json", "{\"schema\": ", PackCheck::Malformed,
       "Malformed: EOF while parsing a value at line 1 column 11"},
      {"no_slots", "{\"schema\":\"vorn.engine-pack/1\"}", PackCheck::Malformed,
       "Malformed: missing field `slots` at line 1 column 31"},
      {"twice", "{\"schema\":\"a\",\"schema\":\"b\",\"slots\":{}}", PackCheck::Malformed,
       "Malformed: duplicate field `schema` at line 1 column 22"},
      {"schema", pack_text({}, "vorn.engine-pack/2"), PackCheck::Schema,
       "Schema: schema \"vorn.engine-pack/2\""},
      {"missing", pack_text(drop("executor.reframe")), PackCheck::MissingSlot,
       "MissingSlot: slot \"executor.reframe\""},
      {"unknown_first_by_name",
       pack_text([&](json::Object& o) {
         set("zeta.extra", "z")(o);
         set("alpha.extra", "a")(o);
       }),
       PackCheck::UnknownSlot, "UnknownSlot: slot \"alpha.extra\""},
      {"lacks_prompt", pack_text(set("executor.reframe", "Again.")), PackCheck::Placeholders,
       "Placeholders: slot \"executor.reframe\" expects [\"prompt\"], found []"},
      {"extra_placeholder", pack_text(set("executor.reframe", "{{prompt}} {{zeta}} {{a}}")),
       PackCheck::Placeholders,
       "Placeholders: slot \"executor.reframe\" expects [\"prompt\"], found [\"a\", \"prompt\", "
       "\"zeta\"]"},
      {"blanks_inside", pack_text(set("executor.reframe", "{{ prompt }}")), PackCheck::Placeholders,
       "Placeholders: slot \"executor.reframe\" expects [\"prompt\"], found [\" prompt \"]"},
  };
}

TEST(EngineTextPack, ChecksRunInOrderAndNameTheFailure) {
  for (const auto& c : check_cases()) {
    auto pack = load_engine_pack_text(c.text);
    ASSERT_FALSE(pack.ok()) << c.label;
    EXPECT_EQ(pack.error().check, c.check) << c.label;
    EXPECT_EQ(pack.error().to_string(), c.message) << c.label;
  }
}

TEST(EngineTextPack, AnUnclosedOpeningEndsThePlaceholderScan) {
  // An opening pairs with the next closing braces, whatever lies between, so the second name
  // swallows the inner opening and becomes "b {{c". Without closing braces the scan stops, and a
  // repeated name is listed once.
  EXPECT_EQ(slot_placeholders("{{a}} {{b {{c}}"), (std::vector<std::string>{"a", "b {{c"}));
  EXPECT_EQ(slot_placeholders("{{a}} {{b"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(slot_placeholders("{{a}}{{a}}"), (std::vector<std::string>{"a"}));
}

using EngineTextPackDeathTest = ::testing::Test;

TEST(EngineTextPackDeathTest, EveryFailedCheckStopsTheProcessNamingIt) {
  // In this style the child starts the test program afresh instead of carrying on from a fork,
  // which matters in a program whose other tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string label = "kibo-mcp test pack seal";
  for (const auto& c : check_cases()) {
    const auto sealed = seal(c.text, label);
    // EXPECT_DEATH searches the child's stderr for this pattern, so any detail printed after the
    // check's name does not have to be repeated here.
    std::string expected = "fatal: engine text pack failed its check " +
                           std::string(pack_check_name(c.check));
    EXPECT_DEATH(open_engine_pack_or_die(sealed, label), expected) << c.label;
  }
}

TEST(EngineTextPack, RenderCases) {
  EnginePack pack;
  // Filled by hand and never passed to the loader, so it can hold slots that the table does not
  // know.
  pack.slots = {
      {"twice", "a {{count}} b {{count}} c"},
      {"unknown", "left{{nobody}}right"},
      {"tail", "x {{count}} y {{count"},
      {"value", "<{{v}}>"},
      {"blank", "[{{ count }}]"},
      {"plain", "no placeholders"},
  };
  struct Case {
    std::string slot;
    std::vector<std::pair<std::string_view, std::string_view>> vars;
    std::string want;
  };
  // A placeholder without a variable becomes empty, an unclosed one is copied as it stands, and
  // the first of two variables with the same name wins. Inserted values are not scanned again, so
  // "{{w}}" inside the value of v survives although w is given. A slot that does not exist renders
  // as an empty string.
  const std::vector<Case> cases = {
      {"twice", {{"count", "3"}}, "a 3 b 3 c"},
      {"unknown", {{"count", "3"}}, "leftright"},
      {"tail", {{"count", "3"}}, "x 3 y {{count"},
      {"tail", {}, "x  y {{count"},
      {"twice", {{"count", "first"}, {"count", "second"}}, "a first b first c"},
      {"value", {{"v", "{{v}} and {{w}}"}, {"w", "no"}}, "<{{v}} and {{w}}>"},
      {"blank", {{"count", "3"}, {" count ", "spaced"}}, "[spaced]"},
      {"plain", {}, "no placeholders"},
      {"absent", {{"count", "3"}}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_slot_in(pack, c.slot, c.vars), c.want) << c.slot;
  }
}

TEST(EngineTextPack, ShippedSlotsFillTheirPlaceholders) {
  const std::string text = render_slot("executor.reframe", {{"prompt", "P-{{prompt}}"}});
  EXPECT_NE(text.find("P-{{prompt}}"), std::string::npos);
  // The first opening braces in the output must be those inside the inserted value, two characters
  // after "P-" begins. No placeholder of the slot itself may come before them.
  EXPECT_EQ(text.find("{{"), text.find("P-{{") + 2);
  EXPECT_EQ(render_slot("no.such.slot", {{"prompt", "x"}}), "");
  EXPECT_EQ(slot_text("reasoning.depth.balanced"), engine_pack().slots.at("reasoning.depth.balanced"));
}

}  // namespace
}  // namespace kibo::core
