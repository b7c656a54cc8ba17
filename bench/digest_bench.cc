// Fingerprinting a release file: runtime_update::digest of a 192 MiB file
// (the largest release file, page cache warm) against its lower bound
// measured in the same run, one in-memory OpenSSL SHA-256 pass over the same
// bytes. Targets: at most 1.25 times the bound; the resident memory peak
// grows by less than 1 MiB whatever the file size (1 MiB and 192 MiB shown).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "base/crypto.h"
#include "release/manifest.h"

namespace {

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kLargest = 192 * kMiB;

// Deterministic bytes, the same for the file and the in-memory copy.
void fill(char* out, std::size_t size, std::uint64_t offset) {
  std::uint64_t x = 0x9e3779b97f4a7c15ULL ^ offset;
  for (std::size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out + i, &x, std::min<std::size_t>(8, size - i));
  }
}

std::string scratch_directory() {
  const char* dir = std::getenv("TMPDIR");
  std::string pattern = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/digest-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// Writes a file of `size` bytes in 1 MiB pieces (no large buffer); its pages
// stay in the page cache.
std::string make_file(const std::string& dir, std::size_t size) {
  const std::string path = dir + "/release-" + std::to_string(size / kMiB) + "MiB";
  std::ofstream out(path, std::ios::binary);
  auto piece = std::make_unique<char[]>(kMiB);
  for (std::size_t done = 0; done < size; done += kMiB) {
    fill(piece.get(), kMiB, done);
    out.write(piece.get(), static_cast<std::streamsize>(kMiB));
  }
  out.close();
  return path;
}

std::string in_memory_sha256(const char* data, std::size_t size) {
  unsigned char raw[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data, size, raw, &length, EVP_sha256(), nullptr);
  return base::hex_lower(std::string_view(reinterpret_cast<const char*>(raw), length));
}

// The peak resident set (VmHWM) in KiB.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct Fixture {
  std::string dir = scratch_directory();
  std::string small_path;
  std::string path;
  long small_growth_kib = 0;
  long large_growth_kib = 0;
  std::unique_ptr<char[]> bytes;
  std::string expected;

  Fixture() {
    small_path = make_file(dir, kMiB);
    path = make_file(dir, kLargest);
    // Resident growth first, before the in-memory copy exists, after one
    // digest of a 1-byte file: OpenSSL's one-time start-up (its algorithm
    // tables and code pages) is not a cost of the file size.
    const std::string tiny = dir + "/tiny";
    std::ofstream(tiny) << 'x';
    (void)release::runtime_update::digest(tiny);
    ::unlink(tiny.c_str());
    long before = peak_kib();
    (void)release::runtime_update::digest(small_path);
    small_growth_kib = peak_kib() - before;
    before = peak_kib();
    (void)release::runtime_update::digest(path);
    large_growth_kib = peak_kib() - before;

    bytes = std::make_unique<char[]>(kLargest);
    for (std::size_t done = 0; done < kLargest; done += kMiB) fill(bytes.get() + done, kMiB, done);
    expected = in_memory_sha256(bytes.get(), kLargest);
  }
  ~Fixture() {
    ::unlink(small_path.c_str());
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Digest192MiB(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto digest = release::runtime_update::digest(f.path);
    if (!digest.ok() || *digest != f.expected) {
      state.SkipWithError(digest.ok() ? "wrong digest" : digest.error().message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargest));
}

void BM_InMemorySha256(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(in_memory_sha256(f.bytes.get(), kLargest));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargest));
}

template <typename F>
double best_seconds(F&& run) {
  double best = 1e9;
  for (int i = 0; i < 7; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

}  // namespace

BENCHMARK(BM_Digest192MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InMemorySha256)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  Fixture& f = fixture();
  if (release::runtime_update::digest(f.path).value() != f.expected) {
    std::printf("digest differs from the in-memory SHA-256\n");
    return 1;
  }
  const double digest_seconds = best_seconds([&] { (void)release::runtime_update::digest(f.path); });
  const double bound_seconds =
      best_seconds([&] { benchmark::DoNotOptimize(in_memory_sha256(f.bytes.get(), kLargest)); });
  std::printf("digest of 192 MiB: %.1f ms, in-memory SHA-256 %.1f ms, ratio %.3f (target <= 1.25)\n",
              digest_seconds * 1e3, bound_seconds * 1e3, digest_seconds / bound_seconds);
  std::printf("resident peak growth: %ld KiB for 1 MiB, %ld KiB for 192 MiB (target < 1024)\n",
              f.small_growth_kib, f.large_growth_kib);
  benchmark::Shutdown();
  return 0;
}
