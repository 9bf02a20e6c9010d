// The runner test request of a paired phone: its checks, the sandboxed run and the signed
// result.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/provider_capsules/pair_key_material.h"
#include "core/mission/mission.h"
#include "core/mission/mission_result.h"
#include "core/repo_tools/sandbox_test.h"
#include "platform/context.h"

namespace kibo::runner {

inline constexpr std::string_view kRepoTestRefused = "vorn-runner/repo-test-refused";
inline constexpr std::string_view kRepoTestEngine = "vorn-runner/repo-test";

// The runner test request of a signed mission (its sixteen checks, then the sandboxed run and
// the signed result). Never fails: every refusal is an envelope.
core::ResultEnvelope run_runner_test_request(
    const platform::Context& context, const core::MissionEnvelope& mission,
    const core::PairKeyMaterial& pair, const std::optional<std::filesystem::path>& lane_folder,
    const core::SandboxSetting& sandbox);

// The sandbox of this program's context.
core::SandboxSetting sandbox_setting(const platform::Context& context);

}  // namespace kibo::runner
