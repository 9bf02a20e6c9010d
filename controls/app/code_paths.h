// Vorn Controls loads code only from where it and Qt were installed: Qt's variables that add an
// import, plugin or style folder, a configuration file or a compiled-QML cache are cleared
// before Qt starts (children do not get them either), the QML debugger's switch is dropped, and
// the plugin and import paths are set to the installed Qt's own.
#pragma once

class QQmlEngine;

namespace kibo::controls {

// Before the application object exists: clears the variables, turns the compiled-QML disk
// cache off (a per-user folder that any program of the user may write), drops
// "-qmljsdebugger" arguments from argv (argc shrinks) and fixes the plugin paths.
void confine_code_paths(int& argc, char** argv);

// The engine's import paths: the installed Qt's QML folder and Qt's own resources; native
// import plugins only beside their qmldir.
void confine_engine(QQmlEngine& engine);

}  // namespace kibo::controls
