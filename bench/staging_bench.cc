// A staging run whose three installed files already match the release: the
// files are copied, not downloaded, so the only request is the release
// envelope (checked against the server's counts in every iteration). The
// lower bound measured in the same run is the work such a run cannot skip:
// fetching and verifying latest.json, fingerprinting the three installed
// files and the candidate's check of the cached policy.
//
// Built with the test channel's settings (test release key, loopback
// download base); needs root for its network and mount namespaces.
#include <benchmark/benchmark.h>
#include <errno.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "base/files.h"
#include "host/storage.h"
#include "release/download.h"
#include "release/manifest.h"
#include "release/runtime_process.h"
#include "runtime/staging.h"
#include "support/https_server.h"
#include "support/signing_kit.h"
#include "support/temp_dir.h"
#include "support/test_authority.h"

namespace {

namespace update = runtime::runtime_update;
namespace release_update = release::runtime_update;
constexpr const char* kLatest = "/public/runtime/linux-x86_64/latest.json";

struct Setup {
  test::TempDir dir;
  test::SigningKit signing;
  host::Config config;
  test::HttpsServer* server = nullptr;
  std::string envelope;

  // Lays out the installation that the staging run finds: a state directory with the signing key
  // and a signed bootstrap, plus the core and a 4 MiB library. It then signs a release envelope
  // whose three assets are exactly the installed bytes. The helper's bytes come from the worker
  // path, so every installed file matches its asset and nothing needs downloading.
  void prepare(test::HttpsServer& https) {
    server = &https;
    ::mkdir(dir.file("state").c_str(), 0700);
    ::mkdir(dir.file("core").c_str(), 0755);
    signing.write_public_key_pem(dir.file("signing.pem"));
    config.state_directory = dir.file("state");
    config.sing_box_path = dir.file("core/sing-box");
    config.signing_public_key_file = dir.file("signing.pem");
    test::write_text(dir.file("state/signed-bootstrap.json"), signing.bootstrap_envelope_text());
    const std::string helper = test::read_text(release_update::worker().value());
    const std::string core = test::read_text(test::built_program("stand_in_sing_box"));
    const std::string library(4 << 20, 'l');
    test::write_text(dir.file("core/sing-box"), core, 0755);
    test::write_text(dir.file("core/libcronet.so"), library, 0644);
    // Signed with the kit seeded by kTestReleaseSeed, so that the envelope verifies against
    // release_update::public_key() in the test channel's build.
    const test::SigningKit release_kit(test::kTestReleaseSeed);
    envelope = release_kit.release_envelope_text(
        {.files = std::vector<test::AssetRecipe>{test::asset_of("brumaldoxen-proxy-helper", helper),
                                                 test::asset_of("sing-box", core),
                                                 test::asset_of("libcronet.so", library)}});
    // Only the envelope path is answered; the per-version file URLs counted by file_requests are
    // never registered.
    https.answer(kLatest, test::HttpsAnswer::with_body(envelope));
  }

  // Adds up the server's request counts for the per-version URL of each name in names(). The
  // counts are cumulative over the server's life, so this stays 0 only if no run has ever asked
  // for a release file.
  std::uint64_t file_requests() const {
    std::uint64_t total = 0;
    for (std::string_view name : release_update::names()) {
      total += server->requests("/public/runtime/linux-x86_64/" +
                                std::to_string(test::kCandidateRuntimeVersion) + "/" + std::string(name));
    }
    return total;
  }

  // The staging directory is removed first so each call stages from scratch instead of finding an
  // earlier run's result.
  base::Status stage_once() {
    test::remove_tree(release_update::directory(config));
    return update::stage(config);
  }

  base::Status lower_bound_once() {
    const std::string scratch = dir.file("bound.json");
    ::unlink(scratch.c_str());
    RETURN_IF_ERROR(release_update::fetch(std::string("https://127.0.0.1") + kLatest, scratch, 16384));
    ASSIGN_OR_RETURN(const std::string text, base::read_file(scratch));
    ASSIGN_OR_RETURN(const auto release, release_update::verify(text, release_update::public_key().value(), 0,
                                                                host::unix_time()));
    // Each installed target is fingerprinted; the digest itself is discarded and only a failure is
    // propagated.
    for (const auto& asset : release.files) {
      ASSIGN_OR_RETURN(const std::string path, release_update::target(config, asset.name));
      RETURN_IF_ERROR(release_update::digest(path));
    }
    base::SpawnOptions check;
    check.program = release_update::worker().value();
    check.args = {"--check-upgrade", config.signing_public_key_file, config.sing_box_path,
                  config.state_directory};
    check.env_set = {"TAVREL_RUNTIME_CHECK_SUPERVISED=1"};
    return release::runtime_process::command_status(std::move(check), 40);
  }
};

// Set and cleared by the runner thread in main; the benchmarks dereference it, so they may only
// run while it points at the live Setup.
Setup* setup = nullptr;

void BM_StageMatchingRelease(benchmark::State& state) {
  for (auto _ : state) {
    const std::uint64_t envelopes = setup->server->requests(kLatest);
    base::Status staged = setup->stage_once();
    if (!staged.ok()) {
      state.SkipWithError(staged.error().message().c_str());
      return;
    }
    // Each iteration must add exactly one envelope request, and no release file may have been
    // requested in this or any earlier iteration.
    if (setup->server->requests(kLatest) != envelopes + 1 || setup->file_requests() != 0) {
      state.SkipWithError("a release file was downloaded");
      return;
    }
  }
  state.counters["file_requests"] = static_cast<double>(setup->file_requests());
}

void BM_LowerBound(benchmark::State& state) {
  for (auto _ : state) {
    base::Status done = setup->lower_bound_once();
    if (!done.ok()) {
      state.SkipWithError(done.error().message().c_str());
      return;
    }
  }
}

// Returns the shortest of 5 timed calls; the 1e9 seed is replaced by the first run.
template <typename F>
double best_seconds(F&& run) {
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct ifreq request {};
  std::strcpy(request.ifr_name, "lo");
  // The loopback interface of a fresh network namespace starts down. The comma operator sets
  // IFF_UP and IFF_RUNNING and writes the flags back only after reading them succeeded.
  const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP | IFF_RUNNING, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  if (fd >= 0) ::close(fd);
  return up;
}

}  // namespace

BENCHMARK(BM_StageMatchingRelease)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LowerBound)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  int code = 0;
  // Runs in its own thread because unshare(CLONE_NEWNET) moves only the calling thread. The
  // server, every fetch and every spawned check must therefore happen on this thread.
  std::thread runner([&] {
    if (::unshare(CLONE_NEWNET) != 0 || !loopback_up()) {
      std::printf("needs root for a network namespace: %s\n", std::strerror(errno));
      code = 1;
      return;
    }
    test::HttpsServer server(443);
    if (!server.started() || !test::trust_only(server.certificate_store()).ok()) {
      std::printf("test server unavailable\n");
      code = 1;
      return;
    }
    Setup local;
    setup = &local;
    local.prepare(server);
    benchmark::RunSpecifiedBenchmarks();
    // After the benchmarks, one more staging run is counted on its own so its request totals can
    // be printed.
    const std::uint64_t before = server.requests(kLatest);
    if (base::Status staged = local.stage_once(); !staged.ok()) {
      std::printf("staging failed: %s\n", staged.error().message().c_str());
      code = 1;
      return;
    }
    std::printf("one staging run: %llu envelope request(s), %llu release file request(s)\n",
                static_cast<unsigned long long>(server.requests(kLatest) - before),
                static_cast<unsigned long long>(local.file_requests()));
    // Failures are ignored here because the checked run above already proved that staging
    // succeeds.
    const double stage_seconds = best_seconds([&] { (void)local.stage_once(); });
    const double bound_seconds = best_seconds([&] { (void)local.lower_bound_once(); });
    // A ratio above 1 is the time the staging run spends beyond the work it cannot skip, such as
    // 30 ms against 20 ms giving 1.50.
    std::printf("staging run %.1f ms, lower bound %.1f ms, ratio %.2f\n", stage_seconds * 1e3,
                bound_seconds * 1e3, stage_seconds / bound_seconds);
    setup = nullptr;
  });
  // code is written by the runner thread and read only after this join.
  runner.join();
  benchmark::Shutdown();
  return code;
}
