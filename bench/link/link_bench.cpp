// Listings of the iCloud link store over a folder of record files; every mode prints one line.
//   bench_link fill <root> <count>      <root>/links/r00000.json ... (and a few skipped names)
//   bench_link list <root> <reps>       mean time of one list
//   bench_link page <root> <reps>       mean time of one list_page (limit 1,024) and of paging
//                                       through the whole folder
//   bench_link once <root> <list|page>  one call, for whole-process timing beside `find`
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/process.h"
#include "base/time.h"
#include "link/icloud_record_store.h"

namespace {

using namespace kibo;
using Clock = std::chrono::steady_clock;

// The steady clock is used because a change of the wall clock can't move it in the middle of a
// run.
double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The environment lookup answers nothing for every name, so the shell's variables can't reach the
// store through this context.
platform::Context bench_context() {
  platform::Context context;
  context.environment = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  context.clock = std::make_shared<time::SystemClock>();
  context.processes = std::make_shared<process::SystemProcessRunner>(std::vector<std::string>{});
  return context;
}

}  // namespace

// Every mode needs all three arguments; the third is a count for fill, a repetition count for list
// and page, and a kind for once. The exit status is 2 for bad usage and 1 when a store call fails.
int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_link fill|list|page|once <root> <n|kind>\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::filesystem::path root = argv[2];
  link::IcloudRecordStore store(root, bench_context());
  if (mode == "fill") {
    const long count = std::atol(argv[3]);
    std::filesystem::create_directories(root / "links");
    char name[64];
    for (long i = 0; i < count; ++i) {
      // The padding is a minimum width: 42 gives r00042.json, while 100000 gives the longer
      // r100000.json.
      std::snprintf(name, sizeof name, "r%05ld.json", i);
      // The temporary stream closes at the end of the statement, so a large fill holds one file
      // open at a time. A second fill with a smaller count overwrites the first names and leaves
      // the rest in place.
      std::ofstream(root / "links" / name) << "{\"generation\":1}";
    }
    for (const char* skipped : {".x.json", "x.json.tmp-9", "x.txt"}) {
      std::ofstream(root / "links" / skipped) << "{}";
    }
    std::printf("filled %ld record files\n", count);
    return 0;
  }
  if (mode == "once") {
    // Any kind other than "page" takes the full listing.
    const bool page = std::string(argv[3]) == "page";
    size_t n = 0;
    if (page) {
      auto p = store.list_page(link::RecordKind::Links, std::nullopt, 1024);
      if (!p.ok()) return 1;
      n = p->ids.size();
    } else {
      auto l = store.list(link::RecordKind::Links);
      if (!l.ok()) return 1;
      n = l->ids.size();
    }
    // An empty result also exits with 1, so a wrong or unfilled root doesn't pass for a fast run.
    return n == 0 ? 1 : 0;
  }
  // Must be at least 1, because the means below divide by it.
  const long reps = std::atol(argv[3]);
  if (mode == "list") {
    size_t n = 0;
    auto t = Clock::now();
    for (long i = 0; i < reps; ++i) {
      auto l = store.list(link::RecordKind::Links);
      if (!l.ok()) return 1;
      // Overwritten on each round, not summed: the printed count is that of the last call.
      n = l->ids.size();
    }
    std::printf("list: %zu ids, %.3f ms per call\n", n, ms_since(t) / static_cast<double>(reps));
    return 0;
  }
  if (mode == "page") {
    size_t n = 0;
    auto t = Clock::now();
    for (long i = 0; i < reps; ++i) {
      auto p = store.list_page(link::RecordKind::Links, std::nullopt, 1024);
      if (!p.ok()) return 1;
      n = p->ids.size();
    }
    std::printf("list_page (1,024): %zu ids, %.3f ms per call\n", n,
                ms_since(t) / static_cast<double>(reps));
    size_t total = 0;
    // Restarted so that the first-page loop above doesn't count towards the paging time.
    t = Clock::now();
    for (long i = 0; i < reps; ++i) {
      std::optional<std::string> cursor;
      total = 0;
      // The first call has no cursor and starts at the beginning; a page without a next cursor is
      // the last. With full pages, 2,500 ids take three calls: 1,024, 1,024 and 452.
      do {
        auto p = store.list_page(link::RecordKind::Links, cursor, 1024);
        if (!p.ok()) return 1;
        total += p->ids.size();
        cursor = p->next_cursor;
      } while (cursor);
    }
    std::printf("paging through: %zu ids, %.3f ms per pass\n", total,
                ms_since(t) / static_cast<double>(reps));
    return 0;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
