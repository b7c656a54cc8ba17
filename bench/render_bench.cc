// Rendering of a large bootstrap (a policy of about 2 MiB with thousands of
// route and DNS rules, in legacy forms the migration rewrites, with TUN
// addresses to merge and management routing to add) against its lower bound:
// one Boost.JSON parse and one canonical write of the same policy. Prints
// the ratio; the target is at most 3.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include <cstdio>
#include <map>
#include <string>

#include "base/crypto.h"
#include "base/json.h"
#include "policy/render.h"
#include "trust/bootstrap.h"

namespace {

// Builds the policy by appending raw-string fragments to one string. The loops supply the bulk:
// 400 selector outbounds, 200 DNS servers, 4200 DNS domain rules and 200 rule-set DNS rules, 4200
// route rules, and 300 rule sets.
std::string large_policy_text() {
  std::string p = R"({"schema_version":1,"log":{"level":"warn"},)";
  // The TUN inbound has both an "address" list and a separate "inet4_address" field.
  p += R"("inbounds":[{"type":"tun","tag":"tun-in","auto_route":true,"sniff":true,)"
       R"("address":["172.19.0.1/30","fdfe:dcba:9876::1/126"],"inet4_address":"172.20.0.1/30"},)"
       R"({"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":2080,"sniff":true}],)";
  p += R"("outbounds":[{"type":"hysteria2","tag":"company-proxy","server":"@proxy.server",)"
       R"("server_port":0,"password":"@proxy.grant","tls":{"enabled":true,"server_name":"@proxy.server_name"}},)"
       R"({"type":"direct","tag":"direct"})";
  // Each selector starts with a comma because the two fixed outbounds come before it. Their tags
  // run from group-0 to group-399.
  for (int i = 0; i < 400; ++i) {
    p += R"(,{"type":"selector","tag":"group-)" + std::to_string(i) +
         R"(","outbounds":["company-proxy","direct"],"default":"company-proxy"})";
  }
  p += "],";
  p += R"("dns":{"fakeip":{"enabled":true,"inet4_range":"198.18.0.0/15"},"final":"s0","servers":[)";
  for (int i = 0; i < 200; ++i) {
    if (i > 0) p += ",";
    p += R"({"tag":"s)" + std::to_string(i) + R"(","address":"tls://10.0.)" + std::to_string(i / 256) +
         "." + std::to_string(i % 256) + R"(:853","detour":"direct","strategy":"ipv4_only"})";
  }
  p += R"(,{"tag":"doh","address":"https://1.1.1.1/dns-query","address_resolver":"s0"})";
  p += R"(,{"tag":"fake","address":"fakeip"}],"rules":[{"outbound":"any","server":"s0"})";
  // Rule i names server s(i % 200), so each of the 200 servers is named by 21 rules. Suffixes such
  // as d7-3.example-domain.net are unique across rules.
  for (int i = 0; i < 4200; ++i) {
    p += R"(,{"domain_suffix":[)";
    for (int d = 0; d < 6; ++d) {
      if (d > 0) p += ",";
      p += "\"d" + std::to_string(i) + "-" + std::to_string(d) + ".example-domain.net\"";
    }
    p += R"(],"server":"s)" + std::to_string(i % 200) + R"(","strategy":"ipv4_only"})";
  }
  // These rules name the inline rule sets addr-0 to addr-199, which are defined later under
  // route.rule_set.
  for (int i = 0; i < 200; ++i) {
    p += R"(,{"rule_set":"addr-)" + std::to_string(i) + R"(","server":"s1","disable_cache":true})";
  }
  p += "]},";
  p += R"("route":{"final":"company-proxy","rules":[{"action":"sniff"})";
  // Rule i targets group-(i % 400). Since 4200 = 10*400 + 200, groups 0 to 199 get 11 rules each
  // and the rest get 10.
  for (int i = 0; i < 4200; ++i) {
    p += R"(,{"domain_suffix":[)";
    for (int d = 0; d < 6; ++d) {
      if (d > 0) p += ",";
      p += "\"r" + std::to_string(i) + "-" + std::to_string(d) + ".example-route.org\"";
    }
    p += R"(],"outbound":"group-)" + std::to_string(i % 400) + "\"}";
  }
  p += R"(],"rule_set":[)";
  // Inline set i covers 10.(i%256).0.0/16. With i < 200 the octet never wraps.
  for (int i = 0; i < 200; ++i) {
    if (i > 0) p += ",";
    p += R"({"type":"inline","tag":"addr-)" + std::to_string(i) + R"(","rules":[{"ip_cidr":["10.)" +
         std::to_string(i % 256) + R"(.0.0/16"]}]})";
  }
  // Remote sets alternate their download_detour: even i uses direct and odd i uses company-proxy.
  for (int i = 0; i < 100; ++i) {
    p += R"(,{"type":"remote","tag":"geo-)" + std::to_string(i) +
         R"(","format":"binary","url":"https://rules.example.net/geo-)" + std::to_string(i) +
         R"(.srs","download_detour":")" + (i % 2 == 0 ? "direct" : "company-proxy") + "\"}";
  }
  // Closes the rule_set array and the route object, then adds "experimental" and closes the root
  // object.
  p += R"(]},"experimental":{"clash_api":{"external_ui":"ui"}}})";
  return p;
}

// Both benchmarks read this one fixture, so they see byte-identical input.
struct Fixture {
  std::string policy_text;
  trust::Bootstrap bootstrap;

  // policy_text is declared before bootstrap, so it is filled before the body parses it.
  Fixture() : policy_text(large_policy_text()) {
    bootstrap.schema_version = 1;
    bootstrap.managed_outbound_tag = "company-proxy";
    // A dotted three-part token whose middle part is the base64url of a JSON claims object. Its
    // "nid" equals node.id below.
    bootstrap.grant = "eyJhbGciOiJFZERTQSJ9." +
                      base::base64url_encode(
                          R"({"did":"6f1c2b8e-4d3a-4b2f-9e1d-0a1b2c3d4e5f","exp":4102444800,)"
                          R"("nid":"tokyo-1","up_mbps":50,"down_mbps":200})") +
                      ".c2ln";
    bootstrap.node.id = "tokyo-1";
    bootstrap.node.host = "203.0.113.7";
    bootstrap.node.port = 443;
    bootstrap.node.server_name = "hy.example.net";
    auto policy = base::json::parse(policy_text);
    // A policy that fails to parse aborts the run, since no timing would then mean anything.
    if (!policy.ok()) {
      std::fprintf(stderr, "bench policy does not parse: %s\n", policy.error().message().c_str());
      std::abort();
    }
    bootstrap.policy = std::move(policy).value();
  }
};

const Fixture& fixture() {
  // A function-local static: it is built once on first use, and this happens outside any timed
  // loop.
  static const Fixture f;
  return f;
}

void BM_Render(benchmark::State& state) {
  const Fixture& f = fixture();
  // One untimed render first, so a failing render skips the benchmark with its message instead of
  // timing the error path.
  auto check = policy::render_sing_box(f.bootstrap, "/var/lib/x/sing-box-cache.db", "127.0.0.1:9090", "s");
  if (!check.ok()) {
    state.SkipWithError(check.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto text = policy::render_sing_box(f.bootstrap, "/var/lib/x/sing-box-cache.db", "127.0.0.1:9090", "s");
    benchmark::DoNotOptimize(text);
  }
  // Both benchmarks count input policy bytes per iteration, so their throughput figures compare
  // directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.policy_text.size()));
  state.counters["policy_bytes"] = static_cast<double>(f.policy_text.size());
}
BENCHMARK(BM_Render)->Unit(benchmark::kMillisecond);

void BM_LowerBoundParseAndWrite(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    // The lower bound is a parse and a write with no policy rewriting in between.
    boost::json::value value = boost::json::parse(f.policy_text);
    std::string text = base::json::write(value);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.policy_text.size()));
}
BENCHMARK(BM_LowerBoundParseAndWrite)->Unit(benchmark::kMillisecond);

// Remembers the mean real time of each benchmark to print the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Only runs that iterated without error are kept. A later run with the same name overwrites
      // an earlier one.
      if (run.iterations > 0 && !run.error_occurred) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Public so that main can read the times after the run.
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto render = reporter.times_.find("BM_Render");
  auto bound = reporter.times_.find("BM_LowerBoundParseAndWrite");
  // The ratio is printed only when both times exist and the bound is positive, which avoids
  // dividing by zero. For example, 30 ms against 12 ms prints 2.50.
  if (render != reporter.times_.end() && bound != reporter.times_.end() && bound->second > 0) {
    std::printf("policy %zu bytes; render / (parse + write) = %.2f (target <= 3)\n",
                fixture().policy_text.size(), render->second / bound->second);
  }
  benchmark::Shutdown();
  return 0;
}
