// The module graph is declared once: the project libraries a folder's code may use are the DEPS
// of its kibo_library(...) (or the target_link_libraries of the targets its CMakeLists.txt
// adds). These tests hold every quoted #include of the tree against that declaration, and the
// declaration itself: no cycle, no grant of a whole folder of modules, no grant left unused,
// and no second list of it in a README.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Folders that hold no library code of their own, relative to the root.
const std::set<std::string> kSkipped = {".git", ".ci", "tests", "bench", "scripts", "cmake",
                                        "node_modules"};

using kibo::test::read_file;

bool is_source(const fs::path& path) {
  const std::string ext = path.extension().string();
  return ext == ".h" || ext == ".cpp" || ext == ".c";
}

// The folders of the tree (relative, generic form; "" is the root) and the files in each.
struct Tree {
  std::map<std::string, std::vector<fs::path>> sources;  // folder -> its own source files
  std::map<std::string, fs::path> cmake_files;           // folder -> its CMakeLists.txt
  std::vector<fs::path> readmes;
};

Tree walk(const fs::path& root) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path rel = fs::relative(it->path(), root);
    const std::string top = rel.begin()->string();
    if (it->is_directory() && (kSkipped.count(top) > 0 || top.rfind("build", 0) == 0)) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    const std::string folder = rel.parent_path().generic_string();
    if (rel.filename() == "CMakeLists.txt") tree.cmake_files[folder] = rel;
    if (rel.filename() == "README.md") tree.readmes.push_back(rel);
    if (is_source(rel) && !folder.empty()) tree.sources[folder].push_back(rel);
  }
  return tree;
}

// One CMake command: its name and its arguments split at white space.
struct Command {
  std::string name;
  std::vector<std::string> args;
};

// The commands of a CMakeLists.txt that declare targets and what they link. Comments are
// dropped; a command's arguments run to its closing parenthesis.
std::vector<Command> target_commands(const std::string& text) {
  static const std::set<std::string> kWanted = {"kibo_library", "add_library", "add_executable",
                                                "target_link_libraries"};
  std::string code;
  bool in_comment = false;
  for (char c : text) {
    if (c == '#') in_comment = true;
    if (c == '\n') in_comment = false;
    if (!in_comment) code += c;
  }
  std::vector<Command> commands;
  size_t pos = 0;
  while ((pos = code.find('(', pos)) != std::string::npos) {
    size_t start = pos;
    while (start > 0 && (std::isalnum(static_cast<unsigned char>(code[start - 1])) ||
                         code[start - 1] == '_')) {
      --start;
    }
    const std::string name = code.substr(start, pos - start);
    size_t depth = 1;
    size_t end = pos + 1;
    while (end < code.size() && depth > 0) {
      if (code[end] == '(') ++depth;
      if (code[end] == ')') --depth;
      ++end;
    }
    if (kWanted.count(name) > 0) {
      Command command{name, {}};
      std::istringstream words(code.substr(pos + 1, end - pos - 2));
      for (std::string word; words >> word;) command.args.push_back(word);
      if (!command.args.empty()) commands.push_back(std::move(command));
    }
    pos = end;
  }
  return commands;
}

// The declared graph: where each project target is added and what it links.
struct Graph {
  std::map<std::string, std::string> folder_of;              // target -> folder
  std::map<std::string, std::vector<std::string>> deps;      // target -> linked names
  std::map<std::string, std::vector<std::string>> targets;   // folder -> targets added there
};

Graph declared_graph(const fs::path& root, const Tree& tree) {
  static const std::set<std::string> kKeywords = {"PUBLIC", "PRIVATE", "INTERFACE", "STATIC",
                                                  "SHARED", "OBJECT"};
  Graph graph;
  for (const auto& [folder, file] : tree.cmake_files) {
    for (const Command& c : target_commands(read_file(root / file))) {
      const std::string& target = c.args[0];
      if (c.name == "kibo_library" || c.name == "add_library" || c.name == "add_executable") {
        graph.folder_of[target] = folder;
        graph.targets[folder].push_back(target);
      }
      std::vector<std::string>& deps = graph.deps[target];
      if (c.name == "kibo_library") {
        bool in_deps = false;
        for (size_t i = 1; i < c.args.size(); ++i) {
          if (c.args[i] == "DEPS" || c.args[i] == "SOURCES") {
            in_deps = c.args[i] == "DEPS";
          } else if (in_deps) {
            deps.push_back(c.args[i]);
          }
        }
      } else if (c.name == "target_link_libraries") {
        for (size_t i = 1; i < c.args.size(); ++i) {
          if (kKeywords.count(c.args[i]) == 0) deps.push_back(c.args[i]);
        }
      }
    }
  }
  return graph;
}

// The folder whose CMakeLists.txt adds the targets that build this folder's code: the folder
// itself or the nearest one above it that adds a target.
std::optional<std::string> owner(const Graph& graph, std::string folder) {
  while (true) {
    if (graph.targets.count(folder) > 0) return folder;
    if (folder.empty()) return std::nullopt;
    const size_t slash = folder.rfind('/');
    folder = slash == std::string::npos ? "" : folder.substr(0, slash);
  }
}

// The cycles of the declared graph, each as "a -> b -> a", found by a depth-first walk.
void find_cycles(const Graph& graph, const std::string& target, std::vector<std::string>& path,
                 std::set<std::string>& done, std::vector<std::string>& breaches) {
  const auto on_path = std::find(path.begin(), path.end(), target);
  if (on_path != path.end()) {
    std::string cycle = "cycle:";
    for (auto it = on_path; it != path.end(); ++it) cycle += " " + *it + " ->";
    breaches.push_back(cycle + " " + target);
    return;
  }
  if (done.count(target) > 0) return;
  path.push_back(target);
  const auto deps = graph.deps.find(target);
  if (deps != graph.deps.end()) {
    for (const std::string& dep : deps->second) {
      if (graph.folder_of.count(dep) > 0) find_cycles(graph, dep, path, done, breaches);
    }
  }
  path.pop_back();
  done.insert(target);
}

// The folders of the quoted project includes of a file, with the include text.
std::vector<std::pair<std::string, std::string>> included_folders(const fs::path& file) {
  std::vector<std::pair<std::string, std::string>> found;
  std::istringstream lines(read_file(file));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("#include \"", 0) != 0) continue;
    const size_t end = line.find('"', 10);
    if (end == std::string::npos) continue;
    const std::string target = line.substr(10, end - 10);
    const size_t slash = target.rfind('/');
    if (slash == std::string::npos) continue;  // a neighbour or an outside library
    found.emplace_back(target.substr(0, slash), target);
  }
  return found;
}

// One line per breach of the declared graph or of an include against it.
std::vector<std::string> layering_breaches(const fs::path& root) {
  const Tree tree = walk(root);
  const Graph graph = declared_graph(root, tree);
  std::vector<std::string> breaches;

  // The declaration itself: every project name it links is one folder's own library.
  for (const auto& [target, deps] : graph.deps) {
    if (graph.folder_of.count(target) == 0) continue;  // linked to in a test or elsewhere
    for (const std::string& dep : deps) {
      const auto folder = graph.folder_of.find(dep);
      if (folder == graph.folder_of.end()) {
        if (dep.rfind("kibo_", 0) == 0) {
          breaches.push_back(target + ": links " + dep + ", which no CMakeLists.txt adds");
        }
        continue;
      }
      if (tree.sources.count(folder->second) == 0) {
        breaches.push_back(target + ": links " + dep + ", which grants the whole of " +
                           (folder->second.empty() ? "the tree" : folder->second + "/"));
      }
    }
  }
  std::set<std::string> done;
  for (const auto& [target, folder] : graph.folder_of) {
    std::vector<std::string> path;
    find_cycles(graph, target, path, done, breaches);
  }

  // The includes against it, and every grant used by some include.
  std::map<std::string, std::set<std::string>> used;  // owner folder -> folders it includes
  for (const auto& [folder, files] : tree.sources) {
    const auto own = owner(graph, folder);
    if (!own) {
      breaches.push_back(folder + ": no library declared in a CMakeLists.txt");
      continue;
    }
    std::set<std::string> allowed = {*own};
    for (const std::string& target : graph.targets.at(*own)) {
      for (const std::string& dep : graph.deps.at(target)) {
        const auto dep_folder = graph.folder_of.find(dep);
        if (dep_folder != graph.folder_of.end()) allowed.insert(dep_folder->second);
      }
    }
    for (const fs::path& file : files) {
      for (const auto& [included, text] : included_folders(root / file)) {
        const auto included_owner = owner(graph, included);
        if (!included_owner || allowed.count(*included_owner) == 0) {
          breaches.push_back(file.generic_string() + ": includes " + text +
                             ", which no DEPS of " + *own + "/ grants");
        } else {
          used[*own].insert(*included_owner);
        }
      }
    }
  }
  for (const auto& [folder, targets] : graph.targets) {
    if (tree.sources.count(folder) == 0) continue;  // an aggregate, flagged where it is linked
    for (const std::string& target : targets) {
      for (const std::string& dep : graph.deps.at(target)) {
        const auto dep_folder = graph.folder_of.find(dep);
        if (dep_folder == graph.folder_of.end() || dep_folder->second == folder ||
            tree.sources.count(dep_folder->second) == 0) {
          continue;
        }
        if (used[folder].count(dep_folder->second) == 0) {
          breaches.push_back(target + ": links " + dep + ", and no file of " + folder +
                             "/ includes it");
        }
      }
    }
  }

  // No README keeps a second list: its "May include" names no folder.
  for (const fs::path& readme : tree.readmes) {
    const std::string text = read_file(root / readme);
    const size_t start = text.find("May include:");
    if (start == std::string::npos) continue;
    // The sentence runs to the first full stop outside backticks.
    size_t end = start;
    for (bool in_tick = false; end < text.size() && (in_tick || text[end] != '.'); ++end) {
      if (text[end] == '`') in_tick = !in_tick;
    }
    if (text.substr(start, end - start).find("/`") != std::string::npos) {
      breaches.push_back(readme.generic_string() + ": lists folders beside the DEPS");
    }
  }
  std::sort(breaches.begin(), breaches.end());
  return breaches;
}

TEST(Layering, TheTreeKeepsItsDeclaredModuleGraph) {
  const auto breaches = layering_breaches(KIBO_SOURCE_DIR);
  std::string all;
  for (const auto& b : breaches) all += b + "\n";
  EXPECT_TRUE(breaches.empty()) << all;
}

// A small tree that keeps the rules; each case below plants one breach in it.
const std::map<std::string, std::string> kSoundTree = {
    {"base/CMakeLists.txt", "kibo_library(kibo_base DEPS fmt::fmt-header-only)\n"},
    {"base/json.h", "#include <string>\n#include \"base/utf8.h\"\n"},
    {"core/CMakeLists.txt",
     "add_subdirectory(mission)\n"
     "# Everything of the engine (kibo_library(kibo_fake) in a comment is no target).\n"
     "add_library(kibo_core INTERFACE)\n"
     "target_link_libraries(kibo_core INTERFACE kibo_core_mission kibo_core_providers)\n"},
    {"core/mission/CMakeLists.txt",
     "kibo_library(kibo_core_mission DEPS kibo_base\n  kibo_core_providers ${CMAKE_DL_LIBS})\n"},
    {"core/mission/mission.cpp",
     "#include \"core/mission/mission.h\"\n#include \"base/json.h\"\n"
     "#include \"core/providers/provider_table.h\"\n#include \"blake3.h\"\n"},
    {"core/mission/README.md",
     "May include: the libraries its `CMakeLists.txt` links (`DEPS`). Tests: `tests/core/`.\n"},
    {"core/providers/CMakeLists.txt", "kibo_library(kibo_core_providers DEPS kibo_base)\n"},
    {"core/providers/provider_table.h", "#include \"base/json.h\"\n"},
    {"runner/CMakeLists.txt",
     "add_library(kibo_runner STATIC startup.cpp)\n"
     "target_link_libraries(kibo_runner PUBLIC kibo_core_mission Threads::Threads)\n"
     "add_executable(kibo-mcp main.cpp)\ntarget_link_libraries(kibo-mcp PRIVATE kibo_runner)\n"},
    {"runner/startup.cpp", "#include \"core/mission/mission.h\"\n"},
    {"runner/main.cpp", "#include \"runner/startup.h\"\n"},
    // A tool built from its parent folder's CMakeLists.txt belongs to that folder.
    {"runner/tool/seal.cpp", "#include \"core/mission/mission.h\"\n"},
    // Tests and builds are not library folders.
    {"tests/core/x_test.cpp", "#include \"history/history.h\"\n"},
    {"build/gen/y.cpp", "#include \"history/history.h\"\n"},
};

struct Planted {
  const char* what;
  std::map<std::string, std::string> files;  // replaced or added over the sound tree
  std::vector<std::string> expected;
};

class PlantedBreach : public testing::TestWithParam<Planted> {};

TEST_P(PlantedBreach, IsFound) {
  kibo::test::TempDir root;
  std::map<std::string, std::string> files = kSoundTree;
  for (const auto& [path, text] : GetParam().files) files[path] = text;
  for (const auto& [path, text] : files) {
    if (!text.empty()) kibo::test::write_file(root.path() / path, text);
  }
  EXPECT_EQ(layering_breaches(root.path()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Layering, PlantedBreach,
    testing::Values(
        Planted{"sound", {}, {}},
        Planted{"include_outside_deps",
                {{"core/providers/provider_table.h", "#include \"core/mission/mission.h\"\n"}},
                {"core/providers/provider_table.h: includes core/mission/mission.h, which no "
                 "DEPS of core/providers/ grants",
                 "kibo_core_providers: links kibo_base, and no file of core/providers/ "
                 "includes it"}},
        Planted{"include_of_a_folder_without_library",
                {{"runner/startup.cpp",
                  "#include \"core/mission/mission.h\"\n#include \"core/quib/quib.h\"\n"}},
                {"runner/startup.cpp: includes core/quib/quib.h, which no DEPS of runner/ "
                 "grants"}},
        Planted{"cycle",
                {{"core/providers/CMakeLists.txt",
                  "kibo_library(kibo_core_providers DEPS kibo_base kibo_core_mission)\n"},
                 {"core/providers/provider_table.h",
                  "#include \"base/json.h\"\n#include \"core/mission/mission.h\"\n"}},
                {"cycle: kibo_core_mission -> kibo_core_providers -> kibo_core_mission"}},
        Planted{"whole_folder_grant",
                {{"runner/CMakeLists.txt",
                  "add_library(kibo_runner STATIC startup.cpp)\n"
                  "target_link_libraries(kibo_runner PUBLIC kibo_core)\n"}},
                {"kibo_runner: links kibo_core, which grants the whole of core/",
                 "runner/startup.cpp: includes core/mission/mission.h, which no DEPS of runner/ "
                 "grants",
                 "runner/tool/seal.cpp: includes core/mission/mission.h, which no DEPS of "
                 "runner/ grants"}},
        Planted{"unused_grant",
                {{"core/mission/CMakeLists.txt",
                  "kibo_library(kibo_core_mission DEPS kibo_base kibo_core_providers\n"
                  "  kibo_history)\n"},
                 {"history/CMakeLists.txt", "kibo_library(kibo_history DEPS kibo_base)\n"},
                 {"history/history.cpp", "#include \"base/json.h\"\n"}},
                {"kibo_core_mission: links kibo_history, and no file of core/mission/ "
                 "includes it"}},
        Planted{"unknown_project_target",
                {{"core/providers/CMakeLists.txt",
                  "kibo_library(kibo_core_providers DEPS kibo_base kibo_core_misson)\n"}},
                {"kibo_core_providers: links kibo_core_misson, which no CMakeLists.txt adds"}},
        Planted{"folder_without_library",
                {{"relay/receipts.cpp", "#include \"base/json.h\"\n"}},
                {"relay: no library declared in a CMakeLists.txt"}},
        Planted{"readme_keeps_a_second_list",
                {{"core/mission/README.md",
                  "May include: what `CMakeLists.txt` links, and `core/providers/`. Tests: "
                  "`tests/core/`.\n"}},
                {"core/mission/README.md: lists folders beside the DEPS"}}),
    [](const testing::TestParamInfo<Planted>& info) { return std::string(info.param.what); });

}  // namespace
