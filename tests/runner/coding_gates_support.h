// Shared by the coding-gate and coding-loop tests: the variables real build tools need when the
// runner's environment is a test's (the test program's own PATH and tool homes), stand-in
// programs, and missions signed by b3sum.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "base/base64.h"
#include "core/mission/mission.h"
#include "tests/support/b3sum.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace kibo::runner::testing {

// PATH, CARGO_HOME and RUSTUP_HOME as this test program sees them, so that cargo (a rustup
// proxy), npm and python3 start under a temporary HOME.
inline std::map<std::string, std::string> tool_variables() {
  std::map<std::string, std::string> vars;
  const char* path = std::getenv("PATH");
  vars["PATH"] = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  const char* home = std::getenv("HOME");
  auto pick = [&](const char* name, const char* below_home) {
    if (const char* v = std::getenv(name)) {
      vars[name] = v;
    } else if (home != nullptr) {
      vars[name] = std::string(home) + "/" + below_home;
    }
  };
  pick("CARGO_HOME", ".cargo");
  pick("RUSTUP_HOME", ".rustup");
  return vars;
}

// Writes an executable stand-in program (a shell script) named `name` into `dir`.
inline void write_program(const std::filesystem::path& dir, const std::string& name,
                          const std::string& script) {
  test::write_file(dir / name, "#!/bin/sh\n" + script);
  ::chmod((dir / name).c_str(), 0755);
}

// The mission signed under the pair key (hex) by b3sum's keyed mode over its signing text.
inline core::MissionEnvelope signed_mission(core::MissionEnvelope m, const std::string& key_hex) {
  m.signature.reset();
  test::TempDir dir("kibo-mission-text");
  test::write_file(dir.path() / "text", core::mission_signing_text(m));
  auto key = hex::decode(key_hex);
  const std::string mac = test::b3sum({"--keyed", "--no-names", (dir.path() / "text").string()},
                                      std::string(key->begin(), key->end()));
  m.signature = base64::encode(*hex::decode(mac));
  return m;
}

}  // namespace kibo::runner::testing
