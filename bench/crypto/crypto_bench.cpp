// Signed receipts per second (canonicalize + sign, canonicalize + verify) beside raw Ed25519,
// and BLAKE3 throughput on 1 MiB in memory and over a file read in pieces.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "crypto/hash.h"
#include "crypto/jcs.h"
#include "crypto/receipt.h"

namespace {

using namespace kibo;

// A result-like payload of about `bytes` bytes of canonical text.
json::Value payload_of_size(size_t bytes) {
  json::Array entries;
  json::Value payload(json::Object{{"schema", "vorn.result/1"}, {"mission_id", "m-2024-06-11-0001"},
                                   {"status", "OK"}, {"entries", json::Array{}}});
  size_t i = 0;
  // The whole payload is canonicalized again after each added entry, so the text ends at the first
  // size that reaches the target and overshoots it by less than one entry. This repeated work
  // belongs to set-up, and callers must build the payload before their timed loop.
  for (;;) {
    auto text = crypto::jcs_canonicalize(payload);
    if (text->size() >= bytes) break;
    // Entries differ in step, name, cost and note letter. Entry 0 costs 0.0125 and has forty times
    // 'a'; entry 26 is back at 'a'.
    json::Object entry{{"step", static_cast<uint64_t>(i)},
                       {"name", "phase-" + std::to_string(i)},
                       {"cost_usd", 0.0125 * static_cast<double>(i + 1)},
                       {"note", std::string(40, static_cast<char>('a' + i % 26))}};
    payload.as_object().find("entries")->as_array().push_back(json::Value(std::move(entry)));
    ++i;
  }
  return payload;
}

// The key is made from a fresh random seed on the first call and then shared by all benchmarks of
// the process, so signatures differ between runs but not the key within one run.
const crypto::SigningKey& key() {
  static const crypto::SigningKey k = [] {
    auto seed = crypto::generate_signing_key();
    return crypto::SigningKey::from_seed(*seed).value();
  }();
  return k;
}

// Signs plain bytes with the same key pair as the receipts, so the gap to BM_ReceiptSign at 1024
// and 64 KiB shows what the receipt work adds.
void BM_RawEd25519Sign(benchmark::State& state) {
  std::string message(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(key().pair().sign(crypto::as_bytes(message)));
}
BENCHMARK(BM_RawEd25519Sign)->Arg(64)->Arg(1024)->Arg(64 * 1024);

void BM_RawEd25519Verify(benchmark::State& state) {
  std::string message(static_cast<size_t>(state.range(0)), 'x');
  // Signed once outside the loop, which leaves only the verification in the timing.
  auto sig = *key().pair().sign(crypto::as_bytes(message));
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::ed25519_verify(key().pair().public_key(), crypto::as_bytes(message), sig));
  }
}
BENCHMARK(BM_RawEd25519Verify)->Arg(64)->Arg(1024)->Arg(64 * 1024);

void BM_ReceiptSign(benchmark::State& state) {
  json::Value payload = payload_of_size(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(crypto::sign_receipt(key(), payload));
  // kIsRate divides the count by the elapsed time: 5,000 iterations in half a second show as
  // 10,000 receipts/s.
  state.counters["receipts/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReceiptSign)->Arg(1024)->Arg(64 * 1024);

void BM_ReceiptVerify(benchmark::State& state) {
  // The payload and its receipt are made once; each iteration verifies that same receipt.
  auto receipt = *crypto::sign_receipt(key(), payload_of_size(static_cast<size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(crypto::verify_receipt(receipt));
  state.counters["receipts/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReceiptVerify)->Arg(1024)->Arg(64 * 1024);

// Times the canonical text alone, at the same sizes as the receipt benchmarks, so its share of
// their time can be read off.
void BM_Canonicalize(benchmark::State& state) {
  json::Value payload = payload_of_size(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(crypto::jcs_canonicalize(payload));
}
BENCHMARK(BM_Canonicalize)->Arg(1024)->Arg(64 * 1024);

void BM_Blake3(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::blake3(data));
  // Iterations times buffer size, from which the library prints bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blake3)->Arg(1 << 20);

// BLAKE3 of the file named by KIBO_BENCH_HASH_FILE (run.sh puts it in /dev/shm, beside
// `b3sum --num-threads 1` on the same file), read with read(2) in pieces of the given size
// and fed to the stream hasher. 8 KiB is the piece of the repository fingerprint.
void BM_Blake3File(benchmark::State& state) {
  const char* path = std::getenv("KIBO_BENCH_HASH_FILE");
  if (path == nullptr) {
    state.SkipWithError("KIBO_BENCH_HASH_FILE not set");
    return;
  }
  std::vector<uint8_t> buffer(static_cast<size_t>(state.range(0)));
  int64_t bytes = 0;
  for (auto _ : state) {
    // The file is opened anew in each iteration so that reading starts at offset 0 again; the open
    // and close are therefore part of the time.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("cannot open KIBO_BENCH_HASH_FILE");
      return;
    }
    crypto::Blake3Stream hash;
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      // A read can return fewer bytes than the buffer holds, so only the n bytes just read are
      // hashed and counted.
      hash.update(crypto::ByteView(buffer.data(), static_cast<size_t>(n)));
      bytes += n;
    }
    ::close(fd);
    benchmark::DoNotOptimize(hash.digest());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Blake3File)->Arg(8 << 10)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
