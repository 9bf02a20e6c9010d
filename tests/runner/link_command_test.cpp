// The `link` and `unlink` commands: the terminal-size rule and the new-link rule as tables; the
// built kibo-mcp in a pseudo-terminal of a chosen size (its code read back by zbarimg, the PNG
// and `open` when the terminal is too small) with fake open, scutil and sysctl; the wait over
// a link pass handed in; unlink with and without a terminal, its Revoke checked by the phone
// simulator.
#include "runner/link/link_command.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "link/icloud_record_store.h"
#include "link/records.h"
#include "link_service_support.h"
#include "pty_session.h"
#include "tests/support/phone_support.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;
using testing::PtySession;

// Relative, so that each fixture can join it to its own home: LinkBinary to `dir`/home, LinkWait
// to the test context's home.
const std::string kContainer = "Library/Mobile Documents/iCloud~net~zentrak~vornp0/Documents";

// A file that is missing or cannot be opened reads as an empty string. open_log() relies on this:
// "" there means the fake `open` was not run.
std::string read_command_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces a script already at the path. The temporary stream is closed at the end of its
// statement, so the text is complete on disk before the file becomes executable.
void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

// The QR text of a screen: the module rows between the colour codes, read back into an image
// (6 pixels per module, a white border) that zbarimg decodes.
std::string decode_screen(const std::string& screen, const fs::path& dir) {
  // These two codes bracket every text row of the QR code and are the only way its rows are told
  // from the other text on the screen; a change of colours in the command must be made here too.
  const std::string on = "\x1b[30;107m", off = "\x1b[0m";
  std::vector<std::vector<uint8_t>> rows;
  for (size_t at = screen.find(on); at != std::string::npos; at = screen.find(on, at)) {
    at += on.size();
    const size_t end = screen.find(off, at);
    // A row whose closing code has not arrived is dropped, together with the rest of the screen.
    if (end == std::string::npos) break;
    const std::string line = screen.substr(at, end - at);
    std::vector<uint8_t> top, bottom;
    // One character holds two modules, one above the other. A space is one byte and light in both;
    // the block glyphs are three bytes each in UTF-8, hence the step of 3. The full block U+2588
    // is dark in both, U+2580 in the upper half, U+2584 in the lower half.
    for (size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        top.push_back(0), bottom.push_back(0), ++i;
        continue;
      }
      const std::string glyph = line.substr(i, 3);
      i += 3;
      top.push_back(glyph == "\u2588" || glyph == "\u2580");
      bottom.push_back(glyph == "\u2588" || glyph == "\u2584");
    }
    // Upper half first: the order of the pushes is the order of the module rows in the image.
    rows.push_back(top);
    rows.push_back(bottom);
    at = end;
  }
  // Without a code on the screen the result is empty, and no image is written for zbarimg.
  if (rows.empty()) return {};
  // Both in terms of modules: the border is 4 modules wide, each module 6 pixels. Rows of 37
  // modules give a width of (37 + 8) * 6 = 270 pixels.
  const int border = 4, scale = 6;
  const int w = (static_cast<int>(rows[0].size()) + 2 * border) * scale;
  const int h = (static_cast<int>(rows.size()) + 2 * border) * scale;
  // The binary grey format: a text header, then exactly w * h bytes, row by row, 0 for black and
  // 255 for white.
  std::string pgm = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (int py = 0; py < h; ++py) {
    for (int px = 0; px < w; ++px) {
      // Pixel to module. Pixels 0 to 23 give -4 to -1, the border; pixel 24 gives module 0. Past
      // the last module the index runs beyond the rows, so both ends are checked before the
      // lookup, and the width is checked against the row itself in case rows differ in length.
      const int r = py / scale - border, c = px / scale - border;
      const bool dark = r >= 0 && c >= 0 && r < static_cast<int>(rows.size()) &&
                        c < static_cast<int>(rows[static_cast<size_t>(r)].size()) &&
                        rows[static_cast<size_t>(r)][static_cast<size_t>(c)] != 0;
      pgm.push_back(dark ? '\0' : static_cast<char>(0xFF));
    }
  }
  // The stream is a temporary, so the image is flushed and closed before read_qr_code opens it on
  // the next line.
  std::ofstream(dir / "screen.pgm", std::ios::binary) << pgm;
  return test::read_qr_code(dir / "screen.pgm");
}

// Checks the rule on both sides of its limit: 33 modules fit 23 rows by 37 columns exactly, and
// one row or one column less is refused. A terminal that reports zero for either side, or no size
// at all, counts as too small even for 21 modules.
TEST(LinkSizeRule, Table) {
  struct Row {
    std::optional<TerminalSize> size;
    int modules;
    bool fits;
  };
  const std::vector<Row> rows = {
      {TerminalSize{24, 80}, 33, true},   // 37 columns and 23 rows needed
      {TerminalSize{24, 80}, 41, false},  // 27 rows needed
      {TerminalSize{23, 37}, 33, true},
      {TerminalSize{22, 37}, 33, false},
      {TerminalSize{23, 36}, 33, false},
      {TerminalSize{60, 120}, 89, true},
      {TerminalSize{0, 200}, 21, false},
      {TerminalSize{200, 0}, 21, false},
      {std::nullopt, 21, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(terminal_fits_code(row.size, row.modules), row.fits)
        << (row.size ? std::to_string(row.size->rows) + "x" + std::to_string(row.size->columns) : "none")
        << " n=" << row.modules;
  }
}

// The number beside a pair id is the value it had when the wait began. A pair is new when the
// baseline lacks it, even at 0, or when its value is now greater: "a" at 2 against 1 is new, while
// "a" at 1 or 0 is not.
TEST(LinkNewRule, Table) {
  const AcceptedPairIds baseline = {{"a", 1}, {"b", 0}};
  EXPECT_TRUE(is_new_link(baseline, "c", 0));
  EXPECT_FALSE(is_new_link(baseline, "a", 1));
  EXPECT_FALSE(is_new_link(baseline, "a", 0));
  EXPECT_TRUE(is_new_link(baseline, "a", 2));
  EXPECT_TRUE(is_new_link(baseline, "b", 1));
  EXPECT_TRUE(is_new_link({}, "a", 0));
}

// A home with an iCloud container, the private folders and a folder of fake tools.
class LinkBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home() / kContainer);
    fs::create_directories(tools());
    // Logs its arguments, one line for each run, so a test can tell how often and with what it was
    // called. OPEN_STATUS lets a test make it fail; without it the script succeeds. The log path
    // is in single quotes to keep the shell from splitting it.
    write_script(tools() / "open", "echo \"$@\" >> '" + (dir.path() / "open.log").string() +
                                       "'\nexit \"${OPEN_STATUS:-0}\"\n");
    // Fixed answers whatever the arguments are. They come back as the name and the model of the
    // published card, which makes the card independent of the machine that runs the test.
    write_script(tools() / "scutil", "echo Studio\n");
    write_script(tools() / "sysctl", "echo Mac14,13\n");
  }
  fs::path home() const { return dir.path() / "home"; }
  fs::path tools() const { return dir.path() / "tools"; }
  fs::path png() const { return home() / "config" / "link-qr.png"; }
  fs::path devices() const { return home() / kContainer / "VornDevices"; }
  std::string open_log() const { return read_command_file(dir.path() / "open.log"); }

  // kibo-mcp in a terminal of rows × columns.
  struct Ran {
    int status;
    std::string screen;
  };
  // Runs the command to its end, so it suits commands that finish without input or outside help.
  // Tests that must act while the command waits build a PtySession themselves.
  Ran in_terminal(std::vector<std::string> args, unsigned short rows, unsigned short columns,
                  std::vector<std::pair<std::string, std::string>> env = {}) {
    // Added on every run, so that the fake open, scutil and sysctl are found in place of the
    // system's.
    env.emplace_back("KIBO_MCP_TOOL_DIR", tools().string());
    auto program = PtySession::program(std::move(args), home(), env);
    // The size is set from inside the session, before program() starts kibo-mcp, so the command
    // finds the chosen size when it first asks for it.
    PtySession session([program, rows, columns] {
      winsize ws{};
      ws.ws_row = rows;
      ws.ws_col = columns;
      ::ioctl(STDOUT_FILENO, TIOCSWINSZ, &ws);
      return program();
    });
    // The status comes first: finish() waits for the command to end, and after that screen() holds
    // its whole output.
    const int status = session.finish();
    return {status, session.screen()};
  }

  // This Mac's card as the binary published it.
  std::string published_card() {
    // Call this before a phone's card is written: that card goes into the same folder, and the
    // count of one would fail. EXPECT is used because ASSERT cannot stand in a function that
    // returns a value; with no card the result is empty.
    std::vector<fs::path> cards;
    for (const auto& e : fs::directory_iterator(devices() / "devices")) cards.push_back(e.path());
    EXPECT_EQ(cards.size(), 1u);
    return cards.empty() ? std::string() : read_command_file(cards[0]);
  }

  test::TempDir dir{"kibo-link-cmd"};
};

TEST_F(LinkBinary, LargeTerminalShowsTheCodeOnly) {
  const Ran r = in_terminal({"link", "--no-wait"}, 60, 120);
  EXPECT_EQ(r.status, 0) << r.screen;
  const std::string card = published_card();
  // Guards the comparison below: an empty card would equal the empty result that decode_screen
  // gives when it finds no code.
  ASSERT_GT(card.size(), 400u);
  EXPECT_EQ(decode_screen(r.screen, dir.path()), card);
  // The terminal turns each newline into "\r\n", so text read from the screen is matched with both
  // characters.
  EXPECT_NE(r.screen.find("On your iPhone or iPad, open Vorn, tap Add Mac, and scan this code.\r\n"),
            std::string::npos);
  EXPECT_EQ(r.screen.find("Waiting"), std::string::npos);
  EXPECT_FALSE(fs::exists(png()));
  EXPECT_EQ(open_log(), "");
  auto parsed = link::read_device_card(card);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->name, "Studio");
  EXPECT_EQ(parsed->model, "Mac14,13");
}

// By the table of the size rule, 24 rows are too few even for 41 modules, so this terminal takes
// the path with the PNG. The code is still printed as text, and both must decode to the same card.
TEST_F(LinkBinary, SmallTerminalAlsoWritesAndOpensThePng) {
  const Ran r = in_terminal({"link", "--no-wait"}, 24, 80);
  EXPECT_EQ(r.status, 0) << r.screen;
  EXPECT_NE(r.screen.find("The code is also open in Preview.\r\n"), std::string::npos) << r.screen;
  // Equality, not a search: `open` ran once, with the path as its sole argument.
  EXPECT_EQ(open_log(), png().string() + "\n");
  const std::string card = published_card();
  EXPECT_EQ(test::read_qr_code(png()), card);
  EXPECT_EQ(decode_screen(r.screen, dir.path()), card) << "the text is printed as well";

  // The PNG is replaced by a new file (a reader holding the old one never sees it half
  // written), not rewritten in place.
  struct stat before {};
  // The inode number tells replacement from rewriting. The old file keeps its inode until the new
  // one takes its name, so a replaced PNG has another number, while one written in place would
  // keep the same.
  ASSERT_EQ(::stat(png().c_str(), &before), 0);
  // A failing `open` does not fail the command: the status stays 0 and the message gives the path
  // of the PNG instead of saying that Preview shows it.
  const Ran failing = in_terminal({"link", "--no-wait"}, 24, 80, {{"OPEN_STATUS", "1"}});
  struct stat after {};
  ASSERT_EQ(::stat(png().c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(failing.status, 0);
  EXPECT_NE(failing.screen.find("Open " + png().string() + " to see the code.\r\n"), std::string::npos)
      << failing.screen;
  // A leftover temporary file would show beside the PNG.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(png().parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.find("link-qr") != std::string::npos; }),
            1);
}

// Output that is not a terminal has no size, the std::nullopt case of the size rule, so the PNG is
// written and opened. The code, with its colour codes, still goes to the output, which is what
// lets decode_screen read it here.
TEST_F(LinkBinary, OutputToAFileWritesThePng) {
  process::Command c;
  c.program = KIBO_MCP_BINARY;
  c.args = {"link", "--no-wait"};
  // Taken out so that log settings in the environment of the test run do not reach the command.
  c.env_remove = {"KIBO_MCP_LOG", "KIBO_MCP_LOG_JSON"};
  // Config, logs and secrets all lie under the test's own home, so the run neither reads nor
  // changes those of the user.
  c.env_set = {{"HOME", home().string()},
               {"KIBO_MCP_CONFIG_DIR", (home() / "config").string()},
               {"KIBO_MCP_LOG_DIR", (home() / "logs").string()},
               {"KIBO_MCP_SECRET_STORE_DIR", (home() / "secrets").string()},
               {"KIBO_MCP_TOOL_DIR", tools().string()}};
  c.timeout = std::chrono::seconds(60);
  auto ran = test::process_runner().run(c);
  ASSERT_TRUE(ran.ok());
  EXPECT_TRUE(ran->status.success()) << ran->err.bytes;
  EXPECT_EQ(open_log(), png().string() + "\n");
  const std::string card = published_card();
  EXPECT_EQ(decode_screen(ran->out.bytes, dir.path()), card);
  // 34 is the length of the sentence with its newline: it must be the last thing printed. There is
  // no "\r" because no terminal translates the output.
  EXPECT_EQ(ran->out.bytes.substr(ran->out.bytes.size() - 34), "The code is also open in Preview.\n");
}

// iCloud Drive is a plain folder here: without it both commands name it and how to make it.
TEST_F(LinkBinary, NoContainerIsAnError) {
  // Undoes the container that SetUp made.
  fs::remove_all(home() / "Library");
  const std::string container = (home() / kContainer).string();
  for (const char* command : {"link", "unlink"}) {
    std::vector<std::string> args = {command};
    // An id of full length and --confirm take the other reasons to stop out of the way, so the
    // error seen is the one about the folder.
    if (std::string(command) == "unlink") args = {"unlink", std::string(32, 'a'), "--confirm"};
    const Ran r = in_terminal(args, 60, 120);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.screen.find("error: The link needs the folder that stands in for iCloud Drive on "
                            "this system, " + container + ", which does not exist: make it with "
                            "`mkdir -p '" + container + "'` and try again.\r\n"),
              std::string::npos)
        << r.screen;
  }
}

// A wait shorter than a minute is named in seconds when it ends.
TEST_F(LinkBinary, AShortWaitEndsNamingItsSeconds) {
  // Three seconds of real time, as the built program runs on the real clock. Longer waits and the
  // exact wording are covered by LinkWait, which uses a manual clock.
  const Ran r = in_terminal({"link", "--timeout", "3"}, 60, 120);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.screen.find("error: No link arrived in 3 seconds. Check that your iPhone"),
            std::string::npos)
      << r.screen;
}

// Unlink of a pending link: refused without a terminal, "Not unlinked." at a no, revoked with
// --confirm (the Revoke checked by the simulator against the card the binary published).
TEST_F(LinkBinary, UnlinkAsksAndRevokes) {
  // Run for its effect: it publishes this Mac's card, which the phone simulator needs for the
  // Mac's device id and the last check needs for its signing key.
  ASSERT_EQ(in_terminal({"link", "--no-wait"}, 60, 120).status, 0);
  auto mac = link::read_device_card(published_card());
  ASSERT_TRUE(mac.ok());
  const std::string seed = link::testing::seed_hex(1);
  const auto phone = link::testing::run_phone({json::Value(link::testing::phone_card_op(seed, link::testing::seed_hex(2)))});
  ASSERT_EQ(phone.size(), 1u);
  const std::string phone_id = link::testing::text_of(phone[0], "device_id");
  // The last argument, 2, is the generation of the Link. It is written to the store under the same
  // number, and the Revoke further down must report "revocation generation 2".
  const auto linked =
      link::testing::run_phone({json::Value(link::testing::link_op(seed, phone_id, mac->device_id, 2))});
  const std::string pair = link::testing::text_of(linked[0], "pair_id");
  test::TestContext ctx("kibo-link-cmd-store");
  // The records go straight into the shared folder, as a phone's would arrive. No link pass runs
  // in this test, so the Link is still pending when unlink meets it.
  link::IcloudRecordStore store(devices(), ctx.context());
  ASSERT_TRUE(store.write(link::RecordKind::Devices, phone_id, 0, link::testing::text_of(phone[0], "json")).ok());
  ASSERT_TRUE(store.write(link::RecordKind::Links, pair, 2, link::testing::text_of(linked[0], "json")).ok());

  // Without --confirm the command has to ask, and without a terminal it cannot, so it stops with
  // an error rather than taking silence for a yes.
  const auto detached = testing::run_without_terminal({"unlink", pair}, home());
  EXPECT_EQ(detached.status, 1);
  EXPECT_EQ(detached.err, "error: This needs your confirmation: run it yourself in a Terminal window.\n");

  {
    auto program = PtySession::program({"unlink", pair}, home(), {{"KIBO_MCP_TOOL_DIR", tools().string()}});
    PtySession session(program);
    ASSERT_TRUE(session.wait_for("Unlink pair " + pair +
                                 " from this Mac? This revokes the link and deletes this Mac's pairing keys."));
    session.type("no\n");
    // Declining is a normal end, status 0, unlike the refusal above with status 1.
    EXPECT_EQ(session.finish(), 0);
    EXPECT_NE(session.screen().find("Not unlinked.\r\n"), std::string::npos) << session.screen();
  }
  // Neither the refusal nor the "no" may have left a Revoke behind.
  EXPECT_FALSE(store.read(link::RecordKind::Revocations, pair)->has_value());

  const Ran r = in_terminal({"unlink", pair, "--confirm"}, 24, 80);
  EXPECT_EQ(r.status, 0) << r.screen;
  EXPECT_NE(r.screen.find("Unlinked pair " + pair +
                          " (revocation generation 2). Scan Add Mac in Vorn on your phone to link again.\r\n"),
            std::string::npos)
      << r.screen;
  auto revoke = store.read(link::RecordKind::Revocations, pair);
  ASSERT_TRUE(revoke.ok() && revoke->has_value());
  // The public key is the one from the card read at the start, so the simulator accepts the Revoke
  // only if this Mac signed it with the matching private key.
  json::Object verify{{"op", json::Value("verify")}, {"record", json::Value("revoke")},
                      {"json", json::Value(**revoke)},
                      {"sign_pub", json::Value(link::b64url_encode(mac->sign_pub))}};
  const auto checked = link::testing::run_phone({json::Value(verify)});
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_TRUE(checked[0].find("ok")->as_bool()) << json::write(checked[0]);
}

// The whole road from the terminal: `link` shows a code that zbarimg reads back as this Mac's
// card and waits; the phone reads the card, seals its Link to it and writes it; the pass of
// the wait accepts it; `unlink` revokes it with a Revoke the phone checks against the card.
TEST_F(LinkBinary, TheWholeRoad) {
  auto program = PtySession::program({"link", "--timeout", "120"}, home(),
                                     {{"KIBO_MCP_TOOL_DIR", tools().string()}});
  // in_terminal would block until the command ended, but here the phone has to write its Link
  // while the command is still waiting.
  PtySession session([program] {
    winsize ws{};
    ws.ws_row = 60;
    ws.ws_col = 120;
    ::ioctl(STDOUT_FILENO, TIOCSWINSZ, &ws);
    return program();
  });
  // This line is printed after the card is published and the code shown, so both can be read once
  // it is on the screen.
  ASSERT_TRUE(session.wait_for("Waiting for your iPhone (Ctrl-C to stop)…\r\n")) << session.screen();
  const std::string card_json = published_card();
  EXPECT_EQ(decode_screen(session.screen(), dir.path()), card_json);

  // The phone: what it scanned gives this Mac's id and key-agreement key.
  auto card = link::read_device_card(decode_screen(session.screen(), dir.path()));
  ASSERT_TRUE(card.ok());
  const testing::SimulatedPhone phone = testing::make_phone(1);
  test::TestContext ctx("kibo-link-road");
  link::IcloudRecordStore store(devices(), ctx.context());
  testing::put_record(store, link::RecordKind::Devices, phone.device_id, phone.card_json);
  // Sealed to the key-agreement key from the scanned card, so this Mac can open it. The generation
  // 1 given here returns in the message of unlink below.
  const testing::SimulatedLink l = testing::make_sealed_link(
      phone, card->device_id, card->kem_pub, 1, std::string(64, '3'), link::testing::text_list({"t8"}));
  testing::put_record(store, link::RecordKind::Links, l.pair_id, l.json);

  EXPECT_EQ(session.finish(), 0) << session.screen();
  EXPECT_NE(session.screen().find(
                "Linked. Every Vorn tool is on for this Mac, and your iPhone can send it missions.\r\n"),
            std::string::npos)
      << session.screen();
  // The acknowledgement is what the pass leaves for the phone: success was not merely printed.
  EXPECT_TRUE(store.read(link::RecordKind::Acks, l.pair_id)->has_value());

  const Ran r = in_terminal({"unlink", l.pair_id, "--confirm"}, 24, 80);
  EXPECT_EQ(r.status, 0) << r.screen;
  EXPECT_NE(r.screen.find("Unlinked pair " + l.pair_id + " (revocation generation 1)."), std::string::npos)
      << r.screen;
  auto revoke = store.read(link::RecordKind::Revocations, l.pair_id);
  ASSERT_TRUE(revoke.ok() && revoke->has_value());
  json::Object verify{{"op", json::Value("verify")}, {"record", json::Value("revoke")},
                      {"json", json::Value(**revoke)},
                      {"sign_pub", json::Value(link::b64url_encode(card->sign_pub))}};
  const auto checked = link::testing::run_phone({json::Value(verify)});
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_TRUE(checked[0].find("ok")->as_bool()) << json::write(checked[0]);
}

// With a `watch --link` runner running the passes beside it, `link` still sees the new pair:
// its own pass may find the lock busy, the accepted list tells.
TEST_F(LinkBinary, AWatchRunnerHoldsThePasses) {
  fs::create_directories(dir.path() / "queue");
  process::Command watch;
  watch.program = KIBO_MCP_BINARY;
  watch.args = {"watch", "--link", "--dir", (dir.path() / "queue").string()};
  watch.env_remove = {"KIBO_MCP_LOG", "KIBO_MCP_LOG_JSON"};
  watch.env_set = {{"HOME", home().string()},
                   {"KIBO_MCP_CONFIG_DIR", (home() / "config").string()},
                   {"KIBO_MCP_LOG_DIR", (home() / "logs").string()},
                   {"KIBO_MCP_SECRET_STORE_DIR", (home() / "secrets").string()},
                   {"KIBO_MCP_TOOL_DIR", tools().string()}};
  // Nothing reads the runner's output; with a pipe it could fill up and block the runner.
  watch.stdout_mode = process::Output::Null;
  watch.stderr_mode = process::Output::Null;
  auto runner = test::process_runner().start(watch);
  ASSERT_TRUE(runner.ok());
  // Until the runner's link thread has published the card.
  for (int i = 0; i < 600 && !fs::exists(devices() / "devices"); ++i) ::usleep(50'000);
  // The loop above gives up after 600 steps of 50 ms, 30 seconds. The `link` command starts only
  // after this, so the card the runner made is already there.
  ASSERT_TRUE(fs::exists(devices() / "devices"));

  auto program = PtySession::program({"link", "--timeout", "120"}, home(),
                                     {{"KIBO_MCP_TOOL_DIR", tools().string()}});
  PtySession session([program] {
    winsize ws{};
    ws.ws_row = 60;
    ws.ws_col = 120;
    ::ioctl(STDOUT_FILENO, TIOCSWINSZ, &ws);
    return program();
  });
  ASSERT_TRUE(session.wait_for("Waiting for your iPhone")) << session.screen();
  // Still a single card although two processes have run: both use the same home and so publish the
  // same identity.
  auto card = link::read_device_card(published_card());
  ASSERT_TRUE(card.ok());
  const testing::SimulatedPhone phone = testing::make_phone(4);
  test::TestContext ctx("kibo-link-watch");
  link::IcloudRecordStore store(devices(), ctx.context());
  testing::put_record(store, link::RecordKind::Devices, phone.device_id, phone.card_json);
  const testing::SimulatedLink l = testing::make_sealed_link(
      phone, card->device_id, card->kem_pub, 1, std::string(64, '5'), link::testing::text_list({"t8"}));
  testing::put_record(store, link::RecordKind::Links, l.pair_id, l.json);
  // Either process may have accepted the Link. The command has to end with success in both cases,
  // so the test does not ask which one it was.
  EXPECT_EQ(session.finish(), 0) << session.screen();
  EXPECT_NE(session.screen().find("Linked. Every Vorn tool is on for this Mac"), std::string::npos)
      << session.screen();
  ::kill(runner->pid(), SIGTERM);
  (void)runner->reap();
}

// ---------------------------------------------------------------- the wait, in process

// Standard output redirected to a file while the command runs.
class StdoutCapture {
 public:
  StdoutCapture() {
    char name[] = "/tmp/kibo-stdout-XXXXXX";
    // mkstemp replaces the X's in `name` with a unique ending and opens the file, so the path can
    // be copied only after the call.
    fd_ = ::mkstemp(name);
    path_ = name;
    // Text already buffered belongs to the real output; without this flush it would land in the
    // file after the switch.
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fd_, STDOUT_FILENO);
  }
  ~StdoutCapture() {
    restore();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // Ends the capture before reading: restoring flushes what is still buffered into the file, and
  // later output goes to the real stdout again.
  std::string text() {
    restore();
    return read_command_file(path_);
  }

 private:
  void restore() {
    // Makes a second call harmless: text() has usually restored the output before the destructor
    // does.
    if (saved_ < 0) return;
    // Must come before the descriptor is switched back, or the command's last buffered text would
    // go to the real output and be missing from the file.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

// Runs link_main in the test's own process with the pass, the list of accepted pairs and the
// sleeper replaced through LinkPassAccess. The fakes count their calls and read the fixture's
// fields, so a test sets those fields first, calls run() and then checks the counts and the
// captured text.
class LinkWait : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(ctx.home() / kContainer);
    fs::create_directories(ctx.root() / "tools");
    write_script(ctx.root() / "tools" / "open", "exit 0\n");
    // Here scutil and sysctl fail, so these tests also show that the command works without a name
    // or model from them.
    write_script(ctx.root() / "tools" / "scutil", "exit 1\n");
    write_script(ctx.root() / "tools" / "sysctl", "exit 1\n");
    ctx.set_tool_dir(ctx.root() / "tools");
    // The sleeper moves this clock instead of sleeping, so a wait of ten minutes takes no real
    // time.
    time::ManualClock& clock = ctx.use_manual_clock(time::Timestamp::from_unix_seconds(1781000000));
    sleeper = std::make_unique<time::ManualSleeper>(clock);
    // A plain pointer: the fixture owns the sleeper and keeps it alive for the whole test.
    access.sleeper = sleeper.get();
    // Stands in for one pass over the records: the error if one is set, otherwise a report, which
    // names the pair "p-new" on the pass numbered acknowledge_on.
    access.link_service_pass = [this](const LinkServiceContext&) -> LinkPassOutcome {
      ++passes;
      if (pass_error) return err(*pass_error);
      link::InboundReport report;
      if (passes == acknowledge_on) report.acknowledged_links.emplace_back("p-new", 1);
      return std::optional<link::InboundReport>(report);
    };
    access.link_service_pass_reporting = [this](const LinkServiceContext&) -> LinkPassOutcome {
      ++reporting;
      return std::optional<link::InboundReport>();
    };
    // The first call gives the state before the wait, every later one the state after. A test can
    // change `later` while the command runs, since it is read anew on each call.
    access.accepted_pair_ids = [this](const LinkServiceContext&) {
      ++listings;
      return listings <= 1 ? baseline : later;
    };
  }

  // The options are the no-wait flag and the time-out in seconds. No test assertion belongs
  // between the capture and text(): its message would go to the file.
  std::pair<Result<void>, std::string> run(commands::Link options) {
    StdoutCapture out;
    auto result = link_main(ctx.context(), options, drive_lane_not_connected(), access);
    return {std::move(result), out.text()};
  }

  test::TestContext ctx{"kibo-link-wait"};
  std::unique_ptr<time::ManualSleeper> sleeper;
  LinkPassAccess access = standard_link_pass_access();
  int passes = 0, reporting = 0, listings = 0;
  // Passes count from 1, so -1 matches none and no link is acknowledged.
  int acknowledge_on = -1;
  std::optional<std::string> pass_error;
  AcceptedPairIds baseline, later;
};

TEST_F(LinkWait, NoWaitRunsNoPass) {
  auto [result, out] = run({true, 600});
  EXPECT_TRUE(result.ok());
  // With --no-wait even the baseline list is not taken.
  EXPECT_EQ(passes + reporting + listings, 0);
  EXPECT_EQ(out.find("Waiting"), std::string::npos);
}

// Whole minutes are named in minutes, all else in seconds: 60 gives "1 minute", but 119 stays "119
// seconds".
TEST_F(LinkWait, TimeOutNamesTheWaitAsGiven) {
  for (const auto& [seconds, minutes] : std::vector<std::pair<uint64_t, std::string>>{
           {1, "1 second"}, {3, "3 seconds"}, {40, "40 seconds"}, {60, "1 minute"},
           {600, "10 minutes"}, {119, "119 seconds"}}) {
    // The fixture lives through the whole loop, so the count has to start afresh for each row.
    passes = 0;
    auto [result, out] = run({false, seconds});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(),
              "No link arrived in " + minutes +
                  ". Check that your iPhone (iCloud Drive) or Android phone (Google Drive in "
                  "Vorn Controls) uses the same account as this Mac, then run `kibo-mcp link` again.");
    EXPECT_NE(out.find("Waiting for your iPhone (Ctrl-C to stop)\u2026\n"), std::string::npos);
    // One pass at the start, then one after each sleep, the last sleep included: 3 seconds give (3
    // + 1) / 2 + 1 = 3 passes, 600 give 301.
    EXPECT_EQ(passes, static_cast<int>((seconds + 1) / 2 + 1)) << "a pass every 2 s until the time is up";
  }
}

TEST_F(LinkWait, LinkAcknowledgedByAPassEndsTheWait) {
  acknowledge_on = 3;
  auto [result, out] = run({false, 600});
  EXPECT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(passes, 3);
  // The reporting pass is separate from the passes of the wait and runs exactly once when a link
  // is found.
  EXPECT_EQ(reporting, 1);
  EXPECT_NE(out.find("Linked. Every Vorn tool is on for this Mac, and your iPhone can send it missions.\n"),
            std::string::npos);
}

// Every pass reports "p-old" at 1, the value it has in the baseline, so the report alone must not
// end the wait. The fourth pass raises the listed value to 2, and the command ends in that same
// round.
TEST_F(LinkWait, AnEarlierPairCountsOnlyWhenItsValueGrew) {
  baseline = {{"p-old", 1}};
  later = {{"p-old", 1}};
  access.link_service_pass = [this](const LinkServiceContext&) -> LinkPassOutcome {
    ++passes;
    link::InboundReport report;
    report.acknowledged_links.emplace_back("p-old", 1);
    // Set inside the pass, so the list read after it already shows the new value.
    if (passes == 4) later = {{"p-old", 2}};
    return std::optional<link::InboundReport>(report);
  };
  auto [result, out] = run({false, 600});
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(passes, 4);
}

TEST_F(LinkWait, AndroidWordingWithTheDriveLaneConnected) {
  // This answer alone switches the texts from the iPhone to "your phone" and adds the Android path
  // to the instructions.
  access.drive_lane_connected = [](const LinkServiceContext&) { return true; };
  acknowledge_on = 1;
  auto [result, out] = run({false, 600});
  EXPECT_TRUE(result.ok());
  EXPECT_NE(out.find("On your iPhone or iPad (Settings \u2192 Quillmar Tallox for Mac \u2192 Add Mac) or "
                     "Android phone (Settings > Pairing & approvals > Add a Mac), open Vorn and scan "
                     "this code.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Waiting for your phone (Ctrl-C to stop)\u2026\n"), std::string::npos);
  EXPECT_NE(out.find("Linked. Every selected Vorn tool is on for this Mac, and your phone can send it missions.\n"),
            std::string::npos);
}

// An error from a pass is not retried until the time is up: it ends the wait and reaches the
// caller word for word.
TEST_F(LinkWait, PassErrorEndsTheCommand) {
  pass_error = "link store lock: Permission denied";
  auto [result, out] = run({false, 600});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "link store lock: Permission denied");
}

}  // namespace
}  // namespace kibo::runner
