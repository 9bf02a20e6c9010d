/*
 * Carries out the service steps on the real system by forwarding to the install functions with the
 * held context, and checks paths with stat.
 */
#include "runner/health/service_host.h"

#include <sys/stat.h>

namespace kibo::runner {

Result<LaunchctlOutcome> SystemServiceHost::run_launchctl(
    const std::vector<std::string>& args) const {
  // The leading :: is needed: inside the class the plain name finds this member.
  return ::kibo::runner::run_launchctl(context_, args);
}

Result<bool> SystemServiceHost::run_with_sudo(const std::vector<std::string>& args) const {
  return ::kibo::runner::run_with_sudo(context_, args);
}

bool SystemServiceHost::path_exists(const std::filesystem::path& path) const {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Status SystemServiceHost::unregister_controls_app() const {
  return ::kibo::runner::unregister_controls_app(context_);
}

}  // namespace kibo::runner
