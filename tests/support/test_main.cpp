// The entry of every folder's test program. A folder's test files share one program, while ctest
// keeps one name per file: `--gtest_filter=@source:<file>` lists (or runs) only the tests
// written in that file, so each file's tests are discovered under their own prefix.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "base/log.h"

namespace {

constexpr std::string_view kFilterFlag = "--gtest_filter=";
constexpr std::string_view kSourcePrefix = "@source:";

// The file name of a test's source path.
std::string_view base_name(const char* path) {
  std::string_view p = path == nullptr ? "" : path;
  const auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// The gtest filter naming every test of `file` (a file name such as "json_test.cpp"); a filter
// that matches nothing when the file has no tests in this program.
std::string filter_of_source(std::string_view file) {
  std::string filter;
  const auto* unit = ::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit->total_test_suite_count(); ++i) {
    const auto* suite = unit->GetTestSuite(i);
    for (int j = 0; j < suite->total_test_count(); ++j) {
      const auto* info = suite->GetTestInfo(j);
      if (base_name(info->file()) != file) continue;
      if (!filter.empty()) filter += ':';
      filter += std::string(info->test_suite_name()) + "." + info->name();
    }
  }
  return filter.empty() ? std::string("-*") : filter;
}

// Every test starts with the logger as a program finds it before it configures one, whatever
// logger a test before it installed.
class FreshLogger : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { kibo::log::reset(); }
};

}  // namespace

int main(int argc, char** argv) {
  // The source filter is taken out before gtest reads its flags and applied once the
  // parameterized tests are registered, which happens while gtest starts.
  std::string source;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.substr(0, kFilterFlag.size()) != kFilterFlag) continue;
    const auto value = arg.substr(kFilterFlag.size());
    if (value.substr(0, kSourcePrefix.size()) != kSourcePrefix) continue;
    source = std::string(value.substr(kSourcePrefix.size()));
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    --i;
  }
  ::testing::InitGoogleTest(&argc, argv);
  if (!source.empty()) GTEST_FLAG_SET(filter, filter_of_source(source));
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshLogger);
  return RUN_ALL_TESTS();
}
