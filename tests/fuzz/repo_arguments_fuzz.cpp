// Feeds arbitrary JSON to the repository tools' argument readers: the runner binding reader
// and its checks, the authorization context, and repo_read and diff_gen through the dispatcher
// over a small repository. Every refusal must be a value; every document must carry its
// receipt with the call's digest, and no old line that redaction would hide may stand in a
// diff.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/utf8.h"
#include "core/repo_tools/authorization.h"
#include "core/repo_tools/binding.h"
#include "core/repo_tools/diff_gen.h"
#include "core/repo_tools/dispatch.h"
#include "core/repo_tools/read.h"
#include "core/repo_tools/state.h"

namespace {

using namespace kibo;
using namespace kibo::core;

std::string g_folder;  // the temporary folder, removed at exit
std::string g_root;

void write(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

void require(bool holds) {
  if (!holds) std::abort();
}

json::Value granting(std::string_view tool) {
  json::Object o{{"repository_root", g_root}, {"chat_scope_authorized", true}};
  o.set(std::string(tool) + "_authorized", true);
  return json::Value(std::move(o));
}

// A completed or refused document of `tool` for these arguments.
void check_document(const json::Value& doc, std::string_view tool, const json::Value& arguments) {
  require(doc.is_object());
  require(doc.find("schema") != nullptr && *doc.find("schema") == json::Value("vorn.repo_tool_result/1"));
  require(doc.find("tool") != nullptr && *doc.find("tool") == json::Value(tool));
  const json::Value* receipt = doc.find("receipt");
  require(receipt != nullptr && receipt->is_object());
  require(*receipt->find("invocation") ==
          json::Value(repo_tool_invocation_digest(tool, arguments)));
}

// Every "-" line of a review diff is an old line that redaction leaves as it is: either a line
// it never touches or its own replacement text, never a line it would still hide.
void check_old_lines_redacted(const std::string& diff) {
  size_t start = diff.find("@@ -");
  require(start != std::string::npos);
  start = diff.find('\n', start) + 1;
  while (start < diff.size()) {
    const size_t end = diff.find('\n', start);
    require(end != std::string::npos);
    std::string_view line(diff.data() + start, end - start);
    if (line.starts_with('-')) {
      line.remove_prefix(1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      RedactionState fresh;
      require(redact_sensitive_line(line, fresh) == line);
    }
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/kibo-fuzz-repo-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) std::abort();
  g_folder = made;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(g_folder, ignored);
  });
  g_root = g_folder + "/repo";
  write(g_root + "/README.md", "hello\nworld\n");
  write(g_root + "/src/config.ini", "user = me\npassword: hunter2\r\nport = 1\n");
  write(g_root + "/bin/blob", std::string("\xff\x00\xfe", 3));
  std::filesystem::create_symlink("/etc/hostname", g_root + "/src/outside");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The binding reader on the text itself, then its checks on whatever it read.
  if (auto b = parse_runner_repository_binding_text(text); b.ok()) {
    (void)verify_runner_repository_binding(*b);
    crypto::Bytes32 key{};
    (void)runner_binding_matches_runner(key, *b, b->issued_at);
    auto again = parse_runner_repository_binding(runner_repository_binding_to_value(*b));
    require(again.ok());
    require(runner_repository_binding_signing_text(*again) ==
            runner_repository_binding_signing_text(*b));
  }

  auto parsed = json::parse(text);
  if (!parsed.ok()) return 0;
  const json::Value& arguments = *parsed;
  (void)parse_runner_repository_binding(arguments);

  for (std::string_view tool : {"repo_read", "diff_gen", "diff_apply", "test_run", "other"}) {
    auto context = repo_tool_authorization_context(arguments, tool);
    if (context.ok()) {
      require(context->is_object());
      require(context->find("repository_root") != nullptr &&
              context->find("repository_root")->is_string());
    }
  }

  RepoToolState state;
  const time::SystemClock clock;
  for (std::string_view tool : {"repo_read", "diff_gen"}) {
    auto doc = dispatch_repository_tool(tool, arguments, granting(tool), state, clock);
    require(doc.ok());
    check_document(*doc, tool, arguments);
    const json::Value* diff = doc->find("unified_diff");
    if (tool == "diff_gen" && diff != nullptr && diff->is_string()) {
      require(count_changed_lines(diff->as_string()) <= kMaxChangedLines);
      check_old_lines_redacted(diff->as_string());
    }
  }

  // The diff text over two texts taken from the input: its header counts its lines.
  if (const json::Object* o = arguments.get_object(); o != nullptr && o->size() >= 2) {
    const json::Value& a = o->members()[0].second;
    const json::Value& b = o->members()[1].second;
    if (a.is_string() && b.is_string()) {
      const std::string diff = review_diff_text("f", a.as_string(), b.as_string());
      check_old_lines_redacted(diff);
    }
  }
  return 0;
}
