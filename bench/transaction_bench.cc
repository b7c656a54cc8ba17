// The activation transaction for a release of about 60 MiB (check of the
// staged files, backup of the installed runtime, snapshot of the state,
// transaction record, three durable replacements, every sync) against its
// lower bound in the same run: `cp` of the same bytes (the installed files
// and the state files into one directory, the release files into another)
// and one `sync -f`. Target: at most 1.5 times the lower bound. Each run starts from
// a freshly laid-out installation whose writes were flushed first.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/process.h"
#include "host/event_log.h"
#include "release/manifest.h"
#include "runtime/transaction.h"
#include "support/runtime_world.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kReleaseBytes = std::size_t{60} << 20;

std::vector<double> transaction_ms, copy_ms;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

bool run_shell(const std::string& script) {
  auto output = base::run_capture("/bin/sh", {"-c", script});
  return output.ok() && base::exited_successfully(output->status);
}

void BM_Activate(benchmark::State& state) {
  test::TempDir dir;
  test::RuntimeWorld world(dir.path());
  const host::RotatingLogger logger = host::RotatingLogger::from_config(world.config());
  for (auto _ : state) {
    state.PauseTiming();
    world.build(kReleaseBytes);
    ::sync();
    state.ResumeTiming();
    const auto start = Clock::now();
    auto started =
        runtime::runtime_update::activate_at(world.config(), world.helper(), world.key());
    const std::chrono::duration<double, std::milli> took = Clock::now() - start;
    state.PauseTiming();
    // The trial and the commit (which drops the backup) are not part of the
    // transaction measured; they run to check its result.
    world.run_trial();
    auto committed = runtime::runtime_update::commit(world.config(), logger);
    if (!started.ok() || !*started || !committed.ok() ||
        world.installed() != test::RuntimeWorld::Bytes::kNew) {
      const std::string why = !started.ok()     ? started.error().message()
                              : !committed.ok() ? committed.error().message()
                                                : "the activation did not install the new runtime";
      state.SkipWithError(why.c_str());
      break;
    }
    transaction_ms.push_back(took.count());
    state.ResumeTiming();
  }
}

void BM_CopyAndSync(benchmark::State& state) {
  test::TempDir dir;
  test::RuntimeWorld world(dir.path());
  const std::string backup = dir.file("copy-backup"), install = dir.file("copy-install");
  for (auto _ : state) {
    state.PauseTiming();
    world.build(kReleaseBytes);
    test::remove_tree(backup);
    test::remove_tree(install);
    ::mkdir(backup.c_str(), 0700);
    ::mkdir(install.c_str(), 0755);
    std::string installed, staged;
    for (std::string_view name : release::runtime_update::names()) {
      installed +=
          " '" + release::runtime_update::target_at(world.config(), world.helper(), name).value() + "'";
      staged += " '" + world.update_directory() + "/pending/" + std::string(name) + "'";
    }
    const std::string state_files = " '" + world.config().state_directory + "'/*.json '" +
                                    world.config().state_directory + "'/*.db";
    ::sync();
    state.ResumeTiming();
    const auto start = Clock::now();
    const bool copied = run_shell("cp" + installed + state_files + " '" + backup + "' && cp" +
                                  staged + " '" + install + "' && sync -f '" + install + "'");
    const std::chrono::duration<double, std::milli> took = Clock::now() - start;
    state.PauseTiming();
    const bool same =
        test::read_text(install + "/sing-box") ==
            test::read_text(world.update_directory() + "/pending/sing-box") &&
        test::read_text(backup + "/sing-box") == test::read_text(world.config().sing_box_path);
    if (!copied || !same) {
      state.SkipWithError("cp did not copy the same bytes");
      break;
    }
    copy_ms.push_back(took.count());
    state.ResumeTiming();
  }
}

// Interleaved so that both see the same state of the machine.
BENCHMARK(BM_Activate)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CopyAndSync)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Activate)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CopyAndSync)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!transaction_ms.empty() && !copy_ms.empty()) {
    const double t = median(transaction_ms), c = median(copy_ms);
    std::printf(
        "release %zu MiB: activation %.1f ms, cp + sync -f %.1f ms (medians), "
        "ratio %.2f (target <= 1.5)\n",
        kReleaseBytes >> 20, t, c, t / c);
  }
  return 0;
}
