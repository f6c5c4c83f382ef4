// Speed of the codec, in MB/s of unpacked data, beside memcpy of the same bytes so that each
// figure reads as a share of a plain copy. Built and run by:
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DDORVFS_BENCH=ON -DDORVFS_TESTS=OFF &&
//   cmake --build build-bench -j2 --target dorvfs_bench && ./build-bench/dorvfs_bench
//
// Inputs: a shared library and a large text found on this machine (the first of the candidate
// paths below that exists; DORVFS_BENCH_LIB and DORVFS_BENCH_TEXT name others), each cut to at
// most 16 MiB - 1 bytes, and 4 MiB of generated random, text-like and highly repetitive data.
// DORVFS_BENCH_MIXED names one more input file, "mixed" (bench/run.py makes one of about 15 MB
// from a library, texts and an executable).
// Each input gives three rows: Compress, Decompress and Memcpy; the counter "ratio" is the
// packed size over the unpacked size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/platform.h"
#include "compr/dorvCompr.h"

namespace dorv {
namespace {

constexpr size_t kGeneratedSize = size_t{4} << 20;

const char* const kLibraryCandidates[] = {
    "/usr/lib/x86_64-linux-gnu/libstdc++.so.6",
    "/usr/lib/x86_64-linux-gnu/libc.so.6",
    "/lib/x86_64-linux-gnu/libc.so.6",
    "/usr/lib/i386-linux-gnu/libc.so.6",
};
const char* const kTextCandidates[] = {
    "/usr/share/perl/5.36.0/Unicode/Collate/allkeys.txt",
    "/usr/share/vim/vim90/doc/version9.txt",
    "/var/lib/dpkg/status",
    "/usr/share/common-licenses/GPL-3",
};

struct TInput {
  std::string Name;
  std::vector<uint8_t> Data;
};

// The first `kMaxUnpackedSize` bytes of the first readable file: the one named by environment
// variable `env`, else the first candidate that exists. Empty when none is found.
std::vector<uint8_t> ReadFirst(const char* env, const char* const* candidates, size_t count,
                               std::string& found) {
  std::vector<std::string> paths;
  if (const char* p = std::getenv(env); p && *p) paths.emplace_back(p);
  for (size_t i = 0; i < count; ++i) paths.emplace_back(candidates[i]);
  for (const std::string& path : paths) {
    TFile f;
    if (!f.TryOpen(path, TOpenMode::kRead)) continue;
    const int64_t size = f.Size();
    std::vector<uint8_t> bytes(static_cast<size_t>(std::min<int64_t>(size, kMaxUnpackedSize)));
    if (f.Read(bytes.data(), bytes.size()) != bytes.size()) continue;
    found = path;
    return bytes;
  }
  return {};
}

std::vector<uint8_t> RandomData(size_t n) {
  std::mt19937 rng(1);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Words from a vocabulary of a few hundred, in lines of varying length, with numbers.
std::vector<uint8_t> TextLikeData(size_t n) {
  std::mt19937 rng(2);
  std::vector<std::string> vocabulary;
  static const char kLetters[] = "etaoinshrdlucmfwypvbgkjqxz";
  for (int w = 0; w < 400; ++w) {
    std::string word;
    const int len = 2 + static_cast<int>(rng() % 8);
    for (int i = 0; i < len; ++i) word += kLetters[std::min<uint32_t>(rng() % 26, rng() % 26)];
    vocabulary.push_back(word);
  }
  std::string s;
  while (s.size() < n) {
    // Frequent words are chosen more often.
    s += vocabulary[std::min(rng() % 400, rng() % 400)];
    const uint32_t r = rng() % 16;
    s += r == 0 ? ".\r\n" : r == 1 ? ", " : " ";
    if (r == 2) s += std::to_string(rng() % 10000);
  }
  return std::vector<uint8_t>(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
}

// Records of a table: the same 64-byte layout again and again with a counter and a few
// changing fields, as in game data.
std::vector<uint8_t> RepetitiveData(size_t n) {
  std::mt19937 rng(3);
  std::vector<uint8_t> v;
  v.reserve(n + 64);
  uint32_t counter = 0;
  while (v.size() < n) {
    char record[65];
    std::snprintf(record, sizeof record, "player%08u team%02u pos%u speed%03u stamina%03u ....\n",
                  counter++, static_cast<unsigned>(rng() % 4), static_cast<unsigned>(rng() % 2),
                  70u, 90u);
    v.insert(v.end(), record, record + 64);
  }
  v.resize(n);
  return v;
}

void BM_Compress(benchmark::State& state, const std::vector<uint8_t>* data) {
  std::vector<uint8_t> out(CompressBound(data->size()));
  size_t packed = 0;
  for (auto _ : state) {
    packed = Compress(data->data(), data->size(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data->size()));
  state.counters["ratio"] = static_cast<double>(packed) / static_cast<double>(data->size());
}

void BM_Decompress(benchmark::State& state, const std::vector<uint8_t>* data) {
  const std::vector<uint8_t> packed = Compress(data->data(), data->size());
  for (auto _ : state) {
    std::vector<uint8_t> out = Decompress(packed.data(), packed.size());
    benchmark::DoNotOptimize(out.data());
  }
  if (Decompress(packed.data(), packed.size()) != *data) state.SkipWithError("round trip failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data->size()));
  state.counters["ratio"] = static_cast<double>(packed.size()) / static_cast<double>(data->size());
}

// A copy into a fresh buffer of the same size, as Decompress makes one.
void BM_Memcpy(benchmark::State& state, const std::vector<uint8_t>* data) {
  for (auto _ : state) {
    std::vector<uint8_t> out(data->size());
    std::memcpy(out.data(), data->data(), data->size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data->size()));
}

// Finds and makes the inputs and registers three benchmarks for each.
void RegisterAll() {
  // Registered benchmarks keep pointers into it until the run ends.
  static std::vector<TInput> inputs;
  std::string lib_path, text_path;
  std::vector<uint8_t> lib = ReadFirst("DORVFS_BENCH_LIB", kLibraryCandidates,
                                       std::size(kLibraryCandidates), lib_path);
  std::vector<uint8_t> text = ReadFirst("DORVFS_BENCH_TEXT", kTextCandidates,
                                        std::size(kTextCandidates), text_path);
  if (!lib.empty()) {
    std::printf("library: %s (%zu bytes)\n", lib_path.c_str(), lib.size());
    inputs.push_back({"library", std::move(lib)});
  } else {
    std::printf("library: none found, set DORVFS_BENCH_LIB\n");
  }
  if (!text.empty()) {
    std::printf("text: %s (%zu bytes)\n", text_path.c_str(), text.size());
    inputs.push_back({"text", std::move(text)});
  } else {
    std::printf("text: none found, set DORVFS_BENCH_TEXT\n");
  }
  std::string mixed_path;
  std::vector<uint8_t> mixed = ReadFirst("DORVFS_BENCH_MIXED", nullptr, 0, mixed_path);
  if (!mixed.empty()) {
    std::printf("mixed: %s (%zu bytes)\n", mixed_path.c_str(), mixed.size());
    inputs.push_back({"mixed", std::move(mixed)});
  }
  inputs.push_back({"random", RandomData(kGeneratedSize)});
  inputs.push_back({"textlike", TextLikeData(kGeneratedSize)});
  inputs.push_back({"repetitive", RepetitiveData(kGeneratedSize)});

  for (const TInput& in : inputs) {
    benchmark::RegisterBenchmark((std::string("Compress/") + in.Name).c_str(), BM_Compress, &in.Data)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("Decompress/") + in.Name).c_str(), BM_Decompress, &in.Data)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("Memcpy/") + in.Name).c_str(), BM_Memcpy, &in.Data)
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace
}  // namespace dorv

int main(int argc, char** argv) {
  dorv::RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
