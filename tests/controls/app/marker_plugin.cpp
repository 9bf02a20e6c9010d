// Someone else's Qt plugin, for the tests of what Vorn Controls loads: on being loaded it writes
// a line beside its own file (its name and ".marker") with the loading process's id and its
// real, effective and saved groups, so that a test sees whether a process holding Controls'
// group loaded it. The same source is built as a platform, a platform theme and a generic
// plugin; Qt need not be able to use it, loading it is enough.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <QObject>
#include <cstdio>
#include <string>

namespace {

__attribute__((constructor)) void write_marker() {
  Dl_info self{};
  if (::dladdr(reinterpret_cast<void*>(&write_marker), &self) == 0 || self.dli_fname == nullptr) {
    return;
  }
  const std::string marker = std::string(self.dli_fname) + ".marker";
  gid_t real = 0, effective = 0, saved = 0;
  ::getresgid(&real, &effective, &saved);
  const int fd = ::open(marker.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  ::dprintf(fd, "pid %d groups %u %u %u\n", static_cast<int>(::getpid()), real, effective, saved);
  ::close(fd);
}

}  // namespace

class MarkerPlugin : public QObject {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID KIBO_MARKER_PLUGIN_IID FILE "marker_plugin.json")
};

#include "marker_plugin.moc"
