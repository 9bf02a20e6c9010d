// Where the tests find the source tree and the programs of this build. Every test program
// includes this header through its compile options; the values come from one generated source
// file, so the tests' own objects do not change with the folder the build runs in and a
// compiler cache serves them to every clone.
#pragma once

namespace kibo::test {

// The path recorded under `name` by the build (see tests/support/CMakeLists.txt); an unknown
// name is a broken test build and ends the program.
const char* build_path(const char* name);

}  // namespace kibo::test

#define KIBO_SOURCE_DIR (::kibo::test::build_path("source_dir"))
#define KIBO_BINARY_DIR (::kibo::test::build_path("binary_dir"))
#define KIBO_PEERS_DIR (::kibo::test::build_path("peers_dir"))
#define KIBO_RUNNER_GOLDEN_DIR (::kibo::test::build_path("runner_golden_dir"))
#define KIBO_OWNER_PEERS_DIR (::kibo::test::build_path("owner_peers_dir"))
#define KIBO_MCP_BINARY (::kibo::test::build_path("kibo-mcp"))
#define KIBO_RENAME_PAUSE_PRELOAD (::kibo::test::build_path("rename_pause_preload"))
#define KIBO_DURABLE_MISSION_CHILD (::kibo::test::build_path("runner_durable_mission_child"))
#define KIBO_LINKED_MCP_SERVER (::kibo::test::build_path("linked_mcp_server"))
#define KIBO_PAIRED_MCP_SERVER (::kibo::test::build_path("paired_mcp_server"))
#define KIBO_PAIRED_WATCH (::kibo::test::build_path("paired_watch"))
#define KIBO_OWNER_IPC_HOST (::kibo::test::build_path("owner_ipc_host"))
#define KIBO_OWNER_TEST_CLIENT (::kibo::test::build_path("owner_test_client"))
#define KIBO_SECRET_STORE_READER (::kibo::test::build_path("platform_secret_store_reader"))
#define KIBO_PAM_DRIVER (::kibo::test::build_path("controls_pam_driver"))
#define KIBO_CONTROLS_DRIVER (::kibo::test::build_path("controls_driver"))
#define KIBO_CONTROLS_DRIVER_PROGRAM (::kibo::test::build_path("controls_driver"))
