// Downloading a 192 MiB runtime file with fetch from the loopback HTTPS test
// server, against its lower bound measured in the same run: the same curl
// writing the file itself (`curl -o`) followed by an fsync of it. Target:
// fetch at most 1.25 times the bound, and the calling process's resident
// memory grows by less than 1 MiB during a fetch.
//
// Needs root: the benchmark trusts the server's throw-away authority inside
// a private mount namespace. The server runs in a child process (this
// program with "--serve"), so its buffers do not count as the caller's
// memory; the child ends when its standard input closes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "base/files.h"
#include "base/process.h"
#include "release/download.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/test_authority.h"

namespace {

constexpr std::uint64_t kFileSize = 192ull << 20;

// "VmRSS" or "VmHWM" of this process, in bytes.
std::uint64_t memory_figure(const char* name) {
  const std::string status = test::read_text("/proc/self/status");
  const std::size_t at = status.find(std::string(name) + ":");
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + std::strlen(name) + 1, nullptr, 10) * 1024;
}

// Resets VmHWM to the current resident size.
void reset_peak() {
  base::UniqueFd fd(::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC));
  if (fd.valid()) (void)base::write_all(fd.get(), "5");
}

// Streaming byte comparison of two files.
bool same_content(const std::string& a, const std::string& b) {
  base::UniqueFd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  base::UniqueFd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fa.valid() || !fb.valid()) return false;
  std::unique_ptr<char[]> ba(new char[1 << 20]), bb(new char[1 << 20]);
  for (;;) {
    const ssize_t na = ::read(fa.get(), ba.get(), 1 << 20);
    ssize_t nb = 0;
    while (nb < na) {
      const ssize_t got = ::read(fb.get(), bb.get() + nb, static_cast<std::size_t>(na - nb));
      if (got <= 0) return false;
      nb += got;
    }
    if (na < 0) return false;
    if (na == 0) return ::read(fb.get(), bb.get(), 1) == 0;
    if (std::memcmp(ba.get(), bb.get(), static_cast<std::size_t>(na)) != 0) return false;
  }
}

// The server child: serves `directory` under "/runtime/", prints
// "{port} {certificate store}\n", and stops when standard input closes.
int serve(const std::string& directory) {
  test::HttpsServer server;
  if (!server.started()) return 1;
  server.serve_directory("/runtime/", directory);
  std::printf("%u %s\n", server.port(), server.certificate_store().c_str());
  std::fflush(stdout);
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}

struct Fixture {
  test::TempDir served;
  test::TempDir out;
  std::string source = served.file("sing-box");
  std::string url;
  base::Child server;
  std::string error;

  Fixture() {
    {
      base::UniqueFd file(::open(source.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      std::string block(1 << 20, '\0');
      for (std::uint64_t i = 0; i < kFileSize >> 20; ++i) {
        for (std::size_t j = 0; j < block.size(); j += 64) block[j] = static_cast<char>(i + j / 64);
        if (!base::write_all(file.get(), block).ok()) error = "cannot write the served file";
      }
    }
    base::SpawnOptions options;
    options.program = "/proc/self/exe";
    options.args = {"--serve", served.path()};
    options.in = base::Stdio::kPipe;
    options.out = base::Stdio::kPipe;
    options.err = base::Stdio::kInherit;
    base::Result<base::Child> started = base::spawn(options);
    if (!started.ok()) {
      error = "cannot start the server: " + started.error().message();
      return;
    }
    server = std::move(started).value();
    std::string line;
    char c;
    while (::read(server.stdout_pipe().get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) {
      error = "the server did not start";
      return;
    }
    url = "https://127.0.0.1:" + line.substr(0, space) + "/runtime/sing-box";
    // This thread, and so every benchmark run and every curl, trusts the
    // server's authority from here on.
    if (base::Status trusted = test::trust_only(line.substr(space + 1)); !trusted.ok()) {
      error = "private certificate store: " + trusted.error().message();
    }
  }
  ~Fixture() {
    server.stdin_pipe().reset();
    (void)server.wait();
  }

  std::string destination() const { return out.file("download"); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// One fetch into a fresh destination; "" or what went wrong.
std::string run_fetch(Fixture& f) {
  ::unlink(f.destination().c_str());
  base::Status status = release::runtime_update::fetch(f.url, f.destination(), kFileSize);
  return status.ok() ? "" : status.error().message();
}

// The bound: curl writes the file itself, then one fsync.
std::string run_curl_output(Fixture& f) {
  ::unlink(f.destination().c_str());
  base::SpawnOptions options = release::runtime_update::curl();
  options.args = {"--disable", "--fail", "--silent", "--show-error", "--proto", "=https",
                  "--output", f.destination(), f.url};
  base::Result<base::Child> child = base::spawn(options);
  if (!child.ok()) return child.error().message();
  base::Result<int> status = child->wait();
  if (!status.ok() || !base::exited_successfully(*status)) return "curl -o failed";
  base::UniqueFd file(::open(f.destination().c_str(), O_WRONLY | O_CLOEXEC));
  if (!file.valid() || !base::fsync_fd(file.get()).ok()) return "fsync after curl -o failed";
  return "";
}

void check(benchmark::State& state, Fixture& f, const std::string& error) {
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
  } else if (!same_content(f.source, f.destination())) {
    state.SkipWithError("the downloaded file differs from the served one");
  }
}

void BM_Fetch(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  std::uint64_t growth = 0;
  std::string error;
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(f.destination().c_str());
    const std::uint64_t before = memory_figure("VmRSS");
    reset_peak();
    state.ResumeTiming();
    error = run_fetch(f);
    state.PauseTiming();
    growth = std::max(growth, memory_figure("VmHWM") - std::min(before, memory_figure("VmHWM")));
    state.ResumeTiming();
    if (!error.empty()) break;
  }
  check(state, f, error);
  state.counters["rss_growth_KiB"] = static_cast<double>(growth) / 1024;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_CurlOutputAndFsync(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  std::string error;
  for (auto _ : state) {
    error = run_curl_output(f);
    if (!error.empty()) break;
  }
  check(state, f, error);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

}  // namespace

BENCHMARK(BM_Fetch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CurlOutputAndFsync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--serve") return serve(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  // The closing ratio: best of alternating runs of both, each checked.
  Fixture& f = fixture();
  if (!f.error.empty()) {
    std::printf("download benchmark failed: %s\n", f.error.c_str());
    return 1;
  }
  double fetch_best = 1e9, curl_best = 1e9;
  std::uint64_t growth = 0;
  for (int i = 0; i < 5; ++i) {
    ::unlink(f.destination().c_str());
    const std::uint64_t before = memory_figure("VmRSS");
    reset_peak();
    auto start = std::chrono::steady_clock::now();
    std::string error = run_fetch(f);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    growth = std::max(growth, memory_figure("VmHWM") - std::min(before, memory_figure("VmHWM")));
    if (!error.empty() || !same_content(f.source, f.destination())) {
      std::printf("fetch failed: %s\n", error.empty() ? "content differs" : error.c_str());
      return 1;
    }
    fetch_best = std::min(fetch_best, took.count());

    start = std::chrono::steady_clock::now();
    error = run_curl_output(f);
    took = std::chrono::steady_clock::now() - start;
    if (!error.empty() || !same_content(f.source, f.destination())) {
      std::printf("curl -o failed: %s\n", error.empty() ? "content differs" : error.c_str());
      return 1;
    }
    curl_best = std::min(curl_best, took.count());
  }
  std::printf("192 MiB over loopback HTTPS: fetch %.0f ms, curl -o + fsync %.0f ms, ratio %.2f "
              "(target <= 1.25); resident memory growth during fetch %.0f KiB (target < 1024)\n",
              fetch_best * 1e3, curl_best * 1e3, fetch_best / curl_best,
              static_cast<double>(growth) / 1024);
  ::unlink(f.destination().c_str());
  benchmark::Shutdown();
  return 0;
}
