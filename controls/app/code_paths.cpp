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
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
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

// Qt adds the program's own folder to its library paths while the application object is
// built, after any list set before, and loads the platform and its theme from them before the
// object exists to be told otherwise. It drops from that list, though, a folder that was in
// its paths before the object existed and is missing from the list set then: named once through
// QT_PLUGIN_PATH (read at that moment only), the program's folder is such a folder.
void keep_own_folder_out_of_library_paths() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::filesystem::path folder =
      ec ? std::filesystem::path() : std::filesystem::weakly_canonical(self.parent_path(), ec);
  if (!folder.empty()) ::setenv("QT_PLUGIN_PATH", folder.c_str(), 1);
  confine_library_paths();
  ::unsetenv("QT_PLUGIN_PATH");
}

}  // namespace

bool confine_start() {
  const bool set_group_id = ::getegid() != ::getgid();
  if (!platform::keep_program_group_for_credentials()) return false;
  if (set_group_id) keep_allowed_environment();
  ::setenv("QML_DISABLE_DISK_CACHE", "1", 1);
  keep_own_folder_out_of_library_paths();
  return true;
}

void confine_library_paths() {
  QCoreApplication::setLibraryPaths({QLibraryInfo::path(QLibraryInfo::PluginsPath)});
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
