// Stand-ins for the Mac tools (launchctl, sudo, rm, pkgutil, lsregister, plutil, ps, chown) in
// a folder for KIBO_MCP_TOOL_DIR: copies of tests/runner/fakes/mac_tools.py that record their
// arguments and answer from a state file. Also reads files back with parsers that are not ours
// (Python's tomllib, Node's JSON.parse).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "tests/support/files.h"
#include "tests/support/test_context.h"

namespace kibo::runner::testing {

// One recorded call of a stand-in tool.
struct ToolCall {
  std::string tool;
  std::vector<std::string> args;
  long uid = -1;
};

class FakeMacTools {
 public:
  // Fills `dir` (created when missing) with one stand-in per tool name.
  explicit FakeMacTools(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    const std::string script = test::read_file(std::string(KIBO_SOURCE_DIR) + "/tests/runner/fakes/mac_tools.py");
    for (const char* name :
         {"launchctl", "sudo", "rm", "pkgutil", "lsregister", "plutil", "ps", "chown"}) {
      const std::filesystem::path tool = dir_ / name;
      test::write_file(tool, script);
      ::chmod(tool.c_str(), 0755);
    }
  }

  const std::filesystem::path& dir() const { return dir_; }

  // Replaces the state the stand-ins answer from (a JSON object text).
  void set_state(const std::string& json_text) { test::write_file(dir_ / "state.json", json_text); }
  json::Value state() const {
    auto parsed = json::parse(test::read_file(dir_ / "state.json"));
    return parsed ? *parsed : json::Value();
  }

  // Every call so far, in order.
  std::vector<ToolCall> calls() const {
    std::vector<ToolCall> out;
    const std::string text = test::read_file(dir_ / "calls.jsonl");
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      auto line = json::parse(std::string_view(text).substr(pos, end - pos));
      pos = end + 1;
      if (!line) continue;
      ToolCall call;
      call.tool = line->find("tool")->as_string();
      for (const json::Value& a : line->find("args")->as_array()) call.args.push_back(a.as_string());
      call.uid = static_cast<long>(line->find("uid")->get_i64().value_or(-1));
      out.push_back(std::move(call));
    }
    return out;
  }

  // The argument lists of the calls of one tool.
  std::vector<std::vector<std::string>> calls_of(const std::string& tool) const {
    std::vector<std::vector<std::string>> out;
    for (const ToolCall& call : calls()) {
      if (call.tool == tool) out.push_back(call.args);
    }
    return out;
  }

  std::filesystem::path tool(const char* name) const { return dir_ / name; }

 private:
  std::filesystem::path dir_;
};

// The file as an independent parser reads it, as a JSON value: TOML through Python's tomllib,
// JSON through Node's JSON.parse. Null (and a test failure) when that parser refuses it.
inline json::Value read_back(const std::filesystem::path& file) {
  process::Command c;
  if (file.extension() == ".toml") {
    c.program = "/usr/bin/python3";
    c.args = {"-c",
              "import json, sys, tomllib\n"
              "print(json.dumps(tomllib.load(open(sys.argv[1], 'rb'))))",
              file.string()};
  } else {
    c.program = "/usr/bin/node";
    c.args = {"-e",
              "const fs = require('fs');"
              "process.stdout.write(JSON.stringify(JSON.parse(fs.readFileSync(process.argv[1], 'utf8'))))",
              file.string()};
  }
  c.timeout = std::chrono::seconds(60);
  auto finished = test::process_runner().run(c);
  if (!finished || !finished->status.success()) {
    ADD_FAILURE() << file << " does not read back: "
                  << (finished ? finished->err.bytes : finished.error().message);
    return json::Value();
  }
  auto parsed = json::parse(finished->out.bytes);
  if (!parsed) {
    ADD_FAILURE() << "unreadable parser output " << finished->out.bytes;
    return json::Value();
  }
  return *parsed;
}

// A JSON text as a value (the test's own expectations).
inline json::Value json_of(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) {
    ADD_FAILURE() << "bad expectation: " << text;
    return json::Value();
  }
  return *parsed;
}

}  // namespace kibo::runner::testing
