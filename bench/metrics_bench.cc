// One metrics tick: from the controller's raw answer bytes to the published
// rates (split the answer, filter the connection list, update the tracker,
// store the sample), on a connection list of 8 MiB (about 20,000
// connections) and on one of 100 connections. Lower bounds measured in the
// same run: a bare simdjson On-Demand extraction of the same fields into the
// same map (when simdjson is available), and a bare Boost.JSON DOM parse.
// Prints the ratios; targets: at most 3 times simdjson at 8 MiB, at most 5
// times at 100 connections.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/loopback_http.h"
#include "base/mutex.h"
#include "engine/metrics.h"
// Relative, so the benchmarks build without the tests too.
#include "../tests/support/connection_list.h"

#ifdef HELPER_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace {

constexpr std::string_view kTag = "company-proxy";

// A whole answer of `count` connections, or as many as fit in 8 MiB when
// `count` is 0.
std::string answer(std::size_t count, std::uint64_t growth, std::size_t* made) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nVary: Origin\r\n"
      "Date: Wed, 16 Dec 2026 22:46:21 GMT\r\n\r\n";
  std::string text = head + R"({"downloadTotal":123456789012,"uploadTotal":9876543210,"connections":[)";
  const std::string tail = R"(],"memory":48234496})";
  std::size_t n = 0;
  for (;; ++n) {
    if (count != 0 && n == count) break;
    std::string next(n == 0 ? "" : ",");
    next += test::controller_connection(n, growth);
    if (count == 0 && text.size() + next.size() + tail.size() > engine::kMaxMetricsBytes) break;
    text += next;
  }
  *made = n;
  return text + tail;
}

struct Fixture {
  std::string previous;  // the answer one second earlier
  std::string current;
  std::size_t connections = 0;
#ifdef HELPER_HAVE_SIMDJSON
  simdjson::padded_string current_padded;
#endif

  explicit Fixture(std::size_t count) {
    previous = answer(count, 0, &connections);
    current = answer(count, 4096, &connections);
#ifdef HELPER_HAVE_SIMDJSON
    current_padded = simdjson::padded_string(body(current));
#endif
  }

  static std::string_view body(std::string_view whole) {
    return whole.substr(whole.find("\r\n\r\n") + 4);
  }
};

const Fixture& fixture(std::int64_t which) {
  static const Fixture large(0);
  static const Fixture small(100);
  return which == 0 ? large : small;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "metrics bench: %s\n", what);
  std::abort();
}

// The tick as the sampler runs it after the bytes arrived.
engine::LiveTraffic tick(std::string_view bytes, engine::TrafficTracker& tracker,
                         engine::TrafficTracker::Clock::time_point now,
                         base::Mutex<engine::LiveTraffic>& shared) {
  std::optional<base::HttpParts> parts = base::split_http_response(bytes);
  if (!parts || !base::http_status_is(parts->header_lower, "200")) die("bad answer");
  base::Result<engine::ConnectionCounters> counters =
      engine::parse_proxy_connections(parts->body, kTag);
  if (!counters.ok()) die(counters.error().message().c_str());
  engine::LiveTraffic sample = tracker.update(std::move(counters).value(), now, 1797461181);
  *shared.lock() = sample;
  return sample;
}

void BM_MetricsTick(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  engine::TrafficTracker tracker;
  base::Mutex<engine::LiveTraffic> shared;
  auto now = engine::TrafficTracker::Clock::time_point(std::chrono::hours(1));
  // The baseline sample, then every iteration is the next second's tick
  // against the same baseline size.
  tick(f.previous, tracker, now, shared);
  engine::LiveTraffic sample = tick(f.current, tracker, now += std::chrono::seconds(1), shared);
  if (sample.upload_bytes_per_second == 0) die("no growth seen");
  for (auto _ : state) {
    sample = tick(f.current, tracker, now += std::chrono::seconds(1), shared);
    benchmark::DoNotOptimize(sample);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.current.size()));
  state.counters["connections"] = static_cast<double>(f.connections);
}
BENCHMARK(BM_MetricsTick)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

#ifdef HELPER_HAVE_SIMDJSON
// The same fields into the same map, each member read once in document order.
bool simdjson_extract(simdjson::ondemand::parser& parser, const simdjson::padded_string& json,
                      engine::ConnectionCounters& out) {
  namespace od = simdjson::ondemand;
  od::document document;
  if (parser.iterate(json).get(document)) return false;
  od::array connections;
  if (document["connections"].get_array().get(connections)) return false;
  for (auto element : connections) {
    od::object object;
    if (element.get_object().get(object)) continue;
    std::string_view id;
    bool has_id = false;
    bool tagged = false;
    std::uint64_t upload = 0;
    std::uint64_t download = 0;
    for (auto field : object) {
      std::string_view key;
      if (field.unescaped_key().get(key)) return false;
      od::value value = field.value();
      if (key == "id") {
        has_id = !value.get_string().get(id);
      } else if (key == "chains") {
        od::array chains;
        tagged = false;
        if (!value.get_array().get(chains)) {
          for (auto chain : chains) {
            std::string_view text;
            if (!chain.get_string().get(text) && text == kTag) tagged = true;
          }
        }
      } else if (key == "upload") {
        if (value.get_uint64().get(upload)) upload = 0;
      } else if (key == "download") {
        if (value.get_uint64().get(download)) download = 0;
      }
    }
    if (has_id && tagged) out.insert_or_assign(std::string(id), engine::ConnectionCounter{upload, download});
  }
  return true;
}

void BM_LowerBoundSimdjson(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  simdjson::ondemand::parser parser;
  {
    // Both readers must agree on what they find.
    engine::ConnectionCounters check;
    if (!simdjson_extract(parser, f.current_padded, check)) die("simdjson refused the list");
    auto ours = engine::parse_proxy_connections(Fixture::body(f.current), kTag);
    if (!ours.ok() || ours->size() != check.size()) die("simdjson and the filter disagree");
    for (const auto& [id, counter] : check) {
      auto found = ours->find(id);
      if (found == ours->end() || found->second.upload != counter.upload ||
          found->second.download != counter.download) {
        die("simdjson and the filter disagree");
      }
    }
  }
  for (auto _ : state) {
    engine::ConnectionCounters counters;
    if (!simdjson_extract(parser, f.current_padded, counters)) die("simdjson failed");
    benchmark::DoNotOptimize(counters);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.current.size()));
}
BENCHMARK(BM_LowerBoundSimdjson)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
#endif

void BM_BoostDomParse(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  const std::string_view body = Fixture::body(f.current);
  for (auto _ : state) {
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(boost::json::string_view(body.data(), body.size()), ec);
    if (ec) die("Boost.JSON refused the list");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.current.size()));
}
BENCHMARK(BM_BoostDomParse)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.iterations <= 0 || run.error_occurred) continue;
      // With repetitions, the mean stands for the benchmark.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") continue;
      times_[run.run_name.str()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto time = [&](const std::string& name) {
    auto found = reporter.times_.find(name);
    return found == reporter.times_.end() ? 0.0 : found->second;
  };
  const struct {
    const char* arg;
    std::int64_t which;
    double target;
  } sizes[] = {{"0", 0, 3.0}, {"1", 1, 5.0}};
  for (const auto& size : sizes) {
    const Fixture& f = fixture(size.which);
    const double ours = time(std::string("BM_MetricsTick/") + size.arg);
    const double simd = time(std::string("BM_LowerBoundSimdjson/") + size.arg);
    const double dom = time(std::string("BM_BoostDomParse/") + size.arg);
    std::printf("%zu connections, %zu bytes:", f.connections, f.current.size());
    if (ours > 0 && simd > 0) std::printf(" tick / simdjson = %.2f (target <= %.0f);", ours / simd, size.target);
    if (ours > 0 && simd == 0) std::printf(" simdjson not measured;");
    if (ours > 0 && dom > 0) std::printf(" tick / Boost.JSON DOM parse = %.2f", ours / dom);
    std::printf("\n");
  }
  benchmark::Shutdown();
  return 0;
}
