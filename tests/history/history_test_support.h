// Independent readers of a history database: the sqlite3 tool and Python's sqlite3 and json.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/processes.h"

namespace kibo::test {

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// The sqlite3 tool's output for one SQL text on the database (stderr folded in).
inline std::string sqlite3_tool(const std::filesystem::path& db, const std::string& sql) {
  return command_output("sqlite3 " + shell_quote(db.string()) + " " + shell_quote(sql) + " 2>&1");
}

// Runs a Python script with the given arguments; its standard output and error.
inline std::string run_python(const std::filesystem::path& folder, const std::string& script,
                              const std::string& args) {
  const std::filesystem::path file = folder / "reader.py";
  std::ofstream(file) << script;
  return command_output("python3 " + shell_quote(file.string()) + " " + args + " 2>&1");
}

}  // namespace kibo::test
