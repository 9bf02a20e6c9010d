// The device-link checks over accepted links that the test lists itself.
#include "core/repository_authority/link_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kibo::core {
namespace {

// The returned function owns a copy of the pairs and hands out a fresh copy on each call. The
// counter is only a borrowed pointer, so the int it points to must outlive every use of the
// function.
AcceptedLinks links_of(std::vector<AcceptedPair> pairs, int* reads = nullptr) {
  return [pairs, reads]() -> Result<std::vector<AcceptedPair>> {
    if (reads != nullptr) ++*reads;
    return pairs;
  };
}

// Both constants grant t8, but only kApplies grants t10, so list order decides a lookup of t8 and
// the granted tools decide a lookup of t10.
const AcceptedPair kReadOnly{"pair-a", "phone-a", "mac-1", {"t1", "t8"}, 4};
const AcceptedPair kApplies{"pair-b", "phone-b", "mac-1", {"t8", "t10", "t11"}, 7};

// Both overloads turn success into "ok", so one table column can hold either the refusal text or
// the good outcome.
std::string text(const Status& s) { return s.ok() ? "ok" : s.error(); }
std::string text(const Result<void, LinkCheckError>& s) { return s.ok() ? "ok" : s.error().message(); }

TEST(LinkChecks, AcceptedPairingIsTheFirstLinkThatGrantsTheTool) {
  int reads = 0;
  const AcceptedLinks links = links_of({kReadOnly, kApplies}, &reads);
  auto t10 = accepted_pairing_for_tool(links, "t10");
  ASSERT_TRUE(t10.ok()) << t10.error();
  EXPECT_EQ(*t10, (ApprovalBinding{"mac-1", "pair-b", 7}));
  auto t8 = accepted_pairing_for_tool(links, "t8");
  ASSERT_TRUE(t8.ok());
  // Both links grant t8. kReadOnly stands first in the list, so pair-a is the answer.
  EXPECT_EQ(t8->pairing_id, "pair-a");
  auto t9 = accepted_pairing_for_tool(links, "t9");
  ASSERT_FALSE(t9.ok());
  EXPECT_NE(t9.error().find("t9"), std::string::npos);
  EXPECT_NE(t9.error().find("Vorn Controls"), std::string::npos);
  EXPECT_EQ(reads, 3);  // read afresh on every call
}

TEST(LinkChecks, AuthorizingAndApprovingTables) {
  // The third entry repeats the id pair-b with another phone, runner and generation, so a pair id
  // alone does not settle which link is meant.
  const AcceptedLinks links = links_of({kReadOnly, kApplies, {"pair-b", "phone-x", "mac-9", {"t10"}, 9}});
  struct Case {
    std::string runner, pairing;
    uint64_t generation;
    std::string tool, expected;
  };
  // The t9 row agrees with kApplies on runner, pairing and generation, so the missing tool is the
  // one thing left to refuse.
  const std::vector<Case> authorizing = {
      {"mac-1", "pair-b", 7, "t10", "ok"},
      {"mac-1", "pair-b", 6, "t10",
       "The original runner, pairing or generation changed; review repository authority again"},
      {"mac-2", "pair-b", 7, "t10",
       "The original runner, pairing or generation changed; review repository authority again"},
      {"mac-1", "pair-b", 7, "t9", "the current signed Link does not grant t9"},
      {"mac-1", "pair-gone", 7, "t10", "The original authorizing device Link is no longer accepted"},
  };
  for (const Case& c : authorizing) {
    EXPECT_EQ(text(check_authorizing_link(links, c.runner, c.pairing, c.generation, c.tool)),
              c.expected)
        << c.pairing << " " << c.generation << " " << c.tool;
  }
  // The runner stays empty because this check takes a device instead. In the second row pair-b,
  // phone-b and generation 9 all occur in the list, but not in one entry, so the row is refused.
  const std::vector<Case> approving = {
      {"", "pair-b", 7, "t10", "ok"},
      {"", "pair-b", 9, "t10", "Approving device is no longer currently paired"},  // phone-b, gen 9
      {"", "pair-a", 4, "t10", "the current signed Link does not grant t10"},
      {"", "pair-c", 7, "t10", "Approving device is no longer currently paired"},
  };
  // Runs parallel to approving by index, so a row added there needs its device here.
  const std::vector<std::string> devices = {"phone-b", "phone-b", "phone-a", "phone-b"};
  for (size_t i = 0; i < approving.size(); ++i) {
    const Case& c = approving[i];
    EXPECT_EQ(text(check_approving_device(links, c.pairing, devices[i], c.generation, c.tool)),
              c.expected)
        << i;
  }
  // The second pair-b entry is a later generation of another phone: it approves for itself.
  EXPECT_EQ(text(check_approving_device(links, "pair-b", "phone-x", 9, "t10")), "ok");
}

TEST(LinkChecks, AnUnlinkedMacRefusesEveryTool) {
  // This source itself gives the error, and all three checks pass its text on instead of their
  // own.
  const AcceptedLinks none = unlinked_accepted_links();
  for (const char* tool : {"t8", "t9", "t10", "t11"}) {
    EXPECT_EQ(accepted_pairing_for_tool(none, tool).error(), "Link an iPhone or iPad first");
    EXPECT_EQ(text(check_authorizing_link(none, "mac-1", "pair-b", 7, tool)),
              "Link an iPhone or iPad first");
    EXPECT_EQ(text(check_approving_device(none, "pair-b", "phone-b", 7, tool)),
              "Link an iPhone or iPad first");
  }
}

}  // namespace
}  // namespace kibo::core
