// The link QR tool's answers: the error content, the status sentence by accepted and just
// accepted links, the PNG line, the image item read back by zbarimg as this Mac's card.
#include "runner/link/link_qr.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "link/icloud_record_store.h"
#include "link/pairing_health.h"
#include "runner/link/qr.h"
#include "link_service_support.h"
#include "tests/support/processes.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;

const MacInfo kMac{"Studio", "Mac14,13", "0.4.1", "179"};
// The answers are compared with this text in full, so a change of the tool's wording has to be
// made here as well.
const std::string kScan = "On your iPhone or iPad, open Vorn, tap Add Mac, and scan this code.";

// Runs the tool against a temporary Mac. The tests either fake the link pass through access(), to
// choose the counts the tool sees, or use the standard one. Each test gets its own fixture and
// therefore its own folders and pass counter.
class LinkQrTool : public ::testing::Test {
 protected:
  LinkServiceContext service() {
    // Every call builds new store objects, but over the same test context and folders.
    return LinkServiceContext{ctx.context(), ctx.root() / "VornDevices", ctx.config_dir(),
                              std::make_shared<KeychainIdentityStore>(ctx.context()),
                              std::make_shared<link::KeychainKeyStore>(ctx.context()), drive_lane_not_connected()};
  }
  // A pass that acknowledged `just` links, and `accepted` accepted links.
  LinkPassAccess access(size_t just, size_t accepted) {
    // Starts from the standard access and replaces two functions, leaving its other parts as they
    // are. The pass captures this to count its runs, so the result must not outlive the fixture.
    LinkPassAccess a = standard_link_pass_access();
    a.link_service_pass = [this, just](const LinkServiceContext&) -> LinkPassOutcome {
      ++passes;
      link::InboundReport report;
      // The ids are fillers; the expected sentences depend only on how many entries there are.
      for (size_t i = 0; i < just; ++i) report.acknowledged_links.emplace_back(std::string(32, 'a'), 1);
      return std::optional<link::InboundReport>(report);
    };
    a.list_accepted_links = [accepted](const LinkServiceContext&) {
      return std::vector<std::string>(accepted, std::string(32, 'b'));
    };
    return a;
  }
  // The card this Mac published in the iCloud folder.
  std::string published_card() {
    // Reads the card from the store instead of from the answer, so the QR code is checked against
    // what was really published. Exactly one card is expected, even after several calls. The early
    // return keeps ids[0] from being read on an empty list.
    link::IcloudRecordStore store(ctx.root() / "VornDevices", ctx.context());
    auto ids = store.list(link::RecordKind::Devices);
    EXPECT_TRUE(ids.ok() && ids->ids.size() == 1u);
    if (!ids.ok() || ids->ids.empty()) return {};
    auto bytes = store.read(link::RecordKind::Devices, ids->ids[0]);
    return bytes.ok() && bytes->has_value() ? **bytes : std::string();
  }

  test::TestContext ctx{"kibo-link-qr"};
  int passes = 0;
};

TEST_F(LinkQrTool, ErrorContentIsExact) {
  EXPECT_EQ(json::write(tool_error_content("boom")),
            R"({"content":[{"type":"text","text":"boom"}],"isError":true})");
  // No service context stands for a Mac without iCloud Drive. The tool must answer before doing
  // anything: no pass runs, and neither the devices folder nor the PNG appears.
  const json::Value none = link_qr(std::nullopt, kMac, access(0, 0));
  EXPECT_EQ(json::write(none),
            R"({"content":[{"type":"text","text":"iCloud Drive isn't ready for Vorn on this Mac. )"
            R"(Sign in to iCloud with the same Apple Account as your iPhone, turn on iCloud )"
            R"(Drive, open Vorn on the iPhone once, then try again."}],"isError":true})");
  EXPECT_EQ(passes, 0);
  EXPECT_FALSE(fs::exists(ctx.root() / "VornDevices"));
  EXPECT_FALSE(fs::exists(ctx.config_dir() / "link-qr.png"));
}

TEST_F(LinkQrTool, StatusByAcceptedLinks) {
  struct Row {
    size_t just, accepted;
    std::string status;
  };
  // The rows cover none, singular and plural. In the last one an accepted link exists as well, and
  // the news that it was just accepted wins over the count.
  const std::vector<Row> rows = {
      {0, 0, "This Mac isn't linked yet."},
      {0, 1, "This Mac already has 1 accepted device link; scanning does not erase existing links."},
      {0, 2, "This Mac already has 2 accepted device links; scanning does not erase existing links."},
      {1, 1,
       "Your device's link was just accepted. Its selected Vorn capabilities are available on "
       "this Mac."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    // All rows share one fixture, so from the second row on the tool runs over an existing card
    // and PNG.
    const json::Value answer = link_qr(service(), kMac, access(row.just, row.accepted));
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer.find("isError"), nullptr);
    const json::Array& content = answer.find("content")->as_array();
    ASSERT_EQ(content.size(), 2u);
    // The image first, keys in order.
    const json::Value& image = content[0];
    // Comparing the written JSON as a prefix also pins the key order, which a lookup by name would
    // not notice.
    EXPECT_EQ(json::write(image).rfind(R"({"type":"image","data":")", 0), 0u);
    EXPECT_EQ(image.find("mimeType")->as_string(), "image/png");
    auto png = base64::decode(image.find("data")->as_string());
    ASSERT_TRUE(png.ok());
    const fs::path file = ctx.config_dir() / "link-qr.png";
    std::ifstream in(file, std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The image in the answer and the saved file must be the same bytes, so either one can be
    // scanned.
    EXPECT_EQ(saved, std::string(png->begin(), png->end()));

    const std::string card = published_card();
    auto code = encode_qr(card);
    ASSERT_TRUE(code.ok());
    std::string blocks = render_qr_ansi(*code);
    // The tool's text carries the block glyphs without colour sequences, so they are removed from
    // the terminal rendering to get the expected text. The search starts again after each erase,
    // because the erase shifts the positions behind it.
    for (const std::string seq : {"\x1b[30;107m", "\x1b[0m"}) {
      for (size_t at = blocks.find(seq); at != std::string::npos; at = blocks.find(seq)) blocks.erase(at, seq.size());
    }
    // Three lines come first: the instruction, the status and the PNG path. An empty line then
    // separates them from the code.
    const std::string want = kScan + "\n" + row.status + "\nThe same code is saved at " +
                             file.string() + ".\n\n" + blocks;
    EXPECT_EQ(json::write(content[1]),
              json::write(json::Value(json::Object{{"type", json::Value("text")}, {"text", json::Value(want)}})));
    EXPECT_EQ(content[1].find("text")->as_string().find('\x1b'), std::string::npos);
    // The last step closes the circle: zbarimg reads the saved PNG and must return the published
    // card byte for byte.
    EXPECT_EQ(test::read_qr_code(file), card);
  }
}

TEST_F(LinkQrTool, FailedPassOrFailedPngWriteChangesOnlyTheirParts) {
  LinkPassAccess failing = access(0, 0);
  // Only the pass fails here. The list of accepted links still answers with none, so the status
  // falls back to the sentence for an unlinked Mac.
  failing.link_service_pass = [](const LinkServiceContext&) -> LinkPassOutcome {
    return err(std::string("link store lock: denied"));
  };
  // A folder where the PNG goes: the write fails, the answer has no PNG line.
  fs::create_directories(ctx.config_dir() / "link-qr.png" / "inside");
  const json::Value answer = link_qr(service(), kMac, failing);
  EXPECT_EQ(answer.find("isError"), nullptr);
  const std::string text = answer.find("content")->as_array()[1].find("text")->as_string();
  // The empty line directly after the status shows that the PNG line was dropped whole. The
  // missing isError above shows that neither failure spoils the answer.
  EXPECT_EQ(text.rfind(kScan + "\nThis Mac isn't linked yet.\n\n", 0), 0u) << text;
  EXPECT_EQ(text.find("saved at"), std::string::npos);
}

TEST_F(LinkQrTool, UnpublishableCardIsAnError) {
  // The devices folder cannot be made: a file is in its way.
  fs::create_directories(ctx.root());
  std::ofstream(ctx.root() / "VornDevices") << "x";
  const json::Value answer = link_qr(service(), kMac, access(0, 0));
  ASSERT_NE(answer.find("isError"), nullptr);
  const std::string text = answer.find("content")->as_array()[0].find("text")->as_string();
  // Only the start is compared, because the rest is the reason given by the failed publish.
  EXPECT_EQ(text.rfind("This Mac's link card couldn't be published: ", 0), 0u) << text;
  // Without a published card no code may be left on disk for someone to scan.
  EXPECT_FALSE(fs::exists(ctx.config_dir() / "link-qr.png"));
}

// With the link service's own pass: a phone's Link waiting in the store is accepted by the
// tool's pass, and the next call counts it.
TEST_F(LinkQrTool, APhoneLinkWaitingIsAcceptedByTheToolsPass) {
  // One context serves all three calls, so they share the identity and key stores.
  const LinkServiceContext c = service();
  // This call has to come first: it leaves the Mac's identity in the store, and the phone's Link
  // below needs that identity's device id and public key to seal its root.
  const json::Value first = link_qr(c, kMac, standard_link_pass_access());
  ASSERT_EQ(first.find("isError"), nullptr) << json::write(first);
  auto mac = load_existing_identity(*c.identities);
  ASSERT_TRUE(mac.ok() && mac->has_value());
  const testing::SimulatedPhone phone = testing::make_phone(1);
  link::IcloudRecordStore store(c.devices_dir, ctx.context());
  // The phone's card goes in before its Link, so both are waiting when the next call runs its
  // pass.
  testing::put_record(store, link::RecordKind::Devices, phone.device_id, phone.card_json);
  const testing::SimulatedLink l = testing::make_sealed_link(
      phone, (*mac)->device_id(), (*mac)->kem_pub, 1, std::string(64, '1'),
      link::testing::text_list({"t8", "mission_run"}));
  testing::put_record(store, link::RecordKind::Links, l.pair_id, l.json);

  // Cuts out the second line of the text item, between the first and second newline, which is
  // where the status stands after the instruction.
  const auto status_of = [](const json::Value& answer) {
    const std::string text = answer.find("content")->as_array()[1].find("text")->as_string();
    const size_t start = text.find('\n') + 1;
    return text.substr(start, text.find('\n', start) - start);
  };
  EXPECT_EQ(status_of(link_qr(c, kMac, standard_link_pass_access())),
            "Your device's link was just accepted. Its selected Vorn capabilities are available on "
            "this Mac.");
  // The Link is still in the store but was acknowledged by the previous call, so it is no longer
  // news and the status counts it among the existing links.
  EXPECT_EQ(status_of(link_qr(c, kMac, standard_link_pass_access())),
            "This Mac already has 1 accepted device link; scanning does not erase existing links.");
}

}  // namespace
}  // namespace kibo::runner
