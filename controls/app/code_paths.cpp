#include "controls/app/code_paths.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QQmlEngine>
#include <QStringList>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "platform/peer_process.h"

extern char** environ;

namespace kibo::controls {
namespace {

// What Vorn Controls needs to show its window and find the runner: the display, the locale,
// the home and runtime folders, the user's names, the session bus (for the browser it opens),
// the owner socket's folder, and Qt's platform, renderer, scaling and logging choices.
constexpr std::array<std::string_view, 32> kAllowedVariables = {
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_SESSION_TYPE", "XDG_RUNTIME_DIR",
    "HOME", "USER", "LOGNAME", "LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_NUMERIC",
    "LC_TIME", "LC_COLLATE", "LC_MONETARY", "LC_MESSAGES", "LC_PAPER", "LC_NAME",
    "LC_ADDRESS", "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION", "TZ",
    "DBUS_SESSION_BUS_ADDRESS", "KIBO_MCP_CONFIG_DIR", "QT_QPA_PLATFORM", "QT_QUICK_BACKEND",
    "QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_LOGGING_RULES", "QT_FONT_DPI"};

// The values some of them may take: Qt's own platforms and renderer, never a plugin's name
// with options (the VNC platform would serve the window on the network).
bool value_allowed(std::string_view name, std::string_view value) {
  if (name == "QT_QPA_PLATFORM") {
    return value == "xcb" || value == "wayland" || value == "offscreen";
  }
  if (name == "QT_QUICK_BACKEND") return value == "software";
  return true;
}

// What the program sets itself once confined: the programs it starts (the browser) are found
// only in the system's folders, and Mesa keeps no compiled shaders in a folder of the user.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kFixedVariables = {{
    {"PATH", "/usr/local/bin:/usr/bin:/bin"},
    {"MESA_SHADER_CACHE_DISABLE", "true"},
}};

void keep_allowed_environment() {
  std::vector<std::pair<std::string, std::string>> kept;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, equals);
    const std::string_view value = text.substr(equals + 1);
    if (std::find(kAllowedVariables.begin(), kAllowedVariables.end(), name) ==
            kAllowedVariables.end() ||
        !value_allowed(name, value)) {
      continue;
    }
    kept.emplace_back(std::string(name), std::string(value));
  }
  ::clearenv();
  for (const auto& [name, value] : kept) ::setenv(name.c_str(), value.c_str(), 1);
  for (const auto& [name, value] : kFixedVariables) {
    ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
  }
}

// Qt's switches that take the next argument as their value (Qt also reads each with two
// dashes); the value goes with the switch.
constexpr std::array<std::string_view, 15> kQtSwitchesWithValue = {
    "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
    "qwindowicon", "qwindowtitle", "display", "geometry", "title", "icon", "name", "session",
    "style", "stylesheet"};

// The program's own switches (its command-line parser's); "runner" takes a value.
bool own_switch(std::string_view name) {
  return name == "runner" || name == "h" || name == "help" || name == "?" || name == "help-all";
}

void keep_own_arguments(int& argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument.empty() || argument.front() != '-') {
      argv[kept++] = argv[i];
      continue;
    }
    std::string_view name = argument.substr(argument.starts_with("--") ? 2 : 1);
    const size_t equals = name.find('=');
    const bool value_inline = equals != std::string_view::npos;
    name = name.substr(0, equals);
    const bool takes_value =
        name == "runner" ||
        std::find(kQtSwitchesWithValue.begin(), kQtSwitchesWithValue.end(), name) !=
            kQtSwitchesWithValue.end();
    if (own_switch(name)) {
      argv[kept++] = argv[i];
      if (takes_value && !value_inline && i + 1 < argc) argv[kept++] = argv[++i];
      continue;
    }
    // Anything else, Qt's switches included (-qmljsdebugger, -platformpluginpath, -plugin,
    // -style, -testability ...), is dropped before Qt sees it.
    if (takes_value && !value_inline && i + 1 < argc) ++i;
  }
  argc = kept;
  argv[argc] = nullptr;
}

}  // namespace

bool confine_start(int& argc, char** argv) {
  const bool set_group_id = ::getegid() != ::getgid();
  if (!platform::keep_program_group_for_credentials()) return false;
  if (set_group_id) keep_allowed_environment();
  ::setenv("QML_DISABLE_DISK_CACHE", "1", 1);
  keep_own_arguments(argc, argv);
  // Not the program's own folder either, which Qt would add by default.
  QCoreApplication::setLibraryPaths({QLibraryInfo::path(QLibraryInfo::PluginsPath)});
  return true;
}

std::vector<std::string> environment_names() {
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    names.emplace_back(text.substr(0, text.find('=')));
  }
  std::sort(names.begin(), names.end());
  return names;
}

void confine_engine(QQmlEngine& engine) {
  engine.setImportPathList({QLibraryInfo::path(QLibraryInfo::QmlImportsPath),
                            QStringLiteral("qrc:/qt-project.org/imports")});
  engine.setPluginPathList({QStringLiteral(".")});
}

}  // namespace kibo::controls
