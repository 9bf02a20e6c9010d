// Device-owner authentication through PAM: the current user's password, asked through the
// window's prompt, checked by the "vorn-controls" service (authentication and account) off the
// main thread. There is no way around it: no setting, variable or build skips the check.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "controls/core/platform_services.h"

namespace kibo::controls {

inline constexpr std::string_view kPamService = "vorn-controls";

class PamAuthenticator final : public OwnerAuthenticator {
 public:
  explicit PamAuthenticator(std::shared_ptr<PasswordPrompt> prompt);

  // Runs the check on a thread of its own; `done` is called there.
  void authenticate(const std::string& reason, std::function<void(ControlsStatus)> done) override;

  // The check on the calling thread, which blocks until PAM and the prompt have answered:
  // "Mac owner authentication is unavailable." without a user or a PAM service, "Owner
  // authentication was cancelled." when the prompt was cancelled, else PAM's own text.
  ControlsStatus authenticate_now(const std::string& reason);

 private:
  std::shared_ptr<PasswordPrompt> prompt_;
};

}  // namespace kibo::controls
