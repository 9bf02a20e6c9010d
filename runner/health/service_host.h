// The four operations the install, start, stop and uninstall steps perform on the Mac, offered
// as one interface so that a procedure receives them as a unit (and tests hand in a double).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/context.h"
#include "runner/install/service.h"

namespace kibo::runner {

class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  // launchctl with exactly these arguments, output captured; "could not run launchctl: {}".
  virtual Result<LaunchctlOutcome> run_launchctl(const std::vector<std::string>& args) const = 0;
  // sudo on this command's terminal; whether it exited 0; "could not run sudo: {}".
  virtual Result<bool> run_with_sudo(const std::vector<std::string>& args) const = 0;
  // Whether the path's metadata can be read, following symbolic links.
  virtual bool path_exists(const std::filesystem::path& path) const = 0;
  // lsregister -u on the Vorn Controls app.
  virtual Status unregister_controls_app() const = 0;
};

// The system's: every call starts a fresh child process (from the tool table) or asks the file
// system; it holds nothing but the context.
class SystemServiceHost final : public ServiceHost {
 public:
  explicit SystemServiceHost(platform::Context context) : context_(std::move(context)) {}
  Result<LaunchctlOutcome> run_launchctl(const std::vector<std::string>& args) const override;
  Result<bool> run_with_sudo(const std::vector<std::string>& args) const override;
  bool path_exists(const std::filesystem::path& path) const override;
  Status unregister_controls_app() const override;

 private:
  platform::Context context_;
};

}  // namespace kibo::runner
