/*
 * Repairs the process's standard descriptors and assembles the Context, putting the system clock,
 * HTTP sender, secret store, tool table and process runner behind its members.
 */
#include "runner/program_context.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/process.h"
#include "base/time.h"
#include "platform/environment.h"
#include "platform/http_client.h"
#include "platform/secret_store.h"
#include "platform/tool_paths.h"

namespace kibo::runner {

void prepare_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Going upward from 0 keeps the lower descriptors filled. Left closed, descriptor 1 or 2 could
    // be given to a file opened later, which would then receive the program's output.
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open() takes the lowest free descriptor, which is this one.
      int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened != fd && opened >= 0) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
}

platform::Context program_context() {
  platform::Context context;
  // Assigned first, because several members below are built from this lookup.
  context.environment = platform::process_variable;
  context.clock = std::make_shared<time::SystemClock>();
  context.http = std::make_shared<platform::CurlHttpSender>(context.environment);
  context.secret_store = platform::open_secret_store(context.environment);
  context.tools = platform::tool_paths_from(context.environment);
  context.processes =
      std::make_shared<process::SystemProcessRunner>(platform::process_environment_entries());
  context.google_oauth = platform::read_google_oauth_variables(context.environment);
  return context;
}

}  // namespace kibo::runner
