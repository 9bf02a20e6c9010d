// Parse and compact-write throughput of the JSON core next to nlohmann-json and simdjson,
// on two generated documents (about 10 KB and 1 MB).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>

#include "base/json.h"

#ifdef KIBO_BENCH_NLOHMANN
#include <nlohmann/json.hpp>
#endif
#ifdef KIBO_BENCH_SIMDJSON
#include <simdjson.h>
#endif

namespace {

using kibo::json::Array;
using kibo::json::Object;
using kibo::json::Value;

// A list of result-like records: short and long strings, counts, floats, flags, nesting,
// some non-ASCII text and escapes. Deterministic for a given size.
std::string make_document(size_t target_bytes) {
  // The seed is fixed and the standard defines this generator's sequence exactly. Reducing it with
  // % rather than a standard distribution keeps the documents the same across library
  // implementations too.
  std::mt19937_64 rng(42);
  auto pick = [&](uint64_t n) { return rng() % n; };
  // Some words hold a line break, a tab or quotes, which the writer must escape, and some hold
  // multi-byte UTF-8.
  static const char* words[] = {"mission", "result", "runner", "gate", "receipt", "déjà vu",
                                "capsule", "engine", "quib", "naïve", "日本語", "line\nbreak",
                                "tab\there", "quote \"x\"", "path/to/file.rs", "ok"};
  auto text = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += words[pick(std::size(words))];
    }
    return s;
  };
  Array records;
  // Starts at 2 for the outer brackets, and each record adds its written length and one for a
  // comma. Records of 400 and 500 bytes give 904, one more than the real text, because the last
  // record has no comma.
  size_t bytes = 2;
  for (uint64_t i = 0;; ++i) {
    Object r;
    r.push_back("schema", "vorn.result/1");
    r.push_back("mission_id", "m-" + std::to_string(rng()));
    r.push_back("status", pick(2) ? "ok" : "partial");
    r.push_back("produced_at", "2024-06-11T10:15:" + std::to_string(10 + pick(50)) + "Z");
    r.push_back("runner", Object{{"version", "0.4.1"}, {"engine", "kibo"},
                                 {"execution", Object{{"calls", pick(100)},
                                                      {"duration_ms", rng() >> 20},
                                                      {"overlap", static_cast<double>(pick(1000000)) / 997.0},
                                                      {"offset", -static_cast<int64_t>(pick(5000))}}}});
    Array items;
    // The count is drawn once, in the loop's initializer. It runs from 0 to 5, so some records
    // carry an empty array.
    for (uint64_t k = 0, n = pick(6); k < n; ++k) {
      // The shift leaves 53 bits, which a double holds exactly; scaling by 2^-40 gives scores
      // below 8192 with long fractions. The detail is null in about two cases out of three.
      items.emplace_back(Object{{"id", k}, {"label", text(1 + pick(4))}, {"passed", pick(2) == 1},
                                {"score", std::ldexp(static_cast<double>(rng() >> 11), -40)},
                                {"detail", pick(3) ? Value(nullptr) : Value(text(8))}});
    }
    r.push_back("output", Object{{"answer", text(10 + pick(20))}, {"items", std::move(items)}});
    Value record(std::move(r));
    bytes += kibo::json::write(record).size() + 1;
    records.push_back(std::move(record));
    // The only way out of the loop, so a document always ends with a whole record.
    if (bytes >= target_bytes) return kibo::json::write(Value(std::move(records)));
  }
}

// Both texts are built on the first call, whichever is asked for, and live until the program ends.
// Benchmarks fetch theirs ahead of the timed loop, so generating it is not measured.
const std::string& doc(int64_t which) {
  static const std::string small = make_document(10 * 1024);
  static const std::string large = make_document(1024 * 1024);
  return which == 0 ? small : large;
}

// Has to run after the timed loop, when the iteration count is final. Writers are credited with
// the size of the source text as well, so parse and write rates share one scale.
void label(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(doc(state.range(0)).size()));
  state.SetLabel(state.range(0) == 0 ? "10KB" : "1MB");
}

void BM_Parse_Kibo(benchmark::State& state) {
  const std::string& text = doc(state.range(0));
  for (auto _ : state) {
    // The value is destroyed at the end of each iteration, so freeing the tree is timed along with
    // building it.
    auto v = kibo::json::parse(text);
    if (!v.ok()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  label(state);
}

void BM_Write_Kibo(benchmark::State& state) {
  // Parsed once up front, so the loop measures writing alone.
  auto v = kibo::json::parse(doc(state.range(0)));
  for (auto _ : state) {
    std::string out = kibo::json::write(*v);
    benchmark::DoNotOptimize(out);
  }
  label(state);
}

#ifdef KIBO_BENCH_NLOHMANN
// nlohmann::json keeps members sorted (std::map); ordered_json keeps insertion order as ours.
template <typename Json>
void BM_Parse_Nlohmann(benchmark::State& state) {
  const std::string& text = doc(state.range(0));
  for (auto _ : state) {
    auto v = Json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  label(state);
}

template <typename Json>
void BM_Write_Nlohmann(benchmark::State& state) {
  auto v = Json::parse(doc(state.range(0)));
  for (auto _ : state) {
    // Without an indent argument dump writes compact text, like the writer it is compared with.
    std::string out = v.dump();
    benchmark::DoNotOptimize(out);
  }
  label(state);
}
BENCHMARK(BM_Parse_Nlohmann<nlohmann::json>)->Name("BM_Parse_Nlohmann")->Arg(0)->Arg(1);
BENCHMARK(BM_Write_Nlohmann<nlohmann::json>)->Name("BM_Write_Nlohmann")->Arg(0)->Arg(1);
BENCHMARK(BM_Parse_Nlohmann<nlohmann::ordered_json>)->Name("BM_Parse_NlohmannOrdered")->Arg(0)->Arg(1);
BENCHMARK(BM_Write_Nlohmann<nlohmann::ordered_json>)->Name("BM_Write_NlohmannOrdered")->Arg(0)->Arg(1);
#endif

#ifdef KIBO_BENCH_SIMDJSON
void BM_Parse_Simdjson(benchmark::State& state) {
  const std::string& text = doc(state.range(0));
  // simdjson may read past the end of its input, so it wants a padded copy; that copy is made
  // once, outside the timing.
  simdjson::padded_string padded(text);
  // One parser serves all iterations and can reuse its buffers, so the loop does not pay for a new
  // parser each time.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element e;
    if (parser.parse(padded).get(e)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(e);
  }
  label(state);
}

void BM_Write_Simdjson(benchmark::State& state) {
  simdjson::padded_string padded(doc(state.range(0)));
  simdjson::dom::parser parser;
  // The element points into memory owned by the parser, which must therefore outlive it.
  simdjson::dom::element e = parser.parse(padded).value();
  for (auto _ : state) {
    std::string out = simdjson::to_string(e);
    benchmark::DoNotOptimize(out);
  }
  label(state);
}
BENCHMARK(BM_Parse_Simdjson)->Arg(0)->Arg(1);
BENCHMARK(BM_Write_Simdjson)->Arg(0)->Arg(1);
#endif

// The argument selects the document: 0 the small one, 1 the large one.
BENCHMARK(BM_Parse_Kibo)->Arg(0)->Arg(1);
BENCHMARK(BM_Write_Kibo)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
