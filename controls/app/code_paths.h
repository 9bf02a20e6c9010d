// Vorn Controls runs only code installed with it and with Qt. Installed, it is set-group-ID to a
// group of its own that the runner takes as its identity: the loader starts it in secure mode,
// the group stays only where its owner-socket credentials need it, and it starts from an
// allow-list of environment variables, so that no library judging "secure" later at run time
// (Mesa, the EGL and Vulkan loaders, glibc's gconv) is pointed elsewhere. Qt gets no argument of
// the caller (see command_line.h); its plugin and import paths are the installed Qt's own, never
// the program's folder, and its qt.conf is the one built into the program.
#pragma once

#include <string>
#include <vector>

class QQmlEngine;

namespace kibo::controls {

// First in main, before anything else runs: keeps the set-group-ID group for credentials only,
// replaces the environment by its allow-list when the program holds such a group, turns the
// compiled-QML disk cache off (a per-user folder any program of the user may write) and keeps
// the program's folder out of the plugin paths Qt searches while the application object is
// built. False when the group could not be set aside (the program must not go on then).
bool confine_start();

// Right after the application object exists: Qt's library paths become exactly the installed
// Qt's plugin folder.
void confine_library_paths();

// The names of the environment's variables, sorted: what the debug line at start shows.
std::vector<std::string> environment_names();

// The engine's import paths: the installed Qt's QML folder and Qt's own resources; native
// import plugins only beside their qmldir.
void confine_engine(QQmlEngine& engine);

}  // namespace kibo::controls
