// Verifying a bootstrap with the largest policy an envelope can carry (the
// `payload` text is limited to 2 MiB of base64url, so about 1.5 MiB of JSON),
// from the envelope value
// to the checked Bootstrap, against its lower bound measured in the same
// run: one SHA-256 pass over the payload text plus one Boost.JSON parse of
// the decoded payload. Target: verification at most 2.5 times the bound.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/crypto.h"
#include "base/json.h"
#include "support/signing_kit.h"
#include "trust/bootstrap.h"
#include "trust/envelope.h"

namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;

// A sing-box-like policy: thousands of route and DNS rules with domain
// lists, CIDRs, ports and a few fractional numbers, about 1.45 MiB as text.
Value large_policy() {
  Value policy = test::default_policy();
  Object& top = policy.as_object();
  Array& route_rules = top["route"].as_object()["rules"].as_array();
  Array dns_rules;
  for (int i = 0; i < 2200; ++i) {
    Array suffixes;
    for (int j = 0; j < 12; ++j) {
      suffixes.emplace_back("svc" + std::to_string(j) + ".tenant-" + std::to_string(i) +
                            ".corp.example.com");
    }
    Object rule;
    rule["domain_suffix"] = std::move(suffixes);
    rule["ip_cidr"] = Array{"10." + std::to_string(i % 256) + ".0.0/16",
                            "fd00:" + std::to_string(i) + "::/48"};
    rule["port"] = Array{443, 8443 + i % 100};
    rule["outbound"] = i % 3 == 0 ? "direct" : "company-proxy";
    rule["invert"] = false;
    route_rules.emplace_back(std::move(rule));

    Object dns_rule;
    dns_rule["domain"] = Array{"host-" + std::to_string(i) + ".internal.example.net",
                               "alt-" + std::to_string(i) + ".internal.example.net"};
    dns_rule["server"] = i % 2 == 0 ? "local" : "remote";
    dns_rule["rewrite_ttl"] = 60 + i % 600;
    dns_rule["weight"] = 0.25 + i / 1000.0;
    dns_rules.emplace_back(std::move(dns_rule));
  }
  top["dns"].as_object()["rules"] = std::move(dns_rules);
  return policy;
}

struct Fixture {
  test::SigningKit kit{std::string(32, '\x11')};
  trust::EnvelopeVerifier verifier = kit.verifier();
  Value envelope;
  std::string payload_text;     // the envelope's `payload` member as sent
  std::string decoded_payload;  // the payload JSON document

  Fixture() {
    envelope = kit.bootstrap_envelope({.policy = large_policy()});
    payload_text = std::string(envelope.as_object()["payload"].as_string());
    decoded_payload = *base::base64url_decode(payload_text);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double verify_seconds = 0;
double bound_seconds = 0;

void BM_VerifyWithExpiry(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto bootstrap = f.verifier.verify_with_expiry(f.envelope, true, test::kTestNow);
    if (!bootstrap.ok()) {
      state.SkipWithError(bootstrap.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(bootstrap);
  }
  state.counters["payload_MiB"] = static_cast<double>(f.decoded_payload.size()) / (1 << 20);
}

void BM_LowerBound(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(base::sha256(f.payload_text));
    boost::json::error_code ec;
    Value parsed = boost::json::parse(f.decoded_payload, ec);
    benchmark::DoNotOptimize(parsed);
  }
}

// Best of several timed runs, for the closing ratio line.
template <typename F>
double best_seconds(F&& run) {
  double best = 1e9;
  for (int i = 0; i < 15; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

}  // namespace

BENCHMARK(BM_VerifyWithExpiry)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LowerBound)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  Fixture& f = fixture();
  if (auto check = f.verifier.verify_with_expiry(f.envelope, true, test::kTestNow); !check.ok()) {
    std::printf("verification failed: %s\n", check.error().message().c_str());
    return 1;
  }
  verify_seconds = best_seconds([&] {
    auto bootstrap = f.verifier.verify_with_expiry(f.envelope, true, test::kTestNow);
    benchmark::DoNotOptimize(bootstrap);
  });
  bound_seconds = best_seconds([&] {
    benchmark::DoNotOptimize(base::sha256(f.payload_text));
    boost::json::error_code ec;
    Value parsed = boost::json::parse(f.decoded_payload, ec);
    benchmark::DoNotOptimize(parsed);
  });
  std::printf("payload %.2f MiB: verify_with_expiry %.2f ms, lower bound %.2f ms, ratio %.2f (target <= 2.5)\n",
              static_cast<double>(f.decoded_payload.size()) / (1 << 20), verify_seconds * 1e3,
              bound_seconds * 1e3, verify_seconds / bound_seconds);
  benchmark::Shutdown();
  return 0;
}
