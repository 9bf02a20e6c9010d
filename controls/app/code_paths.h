// Vorn Controls runs only code installed with it and with Qt. Installed, it is set-group-ID to a
// group of its own that the runner takes as its identity: the loader starts it in secure mode,
// the group stays only where its owner-socket credentials need it, and it starts from an
// allow-list of environment variables, so that no library judging "secure" later at run time
// (Mesa, the EGL and Vulkan loaders, glibc's gconv) is pointed elsewhere. Qt's switches that
// would add a plugin, import, style or debugger are dropped in every run, and the plugin and
// import paths are the installed Qt's own.
#pragma once

#include <string>
#include <vector>

class QQmlEngine;

namespace kibo::controls {

// First in main, before anything else runs: keeps the set-group-ID group for credentials only,
// replaces the environment by its allow-list when the program holds such a group, turns the
// compiled-QML disk cache off (a per-user folder any program of the user may write), keeps only
// the program's own switches and its link argument in argv (argc shrinks) and fixes the plugin
// paths. False when the group could not be set aside (the program must not go on then).
bool confine_start(int& argc, char** argv);

// The names of the environment's variables, sorted: what the debug line at start shows.
std::vector<std::string> environment_names();

// The engine's import paths: the installed Qt's QML folder and Qt's own resources; native
// import plugins only beside their qmldir.
void confine_engine(QQmlEngine& engine);

}  // namespace kibo::controls
