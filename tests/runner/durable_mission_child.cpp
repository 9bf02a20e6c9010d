// A second program for the durable-execution tests: runs one mission through
// execute_mission_durably in its own process, so a test can kill it with SIGKILL mid-run, start
// it again, or run it as another user. The signed run is a stand-in that saves one phase
// through the checkpoint and then either finishes or stops for good ("hang"), after writing
// the ready file (which holds the checkpoint's attempts when there is one).
//
//   durable_mission_child <config dir> <mission.json> finish|hang <ready file>
//                         <pair key hex> <owner device id>
//
// Prints "DELIVER <compact result>" or "FAILED <text>" on one line.
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "base/base64.h"
#include "base/json.h"
#include "core/engine/outcome_derivation.h"
#include "core/engine/research.h"
#include "core/mission/mission.h"
#include "runner/missions/mission_keys.h"
#include "runner/watch/durable_execution.h"
#include "runner/watch/mission_resume.h"

using namespace kibo;

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: durable_mission_child <config> <mission.json> finish|hang <ready> <key hex> <device>\n";
    return 2;
  }
  const std::filesystem::path config = argv[1];
  const std::string mode = argv[3];
  const std::filesystem::path ready = argv[4];
  std::stringstream text;
  text << std::ifstream(argv[2], std::ios::binary).rdbuf();
  auto mission = core::read_mission_envelope(text.str());
  if (!mission) {
    std::cerr << mission.error() << "\n";
    return 2;
  }
  auto key = hex::decode(argv[5]);
  if (!key) return 2;
  core::PairKeyMaterial pair;
  pair.pair_id = mission->target_pairing_id;
  pair.pair_key = base64::encode(std::span<const uint8_t>(*key));
  pair.owner_device_id = argv[6];
  pair.capabilities = {core::Capability::MissionRun};
  runner::DeviceLinkKeyStore store = runner::runner_key_store();
  store.pair_key_material =
      [&](std::string_view id) -> Result<core::PairKeyMaterial, core::PairKeyError> {
    if (pair.pair_id == id) return pair;
    return err(core::PairKeyError(core::PairKeyFailure::NotLinked,
                                  "pair '" + std::string(id) + "' is not linked to this Mac"));
  };

  platform::Context context;
  context.clock = std::make_shared<time::SystemClock>();
  context.environment = [](const char*) { return std::optional<std::string>(); };

  runner::SignedMissionRun run = [&](const core::MissionEnvelope& m, const core::PairKeyMaterial& p,
                                     const std::optional<std::filesystem::path>&,
                                     const runner::DeviceLinkKeyStore&, const std::filesystem::path&,
                                     runner::DurableRunContext* checkpoint, const std::atomic<bool>&)
      -> Result<core::ResultEnvelope, core::MissionAuthorizationError> {
    if (auto gate = runner::check_signed_mission_gate(p, m); !gate) return Err(gate.error());
    std::string attempts = "none";
    if (checkpoint != nullptr) {
      checkpoint->save_phase_checkpoint(core::new_phase_record(
          core::Primitive::PassThrough, core::Phase::Frame, "framed", std::nullopt, {}, {}));
      auto saved = runner::read_checkpoint(runner::mission_resume_dir(config),
                                           runner::mission_resume_marker_for(m), m.mission_id);
      if (saved && *saved) attempts = std::to_string((*saved)->attempts);
    }
    if (mode == "hang") {
      std::ofstream(ready) << attempts;
      for (;;) ::pause();
    }
    return core::build_result_envelope(*context.clock, m.mission_id, "stub",
                                       json::Value(json::Object{{"text", "done"}}), std::nullopt);
  };

  auto outcome = runner::run_addressed_mission(context, run, *mission, config / "watch", store, config);
  if (outcome.delivers()) {
    std::cout << "DELIVER " << core::result_envelope_compact(*outcome.result) << std::endl;
  } else {
    std::cout << "FAILED " << outcome.failure << std::endl;
  }
  return 0;
}
