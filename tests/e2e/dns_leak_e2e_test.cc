// Where the machine's lookups actually go, counted at both ends, while the
// daemon captures DNS for the TUN, repairs the capture, gives it back, and
// after it was killed. The real system resolver runs in its sandbox
// (support/resolver_sandbox.h) with a drop-in that makes a responder of this
// test its global upstream: behind a veth pair, in a second network
// namespace of the test's own, it answers and records every query that
// leaves by the normal network. The TUN device is the test's own too: it
// has the proxy's address and default route, and its reader answers every
// query sent to the DNS gateway and records it (and records any other DNS
// packet routed into it). The stand-in core opens no device; where a real
// core's TUN would come and go with the core, the test does that itself.
//
// The two ends answer with different addresses, so every lookup says by
// its answer which end served it. Lookups are DNS queries sent to the
// resolver's stub listener 127.0.0.53 from inside the sandbox, as the C
// library's resolver sends them.
//
// While the proxy is wanted, no query may reach the uplink: not in steady
// state, not through any repair (a TUN recreated under its name, a
// restarted resolver, settings reverted by another program, a core
// restarted or replaced, a killed daemon). Each repair prints the lookups
// that failed, the window in which the TUN served none, and how soon after
// the disruption ended the TUN served again. After a stop and a shutdown,
// lookups reach the uplink again within a second and no guard rule is left.
//
// Needs root; skips when the resolver's packages cannot be had or
// namespaces are not allowed. Every namespace, link and socket is held by
// the test process or its sandbox and goes with it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/core_env.h"
#include "support/daemon_harness.h"
#include "support/resolver_sandbox.h"
#include "support/tun_device.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAaaa = 28;

// The signing kit's policy gives the TUN 172.19.0.1/30; its DNS gateway is
// the next address.
const std::string kTunAddress = "172.19.0.1/30";
const std::string kGateway = "172.19.0.2";
// The uplink: the sandbox's end and the responder's end of the veth pair.
const std::string kLanAddress = "10.77.0.1/24";
const std::string kUplinkDns = "10.77.0.53";
// What each end answers.
const std::string kTunAnswerA = "198.51.100.7";
const std::string kTunAnswerAaaa = "2001:db8:7::7";
const std::string kUplinkAnswerA = "203.0.113.9";
const std::string kUplinkAnswerAaaa = "2001:db8:9::9";

// Lookups per phase (each of A and AAAA while the proxy runs), and the
// pause between two lookups of the repair loop.
constexpr int kLookups = 16;
constexpr milliseconds kLoopPause(20);
// How long one lookup of the loop, or of a phase where lookups are held
// closed, may wait for its answer.
constexpr milliseconds kLoopLimit(1000);
constexpr milliseconds kHeldLimit(300);
// The time within which lookups reach the network again after a stop.
constexpr milliseconds kReleaseLimit(1000);

bool eventually(const std::function<bool()>& done, seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return true;
}

long long ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<milliseconds>(to - from).count();
}

// ---- DNS messages: just what the two ends and the lookups need.

std::uint16_t read16(const std::string& m, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(m[at]) << 8) |
                                    static_cast<unsigned char>(m[at + 1]));
}
void put16(std::string& m, std::uint16_t v) {
  m.push_back(static_cast<char>(v >> 8));
  m.push_back(static_cast<char>(v & 0xff));
}

// Skips a (possibly compressed) name at `at`; npos when it runs off the end.
std::size_t skip_name(const std::string& m, std::size_t at) {
  while (at < m.size()) {
    const auto length = static_cast<unsigned char>(m[at]);
    if (length == 0) return at + 1;
    if ((length & 0xc0) == 0xc0) return at + 2 <= m.size() ? at + 2 : std::string::npos;
    at += 1 + length;
  }
  return std::string::npos;
}

struct Question {
  std::string name;  // dotted, without the final dot
  std::uint16_t type = 0;
  std::size_t end = 0;  // end of the question section
};

std::optional<Question> parse_question(const std::string& m) {
  if (m.size() < 12 || read16(m, 4) != 1) return std::nullopt;
  Question q;
  std::size_t at = 12;
  while (at < m.size() && m[at] != 0) {
    const auto length = static_cast<unsigned char>(m[at]);
    if ((length & 0xc0) != 0 || at + 1 + length > m.size()) return std::nullopt;
    if (!q.name.empty()) q.name += '.';
    q.name.append(m, at + 1, length);
    at += 1 + length;
  }
  if (at + 5 > m.size()) return std::nullopt;
  q.type = read16(m, at + 1);
  q.end = at + 5;
  return q;
}

std::string query_message(std::uint16_t id, const std::string& name, std::uint16_t type) {
  std::string m;
  put16(m, id);
  put16(m, 0x0100);  // recursion desired
  put16(m, 1);
  put16(m, 0);
  put16(m, 0);
  put16(m, 0);
  std::istringstream labels(name);
  for (std::string label; std::getline(labels, label, '.');) {
    m.push_back(static_cast<char>(label.size()));
    m += label;
  }
  m.push_back('\0');
  put16(m, type);
  put16(m, 1);
  return m;
}

// The answer to `query`: one A or AAAA record, or no record for other
// types. Echoes an EDNS0 record when the query had one, so the resolver
// keeps its feature level and does not ask again.
std::string answer_message(const std::string& query, const Question& q, const std::string& a,
                           const std::string& aaaa) {
  std::string rdata(16, '\0');
  std::size_t rdlength = 0;
  if (q.type == kTypeA && ::inet_pton(AF_INET, a.c_str(), rdata.data()) == 1) rdlength = 4;
  if (q.type == kTypeAaaa && ::inet_pton(AF_INET6, aaaa.c_str(), rdata.data()) == 1) rdlength = 16;
  const bool edns = read16(query, 10) > 0;
  std::string m = query.substr(0, 2);
  put16(m, 0x8180);  // answer, recursion desired and available
  put16(m, 1);
  put16(m, rdlength > 0 ? 1 : 0);
  put16(m, 0);
  put16(m, edns ? 1 : 0);
  m.append(query, 12, q.end - 12);
  if (rdlength > 0) {
    put16(m, 0xc00c);
    put16(m, q.type);
    put16(m, 1);
    put16(m, 0);
    put16(m, 60);
    put16(m, static_cast<std::uint16_t>(rdlength));
    m.append(rdata, 0, rdlength);
  }
  if (edns) {
    m.push_back('\0');
    put16(m, 41);
    put16(m, 1232);
    put16(m, 0);
    put16(m, 0);
    put16(m, 0);
  }
  return m;
}

// The first A or AAAA address of a reply with id `id`, or "" (an error
// answer, no address, or not that reply).
std::string first_address(const std::string& m, std::uint16_t id) {
  if (m.size() < 12 || read16(m, 0) != id || (read16(m, 2) & 0x000f) != 0) return "";
  std::size_t at = 12;
  for (std::uint16_t i = 0, n = read16(m, 4); i < n && at != std::string::npos; ++i) {
    at = skip_name(m, at);
    if (at != std::string::npos) at += 4;
  }
  for (std::uint16_t i = 0, n = read16(m, 6); i < n && at != std::string::npos && at < m.size(); ++i) {
    at = skip_name(m, at);
    if (at == std::string::npos || at + 10 > m.size()) return "";
    const std::uint16_t type = read16(m, at);
    const std::uint16_t length = read16(m, at + 8);
    at += 10;
    if (at + length > m.size()) return "";
    char text[INET6_ADDRSTRLEN] = {};
    if (type == kTypeA && length == 4) return ::inet_ntop(AF_INET, m.data() + at, text, sizeof text);
    if (type == kTypeAaaa && length == 16) return ::inet_ntop(AF_INET6, m.data() + at, text, sizeof text);
    at += length;
  }
  return "";
}

// ---- The two ends.

// Queries one end received, in order, with the time each arrived.
struct Arrival {
  Clock::time_point at;
  std::string name;
  std::uint16_t type = 0;
};

class Ledger {
 public:
  void add(Arrival arrival) {
    std::lock_guard<std::mutex> lock(mutex_);
    arrivals_.push_back(std::move(arrival));
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_.size();
  }
  std::vector<Arrival> since(std::size_t from) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return from < arrivals_.size() ? std::vector<Arrival>(arrivals_.begin() + static_cast<long>(from), arrivals_.end())
                                   : std::vector<Arrival>{};
  }
  // Whether every lookup of `names` with `type` arrived here after mark `from`.
  bool holds_all(std::size_t from, const std::vector<std::string>& names, std::uint16_t type) const {
    std::set<std::string> seen;
    for (const Arrival& a : since(from)) {
      if (a.type == type) seen.insert(a.name);
    }
    for (const std::string& name : names) {
      if (!seen.contains(name)) return false;
    }
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Arrival> arrivals_;
};

// A thread that hands `fd` to `on_readable` whenever it can be read, until
// the object goes away.
class Reader {
 public:
  Reader(int fd, std::function<void(int)> on_readable)
      : thread_([this, fd, on_readable = std::move(on_readable)]() {
          while (!stop_.load()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0 && (p.revents & POLLIN) != 0) on_readable(fd);
          }
        }) {}
  ~Reader() {
    stop_.store(true);
    thread_.join();
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The normal network: a second network namespace, held by a descriptor of
// this process, joined to the sandbox by a veth pair, with a responder at
// kUplinkDns that is the resolver's global DNS server. The sandbox's
// default route leads there until the TUN's takes over.
class Uplink {
 public:
  base::Status start(const test::ResolverSandbox& sandbox) {
    base::Status made = base::ok_status();
    std::thread([&]() {
      if (::unshare(CLONE_NEWNET) != 0) {
        made = base::last_system_error();
        return;
      }
      netns_.reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
      socket_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      if (!netns_.valid() || !socket_.valid()) made = base::last_system_error();
    }).join();
    RETURN_IF_ERROR(made);
    const std::string lan = "lkdn" + std::to_string(::getpid());
    const std::string up = "lkup" + std::to_string(::getpid());
    RETURN_IF_ERROR(here({"ip", "link", "add", up, "type", "veth", "peer", "name", lan, "netns", sandbox.init()}));
    RETURN_IF_ERROR(here({"ip", "address", "add", kUplinkDns + "/24", "dev", up}));
    RETURN_IF_ERROR(here({"ip", "link", "set", up, "up"}));
    for (std::vector<std::string> command : {
             std::vector<std::string>{"ip", "address", "add", kLanAddress, "dev", lan},
             std::vector<std::string>{"ip", "link", "set", lan, "up"},
             std::vector<std::string>{"ip", "-4", "route", "add", "default", "via", kUplinkDns, "dev", lan,
                                      "metric", "100"}}) {
      base::Result<std::string> done = sandbox.run(command);
      if (!done.ok()) return std::move(done).error();
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    ::inet_pton(AF_INET, kUplinkDns.c_str(), &address.sin_addr);
    if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return base::last_system_error();
    }
    reader_ = std::make_unique<Reader>(socket_.get(), [this](int fd) { answer(fd); });
    return base::ok_status();
  }

  const Ledger& ledger() const { return ledger_; }

 private:
  // Runs a command inside the uplink's namespace.
  base::Status here(std::vector<std::string> command) const {
    std::vector<std::string> args = {"--net=/proc/" + std::to_string(::getpid()) + "/fd/" +
                                         std::to_string(netns_.get()),
                                     "--"};
    args.insert(args.end(), command.begin(), command.end());
    ASSIGN_OR_RETURN(base::Output output, base::run_capture("/usr/bin/nsenter", args));
    if (!base::exited_successfully(output.status)) return base::Error(output.err);
    return base::ok_status();
  }

  void answer(int fd) {
    char buffer[1500];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n <= 0) return;
    const std::string query(buffer, static_cast<std::size_t>(n));
    std::optional<Question> q = parse_question(query);
    ledger_.add({Clock::now(), q ? q->name : "<unreadable>", q ? q->type : std::uint16_t{0}});
    if (!q) return;
    const std::string reply = answer_message(query, *q, kUplinkAnswerA, kUplinkAnswerAaaa);
    (void)::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
  }

  base::UniqueFd netns_;
  base::UniqueFd socket_;
  Ledger ledger_;
  std::unique_ptr<Reader> reader_;  // last: stops before the socket closes
};

// The proxy's TUN device as the test plays it: created in the sandbox with
// the TUN address and a default route ahead of the uplink's; its reader
// answers the queries sent to the gateway and records every DNS packet.
class TunEnd {
 public:
  TunEnd(const test::ResolverSandbox& sandbox, std::string name) : sandbox_(sandbox), name_(std::move(name)) {}

  // (Re)creates the device: the old one goes, and with it every setting the
  // resolver kept for its index.
  base::Status make() {
    remove();
    base::Result<test::TunDevice> made = base::Error("no TUN device");
    RETURN_IF_ERROR(sandbox_.in_network([&]() { made = test::TunDevice::create(name_); }));
    if (!made.ok()) return std::move(made).error();
    device_.emplace(std::move(made).value());
    for (std::vector<std::string> command : {
             std::vector<std::string>{"ip", "address", "add", kTunAddress, "dev", name_},
             std::vector<std::string>{"ip", "link", "set", name_, "up"},
             std::vector<std::string>{"ip", "-4", "route", "add", "default", "dev", name_, "metric", "10"}}) {
      base::Result<std::string> done = sandbox_.run(command);
      if (!done.ok()) return std::move(done).error();
    }
    reader_ = std::make_unique<Reader>(device_->fd(), [this](int fd) { packet(fd); });
    return base::ok_status();
  }
  void remove() {
    reader_.reset();
    device_.reset();
  }

  const std::string& name() const { return name_; }
  // Queries addressed to the gateway / DNS packets addressed elsewhere.
  const Ledger& captured() const { return captured_; }
  const Ledger& stray() const { return stray_; }

  ~TunEnd() { remove(); }

 private:
  void packet(int fd) {
    unsigned char p[2048];
    ssize_t n = ::read(fd, p, sizeof p);
    if (n < 28) return;
    const auto size = static_cast<std::size_t>(n);
    if ((p[0] >> 4) == 6) {
      if (size >= 48 && p[6] == IPPROTO_UDP && p[42] == 0 && p[43] == 53) {
        stray_.add({Clock::now(), "<ipv6>", 0});
      }
      return;
    }
    if ((p[0] >> 4) != 4 || p[9] != IPPROTO_UDP) return;
    const std::size_t header = (p[0] & 0x0f) * 4u;
    if (size < header + 8 || p[header + 2] != 0 || p[header + 3] != 53) return;
    const std::string query(reinterpret_cast<const char*>(p) + header + 8, size - header - 8);
    std::optional<Question> q = parse_question(query);
    Arrival arrival{Clock::now(), q ? q->name : "<unreadable>", q ? q->type : std::uint16_t{0}};
    char destination[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, p + 16, destination, sizeof destination);
    if (destination != kGateway) {
      arrival.name += " to " + std::string(destination);
      stray_.add(std::move(arrival));
      return;
    }
    captured_.add(std::move(arrival));
    if (!q) return;
    // The reply: addresses and ports swapped, IPv4 checksum, no UDP checksum.
    const std::string dns = answer_message(query, *q, kTunAnswerA, kTunAnswerAaaa);
    std::string out(28, '\0');
    out[0] = 0x45;
    out[2] = static_cast<char>((28 + dns.size()) >> 8);
    out[3] = static_cast<char>((28 + dns.size()) & 0xff);
    out[6] = 0x40;
    out[8] = 64;
    out[9] = IPPROTO_UDP;
    std::memcpy(out.data() + 12, p + 16, 4);
    std::memcpy(out.data() + 16, p + 12, 4);
    std::uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (static_cast<unsigned char>(out[i]) << 8) | static_cast<unsigned char>(out[i + 1]);
    while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
    out[10] = static_cast<char>((~sum >> 8) & 0xff);
    out[11] = static_cast<char>(~sum & 0xff);
    out[20] = 0;
    out[21] = 53;
    out[22] = static_cast<char>(p[header]);
    out[23] = static_cast<char>(p[header + 1]);
    out[24] = static_cast<char>((8 + dns.size()) >> 8);
    out[25] = static_cast<char>((8 + dns.size()) & 0xff);
    out += dns;
    (void)::write(fd, out.data(), out.size());
  }

  const test::ResolverSandbox& sandbox_;
  std::string name_;
  std::optional<test::TunDevice> device_;
  Ledger captured_;
  Ledger stray_;
  std::unique_ptr<Reader> reader_;
};

// ---- Lookups through the system resolver.

enum class Served { kTun, kUplink, kFailed };

const char* served_name(Served s) {
  return s == Served::kTun ? "tun" : s == Served::kUplink ? "uplink" : "failed";
}

// A client of the resolver's stub listener inside the sandbox.
class Lookups {
 public:
  base::Status open(const test::ResolverSandbox& sandbox) {
    base::Status made = base::ok_status();
    RETURN_IF_ERROR(sandbox.in_network([&]() {
      socket_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      if (!socket_.valid()) made = base::last_system_error();
    }));
    RETURN_IF_ERROR(made);
    sockaddr_in stub{};
    stub.sin_family = AF_INET;
    stub.sin_port = htons(53);
    ::inet_pton(AF_INET, "127.0.0.53", &stub.sin_addr);
    if (::connect(socket_.get(), reinterpret_cast<sockaddr*>(&stub), sizeof stub) != 0) {
      return base::last_system_error();
    }
    return base::ok_status();
  }

  // One lookup: which end's answer came back (within `limit`), if any.
  Served lookup(const std::string& name, std::uint16_t type, milliseconds limit = milliseconds(3000)) {
    const auto id = static_cast<std::uint16_t>(++next_id_);
    const std::string query = query_message(id, name, type);
    if (::send(socket_.get(), query.data(), query.size(), 0) < 0) return Served::kFailed;
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto left = ms_between(Clock::now(), deadline);
      if (left <= 0) return Served::kFailed;
      pollfd p{socket_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[1500];
      ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
      if (n < 0) return Served::kFailed;  // the stub refused: no resolver
      const std::string reply(buffer, static_cast<std::size_t>(n));
      if (reply.size() < 2 || read16(reply, 0) != id) continue;  // a late reply to an earlier lookup
      const std::string address = first_address(reply, id);
      if (address == kTunAnswerA || address == kTunAnswerAaaa) return Served::kTun;
      if (address == kUplinkAnswerA || address == kUplinkAnswerAaaa) return Served::kUplink;
      return Served::kFailed;
    }
  }

 private:
  base::UniqueFd socket_;
  unsigned next_id_ = 0x1200;
};

// Lookups of fresh names, A and AAAA in turn, in a loop on a thread until
// the object goes away; counts what served them.
class LookupLoop {
 public:
  LookupLoop(const test::ResolverSandbox& sandbox, std::string tag) {
    opened_ = lookups_.open(sandbox);
    if (!opened_.ok()) return;
    thread_ = std::thread([this, tag = std::move(tag)]() {
      for (int i = 0; !stop_.load(); ++i) {
        const Clock::time_point began = Clock::now();
        const Served s = lookups_.lookup("loop" + std::to_string(i) + "." + tag + ".leak.example",
                                         i % 2 == 0 ? kTypeA : kTypeAaaa, kLoopLimit);
        ++counts_[static_cast<int>(s)];
        {
          std::lock_guard<std::mutex> lock(mutex_);
          results_.push_back({began, Clock::now(), s});
        }
        std::this_thread::sleep_for(kLoopPause);
      }
    });
  }
  ~LookupLoop() { stop(); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  const base::Status& opened() const { return opened_; }
  int count(Served s) const { return counts_[static_cast<int>(s)].load(); }
  int total() const { return count(Served::kTun) + count(Served::kUplink) + count(Served::kFailed); }
  // When each lookup was sent and when it ended, and what served it.
  struct Result {
    Clock::time_point began;
    Clock::time_point at;
    Served served;
  };
  std::vector<Result> results() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Result> results_;
  Lookups lookups_;
  base::Status opened_ = base::ok_status();
  std::atomic<bool> stop_{false};
  std::atomic<int> counts_[3] = {0, 0, 0};
  std::thread thread_;
};

// ---- The bench.

class DnsLeakE2e : public test::RealResolverTest {
 protected:
  void SetUp() override {
    // The uplink responder is the only global server; nothing else the
    // resolver might send on its own (DNSSEC, link-local protocols).
    open_sandbox("[Resolve]\nDNS=" + kUplinkDns + "\nDNSSEC=no\nLLMNR=no\nMulticastDNS=no\n");
    if (IsSkipped() || HasFatalFailure()) return;
    base::Status up = uplink_.start(*sandbox_);
    ASSERT_TRUE(up.ok()) << up.error().message();
    tun_.emplace(*sandbox_, test::unique_tun_name("tvleak"));
    base::Status made = tun_->make();
    ASSERT_TRUE(made.ok()) << made.error().message();
    base::Status opened = lookups_.open(*sandbox_);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    ASSERT_TRUE(daemon_->start());
  }

  void TearDown() override {
    test::RealResolverTest::TearDown();
    tun_.reset();
    std::cout << "[ dns-leak ] " << ::testing::UnitTest::GetInstance()->current_test_info()->name()
              << " took " << ms_between(began_, Clock::now()) << " ms\n";
  }

  std::string events() const {
    std::string text;
    for (const std::string& event : test::log_events(log())) text += event + "\n";
    return text;
  }

  // kLookups lookups of fresh names of `type` under `tag`; what served each
  // is compared with `expected`, and the uplink's and the TUN's arrivals
  // are checked to match. Prints the counts.
  void expect_lookups(const std::string& tag, std::uint16_t type, Served expected) {
    const std::size_t at_uplink = uplink_.ledger().size();
    const std::size_t at_tun = tun_->captured().size();
    const std::size_t strays = tun_->stray().size();
    std::vector<std::string> names;
    int served[3] = {0, 0, 0};
    const milliseconds limit = expected == Served::kFailed ? kHeldLimit : milliseconds(3000);
    for (int i = 0; i < kLookups; ++i) {
      names.push_back("n" + std::to_string(i) + "." + tag + ".leak.example");
      ++served[static_cast<int>(lookups_.lookup(names.back(), type, limit))];
    }
    const std::size_t uplink = uplink_.ledger().size() - at_uplink;
    const std::size_t tun = tun_->captured().size() - at_tun;
    std::cout << "[ dns-leak ] " << tag << (type == kTypeA ? " A" : " AAAA") << ": " << kLookups
              << " lookups, served by tun=" << served[0] << " uplink=" << served[1]
              << " failed=" << served[2] << "; queries at tun=" << tun << " uplink=" << uplink << "\n";
    EXPECT_EQ(served[static_cast<int>(expected)], kLookups) << tag << ": served by " << served_name(expected);
    EXPECT_EQ(tun_->stray().size(), strays) << tag << ": DNS packets in the TUN not addressed to " << kGateway;
    if (expected == Served::kTun) {
      EXPECT_EQ(uplink, 0u) << tag << ": queries reached the uplink while DNS is captured";
      EXPECT_TRUE(tun_->captured().holds_all(at_tun, names, type)) << tag;
    } else if (expected == Served::kFailed) {
      EXPECT_EQ(uplink, 0u) << tag << ": queries reached the uplink while lookups are held closed";
    } else {
      EXPECT_EQ(tun, 0u) << tag << ": queries reached the TUN";
      EXPECT_TRUE(uplink_.ledger().holds_all(at_uplink, names, type)) << tag;
    }
  }

  // Runs `disrupt` while lookups loop, waits until the capture stands
  // again (by default: until the daemon captured DNS again), and reports
  // the queries that reached the uplink meanwhile and the window they fell
  // in. None may arrive after the capture stands again; it then serves
  // fresh lookups.
  void measure_repair(const std::string& tag, const std::function<void()>& disrupt,
                      std::function<bool()> back = {}) {
    const std::size_t before = captures();
    if (!back) back = [&]() { return captures() > before; };
    const std::size_t at_uplink = uplink_.ledger().size();
    const std::size_t strays = tun_->stray().size();
    LookupLoop loop(*sandbox_, tag);
    ASSERT_TRUE(loop.opened().ok()) << loop.opened().error().message();
    std::this_thread::sleep_for(milliseconds(200));  // the loop is under way
    const Clock::time_point disrupted = Clock::now();
    disrupt();
    // The disruption is over (a device is back with its address and
    // routes): from here the helper's own speed counts.
    const Clock::time_point restored = Clock::now();
    const Clock::time_point served_again = served_by_tun_again(tag);
    ASSERT_TRUE(eventually(back, seconds(20)))
        << tag << ": the capture did not come back; the daemon's events:\n" << events();
    std::this_thread::sleep_for(milliseconds(500));  // lookups go on against the restored capture
    loop.stop();
    report_repair(tag, loop, disrupted, restored, served_again, at_uplink);
    EXPECT_EQ(tun_->stray().size(), strays) << tag << ": DNS packets in the TUN not addressed to " << kGateway;
    expect_lookups(tag + "-after", kTypeA, Served::kTun);
  }

  // The figures of one repair: lookups that failed, the window in which
  // lookups were not served by the TUN, the time from the end of the
  // disruption to the first lookup the TUN served again, and the queries
  // at the uplink, which must be none while the proxy is wanted.
  void report_repair(const std::string& tag, const LookupLoop& loop, Clock::time_point disrupted,
                     Clock::time_point restored, Clock::time_point served_again, std::size_t at_uplink) {
    // The window: from sending the first lookup the TUN did not serve to
    // the end of the last one.
    std::optional<Clock::time_point> first_miss, last_miss;
    for (const LookupLoop::Result& r : loop.results()) {
      if (r.at < disrupted || r.served == Served::kTun) continue;
      if (!first_miss) first_miss = r.began;
      last_miss = r.at;
    }
    const std::vector<Arrival> leaked = uplink_.ledger().since(at_uplink);
    std::ostringstream report;
    report << "[ dns-leak ] repair " << tag << ": loop of " << loop.total() << " lookups, served by tun="
           << loop.count(Served::kTun) << " uplink=" << loop.count(Served::kUplink)
           << " failed=" << loop.count(Served::kFailed) << "; queries at uplink=" << leaked.size() << "; window ";
    if (first_miss) {
      report << ms_between(*first_miss, *last_miss) << " ms (+" << ms_between(disrupted, *first_miss) << " to +"
             << ms_between(disrupted, *last_miss) << " ms)";
    } else {
      report << "none";
    }
    report << "; served by the TUN again " << ms_between(restored, served_again)
           << " ms after the disruption ended (it took " << ms_between(disrupted, restored) << " ms)\n";
    std::cout << report.str();
    ::testing::Test::RecordProperty(tag + "_uplink_queries", static_cast<int>(leaked.size()));
    for (const Arrival& a : leaked) ADD_FAILURE() << tag << ": " << a.name << " reached the uplink while the proxy is wanted";
  }

  // Fresh lookups every 10 ms, each given 200 ms, until the TUN serves
  // one: when that was. The loop's own lookups may sit in the resolver for
  // a while when they were sent during the disruption; these start after.
  Clock::time_point served_by_tun_again(const std::string& tag) {
    const auto deadline = Clock::now() + seconds(20);
    for (int i = 0; Clock::now() < deadline; ++i) {
      if (lookups_.lookup("again" + std::to_string(i) + "." + tag + ".leak.example", kTypeA, milliseconds(200)) ==
          Served::kTun) {
        return Clock::now();
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    ADD_FAILURE() << tag << ": the TUN served no lookup again";
    return Clock::now();
  }

  // After a stop or a shutdown: lookups reach the uplink again within
  // kReleaseLimit, and no rule of the DNS guard is left.
  void expect_released(const std::string& tag, Clock::time_point since) {
    int probe = 0;
    Clock::time_point reached;
    for (;;) {
      reached = Clock::now();
      if (lookups_.lookup("release" + std::to_string(++probe) + "." + tag + ".leak.example", kTypeA, kHeldLimit) ==
          Served::kUplink) {
        break;
      }
      if (ms_between(since, Clock::now()) > 5000) break;
    }
    std::cout << "[ dns-leak ] " << tag << ": lookups reach the uplink " << ms_between(since, reached)
              << " ms after the answer\n";
    EXPECT_LE(ms_between(since, reached), kReleaseLimit.count()) << tag;
    base::Result<std::string> rules = sandbox_->run({"ip", "rule", "show"});
    base::Result<std::string> rules6 = sandbox_->run({"ip", "-6", "rule", "show"});
    ASSERT_TRUE(rules.ok() && rules6.ok());
    EXPECT_EQ(rules->find("proto 155"), std::string::npos) << tag << ": a guard rule is left:\n" << *rules;
    EXPECT_EQ(rules6->find("proto 155"), std::string::npos) << tag << ": a guard rule is left:\n" << *rules6;
  }

  // The user's stop through the request socket: lookups are released (as
  // above) and served by the uplink.
  void stop_and_expect_released(const std::string& tag) {
    test::DaemonAnswer stopped = daemon_->request(R"({"action":"stop"})");
    ASSERT_TRUE(stopped.ok() && !stopped.active()) << stopped.text;
    expect_released(tag, Clock::now());
    expect_lookups(tag, kTypeA, Served::kUplink);
  }

  // Whether the DNS guard's rules stand in the sandbox.
  bool guard_present() const {
    base::Result<std::string> rules = sandbox_->run({"ip", "rule", "show"});
    return rules.ok() && rules->find("proto 155") != std::string::npos;
  }

  Clock::time_point began_ = Clock::now();
  Uplink uplink_;
  std::optional<TunEnd> tun_;
  Lookups lookups_;
};

TEST_F(DnsLeakE2e, LookupsLeaveByTheTunOnlyWhileCapturedAndByTheNetworkAgainAfter) {
  expect_lookups("before", kTypeA, Served::kUplink);

  test::DaemonAnswer started = start_proxy();
  ASSERT_TRUE(started.ok() && started.active()) << started.text;
  ASSERT_EQ(gateway(), kGateway);
  // The policy captures no IPv6 routes; AAAA lookups are names too, and go
  // to the gateway like the rest.
  expect_lookups("running", kTypeA, Served::kTun);
  expect_lookups("running", kTypeAaaa, Served::kTun);

  // The device goes and comes back under its name, without the settings
  // the resolver kept for the old index.
  measure_repair("tun-recreated", [&]() {
    base::Status made = tun_->make();
    ASSERT_TRUE(made.ok()) << made.error().message();
  });
  // A restarted resolver reads back the link settings it saved under /run,
  // so the capture stands again with no step of the daemon's: it is back
  // when a fresh lookup reaches the TUN.
  int probe = 0;
  measure_repair(
      "resolver-restarted",
      [&]() {
        ASSERT_TRUE(sandbox_->resolver("stop").ok());
        ASSERT_TRUE(sandbox_->resolver("start").ok());
      },
      [&]() { return lookups_.lookup("probe" + std::to_string(++probe) + ".leak.example", kTypeA) == Served::kTun; });
  // Another program gives the link's settings back behind the daemon's
  // back; the monitor captures DNS again.
  measure_repair("settings-reverted", [&]() { ASSERT_TRUE(sandbox_->resolvectl({"revert", tun_->name()}).ok()); });
  // The core dies; the monitor starts it again from the cache. The test's
  // device stays, so this measures the daemon's own order of steps.
  const auto kill_core = [&]() {
    std::vector<pid_t> cores = env_->live_core_pids();
    ASSERT_EQ(cores.size(), 1u);
    ::kill(cores.front(), SIGKILL);
  };
  measure_repair("core-restarted", kill_core);
  // As a real core's death takes its device along, and its successor
  // brings a new one under the same name.
  measure_repair("core-and-device-restarted", [&]() {
    kill_core();
    base::Status made = tun_->make();
    ASSERT_TRUE(made.ok()) << made.error().message();
  });
  // A new configuration replaces the running core (as a hard restart of
  // the recovery does), the device staying.
  measure_repair("core-replaced", [&]() {
    test::DaemonAnswer replaced = start_proxy("hk-02");
    ASSERT_TRUE(replaced.ok() && replaced.active()) << replaced.text;
  });

  EXPECT_TRUE(guard_present());
  ASSERT_NO_FATAL_FAILURE(stop_and_expect_released("stopped"));

  ASSERT_TRUE(start_proxy().ok());
  expect_lookups("restarted", kTypeA, Served::kTun);
  EXPECT_TRUE(test::exited_with(daemon_->stop(), 0));
  expect_released("shut-down", Clock::now());
  expect_lookups("shut-down", kTypeA, Served::kUplink);
}

TEST_F(DnsLeakE2e, AKilledDaemonLeavesTheCaptureBehindAndTheNextStartTakesItOver) {
  test::DaemonAnswer started = start_proxy();
  ASSERT_TRUE(started.ok() && started.active()) << started.text;
  expect_lookups("running", kTypeA, Served::kTun);

  // Nothing runs to give the link back: the core dies with the daemon, the
  // resolver keeps the link's settings, and lookups still go to the
  // gateway, which no core serves any more (the test's reader still
  // answers, to count them).
  daemon_->kill();
  ASSERT_TRUE(eventually([&]() { return env_->live_core_pids().empty(); }, seconds(10)));
  expect_lookups("killed", kTypeA, Served::kTun);
  // A real core's device goes with it, and the link's settings with the
  // device; the guard outlives the daemon and keeps lookups off the
  // network until the proxy is no longer wanted.
  tun_->remove();
  expect_lookups("killed-device-gone", kTypeA, Served::kFailed);

  // The next daemon finds the proxy wanted and captures DNS again as soon
  // as the core's device is there.
  base::Status made = tun_->make();
  ASSERT_TRUE(made.ok()) << made.error().message();
  const std::size_t before = captures();
  ASSERT_TRUE(daemon_->start());
  ASSERT_TRUE(eventually([&]() { return captures() > before; }, seconds(20)));
  expect_lookups("next-start", kTypeA, Served::kTun);
  ASSERT_NO_FATAL_FAILURE(stop_and_expect_released("next-stopped"));
}

// A daemon that starts with the proxy wanted but cannot start it from its
// cache (here the cache is gone; an expired grant is the same) keeps the
// proxy wanted: lookups are held closed, status says so, and only a stop
// gives them back.
TEST_F(DnsLeakE2e, AWantedProxyWhoseCachedStartFailsAtLaunchHoldsLookupsUntilAStop) {
  test::DaemonAnswer started = start_proxy();
  ASSERT_TRUE(started.ok() && started.active()) << started.text;
  EXPECT_TRUE(test::exited_with(daemon_->stop(), 0));
  ASSERT_EQ(::unlink(daemon_->state_file("signed-bootstrap.json").c_str()), 0);
  ASSERT_TRUE(daemon_->start());

  test::DaemonAnswer status = daemon_->status();
  EXPECT_FALSE(status.active()) << status.text;
  EXPECT_EQ(status.string("lookups"), "held") << status.text;
  EXPECT_TRUE(guard_present());
  expect_lookups("cache-gone", kTypeA, Served::kFailed);

  ASSERT_NO_FATAL_FAILURE(stop_and_expect_released("cache-gone-stopped"));
}

// The daemon under its supervisor, as the service runs it: killed, or
// ended the way its supervisor ends it for a runtime activation (SIGTERM),
// it is started again by the supervisor, and lookups stay off the network
// from the kill until the new daemon has captured DNS again, with the
// device kept and with the device gone. Only a user's stop through the
// lifecycle socket, or the service's end, gives lookups back.
TEST_F(DnsLeakE2e, AKilledDaemonKeepsLookupsOffTheNetworkUntilItsSupervisorStartsItAgain) {
  daemon_.reset();
  daemon_.emplace(*env_, kit_, [this](const std::string& config, std::vector<std::string> extra) {
    base::SpawnOptions options = sandbox_->daemon_options(*env_, config, std::move(extra));
    for (std::string& arg : options.args) {
      if (arg == "--config") arg = "--supervise";
    }
    return options;
  });
  ASSERT_TRUE(daemon_->start());
  ASSERT_TRUE(start_proxy().ok());
  expect_lookups("supervised", kTypeA, Served::kTun);

  // The daemon is the core's parent; the core dies with it.
  const auto end_daemon = [&](int signal) {
    std::vector<pid_t> cores = env_->live_core_pids();
    ASSERT_EQ(cores.size(), 1u);
    std::istringstream stat(test::read_text("/proc/" + std::to_string(cores.front()) + "/stat"));
    std::string pid, name, state;
    pid_t parent = 0;
    stat >> pid >> name >> state >> parent;
    ASSERT_GT(parent, 1);
    ASSERT_EQ(::kill(parent, signal), 0);
  };
  struct Ending {
    const char* tag;
    int signal;
    bool device_kept;
  };
  for (const Ending& ending : {Ending{"daemon-killed", SIGKILL, true},
                               Ending{"daemon-killed-device-gone", SIGKILL, false},
                               Ending{"daemon-ended-by-its-supervisor", SIGTERM, false}}) {
    const std::string tag = ending.tag;
    const bool device_kept = ending.device_kept;
    const std::size_t before = captures();
    const std::size_t at_uplink = uplink_.ledger().size();
    LookupLoop loop(*sandbox_, tag);
    ASSERT_TRUE(loop.opened().ok()) << loop.opened().error().message();
    std::this_thread::sleep_for(milliseconds(200));
    const Clock::time_point disrupted = Clock::now();
    end_daemon(ending.signal);
    if (!device_kept) {
      // As a real core's device goes with it and its successor brings a
      // new one: gone for a second.
      tun_->remove();
      std::this_thread::sleep_for(milliseconds(1000));
      base::Status made = tun_->make();
      ASSERT_TRUE(made.ok()) << made.error().message();
    }
    const Clock::time_point restored = Clock::now();
    const Clock::time_point served_again = served_by_tun_again(tag);
    ASSERT_TRUE(eventually([&]() { return captures() > before; }, seconds(30)))
        << tag << ": the supervisor's new daemon did not capture DNS; events:\n" << events();
    std::this_thread::sleep_for(milliseconds(500));
    loop.stop();
    report_repair(tag, loop, disrupted, restored, served_again, at_uplink);
    expect_lookups(tag + "-after", kTypeA, Served::kTun);
  }
  // The user's stop through the lifecycle socket ends the whole tree; the
  // supervisor takes the guard away once the stop is persisted.
  const std::string lifecycle = daemon_->paths().runtime + "/runtime-control.sock";
  EXPECT_EQ(test::send_request(lifecycle, R"({"action":"stop"})"), R"({"ok":true})");
  expect_released("supervised-lifecycle-stopped", Clock::now());
  expect_lookups("supervised-lifecycle-stopped", kTypeA, Served::kUplink);
  // The supervisor starts its daemon again, with the proxy not wanted; then
  // the service's end (the supervisor's SIGTERM) with the proxy wanted.
  ASSERT_TRUE(eventually(
      [&]() {
        return test::send_request(daemon_->paths().socket, R"({"action":"status"})").find("\"ok\":true") !=
               std::string::npos;
      },
      seconds(20)));
  ASSERT_TRUE(start_proxy().ok());
  expect_lookups("supervised-again", kTypeA, Served::kTun);
  EXPECT_TRUE(test::exited_with(daemon_->stop(), 0));
  expect_released("supervised-service-ended", Clock::now());
}

}  // namespace
