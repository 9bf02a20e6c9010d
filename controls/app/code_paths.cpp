#include "controls/app/code_paths.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QQmlEngine>
#include <QStringList>
#include <cstdlib>
#include <cstring>
#include <string>

#include "owner_ipc/owner_ipc.h"

namespace kibo::controls {

void confine_code_paths(int& argc, char** argv) {
  for (std::string_view name : owner_ipc::kCodePathVariables) ::unsetenv(std::string(name).c_str());
  ::setenv("QML_DISABLE_DISK_CACHE", "1", 1);
  // The switch only acts in a build with the debugger compiled in; dropped here all the same,
  // so that no build of the program opens a debugging port.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-qmljsdebugger", 14) == 0 ||
        std::strncmp(argv[i], "--qmljsdebugger", 15) == 0) {
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  // Not the program's own folder either, which Qt would add by default.
  QCoreApplication::setLibraryPaths({QLibraryInfo::path(QLibraryInfo::PluginsPath)});
}

void confine_engine(QQmlEngine& engine) {
  engine.setImportPathList({QLibraryInfo::path(QLibraryInfo::QmlImportsPath),
                            QStringLiteral("qrc:/qt-project.org/imports")});
  engine.setPluginPathList({QStringLiteral(".")});
}

}  // namespace kibo::controls
