// `--check-deployment` with a proxy session against the stand-in core, run
// in-process exactly as the mode runs it, with the time of each stage. The
// helper's own share is everything but waiting on the core and curl
// (version check, configuration check, readiness, the HTTPS request, the
// core's stop); its lower bound, measured in the same run, is verifying
// the same bootstrap and rendering it. Every iteration checks that the
// probe reached the test server, and the lower bound's rendering is
// compared with the configuration the preflight gave the core.
//
// Built with the candidate helper's settings (test release key, candidate
// runtime version); needs root for its private mount namespace.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/build_settings.h"
#include "base/json.h"
#include "base/process.h"
#include "deployment/preflight.h"
#include "policy/render.h"
#include "support/https_server.h"
#include "support/signing_kit.h"
#include "support/temp_dir.h"
#include "support/test_authority.h"
#include "trust/envelope.h"

namespace {

namespace client_update = deployment::client_update;
using Clock = std::chrono::steady_clock;

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The kit's policy with a routing rule of `domains` domain suffixes, so
// the session's size can grow towards a large real policy.
base::json::Value policy_with(std::size_t domains) {
  base::json::Value policy = test::default_policy();
  if (domains == 0) return policy;
  base::json::Array suffixes;
  for (std::size_t i = 0; i < domains; ++i) suffixes.push_back(base::json::Value("site-" + std::to_string(i) + ".example.com"));
  base::json::Object rule;
  rule["domain_suffix"] = std::move(suffixes);
  rule["outbound"] = "direct";
  policy.as_object()["route"].as_object()["rules"].as_array().push_back(std::move(rule));
  return policy;
}

struct Session {
  std::string deployment;       // the signed deployment file
  base::json::Value bootstrap;  // the bootstrap it carries
};

struct Setup {
  test::TempDir dir;
  test::SigningKit kit;
  test::HttpsServer server;
  std::string key, state, copy, sing_box;
  Session sessions[2];  // the kit's small policy; one of about 1 MiB

  Setup() {
    key = dir.file("signing.pem");
    kit.write_public_key_pem(key);
    state = dir.file("state");
    ::mkdir(state.c_str(), 0700);
    server.answer("/generate_204", test::HttpsAnswer::with_body("", 204));
    for (std::size_t i = 0; i < 2; ++i) {
      test::DeploymentRecipe recipe;
      recipe.session = test::BootstrapRecipe{};
      recipe.session->policy = policy_with(i == 0 ? 0 : 30000);
      recipe.probe_url = server.url("/generate_204");
      // One payload for both: the deployment signed around it, and the
      // bootstrap it carries for the lower bound.
      base::json::Value payload = kit.deployment_value(recipe);
      sessions[i].bootstrap = payload.as_object().at("bootstrap");
      sessions[i].deployment = dir.file("deployment-" + std::to_string(i) + ".json");
      test::write_text(sessions[i].deployment, kit.deployment_envelope_text({.payload = payload}));
    }
    copy = dir.file("checked.json");
    sing_box = test::built_program("stand_in_sing_box");
    // The stand-in core copies what it is asked to check.
    ::setenv("STAND_IN_CHECK_COPY", copy.c_str(), 1);
  }
};

Setup* setup = nullptr;

// Verifying the bootstrap and rendering it with the cache path the
// preflight used; the text when it matches what the core was given.
std::string render_like_preflight(const trust::EnvelopeVerifier& verifier, const Session& session,
                                  const std::string& cache, Clock::duration& spent) {
  const Clock::time_point start = Clock::now();
  auto bootstrap = verifier.verify_with_expiry(session.bootstrap, true);
  if (!bootstrap.ok()) return {};
  auto rendered = policy::render_sing_box(*bootstrap, cache, base::build::kCheckController,
                                          base::build::kPreflightSecret);
  spent += Clock::now() - start;
  return rendered.ok() ? *rendered : std::string();
}

void BM_CheckDeploymentWithSession(benchmark::State& state) {
  const Session& session = setup->sessions[state.range(0)];
  auto verifier = trust::EnvelopeVerifier::from_pem(setup->key);
  if (!verifier.ok()) return state.SkipWithError(verifier.error().message().c_str());
  client_update::PreflightTimings sum;
  Clock::duration total{0}, lower_bound{0};
  std::uint64_t requests = setup->server.requests("/generate_204");
  for (auto _ : state) {
    client_update::PreflightTimings t;
    const Clock::time_point start = Clock::now();
    base::Status status =
        client_update::preflight(setup->key, setup->sing_box, session.deployment, setup->state, &t);
    total += Clock::now() - start;
    if (!status.ok()) return state.SkipWithError(status.error().message().c_str());
    if (setup->server.requests("/generate_204") != ++requests) {
      return state.SkipWithError("the probe did not reach the test server");
    }
    for (auto slot : {&client_update::PreflightTimings::version_check,
                      &client_update::PreflightTimings::verification,
                      &client_update::PreflightTimings::rendering,
                      &client_update::PreflightTimings::configuration_check,
                      &client_update::PreflightTimings::probe_setup,
                      &client_update::PreflightTimings::core_start,
                      &client_update::PreflightTimings::core_readiness,
                      &client_update::PreflightTimings::curl,
                      &client_update::PreflightTimings::core_stop,
                      &client_update::PreflightTimings::scratch}) {
      sum.*slot += t.*slot;
    }
    // The lower bound on the same bootstrap, checked against the
    // configuration the candidate core was given.
    const std::string checked = test::read_text(setup->copy);
    auto parsed = base::json::parse(checked);
    if (!parsed.ok()) return state.SkipWithError("the core was given no configuration");
    const std::string cache(parsed->as_object()
                                .at("experimental").as_object()
                                .at("cache_file").as_object()
                                .at("path").as_string());
    if (render_like_preflight(*verifier, session, cache, lower_bound) != checked) {
      return state.SkipWithError("the lower bound renders another configuration");
    }
  }
  const double n = static_cast<double>(state.iterations());
  // Waiting on other programs: their runs, and the starts of the core and
  // curl processes (the kernel's work, not the helper's).
  const auto outside = sum.version_check + sum.configuration_check + sum.core_start +
                       sum.core_readiness + sum.curl + sum.core_stop;
  const auto stages =
      outside + sum.verification + sum.rendering + sum.probe_setup + sum.scratch;
  const double helper = ms(total - outside) / n;
  const double bound = ms(lower_bound) / n;
  state.counters["version_ms"] = ms(sum.version_check) / n;
  state.counters["verify_ms"] = ms(sum.verification) / n;
  state.counters["render_ms"] = ms(sum.rendering) / n;
  state.counters["check_ms"] = ms(sum.configuration_check) / n;
  state.counters["probe_setup_ms"] = ms(sum.probe_setup) / n;
  state.counters["core_start_ms"] = ms(sum.core_start) / n;
  state.counters["scratch_ms"] = ms(sum.scratch) / n;  // creating and removing W
  state.counters["other_ms"] = ms(total - stages) / n;
  state.counters["readiness_ms"] = ms(sum.core_readiness) / n;
  state.counters["curl_ms"] = ms(sum.curl) / n;
  state.counters["stop_ms"] = ms(sum.core_stop) / n;
  state.counters["total_ms"] = ms(total) / n;
  state.counters["helper_ms"] = helper;
  state.counters["verify_render_ms"] = bound;
  state.counters["helper_ratio"] = bound > 0 ? helper / bound : 0;
  state.counters["deployment_bytes"] = static_cast<double>(test::read_text(session.deployment).size());
}
BENCHMARK(BM_CheckDeploymentWithSession)->Unit(benchmark::kMillisecond)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "preflight_bench needs root for a private mount namespace\n");
    return 1;
  }
  Setup prepared;
  setup = &prepared;
  // This thread, and the processes it starts, trust only the test server.
  base::Status trusted = test::trust_only(prepared.server.certificate_store());
  if (!trusted.ok()) {
    std::fprintf(stderr, "%s\n", trusted.error().message().c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
