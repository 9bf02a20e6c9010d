// `kibo-mcp watch` as it runs on a Mac linked to one phone: the program's start-up and watch
// handler, with one accepted pair fixed here (pair "pair-1", phone "phone-1", the key 00 01 .. 1f)
// since the program's device link reports no pairing yet. For the Google Drive lane, the Google
// endpoints are allowed on loopback http (the loopback Google fake) and the lane's refresh token
// is stored by this program from KIBO_TEST_DRIVE_REFRESH_TOKEN, since the stand-in Keychain
// trusts only the program that wrote an item.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/base64.h"
#include "runner/cli/command.h"
#include "runner/cli/command_tree.h"
#include "runner/cli/parser.h"
#include "runner/couriers/google_drive.h"
#include "runner/program_services.h"
#include "runner/log_setup.h"
#include "runner/program_context.h"
#include "runner/watch_handler.h"

int main(int argc, char** argv) {
  using namespace kibo;
  runner::prepare_standard_streams();
  const std::vector<std::string> args(argv, argv + argc);
  auto parsed = runner::parse_command_line(runner::build_command_tree(), args);
  const auto* matches = std::get_if<runner::Matches>(&parsed);
  if (matches == nullptr) return 2;
  auto command = runner::command_from_matches(*matches);
  if (!command || !std::holds_alternative<runner::commands::Watch>(*command)) return 2;

  platform::Context context = runner::program_context();
  context.google_oauth.allow_loopback_http = true;
  runner::set_up_logging(context, true);
  if (auto token = context.text_variable("KIBO_TEST_DRIVE_REFRESH_TOKEN")) {
    runner::KeychainDriveSecretStore secrets(context);
    if (auto stored = secrets.write_refresh_token(*token); !stored) {
      const std::string line = "error: " + stored.error() + "\n";
      (void)!::write(STDERR_FILENO, line.data(), line.size());
      return 1;
    }
  }

  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  core::PairKeyMaterial pair;
  pair.pair_id = "pair-1";
  pair.pair_key = base64::encode(std::span<const uint8_t>(key));
  pair.owner_device_id = "phone-1";
  pair.capabilities = {core::Capability::MissionRun};
  runner::DeviceLinkKeyStore store = runner::runner_key_store();
  store.pair_key_material =
      [pair](std::string_view id) -> Result<core::PairKeyMaterial, core::PairKeyError> {
    if (id == pair.pair_id) return pair;
    return err(core::PairKeyError(core::PairKeyFailure::NotLinked,
                                  "pair '" + std::string(id) + "' is not linked to this Mac"));
  };
  store.account_store_pairs = [pair] { return std::vector<core::PairKeyMaterial>{pair}; };
  store.accepted_pair_ids = [] { return std::vector<std::string>{"pair-1"}; };
  const runner::ProgramServices program = runner::program_services(context, {}, {});
  const auto& options = std::get<runner::commands::Watch>(*command);
  auto ran = runner::watch_main(context, options, [](const platform::Context&) {},
                                runner::program_watch_services(
                                    context, options, store, program.drive_lane, program.runner,
                                    std::make_shared<runner::LinkSightings>()));
  if (ran) return 0;
  const std::string line = "error: " + ran.error() + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  return 1;
}
