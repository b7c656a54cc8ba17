// The controller's connection list turned into traffic rates, once a second.
#include "engine/metrics.h"

#include <malloc.h>

#include <boost/json/basic_parser_impl.hpp>

#include <cerrno>
#include <charconv>
#include <limits>
#include <thread>

#include "base/json.h"
#include "base/loopback_http.h"
#include "base/text.h"
#include "base/thread.h"
#include "host/storage.h"

namespace engine {
namespace {

using namespace std::chrono_literals;

// From this many connections on, a sample gives the allocator's free pages
// back (about 400 KiB of list; smaller ones leave too little to matter).
constexpr std::size_t kTrimAfterConnections = 1000;

// Adds two counters but stops at the largest uint64 instead of wrapping. For example, max − 10
// plus 20 gives max, so a summed delta can never wrap around to a tiny rate.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// Multiplies the same way. update multiplies byte deltas by 1000 before dividing by milliseconds,
// so a delta above max / 1000 pins the rate at max instead of wrapping.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max()
                                                : product;
}

// A streaming handler that keeps only what the rates need: for each element
// of the top-level `connections` array, its `id`, whether `chains` holds the
// tag, and its `upload` and `download` counters. Nothing else is copied. A
// member given twice counts with its last value, as a document model would.
class ConnectionsHandler {
 public:
  // The handler sets no limits of its own. Nesting is bounded by max_depth in
  // parse_proxy_connections, and size by kMaxMetricsBytes when the body comes through
  // fetch_proxy_connections.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // tag_ is a view, so the tag's text must outlive the parser; in parse_proxy_connections it is
  // the caller's argument.
  ConnectionsHandler(std::string_view tag, ConnectionCounters& out) : tag_(tag), out_(out) {}

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  // value_start runs before depth_ grows, so it sees the depth of the enclosing container. The
  // top-level object becomes depth 1, and only then are its keys read.
  bool on_object_begin(boost::system::error_code&) {
    value_start(Kind::kObject, 0);
    ++depth_;
    if (depth_ == 1) top_is_object_ = true;
    return true;
  }
  // An element object closes while depth_ is still 3, so a finished connection is recorded here.
  // Objects nested deeper inside an element close at higher depths and record nothing.
  bool on_object_end(std::size_t, boost::system::error_code&) {
    if (in_element_ && depth_ == kElementDepth) finish_element();
    --depth_;
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    value_start(Kind::kArray, 0);
    ++depth_;
    return true;
  }
  // Both checks use the depth before the decrement: the chains array closes at 4 and the
  // connections array at 2. Closing them ends chain and element capture.
  bool on_array_end(std::size_t, boost::system::error_code&) {
    if (in_chains_ && depth_ == kChainsDepth) in_chains_ = false;
    if (in_connections_ && depth_ == kConnectionsDepth) in_connections_ = false;
    --depth_;
    return true;
  }

  // A long key arrives in pieces. Pieces are kept only where wants_key holds; elsewhere nothing is
  // copied.
  bool on_key_part(boost::json::string_view part, std::size_t, boost::system::error_code&) {
    if (wants_key()) key_.append(part.data(), part.size());
    return true;
  }
  // The last piece completes the key. At depth 1 only "connections" matters; inside an element
  // four names are told apart. The result waits in pending_ until the next value starts.
  bool on_key(boost::json::string_view part, std::size_t, boost::system::error_code&) {
    if (!wants_key()) return true;
    key_.append(part.data(), part.size());
    if (depth_ == 1) {
      pending_ = key_ == "connections" ? Key::kConnections : Key::kOther;
    } else {
      pending_ = key_ == "id"         ? Key::kId
                 : key_ == "chains"   ? Key::kChains
                 : key_ == "upload"   ? Key::kUpload
                 : key_ == "download" ? Key::kDownload
                                      : Key::kOther;
    }
    key_.clear();
    return true;
  }

  // A long string comes as parts and then on_string. The first part calls value_start once, so
  // later parts neither consume pending_ again nor change the capture decision.
  bool on_string_part(boost::json::string_view part, std::size_t, boost::system::error_code&) {
    if (!string_open_) {
      string_open_ = true;
      capture_ = value_start(Kind::kString, 0);
    }
    if (capture_ != Capture::kNone) text_.append(part.data(), part.size());
    return true;
  }
  // string_open_ tells whether value_start already ran for this string in on_string_part. An id is
  // moved out. A chain entry sets the match flag only when it equals the tag exactly.
  bool on_string(boost::json::string_view part, std::size_t, boost::system::error_code&) {
    if (!string_open_) capture_ = value_start(Kind::kString, 0);
    string_open_ = false;
    if (capture_ == Capture::kNone) return true;
    text_.append(part.data(), part.size());
    if (capture_ == Capture::kId) {
      id_ = std::move(text_);
      id_is_text_ = true;
    } else if (capture_ == Capture::kChain && text_ == tag_) {
      chain_matches_ = true;
    }
    // Resets text_ after the move so the next captured string starts empty.
    text_.clear();
    capture_ = Capture::kNone;
    return true;
  }

  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  // A negative integer counts as 0, so -5 becomes 0 rather than a huge unsigned counter.
  bool on_int64(std::int64_t v, boost::json::string_view, boost::system::error_code&) {
    value_start(Kind::kCounter, v >= 0 ? static_cast<std::uint64_t>(v) : 0);
    return true;
  }
  bool on_uint64(std::uint64_t v, boost::json::string_view, boost::system::error_code&) {
    value_start(Kind::kCounter, v);
    return true;
  }
  // A number with a fraction or exponent is not a counter; "upload": 1.5 leaves upload_ at 0.
  bool on_double(double, boost::json::string_view, boost::system::error_code&) {
    value_start(Kind::kOther, 0);
    return true;
  }
  bool on_bool(bool, boost::system::error_code&) {
    value_start(Kind::kOther, 0);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    value_start(Kind::kOther, 0);
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  // Kind is what starts, Key is the key waiting for its value, and Capture is what the open string
  // will become.
  enum class Kind { kObject, kArray, kString, kCounter, kOther };
  enum class Key { kNone, kConnections, kId, kChains, kUpload, kDownload, kOther };
  enum class Capture { kNone, kId, kChain };

  // Depths of the containers that matter: the top object is 1.
  static constexpr int kConnectionsDepth = 2;
  // These are depths after a container's begin has raised depth_: an element object is 3 and its
  // chains array is 4.
  static constexpr int kElementDepth = 3;
  static constexpr int kChainsDepth = 4;

  // Keys are collected only in the top object and directly in a connection element.
  bool wants_key() const {
    return (depth_ == 1 && top_is_object_) || (in_element_ && depth_ == kElementDepth);
  }

  // Called at the start of every value, before a container's depth grows.
  // Returns what a string value at this place is captured as.
  Capture value_start(Kind kind, std::uint64_t number) {
    // This is the value after a top-level "connections" key. Clearing out_ drops what an earlier
    // member produced, and only an array opens capture, so "connections": null yields an empty
    // result.
    if (depth_ == 1 && top_is_object_ && pending_ == Key::kConnections) {
      pending_ = Key::kNone;
      // A later `connections` member replaces an earlier one.
      out_.clear();
      if (kind == Kind::kArray) in_connections_ = true;
      return Capture::kNone;
    }
    // A direct child of the connections array: an object opens an element, and any other value is
    // skipped.
    if (in_connections_ && depth_ == kConnectionsDepth) {
      if (kind == Kind::kObject) begin_element();
      return Capture::kNone;
    }
    if (in_element_ && depth_ == kElementDepth) {
      // Taking pending_ with exchange means only the value right after a key answers it; values
      // nested inside that value see kNone.
      Key key = std::exchange(pending_, Key::kNone);
      switch (key) {
        case Key::kId:
          // If the last "id" member is not a string, id_is_text_ stays false and the element is
          // not recorded.
          id_is_text_ = false;  // set again when the string completes
          return kind == Kind::kString ? Capture::kId : Capture::kNone;
        case Key::kChains:
          // Each "chains" member resets the flag, so only the last one decides the match.
          chain_matches_ = false;
          if (kind == Kind::kArray) in_chains_ = true;
          return Capture::kNone;
        case Key::kUpload:
          upload_ = kind == Kind::kCounter ? number : 0;
          return Capture::kNone;
        case Key::kDownload:
          download_ = kind == Kind::kCounter ? number : 0;
          return Capture::kNone;
        default:
          return Capture::kNone;
      }
    }
    // Only strings directly inside chains are compared with the tag; strings in deeper arrays are
    // ignored.
    if (in_chains_ && depth_ == kChainsDepth && kind == Kind::kString) return Capture::kChain;
    return Capture::kNone;
  }

  // Every element starts from empty values, so nothing carries over from the previous connection.
  void begin_element() {
    in_element_ = true;
    id_.clear();
    id_is_text_ = false;
    chain_matches_ = false;
    upload_ = download_ = 0;
  }
  void finish_element() {
    in_element_ = false;
    // insert_or_assign means a repeated id keeps the counters of its later element.
    if (id_is_text_ && chain_matches_) out_.insert_or_assign(std::move(id_), ConnectionCounter{upload_, download_});
  }

  std::string_view tag_;
  ConnectionCounters& out_;
  int depth_ = 0;
  bool top_is_object_ = false;
  Key pending_ = Key::kNone;
  bool in_connections_ = false;
  bool in_element_ = false;
  bool in_chains_ = false;
  bool string_open_ = false;
  Capture capture_ = Capture::kNone;
  std::string key_;
  std::string text_;
  std::string id_;
  bool id_is_text_ = false;
  bool chain_matches_ = false;
  std::uint64_t upload_ = 0;
  std::uint64_t download_ = 0;
};

}  // namespace

// Parses in one streaming pass, without building a document, and keeps only the connections whose
// chains name the tag.
base::Result<ConnectionCounters> parse_proxy_connections(std::string_view body,
                                                         std::string_view tag) {
  ConnectionCounters counters;
  boost::json::parse_options options;
  // The same nesting limit as the strict reader: what it accepts, this accepts.
  options.max_depth = base::json::kMaxDepth;
  boost::json::basic_parser<ConnectionsHandler> parser(options, tag, counters);
  boost::system::error_code ec;
  // With more=false the whole body must form one document. Anything the parser leaves unconsumed
  // becomes extra_data.
  std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  if (!ec && used < body.size()) ec = boost::json::error::extra_data;
  if (ec) return base::Error(ec.message());
  return counters;
}

// Undoes HTTP chunked coding: a hex size line with an optional ";extension", then the data and
// CRLF, ending at a zero-size chunk. For example, "5\r\nhello\r\n0\r\n\r\n" yields "hello".
// Trailers are never read.
base::Result<std::string> decode_chunked_body(std::string_view rest) {
  std::string out;
  // Input that runs out before a zero-size chunk falls through to the error at the end.
  while (rest.size() > 1) {
    std::size_t line_end = rest.find("\r\n");
    if (line_end == std::string_view::npos) return base::Error("invalid chunked metrics response");
    std::string_view line = rest.substr(0, line_end);
    // A chunk extension is text too: a size line that is not UTF-8 is not a
    // chunk header, even when the size before ";" reads well.
    if (!base::valid_utf8(line)) return base::Error("invalid chunked metrics response");
    std::string_view size_text = base::trim_ascii_white_space(line.substr(0, line.find(';')));
    std::string_view digits = size_text;
    // from_chars rejects a sign, so a leading '+' is stripped here; "+a" reads as 10.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t size = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    // The empty case is reported before any from_chars error, and out-of-range before a bad digit.
    if (size_text.empty()) return base::Error("cannot parse integer from empty string");
    if (error == std::errc::result_out_of_range) {
      return base::Error("number too large to fit in target type");
    }
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
      return base::Error("invalid digit found in string");
    }
    if (size == 0) return out;
    std::string_view after = rest.substr(line_end + 2);
    // The size is checked against what remains before substr, so substr(size, 2) stays in range.
    // Data not followed by CRLF counts as truncated.
    if (after.size() < 2 || size > after.size() - 2 || after.substr(size, 2) != "\r\n") {
      return base::Error("truncated chunked metrics response");
    }
    // Written as a subtraction so out.size() + size cannot overflow.
    if (size > kMaxMetricsBytes - out.size()) return base::Error("metrics response is too large");
    out.append(after.substr(0, size));
    rest = after.substr(size + 2);
  }
  return base::Error("invalid chunked metrics response");
}

base::Result<ConnectionCounters> fetch_proxy_connections(
    const host::SocketAddress& controller, std::string_view secret, std::string_view tag,
    std::optional<std::chrono::steady_clock::time_point> deadline, const CoreProof* proof) {
  base::HttpLimits limits;
  if (proof != nullptr) limits.before_send = proof->before_send();
  // Without a caller deadline, kMetricsExchangeBudget bounds the whole exchange, while the
  // per-step timeouts below bound each phase.
  limits.deadline = deadline.value_or(std::chrono::steady_clock::now() + kMetricsExchangeBudget);
  limits.connect_timeout = 500ms;
  limits.read_timeout = 700ms;
  limits.write_timeout = 500ms;
  limits.max_bytes = kMaxMetricsBytes;
  const std::string host = controller.to_string();
  ASSIGN_OR_RETURN(base::HttpExchange exchange,
                   base::http_exchange(controller.sockaddr_ptr(), controller.length,
                                       base::controller_request("GET", "/connections", host, secret),
                                       limits));
  // Cut by the deadline: the same failure as a read that timed out.
  if (exchange.timed_out) return base::system_error(EAGAIN);
  if (exchange.too_large) return base::Error("metrics response is too large");
  std::optional<base::HttpParts> parts = base::split_http_response(exchange.bytes);
  if (!parts) return base::Error("invalid metrics HTTP response");
  if (!base::http_status_is(parts->header_lower, "200")) {
    return base::Error("metrics controller rejected the request");
  }
  // A chunked body is decoded first; any other body is parsed as it came.
  if (parts->chunked) {
    ASSIGN_OR_RETURN(std::string body, decode_chunked_body(parts->body));
    return parse_proxy_connections(body, tag);
  }
  return parse_proxy_connections(parts->body, tag);
}

// Rates count only ids present in both this sample and the previous one. New or closed connections
// add nothing, and a counter that fell adds 0. For example, 3000 more upload bytes over 1500 ms
// gives 3000 × 1000 / 1500 = 2000 B/s.
LiveTraffic TrafficTracker::update(ConnectionCounters counters, Clock::time_point now,
                                   std::uint64_t unix_now) {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  // Samples less than 250 ms apart give zero rates but still become the new baseline.
  if (last_ && now - *last_ >= 250ms) {
    for (const auto& [id, counter] : counters) {
      auto old = previous_.find(id);
      if (old == previous_.end()) continue;
      if (counter.upload > old->second.upload) up = saturating_add(up, counter.upload - old->second.upload);
      if (counter.download > old->second.download) {
        down = saturating_add(down, counter.download - old->second.download);
      }
    }
  }
  const auto elapsed = last_ ? now - *last_ : Clock::duration::zero();
  previous_ = std::move(counters);
  last_ = now;
  // The 1 ms floor avoids division by zero on the first sample, whose elapsed time is zero and
  // whose deltas are zero too.
  std::uint64_t elapsed_ms =
      static_cast<std::uint64_t>(std::max<std::int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 1));
  LiveTraffic sample;
  sample.sampled_at = unix_now;
  sample.upload_bytes_per_second = saturating_mul(up, 1000) / elapsed_ms;
  sample.download_bytes_per_second = saturating_mul(down, 1000) / elapsed_ms;
  return sample;
}

// After clearing, the next update has no baseline and reports zero rates.
void TrafficTracker::clear() {
  previous_.clear();
  last_.reset();
}

// Runs on a detached thread that samples once a second and publishes each result into traffic.
void start_metrics_sampler(std::string secret, TagHolder tags, SharedLiveTraffic traffic,
                           host::RotatingLogger logger, SharedCoreListener core) {
  base::spawn_detached("metrics sampler", [secret = std::move(secret),
                                           tags = std::move(tags), traffic = std::move(traffic),
                                           logger = std::move(logger), core = std::move(core)] {
    TrafficTracker tracker;
    bool reporting_failure = false;
    // A poisoned lock skips the write. nullopt publishes a default LiveTraffic.
    auto publish = [&traffic](std::optional<LiveTraffic> sample) {
      auto guard = traffic->lock();
      if (guard.poisoned()) return;
      *guard = sample.value_or(LiveTraffic{});
    };
    for (;;) {
      std::this_thread::sleep_for(1s);
      std::optional<std::string> tag;
      {
        auto guard = tags->lock();
        // The tag is copied under the lock so the fetch runs without holding it.
        if (!guard.poisoned()) tag = *guard;
      }
      if (!tag) {
        // With no tag the baseline is dropped, so rates start fresh when a tag returns.
        tracker.clear();
        publish(std::nullopt);
        continue;
      }
      // An allocation failure on a huge answer is a failed sample, not the
      // end of the sampler.
      base::Result<ConnectionCounters> counters = base::Error("");
      try {
        // The core is proven before each fetch, and the proof's controller address is the one
        // asked.
        base::Result<CoreProof> proved = core->prove_current();
        counters = proved.ok() ? fetch_proxy_connections(proved->controller(), secret, *tag,
                                                         std::nullopt, &*proved)
                               : base::Result<ConnectionCounters>(proved.error());
      } catch (const std::exception& e) {
        counters = base::Error(e.what());
      }
      if (!counters.ok()) {
        // Clearing on failure means the first success afterward reports zero rather than a delta
        // spanning the gap.
        tracker.clear();
        publish(std::nullopt);
        // Logs once per run of failures; the recovery line below is logged once when a sample
        // succeeds again.
        if (!reporting_failure) {
          logger.event("metrics", "local metrics unavailable: " + counters.error().message());
          reporting_failure = true;
        }
        continue;
      }
      // Measured before the counters are moved into update.
      const bool large = counters->size() >= kTrimAfterConnections;
      publish(tracker.update(std::move(counters).value(), TrafficTracker::Clock::now(),
                             host::unix_time()));
      // A large list is built while the previous one still lives, and the
      // sampler's arena keeps the pages of whichever is freed: they would
      // stay resident, and drift upward with fragmentation, between ticks.
      if (large) ::malloc_trim(0);
      if (reporting_failure) {
        logger.event("metrics", "local sing-box metrics controller recovered");
        reporting_failure = false;
      }
    }
  });
}

}  // namespace engine
